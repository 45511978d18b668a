// One accepted HTTP connection: feeds its bytes to its parser after the source check,
// traces input and output with secrets masked, and writes the replies. A connection
// stays open for further requests; after a refusal that breaks a size limit it closes
// once the reply has left. Owned by its listener, which releases it when the
// connection closes; main-loop thread.
#pragma once

#include "CHTTPTrace.h"
#include "common2/src/base/CKSString.h"
#include "sip/stack/cl2/CKCL2Connector.h"

class CHTTPListener;
class CHTTPParser;
class IKsChannelEvents;
class IKsConnServices;

class CHTTPConnector : public CKCL2Connector {
 public:
  CHTTPConnector(IKsChannelEvents* events, IKsConnServices* services, int socket, int kind);
  ~CHTTPConnector() override;

  int OnConnect() override;
  int OnDisconnect() override;
  int OnException() override;
  int OnData(const char* data, int size, const char* host, int port) override;
  // The CL2 input hook.
  virtual int OnInput(const char* data, int size, const char* host, int port);
  // Traces and writes a reply; the result of CKCL2Connector::Write.
  virtual int Send(const CKSString& text);

  // Closes once the queued output is gone (bounded wait); later input is dropped.
  void CloseWhenSent();

  void SetListener(CHTTPListener* listener) { m_listener = listener; }
  IKsConnServices* GetServices() const { return m_services; }
  CHTTPParser* GetParser() const { return m_parser; }
  bool IsClosing() const { return m_closing; }

 private:
  static void DrainTimer(void* data);

  IKsChannelEvents* m_events;
  IKsConnServices* m_services;
  CKSString m_basePath;  // always empty
  CHTTPParser* m_parser;  // owned
  CHTTPTrace m_trace;
  CHTTPListener* m_listener = nullptr;
  bool m_closing = false;
  uint32_t m_drainTimer = 0;
  int m_drainChecks = 0;
};
