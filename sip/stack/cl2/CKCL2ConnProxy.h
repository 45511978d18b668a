// What the CL2 socket callbacks call on the connector or listener they belong to.
// Polling thread only.
#pragma once

typedef struct conn_queue_s conn_queue;

class CKCL2ConnProxy {
 public:
  virtual int OnSocketConnect(int socket) = 0;
  virtual int OnSocketException(int socket) = 0;
  virtual int OnSocketQueue(conn_queue* queue) = 0;
  virtual int OnSocketInput(int socket) = 0;
  virtual int OnSocketOutput(int socket) = 0;

 protected:
  virtual ~CKCL2ConnProxy() {}
};
