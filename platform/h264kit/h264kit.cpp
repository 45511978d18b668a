// The H.264 kit over libopenh264.
#include "h264kit.h"

#include <stdio.h>
#include <string.h>
#include <wels/codec_api.h>

#include <memory>
#include <new>
#include <vector>

namespace h264kit {
namespace {

// Does nothing without a buffer, so callers may pass null and 0; a longer text is cut and still
// terminated.
void say(char* why, size_t len, const char* text) {
  if (why && len) snprintf(why, len, "%s", text);
}

// The start code length at p (3 or 4), 0 when none.
size_t start_code(const uint8_t* p, size_t left) {
  // The longer form is tested first: at 00 00 00 01 the three-byte test fails, and a scan would
  // match one byte later, leaving a stray zero on the previous unit.
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

}  // namespace

int enc_defaults(EncSettings* s, size_t size) {
  if (!s || size < sizeof(EncSettings)) return -1;
  // Zeroing also sets the fields not named below: no CABAC, no maximum rate, single slices, no
  // delimiters.
  memset(s, 0, sizeof(*s));
  s->size = sizeof(EncSettings);
  s->profile = 66;
  s->width = 352;
  s->height = 288;
  s->bit_depth = 8;
  s->time_units = 1001;
  s->time_scale = 60000;
  s->key_interval = 90;
  s->target_kbps = 256;
  // Takes effect only once size_limited_slices is set.
  s->slice_max_bytes = 1436;
  s->threads = 1;
  return 0;
}

// Rules are tested in order and the first one broken gives the reason; on success why becomes an
// empty string.
int enc_check(const EncSettings* s, char* why, size_t why_len) {
  if (!s) return say(why, why_len, "no settings"), -1;
  if (s->size < sizeof(EncSettings)) return say(why, why_len, "settings record too small"), -1;
  if (s->profile != 66) return say(why, why_len, "only the Baseline profile (66) is encoded"), -1;
  if (s->cabac) return say(why, why_len, "Baseline has no CABAC"), -1;
  // Even sizes let the I420 chroma planes be exactly half as wide and high.
  if (s->width < 16 || s->height < 16 || s->width > 4096 || s->height > 4096 || (s->width & 1) ||
      (s->height & 1))
    return say(why, why_len, "picture size outside 16..4096 or odd"), -1;
  if (s->bit_depth != 8) return say(why, why_len, "only 8-bit samples"), -1;
  // Must come before the division below. The defaults give 60000 / (2 * 1001), about 29.97 frames
  // per second.
  if (s->time_units <= 0 || s->time_scale <= 0) return say(why, why_len, "bad time base"), -1;
  const double fps = static_cast<double>(s->time_scale) / (2.0 * s->time_units);
  if (fps < 1 || fps > 120) return say(why, why_len, "frame rate outside 1..120"), -1;
  if (s->key_interval < 0) return say(why, why_len, "negative key-frame interval"), -1;
  if (s->target_kbps <= 0 || s->target_kbps > 100000) return say(why, why_len, "target bit rate outside 1..100000 kbps"), -1;
  if (s->max_kbps < 0 || (s->max_kbps && s->max_kbps < s->target_kbps))
    return say(why, why_len, "maximum bit rate below the target"), -1;
  if (s->size_limited_slices && (s->slice_max_bytes < 64 || s->slice_max_bytes > 65535))
    return say(why, why_len, "slice size limit outside 64..65535"), -1;
  if (s->threads < 1 || s->threads > 16) return say(why, why_len, "threads outside 1..16"), -1;
  say(why, why_len, "");
  return 0;
}

// The state behind one open encoder: the library object it owns, the caller's callback and the
// picture size that enc_encode checks strides against.
struct Encoder {
  ISVCEncoder* svc = nullptr;
  NalCallback cb = nullptr;
  void* user = nullptr;
  int width = 0, height = 0;
  double fps = 30;
  int64_t pictures = 0;
};

// Validates the settings itself, so callers need not run enc_check first, though they then get no
// reason for a refusal.
Encoder* enc_open(const EncSettings* s, NalCallback cb, void* user) {
  if (!cb || enc_check(s, nullptr, 0) < 0) return nullptr;
  std::unique_ptr<Encoder> e(new (std::nothrow) Encoder());
  if (!e || WelsCreateSVCEncoder(&e->svc) != 0 || !e->svc) return nullptr;
  // The library's own warnings (that skipping is off, which is meant) stay out of stderr.
  int log_level = WELS_LOG_ERROR;
  e->svc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &log_level);
  SEncParamExt p;
  e->svc->GetDefaultParams(&p);
  e->fps = static_cast<double>(s->time_scale) / (2.0 * s->time_units);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = s->width;
  p.iPicHeight = s->height;
  // The library counts in bits per second: 256 kbps becomes 256000.
  p.iTargetBitrate = s->target_kbps * 1000;
  p.iMaxBitrate = s->max_kbps ? s->max_kbps * 1000 : UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(e->fps);
  p.uiIntraPeriod = static_cast<unsigned>(s->key_interval);
  // One access unit for every picture: without this the rate control drops pictures it
  // cannot fit into the budget.
  p.bEnableFrameSkip = false;
  p.iEntropyCodingModeFlag = 0;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.iMultipleThreadIdc = static_cast<unsigned short>(s->threads);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableSceneChangeDetect = true;
  p.iComplexityMode = LOW_COMPLEXITY;
  // The single spatial layer carries the whole picture, so it repeats the size, frame rate and bit
  // rates set above; keep both in step when changing one.
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = s->width;
  l.iVideoHeight = s->height;
  l.fFrameRate = p.fMaxFrameRate;
  l.iSpatialBitrate = p.iTargetBitrate;
  l.iMaxSpatialBitrate = p.iMaxBitrate;
  l.uiProfileIdc = PRO_BASELINE;
  if (s->size_limited_slices) {
    l.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    l.sSliceArgument.uiSliceSizeConstraint = static_cast<unsigned>(s->slice_max_bytes);
    // The same limit is given for the slice and for the NAL unit.
    p.uiMaxNalSize = static_cast<unsigned>(s->slice_max_bytes);
  } else {
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }
  if (e->svc->InitializeExt(&p) != 0) {
    // The unique_ptr frees only the Encoder record, so the library object has to be destroyed by
    // hand on this path.
    WelsDestroySVCEncoder(e->svc);
    return nullptr;
  }
  int fmt = videoFormatI420;
  e->svc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
  e->cb = cb;
  e->user = user;
  e->width = s->width;
  e->height = s->height;
  (void)s->aud;  // openh264 writes no delimiters; the setting is accepted and has no effect
  return e.release();
}

int enc_encode(Encoder* e, const uint8_t* y, const uint8_t* u, const uint8_t* v, int stride_y,
               int stride_u, int stride_v, uint32_t timestamp) {
  // The null test on e comes first because the later tests read its width. Chroma rows need half
  // the width rounded up: 176 bytes for a 352 wide picture.
  if (!e || !y || !u || !v || stride_y < e->width || stride_u < (e->width + 1) / 2 ||
      stride_v < (e->width + 1) / 2)
    return -1;
  SSourcePicture pic;
  memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = e->width;
  pic.iPicHeight = e->height;
  pic.iStride[0] = stride_y;
  pic.iStride[1] = stride_u;
  pic.iStride[2] = stride_v;
  pic.pData[0] = const_cast<uint8_t*>(y);
  pic.pData[1] = const_cast<uint8_t*>(u);
  pic.pData[2] = const_cast<uint8_t*>(v);
  // The library's clock is its own, in ms, from the picture count.
  pic.uiTimeStamp = static_cast<long long>(e->pictures * 1000 / e->fps);
  // Counted before encoding, so a picture that fails or is skipped still moves the clock on.
  ++e->pictures;
  SFrameBSInfo info;
  memset(&info, 0, sizeof(info));
  if (e->svc->EncodeFrame(&pic, &info) != cmResultSuccess) return -1;
  // A skipped picture is a success without any callback.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return 0;
  // The units in order, the last one flagged.
  struct Unit {
    const uint8_t* p;
    size_t n;
  };
  std::vector<Unit> units;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    const uint8_t* p = layer.pBsBuf;
    for (int j = 0; j < layer.iNalCount; ++j) {
      // The units of a layer lie back to back and each length includes its start code. A length of
      // 14 with a 4-byte code yields 10 bytes from p + 4, and p then moves on by the full 14. A
      // unit that is nothing but a start code is left out.
      const size_t len = static_cast<size_t>(layer.pNalLengthInByte[j]);
      const size_t sc = start_code(p, len);
      if (len > sc) units.push_back({p + sc, len - sc});
      p += len;
    }
  }
  // Every unit of the picture carries the caller's timestamp, and only the final one has last set.
  for (size_t i = 0; i < units.size(); ++i)
    e->cb(e->user, units[i].p, units[i].n, timestamp, i + 1 == units.size());
  return 0;
}

int enc_force_idr(Encoder* e) {
  if (!e) return -1;
  // Only marks the request; the IDR picture comes out of a later enc_encode call.
  return e->svc->ForceIntraFrame(true) == 0 ? 0 : -1;
}

void enc_close(Encoder* e) {
  if (!e) return;
  // The library object is shut down before it is destroyed, and the record holding its pointer
  // goes last.
  e->svc->Uninitialize();
  WelsDestroySVCEncoder(e->svc);
  delete e;
}

int dec_defaults(DecSettings* s, size_t size) {
  if (!s || size < sizeof(DecSettings)) return -1;
  memset(s, 0, sizeof(*s));
  s->size = sizeof(DecSettings);
  s->delay = 1;
  s->threads = 1;
  return 0;
}

// The state behind one open decoder. number counts the pictures handed out so far and is never
// reset, not even by dec_flush.
struct Decoder {
  ISVCDecoder* svc = nullptr;
  PictureCallback cb = nullptr;
  void* user = nullptr;
  int delay = 1;
  int number = 0;
};

namespace {

// Called after every library decode call, since any of them may or may not finish a picture.
// Without a ready buffer and all three planes it returns silently and uses up no number.
void emit(Decoder* d, uint8_t* data[3], const SBufferInfo& info) {
  if (info.iBufferStatus != 1 || !data[0] || !data[1] || !data[2]) return;
  Picture pic;
  const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
  pic.plane[0] = data[0];
  pic.plane[1] = data[1];
  pic.plane[2] = data[2];
  pic.stride[0] = b.iStride[0];
  pic.stride[1] = b.iStride[1];
  // The library reports one stride for both chroma planes, so U and V share entry 1.
  pic.stride[2] = b.iStride[1];
  pic.width = b.iWidth;
  pic.height = b.iHeight;
  pic.bytes_per_sample = 1;
  pic.format = b.iFormat == videoFormatI420 ? 420 : 0;
  pic.number = d->number++;
  pic.type = -1;
  pic.qp = -1;
  // Input timestamps were widened from 32 bits, so narrowing the value again loses nothing.
  pic.timestamp = static_cast<uint32_t>(info.uiOutYuvTimeStamp);
  d->cb(d->user, pic);
}

}  // namespace

Decoder* dec_open(const DecSettings* s, PictureCallback cb, void* user) {
  // The size test comes before the fields are read, so a record that declares itself too small is
  // refused.
  if (!s || s->size < sizeof(DecSettings) || !cb || s->delay < 0 || s->delay > 1) return nullptr;
  std::unique_ptr<Decoder> d(new (std::nothrow) Decoder());
  if (!d || WelsCreateDecoder(&d->svc) != 0 || !d->svc) return nullptr;
  int log_level = WELS_LOG_ERROR;
  d->svc->SetOption(DECODER_OPTION_TRACE_LEVEL, &log_level);
  SDecodingParam p;
  memset(&p, 0, sizeof(p));
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  p.eEcActiveIdc = s->error_concealment ? ERROR_CON_SLICE_COPY : ERROR_CON_DISABLE;
  if (d->svc->Initialize(&p) != 0) {
    WelsDestroyDecoder(d->svc);
    return nullptr;
  }
  // A single thread is requested as 0; larger counts pass unchanged.
  int threads = s->threads > 1 ? s->threads : 0;
  d->svc->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  d->cb = cb;
  d->user = user;
  d->delay = s->delay;
  return d.release();
}

int dec_decode(Decoder* d, const uint8_t* data, size_t size, uint32_t timestamp) {
  if (!d || (!data && size)) return -1;
  // Returns before reaching the library, where an empty call is what dec_flush uses to draw out a
  // held picture.
  if (size == 0) return 0;
  // The library takes lengths as int, so larger buffers are refused before the casts below.
  if (size > 0x7fffffff) return -1;
  // Error bits of all library calls are ORed together, so one damaged unit shows in the result
  // while the units after it are still decoded.
  int rc = 0;
  if (d->delay == 0) {
    // The buffer holds whole access units: each ends here.
    uint8_t* out[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    memset(&info, 0, sizeof(info));
    info.uiInBsTimeStamp = timestamp;
    rc |= d->svc->DecodeFrameNoDelay(data, static_cast<int>(size), out, &info);
    emit(d, out, info);
    return rc;
  }
  // One unit at a time: the library finds the picture boundaries and hands out a picture
  // once the next one begins.
  size_t pos = 0;
  while (pos < size) {
    // The search for the next unit starts behind this unit's own start code, or it would find that
    // code again. With 00 00 00 01 67 AA 00 00 01 68 the first unit is bytes 0 to 5 and the second
    // runs from 6 to the end. Bytes without a start code step by at least 1, so the loop always
    // advances.
    size_t sc = start_code(data + pos, size - pos);
    size_t next = pos + (sc ? sc : 1);
    while (next < size && !start_code(data + next, size - next)) ++next;
    uint8_t* out[3] = {nullptr, nullptr, nullptr};
    // Fresh for every unit, so that emit cannot hand out the previous picture twice. One call may
    // therefore call back several times.
    SBufferInfo info;
    memset(&info, 0, sizeof(info));
    info.uiInBsTimeStamp = timestamp;
    rc |= d->svc->DecodeFrame2(data + pos, static_cast<int>(next - pos), out, &info);
    emit(d, out, info);
    pos = next;
  }
  return rc;
}

int dec_flush(Decoder* d) {
  if (!d) return -1;
  uint8_t* out[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  memset(&info, 0, sizeof(info));
  int eos = 1;
  // The end of stream must be announced before the empty decode call, which then releases the held
  // picture. At most one picture comes out per flush.
  d->svc->SetOption(DECODER_OPTION_END_OF_STREAM, &eos);
  int rc = d->svc->DecodeFrame2(nullptr, 0, out, &info);
  emit(d, out, info);
  return rc;
}

void dec_close(Decoder* d) {
  if (!d) return;
  // Same order as in enc_close: shut down, destroy, then free the record. A picture still held
  // back is dropped unless dec_flush ran first.
  d->svc->Uninitialize();
  WelsDestroyDecoder(d->svc);
  delete d;
}

}  // namespace h264kit
