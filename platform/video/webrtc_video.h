// The video engine's interfaces as the endpoint uses them: the engine, its eight
// sub-interfaces (GetInterface / Release, each with the engine's last error) and its
// codec records. This build has no real engine behind them: the null engine answers
// every call with success, has no cameras, and offers the codec list that the endpoint's
// video payload-type defaults come from (VP8 100, VP9 101, RED 116, ulpfec 117).
#pragma once
#include <stdint.h>

namespace webrtc {

class TraceCallback;
class VoiceEngine;

struct VideoCodec {
  int codecType;
  char plName[32];
  unsigned char plType;
  uint16_t width;
  uint16_t height;
  unsigned startBitrate;  // kbps
  unsigned maxBitrate;
  unsigned minBitrate;
  unsigned char maxFramerate;
};

class VideoEngine {
 public:
  static VideoEngine* Create();
  static bool Delete(VideoEngine*& engine);
  static int SetTraceFilter(uint32_t filter);
  static int SetTraceCallback(TraceCallback* callback);

  virtual ~VideoEngine() = default;
};

class ViEInterface {
 public:
  // The references left; -1 when more were released than taken.
  virtual int Release() = 0;
  virtual int LastError() = 0;

 protected:
  virtual ~ViEInterface() = default;
};

class ViEBase : public ViEInterface {
 public:
  static ViEBase* GetInterface(VideoEngine* engine);
  virtual int Init() = 0;
  // null detaches.
  virtual int SetVoiceEngine(VoiceEngine* voice) = 0;
  virtual int CreateChannel(int& channel) = 0;
  virtual int DeleteChannel(int channel) = 0;
};

class ViECapture : public ViEInterface {
 public:
  static ViECapture* GetInterface(VideoEngine* engine);
  virtual int NumberOfCaptureDevices() = 0;
  virtual int ReleaseCaptureDevice(int capture_id) = 0;
};

class ViECodec : public ViEInterface {
 public:
  static ViECodec* GetInterface(VideoEngine* engine);
  virtual int NumberOfCodecs() = 0;
  virtual int GetCodec(int index, VideoCodec& codec) = 0;
};

class ViEExternalCodec : public ViEInterface {
 public:
  static ViEExternalCodec* GetInterface(VideoEngine* engine);
};

class ViEImageProcess : public ViEInterface {
 public:
  static ViEImageProcess* GetInterface(VideoEngine* engine);
};

class ViENetwork : public ViEInterface {
 public:
  static ViENetwork* GetInterface(VideoEngine* engine);
};

class ViERender : public ViEInterface {
 public:
  static ViERender* GetInterface(VideoEngine* engine);
};

class ViERTP_RTCP : public ViEInterface {
 public:
  static ViERTP_RTCP* GetInterface(VideoEngine* engine);
};

// The null video engine's state, for tests.
uint32_t null_video_trace_filter();
TraceCallback* null_video_trace_callback();
VoiceEngine* null_video_voice_engine(VideoEngine* engine);

}  // namespace webrtc
