// The two media engines' shared callbacks: where a channel's packets go and where the
// engines' trace lines go. The voice and the video engine both take them.
#pragma once
#include <stddef.h>

namespace webrtc {

// Where a channel's outgoing packets go; called on the engine's threads with no engine
// lock held. Each answers the bytes sent, or -1.
class Transport {
 public:
  virtual int SendPacket(int channel, const void* data, size_t len) = 0;
  virtual int SendRTCPPacket(int channel, const void* data, size_t len) = 0;

 protected:
  virtual ~Transport() = default;
};

// Where the engines' trace lines go; called on the engines' threads.
class TraceCallback {
 public:
  virtual void Print(int level, const char* message, int length) = 0;

 protected:
  virtual ~TraceCallback() = default;
};

}  // namespace webrtc
