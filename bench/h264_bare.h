// The benchmarks' reference of bare openh264 calls: the pictures encoded (Baseline, one
// thread, 29.97 fps, key interval 90, the rate control of a camera call; slices cut at
// 1436 bytes when size_limited) and each access unit decoded at once.
#pragma once
#include <benchmark/benchmark.h>
#include <string.h>
#include <wels/codec_api.h>

#include <vector>

#include "platform/h264kit/h264kit.h"
#include "platform/video/vie_frames.h"

// Every picture must be kW by kH with unpadded rows, since the strides come from these arguments
// and not from the buffers. One encoder and one decoder live for the whole run, so each picture is
// predicted from the ones before it.
inline void bare_openh264_run(const std::vector<vie::I420Buffer>& pics, int kW, int kH, int kKbps, bool size_limited) {
  const int kFrames = static_cast<int>(pics.size());
  ISVCEncoder* enc = nullptr;
  WelsCreateSVCEncoder(&enc);
  int level = WELS_LOG_ERROR;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  SEncParamExt p;
  // The defaults fill the whole struct, so this call has to precede the assignments below or it
  // would overwrite them.
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = kW;
  p.iPicHeight = kH;
  // The encoder takes bits per second: a kKbps of 500 becomes 500000. Target and maximum are
  // equal, here and in the spatial layer.
  p.iTargetBitrate = p.iMaxBitrate = kKbps * 1000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 29.97f;
  p.uiIntraPeriod = 90;
  p.bEnableFrameSkip = false;
  p.iSpatialLayerNum = 1;
  p.iMultipleThreadIdc = 1;
  p.iComplexityMode = LOW_COMPLEXITY;
  // With a single spatial layer, layer 0 carries the same size, frame rate and bitrate as the
  // stream as a whole.
  p.sSpatialLayers[0].iVideoWidth = kW;
  p.sSpatialLayers[0].iVideoHeight = kH;
  p.sSpatialLayers[0].fFrameRate = p.fMaxFrameRate;
  p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = p.iMaxBitrate;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
if (size_limited) {
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1436;
    p.uiMaxNalSize = 1436;
  }
  enc->InitializeExt(&p);
  ISVCDecoder* dec = nullptr;
  WelsCreateDecoder(&dec);
  dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
  SDecodingParam dp;
  memset(&dp, 0, sizeof dp);
  dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  dec->Initialize(&dp);
  std::vector<uint8_t> au;
  for (int i = 0; i < kFrames; ++i) {
    const vie::I420Buffer& b = pics[i];
    SSourcePicture src;
    memset(&src, 0, sizeof src);
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = kW;
    src.iPicHeight = kH;
    src.iStride[0] = kW;
    // I420 chroma is halved in both directions, so a kW of 640 gives strides of 640, 320 and 320.
    // kW should be even.
    src.iStride[1] = src.iStride[2] = kW / 2;
    // pData is not const-qualified, hence the casts; the pictures serve only as encoder input.
    src.pData[0] = const_cast<uint8_t*>(b.y());
    src.pData[1] = const_cast<uint8_t*>(b.u());
    src.pData[2] = const_cast<uint8_t*>(b.v());
    // Milliseconds, rounded down from about 33.37 per frame at 29.97 fps.
    src.uiTimeStamp = i * 33;
    SFrameBSInfo info;
    memset(&info, 0, sizeof info);
    enc->EncodeFrame(&src, &info);
    au.clear();
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      int size = 0;
      // A layer's NAL units lie back to back in pBsBuf, start codes included, so the summed
      // lengths give one range to copy: 10, 5 and 100 bytes make 115.
      for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    uint8_t* out[3] = {nullptr, nullptr, nullptr};
    SBufferInfo bi;
    memset(&bi, 0, sizeof bi);
    dec->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), out, &bi);
    benchmark::DoNotOptimize(out[0]);
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
}

// The same pictures through the kit: encoded with settings s, each access unit decoded at
// once with the given decoder delay (flushed at the end when flush); the pictures decoded.
inline int kit_encode_decode(const std::vector<vie::I420Buffer>& pics, const h264kit::EncSettings& s, int delay,
                             bool flush) {
  // Shared by both callbacks: the encoder's gathers NAL units in au and feeds dec, whose own
  // callback counts pictures.
  struct KitSink {
    std::vector<uint8_t> au;
    h264kit::Decoder* dec = nullptr;
    int pictures = 0;
  } sink;
  h264kit::DecSettings ds;
  h264kit::dec_defaults(&ds, sizeof ds);
  ds.delay = delay;
  // Opened before the encoder, whose callback uses sink.dec.
  sink.dec = h264kit::dec_open(
      &ds, [](void* u, const h264kit::Picture&) { ++static_cast<KitSink*>(u)->pictures; }, &sink);
  h264kit::Encoder* enc = h264kit::enc_open(
      &s,
      [](void* u, const uint8_t* nal, size_t n, uint32_t ts, int last) {
        KitSink* k = static_cast<KitSink*>(u);
        // The start code goes before each NAL unit, so one of n bytes adds n + 4 to au.
        k->au.insert(k->au.end(), {0, 0, 0, 1});
        k->au.insert(k->au.end(), nal, nal + n);
        // The access unit is decoded inside the encoder's callback, then cleared for the next.
        if (last) {
          h264kit::dec_decode(k->dec, k->au.data(), k->au.size(), ts);
          k->au.clear();
        }
      },
      &sink);
  for (size_t i = 0; i < pics.size(); ++i) {
    const vie::I420Buffer& p = pics[i];
    h264kit::enc_encode(enc, p.y(), p.u(), p.v(), s.width, s.width / 2, s.width / 2, 3000u * static_cast<uint32_t>(i));
  }
  // The decoder is still open here, so a NAL unit delivered during the close can still be decoded.
  // Flushing comes after, once all input is in.
  h264kit::enc_close(enc);
  if (flush) h264kit::dec_flush(sink.dec);
  h264kit::dec_close(sink.dec);
  return sink.pictures;
}
