// The base of the two server transactions: decides whether a received request belongs
// to the transaction (RFC 3261 branch rules, the RFC 2543 rules for requests without
// the magic cookie, and the ACK of a 2xx), takes the first request, keeps the latest
// response the TU hands it and sends it: on the request's connection for reliable
// transports (reconnecting when it is gone), to the source address (or the top Via's
// maddr) and sent-by port for UDP. Stack thread only.
#pragma once
#include <stdint.h>

#include "CKSIPTransaction.h"
#include "common2/src/base/CKSString.h"
#include "util/CKXPtr.h"

#define KSIP_RESPONSE_HOST_SIZE 51

class CKSIPServerTransaction : public CKSIPTransaction {
 public:
  CKSIPServerTransaction();
  ~CKSIPServerTransaction() override;

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  int Match(const CKSIPWMessage* message, const char* branch) override;
  int KSIPOXH_HandleConnect(CKSIPTransport* transport) override;
  int KSIPOXH_HandleException(CKSIPTransport* transport) override;
  int IsServer() override { return 1; }
  int AcquireTargetTransport(CKSIPWMessage* message) override;

  // Sends the stored response; SendData's result.
  virtual int SendResponse();
  // Stores the response (text shared, status kept in 16 bits, local tag replaced when
  // a To tag is given); 0. The kinds drive their machines from here.
  virtual int Respond(int status, const CKXPtr<char>& text, int length, const char* to_tag);
  // The UDP response address: the top Via's maddr, else the stored source host, else
  // the sent-by host; the sent-by port. -1 for a reliable transaction.
  virtual int GetResponseTarget(const CKSIPWMessage* message, CKSString& host, int& port, int& type);

  const CKXPtr<char>& GetResponseText() const { return m_responseText; }
  int GetResponseLength() const { return m_responseLength; }
  int GetResponseStatus() const { return m_responseStatus; }
  const CKSString& GetLocalTag() const { return m_localTag; }
  const char* GetResponseHost() const { return m_responseHost; }
  int GetResponsePort() const { return m_responsePort; }
  int GetTransportType() const { return m_transportType; }
  bool IsReconnecting() const { return m_reconnecting != 0; }
  // The address responses go to (the host cut to the buffer) and the transport type.
  void SetResponseAddress(const char* host, int port, int type);

 protected:
  CKXPtr<char> m_responseText;
  int m_responseLength = 0;
  int m_responseStatus = 0;
  CKSString m_localTag;
  char m_responseHost[KSIP_RESPONSE_HOST_SIZE];
  int m_responsePort = 0;
  int m_transportType = 0;
  unsigned char m_reconnecting = 0;
};
