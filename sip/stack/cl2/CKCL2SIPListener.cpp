/*
 * Opens a SIP listening port, routes what arrives on it and builds the local address texts to
 * advertise. Construction settles the IPv4 and IPv6 addresses; Open then formats the sent-by and
 * Contact texts from them, so an address set later reaches those texts at the next Open. On UDP
 * the listener registers itself with the transport manager and feeds datagrams to its own
 * transport side, while on TCP and TLS NewConnection asks the manager for a transport per socket.
 * The getters that take a destination share one family choice, made in UsesIPv6.
 */
#include "CKCL2SIPListener.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "CKCL2SIPConnection.h"
#include "message/CKSIPWMessage.h"
#include "transport/KSIPTransportManager.h"
#include "conn_local_address.h"
#include "util/ksip_dump.h"
#include "util/ksip_trace.h"
#include "transport/ksip_transport.h"

namespace {

// Copies at most size - 1 characters; a longer text is cut.
void copy_text(char* out, size_t size, const char* text) {
  // A null text counts as empty, and size must be at least 1 because the terminator is written in
  // either case.
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(out, text, n);
  out[n] = '\0';
}

const char* sent_by_kind(int kind) {
  switch (kind) {
    case 0:
      return "TCP";
    case 1:
      return "UDP";
    case 2:
      return "TLS";
    default:
      return "";
  }
}

void read_host_name(char* out, size_t size) {
  out[0] = '\0';
  // A name that is cut may come back without a terminator, hence the zero in the last byte below.
  if (gethostname(out, size - 1) != 0) out[0] = '\0';
  out[size - 1] = '\0';
}

}  // namespace

CKCL2SIPListener::CKCL2SIPListener(KSIPTransportManager* handler, int port, int kind)
    : CKCL2SIPListenerPort(port, kind), m_transportHandler(handler) {
  m_ipv4[0] = m_ipv6[0] = '\0';
  m_ipv4SentBy[0] = m_ipv6SentBy[0] = '\0';
  m_ipv4Contact[0] = m_ipv6Contact[0] = '\0';
  read_host_name(m_hostName, sizeof(m_hostName));
  CKSString v4, v6;
  conn_get_local_ipv4_address(v4);
  // A text of 51 or more characters is dropped whole, since copy_text would cut it to a different
  // address.
  if (v4.GetLength() < KSIP_LISTENER_ADDRESS_SIZE) copy_text(m_ipv4, sizeof(m_ipv4), v4);
  conn_get_local_ipv6_address(v6);
  if (v6.GetLength() < KSIP_LISTENER_ADDRESS_SIZE) copy_text(m_ipv6, sizeof(m_ipv6), v6);
  // With neither family found, the wildcard keeps the IPv4 texts from being empty. The other
  // constructor has no such fallback.
  if (!m_ipv4[0] && !m_ipv6[0]) {
    copy_text(m_ipv4, sizeof(m_ipv4), "0.0.0.0");
    ksip_trace1("cannot resolve local address: '%s'\n", m_hostName);
  }
  m_flags = KSIP_LISTENER_FLAG_DEFAULT;
}

CKCL2SIPListener::CKCL2SIPListener(KSIPTransportManager* handler, const char* sipAddress, int port, int kind,
                                   uint32_t flags)
    : CKCL2SIPListenerPort(port, kind), m_transportHandler(handler) {
  m_ipv4[0] = m_ipv6[0] = '\0';
  m_ipv4SentBy[0] = m_ipv6SentBy[0] = '\0';
  m_ipv4Contact[0] = m_ipv6Contact[0] = '\0';
  read_host_name(m_hostName, sizeof(m_hostName));
  if (!sipAddress || !*sipAddress) {
    CKSString v4, v6;
    conn_get_local_ipv4_address(v4);
    if (v4.GetLength() < KSIP_LISTENER_ADDRESS_SIZE) copy_text(m_ipv4, sizeof(m_ipv4), v4);
    conn_get_local_ipv6_address(v6);
    if (v6.GetLength() < KSIP_LISTENER_ADDRESS_SIZE) copy_text(m_ipv6, sizeof(m_ipv6), v6);
  } else if (conn_is_ipv4_literal(sipAddress)) {
    copy_text(m_ipv4, sizeof(m_ipv4), sipAddress);
  } else if (conn_is_ipv6_literal(sipAddress)) {
    copy_text(m_ipv6, sizeof(m_ipv6), sipAddress);
  } else {
    // Text that is no literal, such as a host name, serves both families, so either choice yields
    // it.
    ksip_trace1("sipAddress parameter is neither IPV4 nor IPV6: '%s'\n", sipAddress);
    copy_text(m_ipv4, sizeof(m_ipv4), sipAddress);
    copy_text(m_ipv6, sizeof(m_ipv6), sipAddress);
  }
  m_flags = KSIP_LISTENER_FLAG_DEFAULT;
  // The bit replaces the default one: the result is 2, not 3, and other caller bits are dropped.
  if (flags & KSIP_LISTENER_FLAG_PREFER_IPV6) m_flags = KSIP_LISTENER_FLAG_PREFER_IPV6;
}

// Virtual calls in a destructor stop at this class, so this runs the CloseListener below. For an
// open UDP listener the transport manager must therefore still be alive here.
CKCL2SIPListener::~CKCL2SIPListener() {
  if (IsOpen()) CloseListener();
}

void CKCL2SIPListener::SetIPv4Address(const char* text) { copy_text(m_ipv4, sizeof(m_ipv4), text); }

void CKCL2SIPListener::SetIPv6Address(const char* text) { copy_text(m_ipv6, sizeof(m_ipv6), text); }

int CKCL2SIPListener::Open() {
  int r = CKCL2Listener::Open();
  // The open state decides, not the return value; without it nothing is registered or formatted.
  if (!IsOpen()) return r;
  m_localPort = m_port;
  if (m_kind == 1) {
    m_type = 1;
    m_peerHost[0] = '\0';
    // The transport side gets the bound socket, as UDP has no connection step that would set it.
    m_socket = m_listenSocket;
    if (m_transportHandler) m_transportHandler->RegisterExternalTransport(this);
  }
  if (m_ipv4[0]) {
    MakeSentBy(m_ipv4, m_ipv4SentBy);
    MakeContact(m_ipv4, m_ipv4Contact);
  }
  if (m_ipv6[0]) {
    MakeSentBy(m_ipv6, m_ipv6SentBy);
    MakeContact(m_ipv6, m_ipv6Contact);
  }
  return r;
}

int CKCL2SIPListener::CloseListener() {
  int r = CKCL2Listener::Close();
  // Undoes the registration of Open, which was made for UDP. After a failed close the listener
  // stays registered, though the sent-by texts are emptied either way.
  if (r == 0 && m_kind == 1 && m_transportHandler) m_transportHandler->UnregisterExternalTransport(this);
  m_ipv4SentBy[0] = '\0';
  m_ipv6SentBy[0] = '\0';
  return r;
}

CKCL2Connector* CKCL2SIPListener::NewConnection(int socket) {
  ksip_trace1("CKCL2SIPListener[%d]: Accepted new connection on socket %d\n", m_listenSocket, socket);
  CKSIPTransport* t = m_transportHandler
                          ? m_transportHandler->NewTransportForSocket(ksip_cl2_protocol_to_transport(m_kind), socket,
                                                                      nullptr)
                          : nullptr;
  // A null transport and one of another class both end up as null here, so one test covers a
  // missing manager, a refusal and a foreign type.
  CKCL2SIPConnection* connection = dynamic_cast<CKCL2SIPConnection*>(t);
  if (!connection) {
    ksip_trace1("CKCL2SIPListener[%d]: Failed to instantiate connector for socket %d\n", m_listenSocket, socket);
    return nullptr;
  }
  // The accepted connection reports the listener's port as its local one.
  connection->m_localPort = m_port;
  return connection;
}

int CKCL2SIPListener::OnException() {
  ksip_trace1("CKCL2SIPListener[%d]: Exception on listen socket\n", m_listenSocket);
  return 0;
}

int CKCL2SIPListener::OnData(const char* data, int size, const char* host, int port) {
  if (ksip_trace_on(2)) {
    CKSString text;
    ksip_dump_text(data, size, text);
    ksip_trace2("\nksip:CL2LIST[%d,%s]:%.3T <<<< %d bytes from %s:%d <<<<\n%s\n", m_listenSocket,
                ksip_cl2_protocol_name(m_kind), size, host ? host : "", port, text.GetString());
  }
  // One object serves all UDP peers, so the sender is stored before the data is passed on. The
  // next datagram overwrites it; code that needs the sender later must copy it.
  SetPeerHost(host);
  SetSourcePort(port);
  return CKSIPTransport::OnData(m_listenSocket, data, size);
}

int CKCL2SIPListener::SendTo(const char* data, int size, const char* host, int port) {
  if (!data || !host || size == 0 || port <= 0) return -1;
  if (ksip_trace_on(2)) {
    CKSString text;
    ksip_dump_text(data, size, text);
    ksip_trace2("CKCL2SIPListener[%d,%s] >>>> %d bytes to %s:%d >>>>\n%s\n", m_listenSocket,
                ksip_cl2_protocol_name(m_kind), size, host, port, text.GetString());
  }
  return CKCL2Listener::Write(data, size, host, port);
}

// The output must hold KSIP_LISTENER_SENT_BY_SIZE bytes. An IPv6 address has to come bracketed, as
// the port follows a colon: kind 2, "[::1]" and port 5061 give "SIP/2.0/TLS [::1]:5061".
void CKCL2SIPListener::MakeSentBy(const char* address, char* output) const {
  snprintf(output, KSIP_LISTENER_SENT_BY_SIZE, "SIP/2.0/%s %s:%d", sent_by_kind(m_kind), address ? address : "",
           m_port);
}

// UDP gets no transport parameter. Kind 0 with "[::1]" and port 5060 gives
// "<sip:[::1]:5060;transport=tcp>".
void CKCL2SIPListener::MakeContact(const char* address, char* output) const {
  const char* transport = m_kind == 0 ? ";transport=tcp" : m_kind == 2 ? ";transport=tls" : "";
  snprintf(output, KSIP_LISTENER_CONTACT_SIZE, "<sip:%s:%d%s>", address ? address : "", m_port, transport);
}

// The order matters: no local IPv6 text rules IPv6 out, then a literal destination picks its own
// family whatever the flag says. The preference flag decides for names, empty text and null.
bool CKCL2SIPListener::UsesIPv6(const char* destination) const {
  if (!m_ipv6[0]) return false;
  if (destination && conn_is_ipv4_literal(destination)) return false;
  return (destination && conn_is_ipv6_literal(destination)) || (m_flags & KSIP_LISTENER_FLAG_PREFER_IPV6);
}

// The result points into this object. It is empty until Open and again after CloseListener.
const char* CKCL2SIPListener::GetLocalAddress(const char* destination) const {
  return UsesIPv6(destination) ? m_ipv6SentBy : m_ipv4SentBy;
}

const char* CKCL2SIPListener::GetLocalAddressFor(const CKSIPWMessage* message) const {
  if (!message) return GetLocalAddress(nullptr);
  const TKSpan& host = message->m_topVia.m_host;
  // The span carries its own length, so it is copied into a terminated text for the literal tests.
  // A Via without a host becomes empty text, which leaves the choice to the flag.
  CKSString text(host.ptr ? host.ptr : "", host.ptr ? static_cast<int>(host.len) : 0);
  return GetLocalAddress(text.GetString());
}

const char* CKCL2SIPListener::SelectLocalAddress(const char* destination) const {
  return UsesIPv6(destination) ? m_ipv6 : m_ipv4;
}

const char* CKCL2SIPListener::GetContact(const char* destination) const {
  return UsesIPv6(destination) ? m_ipv6Contact : m_ipv4Contact;
}
