// The codec table: every codec the endpoint can name is one row, identified everywhere
// else by its codec id (1..31), and a set of codecs is a 32-bit mask with bit (1 << id).
// Constant data and pure functions; any thread.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"

// One row of the table.
struct SMcodecInfo {
  const char* display_name;
  const char* sdp_name;       // null: never negotiated
  const char* alternate_name; // null: none
  int32_t clock_rate;
  int32_t id;                 // the row index, except row 21 (G.722 at 16000 Hz, id 22)
  int32_t bytes_per_frame;    // -2 variable, -1 not applicable
  int32_t frame_ms;           // -1 not applicable
  int32_t packet_ms;          // -1 not applicable
};

// 32 rows and a terminating row of nulls.
extern const SMcodecInfo sm_codec_table[33];

enum {
  SM_CODEC_PCMU = 3,
  SM_CODEC_PCMA = 4,
  SM_CODEC_G723 = 5,
  SM_CODEC_G729 = 6,
  SM_CODEC_OPUS = 7,
  SM_CODEC_CN = 8,
  SM_CODEC_ILBC = 9,
  SM_CODEC_GSM = 10,
  SM_CODEC_MSGSM = 11,
  SM_CODEC_H261 = 12,
  SM_CODEC_H263 = 13,
  SM_CODEC_H264 = 14,
  SM_CODEC_VP8 = 15,
  SM_CODEC_VP9 = 16,
  SM_CODEC_RED_AUDIO = 17,
  SM_CODEC_RED_VIDEO = 18,
  SM_CODEC_ULPFEC = 19,
  SM_CODEC_G722 = 22,
  SM_CODEC_ISAC16 = 27,
  SM_CODEC_ISAC32 = 28,
  SM_CODEC_NTE = 31,
};

// Audio codecs: ids 2..7, 9..11, 22..28.
constexpr uint32_t SM_AUDIO_CODEC_MASK = 0x1FC00EFCu;
// Video payloads: the video codecs 12..16, RED video 18 and ulpfec 19.
constexpr uint32_t SM_VIDEO_CODEC_MASK = 0x000DF000u;
// The video codecs proper, 12..16.
constexpr uint32_t SM_VIDEO_ONLY_MASK = 0x0001F000u;
// Codecs with a payload type of their own: 3, 4, 6, 10, 11, 22.
constexpr uint32_t SM_FIXED_PT_MASK = 0x00400C58u;
// What the configured codec list may hold: 3, 4, 6, 7, 14, 15, 16, 19, 22, 31. iLBC (9)
// and iSAC (27, 28) have no engine here and stay out.
constexpr uint32_t SM_CONFIGURABLE_CODEC_MASK = 0x8049C0D8u;

extern "C" {

// "?" for an id outside 1..31.
const char* sm_codec_display_name(int id);
// null for rows without one (1, 20, 29, 30); "?" outside 1..31.
const char* sm_codec_sdp_name(int id);
const char* sm_codec_alias_name(int id);
// A name, optionally followed by '/' and a clock rate; 0 when nothing matches.
int sm_codec_id_by_name(const char* text);
// The codec of a static payload type (108 gives H.264); 0 otherwise.
int sm_codec_id_by_static_pt(int payload_type);
// The static payload type of an id (0..31), else -1.
int sm_codec_static_pt(int id);
// The log name of a static payload type ("dyn" for 96..127, "?" for unknown ones).
const char* sm_static_pt_name(int payload_type);
// The packet time when the codec allows it (G.711, G.729, G.723.1, GSM), else 0.
int sm_codec_valid_ptime(int id, int ptime_ms);
// G.722, and audio codecs whose RTP clock is above 8000 Hz.
int sm_codec_is_wideband(int id);
// E-model equipment impairment factor and packet-loss robustness of a codec.
void sm_codec_emodel_params(int id, int32_t* ie, float* bpl);
// SRTP mode bits of the use_srtp setting ("allowed" 0xA when unknown; 0x10 unencrypted SRTCP).
int sm_srtp_mode_from_config(const char* text);

}  // extern "C"

// "%s/%d" of SDP name and clock ("/2" more for Opus; id 11 reads gsm/8000); "?" for a row
// without SDP name or an id outside 0..31.
CKSString sm_codec_rtpmap(int id);
// The compact log text of a codec mask: "0" for none, "-" for all, else "%c%X%c%c%c;%02X".
CKSString sm_media_opts_text(uint32_t mask);
