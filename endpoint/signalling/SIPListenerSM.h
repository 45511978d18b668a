// A listener of one account's stack (UDP, TCP or TLS): binds to the local SIP address
// when the listen binding is on, writes the "SIPport" trace of every datagram and passes
// every received block through the stack. Main-loop thread only.
#pragma once

#include "sip/stack/cl2/CKCL2SIPListener.h"

class SIPstackSM;
class KSIPTransportManager;

class SIPListenerSM : public CKCL2SIPListener {
 public:
  // kind: CL2 kind 0 TCP, 1 UDP, 2 TLS; family_mode 4, 6, 46 or 64.
  SIPListenerSM(int kind, KSIPTransportManager* transports, SIPstackSM* stack, int family_mode);
  ~SIPListenerSM() override;

  // family 4: the IPv4 text and its sent-by; any other: the IPv6 ones.
  void SetAddressText(int family, const char* text);
  // The port the next Open listens on.
  void SetPort(int port) { m_port = port; }
  int Kind() const { return m_kind; }
  // Datagrams of the UDP listener.
  int OnData(const char* data, int size, const char* host, int port) override;

 private:
  SIPstackSM* m_stack;
};

// The process-wide listen binding (setting sip_port_binding 1): listeners bind to the
// local SIP address instead of every address.
void sm_set_listen_binding(bool on);
bool sm_listen_binding();
