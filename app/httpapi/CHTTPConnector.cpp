/*
 * Serves one HTTP connection: received bytes pass an address check and go to the parser, which may
 * find several requests in them, and replies leave through Send. One deadline timer limits either
 * the wait for a request or the time to complete it. A closing connection takes no more input and
 * uses a second timer to let queued output drain before Close. Both timers carry a raw pointer to
 * the connector, so they have to be gone before it is.
 */
#include "CHTTPConnector.h"

#include <string>

#include "CHTTPListener.h"
#include "CHTTPParser.h"
#include "CHTTPRequest.h"
#include "IKsChannel.h"
#include "KsHTTPChannel.h"
#include "common2/src/base/timestr.h"
#include "common2/src/conn/api/conn_connection.h"
#include "endpoint/core/KsLogger.h"
#include "http_service.h"
#include "platform/os/plat_clock.h"
#include "sip/stack/transport/ksip_transport.h"
#include "sip/stack/cl2/CKCL2ConnProtocol.h"

namespace {
// How often, and how many times, a closing connection looks for its output to be gone.
const int kDrainCheckMs = 10;
// The first check runs at once and the 500th closes regardless, so a peer that stops reading holds
// the connection for about 499 * 10 ms, or 5 seconds.
const int kDrainChecks = 500;
// Null-terminated list of the reply headers whose values are masked in the log.
const char* const kMaskedReply[] = {"Set-Cookie", nullptr};
}  // namespace

CHTTPConnector::CHTTPConnector(IKsChannelEvents* events, IKsConnServices* services, int socket, int kind)
    : CKCL2Connector(socket, kind), m_events(events), m_services(services), m_parser(nullptr) {
  ks_log(KS_LOG_DEBUG, "CHTTPConnector::CHTTPConnector(fd=%d)", socket);
  m_parser = new CHTTPParser(this);
}

// Only the parser is owned here; the events, services and listener pointers are left alone.
CHTTPConnector::~CHTTPConnector() {
  if (m_drainTimer) conn_delete_timer(m_drainTimer);
  m_drainTimer = 0;
  StopDeadline();
  delete m_parser;
}

int CHTTPConnector::OnConnect() {
  ks_log(KS_LOG_DEBUG, "CHTTPConnector::OnConnect() -- Socket: [%d]\n", m_socket);
  if (m_events) m_events->OnChannelEvent(0);
  return 0;
}

int CHTTPConnector::OnDisconnect() {
  ks_log(KS_LOG_DEBUG, "CHTTPConnector::OnDisconnect() -- Socket: [%d]\n", m_socket);
  if (m_drainTimer) conn_delete_timer(m_drainTimer);
  m_drainTimer = 0;
  StopDeadline();
  if (m_events) m_events->OnChannelEvent(1);
  // Kept last: no member is used after the listener has been told.
  if (m_listener) m_listener->ConnectorClosed(this);
  return 0;
}

int CHTTPConnector::OnException() {
  ks_log(KS_LOG_DEBUG, "CHTTPConnector::OnException() -- Socket: [%d]\n", m_socket);
  return CKCL2Connector::OnException();
}

int CHTTPConnector::OnData(const char* data, int size, const char* host, int port) {
  return OnInput(data, size, host, port);
}

int CHTTPConnector::OnInput(const char* data, int size, const char* host, int port) {
  // Once closing has begun, later input is dropped unparsed.
  if (m_closing) return 0;
  const CKSString trace = m_trace.Chunk(data, size);
  ks_log(KS_LOG_DEBUG, "\n%s: CHTTPConnector[%d,%s] %d bytes from %s:%d <<<<<\n%s\n", timestr_stamp(), m_socket,
         ksip_cl2_protocol_name(m_kind), size, host ? host : "", port, trace.GetString());
  if (!KsHTTPChannel::IsRemoteAllowed()) {
    // IPv6 peers come bracketed; the address test wants the bare address.
    std::string bare = host ? host : "";
    // For example "[::1]" has 5 characters and becomes "::1".
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    const int local = http_is_local_ip(bare.c_str());
    // Only 1 lets the peer in; any other result, whatever its reason, is refused and the bytes
    // never reach the parser.
    if (local != 1) {
      ks_log(KS_LOG_WARN, "Failed : Request Source '%s' is not allowed (ks_is_local_IP() returned %d)",
             host ? host : "", local);
      m_parser->Reply(403, nullptr);
      return 0;
    }
  }
  int pos = 0;
  bool answered = false;
  // One chunk can hold several requests: if Parse takes 120 of 300 bytes, the next round starts at
  // offset 120.
  while (pos < size && !m_closing) {
    bool finished = false;
    pos += m_parser->Parse(data + pos, size - pos, &finished);
    CHTTPRequest* request = m_parser->GetRequest();
    // An incomplete request stays in the parser until more data arrives. One already executed but
    // not finished gets a 400 instead.
    if (!finished && !(request && request->IsExecuted())) break;
    if (!finished) m_parser->Reply(400, nullptr);
    // Read before Reset prepares the parser for the next request.
    const bool close = m_parser->IsCloseRequested();
    m_parser->Reset();
    answered = true;
    if (close) CloseWhenSent();
  }
  TrackState(answered);
  return 0;
}

void CHTTPConnector::StartIdle() {
  m_inRequest = false;
  m_stateSince = plat::mono_ms();
  if (m_listener) ArmDeadline(m_listener->GetSettings()->idle_timeout_s);
}

// A connection that has not yet had a request answered does not count as idle, even while it
// waits.
bool CHTTPConnector::IsIdle() const { return m_answered && !m_inRequest; }

bool CHTTPConnector::IsServed() const {
  return m_closing || (m_socket >= 0 && conn_get_output_queued(m_socket) > 0);
}

void CHTTPConnector::TrackState(bool answered) {
  if (m_closing || !m_listener) {
    StopDeadline();
    return;
  }
  const bool busy = m_parser->InRequest();
  m_answered = m_answered || answered;
  // Later bytes of the same request leave its time-out as it is.
  if (!answered && busy == m_inRequest) return;
  m_inRequest = busy;
  m_stateSince = plat::mono_ms();
  const KsHTTPListenerSettings* s = m_listener->GetSettings();
  ArmDeadline(busy ? s->request_timeout_s : s->idle_timeout_s);
}

void CHTTPConnector::ArmDeadline(int seconds) {
  StopDeadline();
  m_deadlineTimer = conn_set_timer(seconds * 1000, DeadlineTimer, this);
}

void CHTTPConnector::StopDeadline() {
  if (m_deadlineTimer) conn_delete_timer(m_deadlineTimer);
  m_deadlineTimer = 0;
}

void CHTTPConnector::DeadlineTimer(void* data) {
  CHTTPConnector* self = static_cast<CHTTPConnector*>(data);
  // The timer has fired, so its handle is cleared first; otherwise StopDeadline would delete it
  // again during the close.
  self->m_deadlineTimer = 0;
  if (self->m_closing) return;
  ks_log(KS_LOG_INFO, self->m_inRequest ? "CHTTPConnector[%d]: request not complete in time, closing\n"
                                        : "CHTTPConnector[%d]: idle too long, closing\n",
         self->m_socket);
  self->Close();
}

int CHTTPConnector::Send(const CKSString& text) {
  const CKSString shown = http_mask_headers(text, text.GetLength(), kMaskedReply);
  ks_log(KS_LOG_DEBUG, "\n%s: CHTTPConnector[%d,%s] %d bytes to %s:%d >>>>>\n%s\n", timestr_stamp(), m_socket,
         ksip_cl2_protocol_name(m_kind), text.GetLength(), m_peerAddress.GetString(),
         m_protocol ? m_protocol->m_peerPort : 0, shown.GetString());
  // Masking affects the logged copy only; the peer gets the text unchanged.
  return Write(text.GetString(), text.GetLength());
}

void CHTTPConnector::CloseWhenSent() {
  if (m_closing) return;
  m_closing = true;
  StopDeadline();
  m_drainChecks = 0;
  // Called directly, so with nothing queued Close runs before this returns. OnInput still uses
  // members afterwards, so the object must survive that.
  DrainTimer(this);
}

void CHTTPConnector::DrainTimer(void* data) {
  CHTTPConnector* self = static_cast<CHTTPConnector*>(data);
  self->m_drainTimer = 0;
  // Closing drops what is still queued: wait until the library has sent it.
  const int queued = self->m_socket >= 0 ? conn_get_output_queued(self->m_socket) : 0;
  if (queued > 0 && ++self->m_drainChecks < kDrainChecks) {
    self->m_drainTimer = conn_set_timer(kDrainCheckMs, DrainTimer, self);
    // Without a timer nothing would come back to finish the close, so it happens now, even with
    // output queued.
    if (self->m_drainTimer) return;
  }
  self->Close();
}
