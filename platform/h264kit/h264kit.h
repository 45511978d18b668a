// The H.264 codec kit: an encoder that hands out one NAL unit at a time (start codes
// stripped, the last unit of each access unit flagged) and a decoder that takes Annex B
// byte streams and calls back once per decoded picture with its planes and strides.
// Over libopenh264. Each encoder or decoder is used by one thread at a time; the
// callbacks run inside encode and decode on the calling thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace h264kit {

// Encoder settings. Fill with enc_defaults (which sets size), change fields, check.
struct EncSettings {
  uint32_t size;        // sizeof(EncSettings) as the caller knows it
  int profile;          // 66 Baseline (the only profile this kit encodes)
  int cabac;            // 0 CAVLC; 1 is refused with Baseline
  int width, height;    // 16..4096, even
  int bit_depth;        // 8
  // Ticks of time_scale per field: frame rate = time_scale / (2 * time_units), so 1001
  // and 60000 read 29.97 frames per second.
  int time_units;
  int time_scale;
  int key_interval;     // frames from one IDR picture to the next; 0: only the first
  int target_kbps;
  int max_kbps;         // 0: no cap of its own
  int size_limited_slices;  // 1: slices cut so that no NAL unit passes slice_max_bytes
  int slice_max_bytes;      // 64..65535 with size-limited slices
  int aud;              // 1: an access unit delimiter before each picture
  int threads;          // 1: single-threaded
};

// Fills s with the defaults (352x288 Baseline CAVLC, 29.97 fps, key interval 90,
// 256 kbps, single slices, no delimiters, one thread). 0, or -1 when size is too small.
int enc_defaults(EncSettings* s, size_t size);
// 0, or -1 with the reason in why (NUL-terminated, cut to why_len).
int enc_check(const EncSettings* s, char* why, size_t why_len);

struct Encoder;
// One NAL unit without start code; last: it ends the picture's access unit.
typedef void (*NalCallback)(void* user, const uint8_t* nal, size_t size, uint32_t timestamp, int last);

// Null when the settings fail the check or the library refuses them.
Encoder* enc_open(const EncSettings* s, NalCallback cb, void* user);
// One I420 picture of the configured size (strides at least the plane widths). Gives
// one access unit through the callback. 0, or -1 (bad picture, library error).
int enc_encode(Encoder* e, const uint8_t* y, const uint8_t* u, const uint8_t* v, int stride_y,
               int stride_u, int stride_v, uint32_t timestamp);
// The next picture is an IDR picture, preceded by SPS and PPS.
int enc_force_idr(Encoder* e);
void enc_close(Encoder* e);

struct DecSettings {
  uint32_t size;
  int delay;       // 0: each decode call holds whole access units; 1: one picture of delay
  int threads;     // 1
  int error_concealment;  // 0 off
};
int dec_defaults(DecSettings* s, size_t size);

// A decoded picture. Values the library does not report are -1 (type, qp) or 0 (format).
struct Picture {
  const uint8_t* plane[3];
  int stride[3];  // Y, U, V
  int width, height;
  int bytes_per_sample;  // 1
  int format;            // 420, or 0 unknown
  int number;            // 0, 1, 2 ... in output order
  int type;              // -1 unknown
  int qp;                // -1 unknown
  uint32_t timestamp;    // of the decode call that completed it
};
typedef void (*PictureCallback)(void* user, const Picture& picture);

struct Decoder;
Decoder* dec_open(const DecSettings* s, PictureCallback cb, void* user);
// An Annex B buffer (start codes 00 00 01 or 00 00 00 01). 0, or the library's error
// bits (a damaged unit; decoding goes on with the next call).
int dec_decode(Decoder* d, const uint8_t* data, size_t size, uint32_t timestamp);
// Hands out a picture still held back (delay 1), at the end of a stream.
int dec_flush(Decoder* d);
void dec_close(Decoder* d);

}  // namespace h264kit
