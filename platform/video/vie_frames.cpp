// Picture conversions of the capture engine.
#include "vie_frames.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>
#include <libyuv/video_common.h>

namespace vie {
namespace {

// Camera pictures in raw formats or JPEG become I420 here, and I420 pictures are scaled, measured,
// encoded as JPEG or turned back into a raw format. One table ties raw types to libyuv's format
// codes and serves both directions of conversion. JPEG data take their own path: libjpeg decodes
// to four-byte pixels, which libyuv then reduces to I420. libjpeg reports failure by jumping, so
// the decoder and the encoder each set a return point before their first libjpeg call and release
// their memory there. Output planes are sized through Resize before anything is written to them.
struct RawRow {
  int raw;
  uint32_t fourcc;
  int bytes_per_pixel;  // packed formats; 0 for planar ones
};
// MJPEG has no row, so convert_to_i420 must branch off for it before the lookup, and
// raw_render_format_ok answers false for it. I420 and IYUV share one libyuv code because their
// bytes lie in the same order.
const RawRow kRaw[] = {
    {webrtc::kVideoI420, libyuv::FOURCC_I420, 0},   {webrtc::kVideoYV12, libyuv::FOURCC_YV12, 0},
    {webrtc::kVideoYUY2, libyuv::FOURCC_YUY2, 2},   {webrtc::kVideoUYVY, libyuv::FOURCC_UYVY, 2},
    {webrtc::kVideoIYUV, libyuv::FOURCC_I420, 0},   {webrtc::kVideoARGB, libyuv::FOURCC_ARGB, 4},
    {webrtc::kVideoRGB24, libyuv::FOURCC_24BG, 3},  {webrtc::kVideoRGB565, libyuv::FOURCC_RGBP, 2},
    {webrtc::kVideoARGB4444, libyuv::FOURCC_R444, 2}, {webrtc::kVideoARGB1555, libyuv::FOURCC_RGBO, 2},
    {webrtc::kVideoNV12, libyuv::FOURCC_NV12, 0},   {webrtc::kVideoNV21, libyuv::FOURCC_NV21, 0},
    {webrtc::kVideoBGRA, libyuv::FOURCC_BGRA, 4},
};

// Null means the type is not in the table; callers turn that into an error or a false answer.
const RawRow* raw_row(int raw) {
  for (const RawRow& r : kRaw)
    if (r.raw == raw) return &r;
  return nullptr;
}

// The upper bound also keeps the int arithmetic on sizes in range: at 8192x8192 an I420 picture
// takes 100,663,296 bytes.
bool dims_ok(int w, int h) { return w > 0 && h > 0 && w <= kMaxDimension && h <= kMaxDimension; }

// Natural row length of a packed format (YUY2 and UYVY come in pixel pairs).
size_t packed_stride(const RawRow& r, int width) {
  // Two pixels share one chroma pair, so an odd width is rounded up: 5 pixels take 6 * 2 = 12
  // bytes, not 10.
  if (r.raw == webrtc::kVideoYUY2 || r.raw == webrtc::kVideoUYVY)
    return static_cast<size_t>((width + 1) & ~1) * 2;
  return static_cast<size_t>(width) * r.bytes_per_pixel;
}

// Expects a size that dims_ok has accepted. The result is the exact byte count without row
// padding.
size_t raw_size(const RawRow& r, int width, int height) {
  if (r.bytes_per_pixel) return packed_stride(r, width) * height;
  return i420_size(width, height);  // I420, YV12, NV12 and NV21 hold as many bytes
}

// A null error pointer means the caller does not want the reason. Callers join this with the comma
// operator, so the text is stored first and the return value is still -1.
void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, and the callbacks cast that
// pointer to the whole struct to reach jump and text.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error exit does not return, and its default one ends the process. The
// message is formatted before the jump, while the failing call's details are still in place.
void jpeg_fail(j_common_ptr cinfo) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  longjmp(e->jump, 1);
}

// A warning means libjpeg made up data (a truncated or damaged picture): the picture is
// refused rather than shown half grey. Stray bytes between markers, which many cameras
// send, are the exception.
void jpeg_message(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages, which are dropped here.
  if (level >= 0) return;
  if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
  jpeg_fail(cinfo);
}

// A progressive picture may hold any number of scans, each a pass over the whole image.
void jpeg_progress(j_common_ptr cinfo) {
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // The monitor is called repeatedly while decoding, so a picture is stopped as soon as it enters
  // scan 101; scan 100 still passes. This bounds the time a small file with many scans can take.
  if (d->input_scan_number > 100) {
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    snprintf(e->text, sizeof(e->text), "too many scans");
    longjmp(e->jump, 1);
  }
}

}  // namespace

// A refused size leaves the old picture untouched. After success the contents are not cleared, and
// plane pointers taken earlier may dangle because the vector can move.
bool I420Buffer::Resize(int w, int h) {
  if (!dims_ok(w, h)) return false;
  width = w;
  height = h;
  data.resize(i420_size(w, h));
  return true;
}

size_t i420_size(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  // Chroma is rounded up in both directions: 5x3 has 3x2 chroma planes, so the total is 15 + 2 * 6
  // = 27 bytes.
  size_t cw = static_cast<size_t>((width + 1) / 2), ch = static_cast<size_t>((height + 1) / 2);
  return static_cast<size_t>(width) * height + 2 * cw * ch;
}

int convert_to_i420(int raw, const uint8_t* src, size_t size, int width, int height, int stride,
                    I420Buffer& out, std::string* error) {
  // For MJPEG the width, height and stride arguments are ignored. The size comes from the JPEG
  // header, so callers must read it from out.
  if (raw == webrtc::kVideoMJPEG) {
    if (mjpeg_to_i420(src, size, out, error) < 0) return -1;
    return 0;
  }
  const RawRow* r = raw_row(raw);
  if (!r) return set_error(error, "unknown raw type"), -1;
  if (!dims_ok(width, height)) return set_error(error, "bad picture size"), -1;
  std::vector<uint8_t> packed;
  if (r->bytes_per_pixel) {
    size_t natural = packed_stride(*r, width);
    // Zero or a negative stride selects the natural row length.
    size_t s = stride > 0 ? static_cast<size_t>(stride) : natural;
    if (s < natural) return set_error(error, "row stride below the picture width"), -1;
    // The last row need not carry padding. For YUY2 at 640x480 with a stride of 1344, 1344 * 479 +
    // 1280 = 645,056 bytes are enough.
    if (size < s * (height - 1) + natural) return set_error(error, "short picture"), -1;
    if (s != natural) {
      // ConvertToI420 takes no source stride and derives it from the width, so padded rows are
      // first copied together. The vector is declared at function level because src points into it
      // until the conversion is done.
      packed.resize(natural * height);
      for (int row = 0; row < height; ++row)
        memcpy(packed.data() + natural * row, src + s * row, natural);
      src = packed.data();
      size = packed.size();
    }
  } else {
    // A single stride cannot be handed on to libyuv for the separate planes, so planar input must
    // be tightly packed.
    if (stride > 0 && stride != width) return set_error(error, "padded planar rows"), -1;
    if (size < raw_size(*r, width, height)) return set_error(error, "short picture"), -1;
  }
  if (!out.Resize(width, height)) return set_error(error, "bad picture size"), -1;
  // The crop starts at 0,0 and covers the whole picture, so this is a plain conversion without
  // cropping or rotation.
  int rc = libyuv::ConvertToI420(src, size, out.y(), width, out.u(), out.chroma_width(), out.v(),
                                 out.chroma_width(), 0, 0, width, height, width, height,
                                 libyuv::kRotate0, r->fourcc);
  if (rc != 0) return set_error(error, "conversion failed"), -1;
  return 0;
}

int mjpeg_to_i420(const uint8_t* src, size_t size, I420Buffer& out, std::string* error) {
  if (!src || size < 4 || size > (256u << 20)) return set_error(error, "bad JPEG size"), -1;
  if (src[0] != 0xFF || src[1] != 0xD8) return set_error(error, "not a JPEG picture"), -1;
  jpeg_decompress_struct cinfo;
  JpegError jerr;
  // Clearing the struct leaves its memory manager null, so the cleanup below can call destroy even
  // if create itself fails.
  memset(&cinfo, 0, sizeof(cinfo));
  jpeg_progress_mgr progress;
  progress.progress_monitor = jpeg_progress;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpeg_fail;
  jerr.mgr.emit_message = jpeg_message;
  jerr.text[0] = 0;
  // volatile: read after a longjmp back into this frame.
  std::vector<uint8_t>* volatile bgra = new std::vector<uint8_t>();
  // The first pass returns 0 and goes on; a jump from a callback or from the checks below lands
  // here with 1. The pixel vector is on the heap and deleted by hand because a jump runs no
  // destructors.
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    delete bgra;
    set_error(error, std::string("JPEG: ") + jerr.text);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  // Limits libjpeg's own working memory and does not count the pixel vector. It has to follow
  // create, which sets up the memory manager.
  cinfo.mem->max_memory_to_use = 256L << 20;
  // Create clears the struct apart from a few fields such as err, so a monitor installed before it
  // would be lost.
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, src, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  int w = static_cast<int>(cinfo.image_width), h = static_cast<int>(cinfo.image_height);
  // Both limits apply: 8192x2048 is exactly kMaxPixels and passes, while 8192x8192 passes dims_ok
  // but has too many pixels. Checking here comes before the large allocations.
  if (!dims_ok(w, h) || static_cast<int64_t>(w) * h > kMaxPixels) {
    snprintf(jerr.text, sizeof(jerr.text), "picture size %dx%d refused", w, h);
    longjmp(jerr.jump, 1);
  }
  cinfo.out_color_space = JCS_EXT_BGRA;  // libyuv's ARGB byte order
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  // The pixel buffer is laid out from w and h at four bytes a pixel, so the decoder's real output
  // must agree before any row is written.
  if (static_cast<int>(cinfo.output_width) != w || static_cast<int>(cinfo.output_height) != h ||
      cinfo.output_components != 4) {
    snprintf(jerr.text, sizeof(jerr.text), "unexpected output layout");
    longjmp(jerr.jump, 1);
  }
  size_t row = static_cast<size_t>(w) * 4;
  bgra->resize(row * h);
  // jpeg_read_scanlines advances output_scanline, which ends the loop. Data running out raises a
  // warning, and that jumps out through jpeg_message.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = bgra->data() + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &line, 1);
  }
  // Finishing reads on to the end of the image and can still jump. After the destroy no libjpeg
  // call follows, so ordinary cleanup is enough.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  int rc = -1;
  // out is first touched here, so a picture that fails to decode leaves the previous one in place.
  if (out.Resize(w, h))
    rc = libyuv::ARGBToI420(bgra->data(), static_cast<int>(row), out.y(), w, out.u(),
                            out.chroma_width(), out.v(), out.chroma_width(), w, h);
  delete bgra;
  if (rc != 0) return set_error(error, "JPEG: conversion failed"), -1;
  return 0;
}

// in and out must be different buffers: Resize changes out before the source planes are read.
int scale_i420(const I420Buffer& in, int width, int height, I420Buffer& out) {
  if (in.width <= 0 || !out.Resize(width, height)) return -1;
  return libyuv::I420Scale(in.y(), in.width, in.u(), in.chroma_width(), in.v(), in.chroma_width(),
                           in.width, in.height, out.y(), width, out.u(), out.chroma_width(),
                           out.v(), out.chroma_width(), width, height, libyuv::kFilterBilinear) == 0
             ? 0
             : -1;
}

bool raw_render_format_ok(int raw) { return raw_row(raw) != nullptr; }

int i420_to_raw(const I420Buffer& in, int raw, std::vector<uint8_t>& out) {
  const RawRow* r = raw_row(raw);
  if (!r || in.width <= 0) return -1;
  // These two have the buffer's own layout, so the bytes are copied without libyuv.
  if (r->raw == webrtc::kVideoI420 || r->raw == webrtc::kVideoIYUV) {
    out = in.data;
    return 0;
  }
  out.resize(raw_size(*r, in.width, in.height));
  return libyuv::ConvertFromI420(in.y(), in.width, in.u(), in.chroma_width(), in.v(),
                                 in.chroma_width(), out.data(), 0, in.width, in.height,
                                 r->fourcc) == 0
             ? 0
             : -1;
}

int mean_luma(const I420Buffer& in) {
  if (in.width <= 0 || in.height <= 0) return 0;
  // Every fourth pixel of every fourth row is read: 640x480 gives 160 * 120 = 19,200 samples. Row
  // 0 and column 0 always count, so n is at least 1 for the division.
  uint64_t sum = 0, n = 0;
  for (int row = 0; row < in.height; row += 4) {
    const uint8_t* p = in.y() + static_cast<size_t>(row) * in.width;
    for (int x = 0; x < in.width; x += 4, ++n) sum += p[x];
  }
  return static_cast<int>(sum / n);
}

int jpeg_encode_i420(const I420Buffer& in, int quality, std::vector<uint8_t>& out) {
  if (in.width <= 0 || in.height <= 0) return -1;
  // Built before setjmp, so its destructor runs normally on the error return too.
  std::vector<uint8_t> bgr(static_cast<size_t>(in.width) * 3 * in.height);
  if (libyuv::I420ToRGB24(in.y(), in.width, in.u(), in.chroma_width(), in.v(), in.chroma_width(),
                          bgr.data(), in.width * 3, in.width, in.height) != 0)
    return -1;
  jpeg_compress_struct cinfo;
  JpegError jerr;
  memset(&cinfo, 0, sizeof(cinfo));
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpeg_fail;
  unsigned char* volatile mem = nullptr;
  unsigned long mem_size = 0;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return -1;
  }
  jpeg_create_compress(&cinfo);
  unsigned char* m = nullptr;
  jpeg_mem_dest(&cinfo, &m, &mem_size);
  cinfo.image_width = static_cast<JDIMENSION>(in.width);
  cinfo.image_height = static_cast<JDIMENSION>(in.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;  // libyuv's RGB24 byte order
  // The defaults depend on the input colour space, so they follow it, and they reset the quality
  // tables, so the quality is set after them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW line = bgr.data() + static_cast<size_t>(cinfo.next_scanline) * in.width * 3;
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  // libjpeg may move the buffer as it grows and stores the final address and length when it
  // finishes, so m and mem_size are read only now. The buffer belongs to the caller: destroy does
  // not release it, hence the free below.
  mem = m;
  out.assign(mem, mem + mem_size);
  jpeg_destroy_compress(&cinfo);
  free(mem);
  return 0;
}

Yuv test_pattern_bar(int i) {
  static const Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16},  {145, 54, 34},
                               {106, 202, 222}, {81, 90, 240},  {41, 240, 110},  {16, 128, 128}};
  // The mask keeps any index inside the table: 8 wraps to 0 and -1 to 7.
  return kBars[i & 7];
}

void test_pattern(I420Buffer& out, int width, int height, uint32_t frame_number) {
  if (!out.Resize(width, height)) return;
  int bars_h = height * 3 / 4;
  // At height 480 the bars take 360 rows, and a box of 60 starts at 360 + (120 - 60) / 2 = 390. In
  // very low pictures the minimum of 8 can exceed the strip; the box is then clipped by the row
  // tests below.
  int box = std::max(8, height / 8);
  // Taken modulo the width, the box returns to the left edge: at width 640, frame 80 is back at 0.
  // Near the right edge it is cut off, not wrapped.
  int box_x = static_cast<int>((frame_number * 8u) % static_cast<uint32_t>(width));
  int box_y = bars_h + (height - bars_h - box) / 2;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.y() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      if (y < bars_h) {
        row[x] = test_pattern_bar(x * 8 / width).y;
      } else {
        bool in_box = y >= box_y && y < box_y + box && x >= box_x && x < box_x + box;
        row[x] = in_box ? 235 : 16;
      }
    }
  }
  int cw = out.chroma_width(), ch = out.chroma_height();
  for (int y = 0; y < ch; ++y) {
    uint8_t* u = out.u() + static_cast<size_t>(y) * cw;
    uint8_t* v = out.v() + static_cast<size_t>(y) * cw;
    for (int x = 0; x < cw; ++x) {
      // Chroma positions are doubled to luma positions, so colours change at the same bar edges as
      // the brightness.
      if (y * 2 < bars_h) {
        Yuv c = test_pattern_bar(x * 2 * 8 / width);
        u[x] = c.u;
        v[x] = c.v;
      } else {
        u[x] = v[x] = 128;
      }
    }
  }
}

}  // namespace vie
