// The addressing of new dialogs and requests: From, To, Request-URI, proxy, port,
// transport and Via from the account's server and the destination; and the User-Agent
// and Max-Forwards headers of the requests the dialogs build.
#include <string.h>
#include <strings.h>

#include <stdio.h>

#include "SIPstackSM.h"
#include "common2/src/base/xkvlist.h"
#include "core/SmIPaddr.h"
#include "signalling/ReferToURIParams.h"
#include "signalling/VodoDN.h"
#include "signalling/sm_log.h"
#include "sip/stack/message/CKHdrInfo.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWEndPoint.h"
#include "sip/stack/message/CKSIPWURI.h"
#include "sip/stack/message/ksip_header.h"

// dialogParams recognises a registration by the address of this array, not by its text. A caller
// must pass the array itself; another string that reads "REGISTER" would be taken as the text of a
// From header.
const char sm_from_register[] = "REGISTER";

namespace {

constexpr int kAddressIncomplete = -484;

// Parses the text in place in its own (unshared) buffer; the span stays valid while the
// string is not written.
template <class T>
int parse_in(CKSString& text, T& out) {
  out.Clear();
  const int n = text.GetLength();
  char* p = text.GetBuffer(n);
  int r = out.Parse(p, n);
  text.ReleaseBuffer(n);
  return r;
}

// Family of the proxy host: the stack's mode when it is 4 or 6, else the family of the
// address it resolves to (in preference order), else the preferred one.
int family_for(int mode, const CKSString& host) {
  // Mode 64 tries IPv6 first and IPv4 second; 46 and other values try IPv4 first. A fixed mode
  // needs no lookup at all.
  if (mode == 4 || mode == 6) return mode;
  const int first = mode == 64 ? 6 : 4;
  const int second = first == 6 ? 4 : 6;
  for (int family : {first, second}) {
    SmIPaddr a;
    // An address counts only when it is of the family asked for, so an answer of the other family
    // does not end the search too early.
    if (a.Resolve(family, host.GetString(), false) && !a.IsUnset() && a.GetVersion() == family) return family;
  }
  // A host that resolves to neither family still gets one, so that the caller can choose a Via;
  // the failure is not reported from here.
  return first;
}

// A header of the id, or an extension header of that name.
bool has_header(CKHdrSet* headers, int id, const char* name) {
  const size_t n = strlen(name);
  for (CKXPtr<CKHdrInfo> e = headers->First(); !e.IsEmpty(); e = e->m_next) {
    if (e->m_id == id) return true;
    // Entries with id 0 are known by name only. The lengths are compared first, so that a name
    // which merely starts with the wanted one does not match.
    if (e->m_id == 0 && static_cast<size_t>(e->m_nameLength) == n && !e->m_name.IsEmpty() &&
        strncasecmp(e->m_name.Get(), name, n) == 0)
      return true;
  }
  return false;
}

}  // namespace

CKSString SIPstackSM::ExpandServerIndex(VodoDN* account, const CKSString& host_part) {
  if (host_part.IsEmpty() || (host_part[0] != '1' && host_part[0] != '2')) return host_part;
  if (host_part.GetLength() > 1 && host_part[1] != ';') return host_part;
  VodoPC* pc = account ? account->GetPeerConnection() : nullptr;
  CKSString server = pc ? pc->PeerServer(host_part[0] - '0') : CKSString();
  return server + host_part.Mid(1);
}

CKSString SIPstackSM::FormatURI(bool angle, const char* scheme, const CKSString& user, const CKSString& domain,
                                const CKSString& proxy_host, int port) {
  CKSString out = angle ? "<" : "";
  out += scheme;
  out += ":";
  if (!user.IsEmpty()) out += user + "@";
  if (!domain.IsEmpty()) {
    out += domain;
  } else {
    out += proxy_host;
    if (port != 0) out += CKSString::Sprintf(":%d", port);
  }
  if (angle) out += ">";
  return out;
}

// Splits the destination at '@', takes a missing host from PeerServer(0), and parses that host as
// a URI to learn proxy, port and transport. The header texts are then built from these and parsed
// into the outputs. On a non-zero return the outputs may be untouched or partly written, so
// callers must not use them.
int SIPstackSM::dialogParams(VodoDN* account, const char* from, const char* destination, CKSString& proxy_host,
                             int& port, int& transport_type, CKSString& via, CKSIPWEndPoint& from_out,
                             CKSString* from_text, CKSIPWEndPoint& to_out, CKSString* to_text,
                             CKSIPWURI& request_uri, CKSString* request_uri_text) {
  if (!account) return kAddressIncomplete;
  const bool registering = from == sm_from_register;
  // An empty From cannot be used verbatim: the account's DN stands in.
  if (from && !*from) from = nullptr;
  const CKSString dn = account->GetUser();
  const CKSString dest(destination ? destination : "");
  const char* scheme = "sip";
  CKSString user = dest;
  CKSString host;
  const int at = dest.Find('@');
  if (at >= 0) {
    user = dest.Left(at);
    host = dest.Mid(at + 1);
  }
  VodoPC* pc = account->GetPeerConnection();
  if (host.IsEmpty()) {
    if (pc) host = pc->PeerServer(0);
  } else {
    host = ExpandServerIndex(account, host);
  }
  // Done after the index is expanded, so "$self" also works inside a configured server text.
  host.Replace("$self", GetLocalAddressText().GetString());
  if (host.IsEmpty()) {
    sm_log("dialogParams:ERROR-no-SIP-proxy(dn=%s,dest=%s)\n", dn.GetString(), dest.GetString());
    return kAddressIncomplete;
  }
  // The prefix is cut off because the scheme is put in front again below. "vodo:" also fixes the
  // transport to 3, whatever the parameters say.
  if (host.GetLength() >= 4 && strncasecmp(host.GetString(), "sip:", 4) == 0) {
    host = host.Mid(4);
  } else if (host.GetLength() >= 5 && strncasecmp(host.GetString(), "vodo:", 5) == 0) {
    host = host.Mid(5);
    scheme = "vodo";
  }
  CKSString uri_text = CKSString(scheme) + ":" + host;
  CKSIPWURI proxy;
  ReferToURIParams params;
  bool good = parse_in(uri_text, proxy) == KSIP_STATE_PARSED && proxy.m_host.len > 0;
  CKSString uri_params;
  if (good && proxy.m_params.len > 0) {
    // Copied because the parameters are needed twice: parsed in place here, and appended to the
    // Request-URI further down.
    uri_params = CKSString(proxy.m_params.ptr, static_cast<int>(proxy.m_params.len));
    good = parse_in(uri_params, params) == KSIP_STATE_PARSED;
  }
  if (!good) {
    sm_log("dialogParams:ERROR-bad-SIP-proxy(%s)\n", host.GetString());
    return kAddressIncomplete;
  }
  int proxy_port = proxy.m_port;
  // The parsed host points into the local uri_text, so it has to be copied out before that goes.
  proxy_host = CKSString(proxy.m_host.ptr, static_cast<int>(proxy.m_host.len));
  transport_type = strcmp(scheme, "vodo") == 0 ? 3 : params.m_transportType;

  SIPListenerSM* listener = transport_type == 2 ? &m_tcp : transport_type == 3 ? &m_tls : &m_udp;
  const int family = family_for(m_family_mode, proxy_host);
  // A registration settles a dual mode for the whole stack: with mode 46 and a proxy that resolves
  // to IPv6 only, the mode becomes 6, and later dialogs use that family without a lookup.
  if (registering && (m_family_mode == 46 || m_family_mode == 64)) m_family_mode = family;
  via = family == 6 ? listener->GetIPv6SentBy() : listener->GetIPv4SentBy();
  // The option's mere presence adds rport; its value matters only to the REGISTER dialog.
  if (account->GetTextOption("sip-via-rport")) via += ";rport";

  const CKSString domain = pc ? pc->PeerDomain() : CKSString();
  CKSString from_value;
  if (const char* name = account->GetTextOption("name")) from_value = CKSString("\"") + name + "\" ";
  CKSString ruri;
  if (registering) {
    from_value += FormatURI(true, scheme, user, domain, proxy_host, proxy_port);
    ruri = FormatURI(false, scheme, CKSString(), CKSString(), proxy_host, proxy_port);
  } else {
    if (from)
      from_value = from;
    else
      from_value += FormatURI(true, scheme, dn, domain, proxy_host, proxy_port);
    ruri = FormatURI(false, scheme, user, domain, proxy_host, proxy_port);
  }
  const CKSString to_value = FormatURI(true, scheme, user, domain, proxy_host, proxy_port);
  // Only the Request-URI carries the server's parameters; From and To stay free of them.
  ruri += uri_params;

  CKSString line = CKSString("SIPstack:dialogParams(") +
                   (registering ? CKSString("REGISTER") : CKSString("from=") + (from ? from : dn.GetString())) + ",";
  if (!domain.IsEmpty()) line += "domain=" + domain + ",";
  line += "to=" + dest + ",proxy=" + proxy_host + ")";
  sm_log("%s\n", line.GetString());
  sm_log("  from: %s\n", from_value.GetString());
  sm_log("    to: %s\n", to_value.GetString());
  sm_log("ReqURI: %s\n", ruri.GetString());
  sm_log("   via: %s\n", via.GetString());

  // The parsed outputs point into these members, not into the local strings. They stay valid only
  // until the next dialogParams call on this stack, so a caller has to use them up before that.
  m_from_text = from_value;
  m_to_text = to_value;
  m_request_uri_text = ruri;
  parse_in(m_from_text, from_out);
  parse_in(m_to_text, to_out);
  parse_in(m_request_uri_text, request_uri);
  // Without a port in the server text the caller gets 1. The URIs above were built from
  // proxy_port, where 0 means that no port is written.
  port = proxy_port > 0 ? proxy_port : 1;
  if (from_text) *from_text = from_value;
  if (to_text) *to_text = to_value;
  if (request_uri_text) *request_uri_text = ruri;
  return 0;
}

// When null comes in, the new set is reachable only through the returned pointer, so the caller
// has to keep it.
CKHdrSet* SIPstackSM::EnsureHeaderSet(CKHdrSet* headers) { return headers ? headers : new CKHdrSet(&m_buffers); }

// The extra headers go in first, so a User-Agent among them wins over the "sip-user-agent" option.
CKHdrSet* SIPstackSM::AddUserAgent(VodoDN* account, XKVList* extra, CKHdrSet* headers) {
  headers = EnsureHeaderSet(headers);
  if (extra) {
    xkvlist_rewind(extra);
    while (XKVPair* pair = xkvlist_next(extra)) {
      const char* name = xkvpair_key(pair);
      const char* value = xkvpair_string(pair);
      // A controller's text "X-Agent=7" gives a number, which is a header value too.
      char number[24];
      // The buffer lives outside this block because value still points to it when the header is
      // added. 24 bytes hold the longest 64-bit number, 20 characters with its sign, and the
      // terminator.
      if (!value && (xkvpair_type(pair) == XKV_INT || xkvpair_type(pair) == XKV_INT64)) {
        snprintf(number, sizeof number, "%lld", static_cast<long long>(xkvpair_int64(pair)));
        value = number;
      }
      if (name && value) headers->AddHeaderByName(name, value, true);
    }
  }
  const char* agent = account ? account->GetTextOption("sip-user-agent") : nullptr;
  if (!agent || !*agent || has_header(headers, KSIP_HDR_USER_AGENT, "User-Agent")) return headers;
  headers->AddHeader(KSIP_HDR_USER_AGENT, agent, true);
  return headers;
}

CKHdrSet* SIPstackSM::AddMaxForwards(CKHdrSet* headers) {
  headers = EnsureHeaderSet(headers);
  // A Max-Forwards from the account's extra headers is kept, provided AddUserAgent ran before
  // this.
  if (!has_header(headers, KSIP_HDR_MAX_FORWARDS, "Max-Forwards")) headers->AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
  return headers;
}
