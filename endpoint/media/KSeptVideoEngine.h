// The glue to the video engine that the endpoint engine embeds. The engine comes from
// platform/video: the null one unless ksept_video_use_real_engine switched to the capture
// engine. Created and deleted on the thread that initialises and stops the endpoint.
#pragma once

#include "platform/video/webrtc_video.h"

struct KSeptVideoLeg;

// The capture engine (true) or the null one (false, the default) for engines created later.
void ksept_video_use_real_engine(bool real);

class KSeptVideoEngine {
 public:
  KSeptVideoEngine();
  ~KSeptVideoEngine();
  KSeptVideoEngine(const KSeptVideoEngine&) = delete;
  KSeptVideoEngine& operator=(const KSeptVideoEngine&) = delete;

  // Creates the engine (0, or -1 when it cannot be created); Delete ends it.
  int Create();
  void Delete();
  webrtc::VideoEngine* Engine() const { return m_engine; }

  // The leg's send codec follows the active capture capability (size and rate); nothing
  // without one or before the channel has a send codec.
  void UpdateSendCodec(int channel, KSeptVideoLeg* leg);

 private:
  webrtc::VideoEngine* m_engine;
};
