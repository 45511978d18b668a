// The interfaces between the transports, the transport manager, the transaction
// manager and the non-matched handler: a message handler takes parsed messages, a
// transport handler also takes a transport's connection events. Stack thread only.
#pragma once
#include <stdint.h>

#include "message/CKSIPWMessage.h"
#include "util/CKXPtrCOM.h"

class CKSIPTransport;

class CKSIPMessageHandler {
 public:
  virtual int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) = 0;
  // How many transactions the transport serves (the transaction manager knows; a
  // handler without transactions answers 0).
  virtual int TransactionsOn(uint32_t) const { return 0; }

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
