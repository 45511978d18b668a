// The interfaces between the transports, the transport manager, the transaction
// manager and the non-matched handler: a message handler takes parsed messages, a
// transport handler also takes a transport's connection events. Stack thread only.
#pragma once

#include "message/CKSIPWMessage.h"
#include "util/CKXPtrCOM.h"

class CKSIPTransport;

class CKSIPMessageHandler {
 public:
  virtual int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) = 0;

 protected:
  virtual ~CKSIPMessageHandler() {}
};

class CKSIPTransportHandler : public CKSIPMessageHandler {
 public:
  virtual int HandleConnect(CKSIPTransport* transport) = 0;
  virtual int HandleException(CKSIPTransport* transport) = 0;
  virtual int HandleDisconnect(CKSIPTransport* transport) = 0;
  virtual int HandleData(const char* data, int length, CKSIPTransport* transport) = 0;
  virtual int HandleRemoved(CKSIPTransport* transport) = 0;
};
