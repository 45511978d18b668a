// The connector's link to its client application (the HTTP channel), and what the
// channel tells the connector about its connections.
#pragma once

class IKsConnServices;

class IKsChannelEvents {
 public:
  // 0 a client connected, 1 it disconnected. Main-loop thread.
  virtual void OnChannelEvent(int event) = 0;

 protected:
  virtual ~IKsChannelEvents() {}
};

class IKsChannel {
 public:
  virtual ~IKsChannel() {}
  // 0 when the channel listens, 4 when it could not start.
  virtual int Start(IKsChannelEvents* events, IKsConnServices* services) = 0;
  virtual void Stop() = 0;
};
