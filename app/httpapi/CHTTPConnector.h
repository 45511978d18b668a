// One accepted HTTP connection: feeds its bytes to its parser after the source check,
// traces input and output with secrets masked, and writes the replies. A connection
// stays open for further requests; after a refusal that breaks a limit, or when the
// client asked for it, it closes once the reply has left. Under a listener it is also
// closed when a request is not complete within the request time-out from its first
// byte, or when it stays idle between requests for the idle time-out. Owned by its
// listener, which releases it when the connection closes; main-loop thread.
#pragma once

#include <stdint.h>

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
  // Starts the idle time-out of a fresh connection (the listener's time-outs).
  void StartIdle();
  // Idle between requests: answered before and no bytes of a new request yet. Since
  // when (monotonic ms): the last answer, or for others the first byte of the request
  // (the accept for a connection that sent nothing yet).
  bool IsIdle() const;
  int64_t StateSince() const { return m_stateSince; }
  // A reply is still leaving: such a connection is not closed for a newcomer.
  bool IsServed() const;
  IKsConnServices* GetServices() const { return m_services; }
  CHTTPParser* GetParser() const { return m_parser; }
  bool IsClosing() const { return m_closing; }

 private:
  static void DrainTimer(void* data);
  static void DeadlineTimer(void* data);
  // After input: a new request or a new idle spell starts its time-out.
  void TrackState(bool answered);
  void ArmDeadline(int seconds);
  void StopDeadline();

  IKsChannelEvents* m_events;
  IKsConnServices* m_services;
  CKSString m_basePath;  // always empty
  CHTTPParser* m_parser;  // owned
  CHTTPTrace m_trace;
  CHTTPListener* m_listener = nullptr;
  bool m_closing = false;
  uint32_t m_drainTimer = 0;
  int m_drainChecks = 0;
  bool m_inRequest = false;
  bool m_answered = false;  // at least one request was answered
  int64_t m_stateSince = 0;
  uint32_t m_deadlineTimer = 0;
};
