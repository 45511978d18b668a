/*
 * Gives a listening port its addresses from sipconn_local and passes received blocks to the stack.
 * The binding switch is shared by all listeners and read only in the constructor, so it has to be
 * set before a listener is created.
 */
#include "SIPListenerSM.h"

#include <atomic>

#include "SIPstackSM.h"
#include "signalling/sipconn_glue.h"
#include "signalling/sm_log.h"
#include "sip/stack/transport/ksip_transport.h"

namespace {
std::atomic<bool> g_listen_binding{false};
}

void sm_set_listen_binding(bool on) { g_listen_binding.store(on); }
bool sm_listen_binding() { return g_listen_binding.load(); }

SIPListenerSM::SIPListenerSM(int kind, KSIPTransportManager* transports, SIPstackSM* stack, int family_mode)
    : CKCL2SIPListener(transports, 0, kind), m_stack(stack) {
  // Modes 6 and 64 bind to the IPv6 entry, index 1; other modes use the IPv4 entry, index 0.
  const bool v6 = family_mode == 6 || family_mode == 64;
  if (sm_listen_binding()) {
    const CKSString& address = sipconn_local[v6 ? 1 : 0].sip_text;
    CKCL2Listener::SetAddress(address.GetString());
    sm_log("SIPstack(%s):SetListenIP(%s)\n", ksip_cl2_protocol_name(kind), address.GetString());
  }
  SetIPv4Address(sipconn_local[0].sip_text.GetString());
  SetIPv6Address(sipconn_local[1].sip_text.GetString());
}

SIPListenerSM::~SIPListenerSM() {}

void SIPListenerSM::SetAddressText(int family, const char* text) {
  if (family == 4) {
    SetIPv4Address(text);
    // The sent-by text is made from the address, so an open listener needs it made again after a
    // change.
    if (IsOpen()) MakeSentBy(m_ipv4, m_ipv4SentBy);
  } else {
    SetIPv6Address(text);
    if (IsOpen()) MakeSentBy(m_ipv6, m_ipv6SentBy);
  }
}

int SIPListenerSM::OnData(const char* data, int size, const char* host, int port) {
  if (size < 0 || !data) return -1;
  CKSString text = m_stack->FilterTrace(CKSString(data, size).GetString());
  sm_log("\n%.3T: SIPport[%d,%s:%d] %d bytes from %s:%d <<<<<\n%s\n", m_listenSocket, ksip_cl2_protocol_name(m_kind),
         m_port, size, host ? host : "", port, text.GetString());
  // Peer host and port are stored before the delivery, so that code handling this block finds its
  // sender and not the previous one.
  SetPeerHost(host ? host : "");
  SetSourcePort(port);
  return m_stack->DeliverData(data, size, m_listenSocket, this);
}
