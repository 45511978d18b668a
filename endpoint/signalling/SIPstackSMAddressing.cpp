// The addressing operations of the stack: the local Contact and the learning of this
// host's address from the Via of responses.
#include <stdlib.h>
#include <string.h>

#include "SIPstackSM.h"
#include "core/ks_local_address.h"
#include "signalling/sipconn_glue.h"
#include "signalling/sm_log.h"

namespace {

// Index into sipconn_local: 0 is the IPv4 slot, 1 the IPv6 slot. In the mixed modes the first
// digit decides, so 46 gives 0 and 64 gives 1.
int family_index(int family_mode) { return family_mode == 6 || family_mode == 64 ? 1 : 0; }

CKSString span_text(const TKSpan& s) { return s.ptr && s.len > 0 ? CKSString(s.ptr, s.len) : CKSString(); }

}  // namespace

SmIPaddr SIPstackSM::GetLocalAddress() const {
  if (m_learned_address.GetVersion() != 0 && !m_learned_address.IsAny()) return m_learned_address;
  return sipconn_local[family_index(m_family_mode)].sip;
}

// The text is chosen apart from the address: SetLearnedAddress fills it only in address mode 2. In
// other modes GetLocalAddress may return a learned address while the Contact keeps its earlier
// text.
CKSString SIPstackSM::GetLocalAddressText() const {
  if (!m_learned_address_text.IsEmpty()) return m_learned_address_text;
  return sipconn_local[family_index(m_family_mode)].sip_text;
}

void SIPstackSM::SetLearnedAddress(const SmIPaddr& address) {
  m_learned_address = address;
  if (sipconn_sip_address_mode == 2) m_learned_address_text = address.ToString(true);
}

// Copies the process-wide values instead of clearing the members. The copies still take
// precedence, so a later change of the slot shows only after another reset.
void SIPstackSM::ResetLearnedAddress() {
  const int i = family_index(m_family_mode);
  m_learned_address = sipconn_local[i].sip;
  m_learned_address_text = sipconn_local[i].sip_text;
}

void SIPstackSM::SetListenerAddress(int family) {
  const CKSString& text = sipconn_local[family == 6 ? 1 : 0].sip_text;
  for (SIPListenerSM* l : {&m_udp, &m_tcp, &m_tls}) l->SetAddressText(family == 6 ? 6 : 4, text.GetString());
}

// The argument's template goes first, then the stack's own, then the built-in form. There, user
// "100;user=phone" over TCP with port 5060 gives "<sip:100@addr:5060;transport=tcp>;user=phone".
CKSString& SIPstackSM::BuildContact(CKSString& out, const char* user, int transport_type,
                                    const char* contact_template) {
  const CKSString address = GetLocalAddressText();
  CKSString name(user ? user : "");
  CKSString user_params;
  int semicolon = name.Find(';');
  if (semicolon >= 0) {
    user_params = name.Mid(semicolon);
    name = name.Left(semicolon);
  }
  const char* parameter = transport_type == 2 ? "transport=tcp" : transport_type == 3 ? "transport=tls" : "";
  const int port = transport_type == 3 ? m_tls_port : m_sip_port;
  CKSString form(contact_template ? contact_template : "");
  if (form.IsEmpty()) form = m_contact_template;
  if (form.IsEmpty()) {
    out = "<sip:";
    if (!name.IsEmpty()) out += name + "@";
    out += address + CKSString::Sprintf(":%d", port);
    if (*parameter) out += CKSString(";") + parameter;
    out += ">";
    out += user_params;
    return out;
  }
  form.Replace("[addr]", address.GetString());
  form.Replace("[port]", CKSString::Sprintf("%d", port).GetString());
  // The "@" has to go together with an empty name, and before the plain replacement, which would
  // leave it behind.
  if (name.IsEmpty()) form.Replace("[dn]@", "");
  form.Replace("[dn]", name.GetString());
  if (*parameter) {
    form.Replace("[transport]", parameter);
  } else {
    // For UDP the semicolon is removed with the placeholder; the second call catches a placeholder
    // without one.
    form.Replace(";[transport]", "");
    form.Replace("[transport]", "");
  }
  if (form.Find("[+sip.instance]") >= 0) {
    CKSString mac(ks_local_mac_text() ? ks_local_mac_text() : "");
    // Without its colons the MAC fills the last group of the UUID.
    mac.Replace(":", "");
    form.Replace("[+sip.instance]",
                 CKSString::Sprintf("+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-%s>\"", mac.GetString())
                     .GetString());
  }
  out = form;
  return out;
}

int SIPstackSM::CheckReceivedRport(CKSIPWMessage* response, bool learn, int transport_type) {
  if (!response) return 0;
  const CKSString received = span_text(response->m_topVia.m_paramList.m_received);
  const CKSString rport_text = span_text(response->m_topVia.m_paramList.m_rport);
  // A missing rport counts as 0, which leaves the SIP port unchanged below.
  const int rport = rport_text.IsEmpty() ? 0 : atoi(rport_text.GetString());
  if (received.IsEmpty()) return 0;
  SmIPaddr address;
  if (!address.Resolve(0, received.GetString(), false) || address.IsUnset() || address.GetVersion() == 0) return -1;
  const SmIPaddr current = GetLocalAddress();
  if (address.Equals(current)) return 0;
  const bool local = address.IsLocal(false);
  sm_log("check-received-rport(was:%s,received=%s%s,rport=%d)\n", current.ToString(true).GetString(),
         received.GetString(), local ? "/local" : learn ? "/match" : "", rport);
  int result = 0;
  // A local address replaces the shared slot of its own IP version, which affects the other stacks
  // of the process too. Its text follows only in mode 2.
  if (local && sipconn_sip_address_mode != 0) {
    const int version = address.GetVersion();
    sipconn_local_addresses& slot = sipconn_local[version == 6 ? 1 : 0];
    slot.sip = address;
    result = 1001;
    if (sipconn_sip_address_mode == 2) slot.sip_text = address.ToString(true);
    sm_log("sipAddrINv%d:=%s\n", version, slot.sip_text.GetString());
    SetListenerAddress(version);
    // An address learned earlier would hide the new slot value in GetLocalAddress, so it is
    // refreshed.
    if (m_learned_address.GetVersion() != 0 && !m_learned_address.IsAny()) ResetLearnedAddress();
  }
  if (local && sipconn_rtp_address_mode != 0) {
    const int version = address.GetVersion();
    sipconn_local_addresses& slot = sipconn_local[version == 6 ? 1 : 0];
    slot.rtp = address;
    slot.rtp_text = address.ToString(false);
    sm_log("rtpAddrINv%d:=%s\n", version, slot.rtp_text.GetString());
  }
  if (learn) {
    // A changed host address keeps its 1001 even when learning. Otherwise, learning over UDP (type
    // 1) with rport 40000 returns 1 and puts 40000 into later Contacts. Over TCP or TLS the port
    // belongs to a single connection, not to the listener, and is not taken over.
    if (result == 0) result = transport_type;
    SetLearnedAddress(address);
    if (rport > 0 && transport_type == 1) m_sip_port = rport;
  }
  return result;
}
