// The glue to the video engine that the endpoint engine embeds. The engine comes from
// platform/video; in this build it is the null engine. Created and deleted on the thread
// that initialises and stops the endpoint.
#pragma once

#include "platform/video/webrtc_video.h"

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

 private:
  webrtc::VideoEngine* m_engine;
};
