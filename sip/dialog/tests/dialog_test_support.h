// Test support of the dialog tests: the test stack of the stack's tests with a dialog
// manager and a transaction factory that asks the manager for the dialog of every new
// server transaction, a recorder of every message the tests build with its libosip2
// cross-check, and small builders of requests and responses from 127.0.0.2.
#pragma once
#include <osipparser2/osip_parser.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CKSIPDialog.h"
#include "CKSIPDialogCS.h"
#include "CKSIPDialogManager.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKHdrInfo.h"
#include "sip/stack/message/CKHdrIterator.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/tests/ksip_test_stack.h"

namespace dialog_test {

using ksip_stack_test::FakeTransport;

inline std::string Text(const TKSpan& s) { return s.ptr && s.len > 0 ? std::string(s.ptr, static_cast<size_t>(s.len)) : ""; }
inline std::string Text(const CKSString& s) { return std::string(s.GetString(), static_cast<size_t>(s.GetLength())); }

// The values of a header set in order, "id:value" (or "name:value" by name).
inline std::vector<std::string> Entries(const CKHdrSet& set) {
  std::vector<std::string> out;
  for (CKXPtr<CKHdrInfo> e(set.First()); !e.IsEmpty(); e.Assign(e->m_next)) {
    std::string name = e->m_id != 0 ? std::to_string(e->m_id) : std::string(e->m_name.Get(), e->m_nameLength);
    out.push_back(name + ":" + Text(ksip_hdrset_value(e.Get())));
  }
  return out;
}

// What a parser saw of one message.
struct View {
  bool parsed = false;
  bool request = false;
  std::string method;
  int status = 0;
  std::string uri;
  std::string call_id;
  std::string cseq;
  std::string cseq_method;
  std::string from_tag;
  std::string to_tag;
  std::string via_branch;
  std::vector<std::string> routes;       // every Route value in order
  std::vector<std::string> require;      // option tags in order
  std::vector<std::string> supported;
  std::vector<std::string> contacts;
  std::string expires;
};

inline std::vector<std::string> Tags(const std::string& list) {
  std::vector<std::string> out;
  std::string tag;
  for (char c : list + ",") {
    if (c == ',') {
      if (!tag.empty()) out.push_back(tag);
      tag.clear();
    } else if (c != ' ' && c != '\t') {
      tag += c;
    }
  }
  return out;
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// libosip2's view of a message text.
inline View OsipView(const std::string& text) {
  static bool ready = [] {
    parser_init();
    return true;
  }();
  (void)ready;
  View v;
  osip_message_t* sip = nullptr;
  if (osip_message_init(&sip) != 0) return v;
  if (osip_message_parse(sip, text.data(), text.size()) != 0) {
    osip_message_free(sip);
    return v;
  }
  auto str = [](const char* p) { return std::string(p ? p : ""); };
  v.parsed = true;
  v.request = MSG_IS_REQUEST(sip);
  if (v.request) {
    v.method = str(sip->sip_method);
    char* uri = nullptr;
    if (sip->req_uri && osip_uri_to_str(sip->req_uri, &uri) == 0) {
      v.uri = str(uri);
      osip_free(uri);
    }
  } else {
    v.status = sip->status_code;
  }
  char* call_id = nullptr;
  if (sip->call_id && osip_call_id_to_str(sip->call_id, &call_id) == 0) {
    v.call_id = str(call_id);
    osip_free(call_id);
  }
  v.cseq = sip->cseq ? str(sip->cseq->number) : "";
  v.cseq_method = sip->cseq ? str(sip->cseq->method) : "";
  osip_generic_param_t* tag = nullptr;
  if (sip->from) osip_from_param_get_byname(sip->from, const_cast<char*>("tag"), &tag);
  v.from_tag = tag ? str(tag->gvalue) : "";
  tag = nullptr;
  if (sip->to) osip_to_param_get_byname(sip->to, const_cast<char*>("tag"), &tag);
  v.to_tag = tag ? str(tag->gvalue) : "";
  osip_via_t* via = nullptr;
  if (osip_message_get_via(sip, 0, &via) >= 0 && via) {
    osip_generic_param_t* branch = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
    v.via_branch = branch ? str(branch->gvalue) : "";
  }
  for (int i = 0;; ++i) {
    osip_route_t* route = nullptr;
    if (osip_message_get_route(sip, i, &route) < 0 || !route) break;
    char* text_route = nullptr;
    if (osip_route_to_str(route, &text_route) == 0) {
      v.routes.push_back(str(text_route));
      osip_free(text_route);
    }
  }
  for (int i = 0;; ++i) {
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(sip, i, &contact) < 0 || !contact) break;
    char* c = nullptr;
    if (osip_contact_to_str(contact, &c) == 0) {
      v.contacts.push_back(str(c));
      osip_free(c);
    }
  }
  for (int i = 0;; ++i) {
    osip_header_t* h = nullptr;
    if (osip_message_get_header(sip, i, &h) < 0 || !h) break;
    std::string name = Lower(str(h->hname));
    std::vector<std::string>* into = name == "require" ? &v.require : name == "supported" ? &v.supported : nullptr;
    if (into)
      for (const auto& t : Tags(str(h->hvalue))) into->push_back(t);
    if (name == "expires") v.expires = str(h->hvalue);
  }
  osip_message_free(sip);
  return v;
}

// The stack's own view of the same text.
inline View OwnView(const std::string& text) {
  View v;
  std::string copy = text;
  CKSIPWMessage m;
  if (m.Parse(&copy[0], static_cast<int>(copy.size())) != KSIP_STATE_PARSED) return v;
  v.parsed = true;
  v.request = m.IsRequest();
  if (v.request) {
    v.method = Text(m.m_method);
    v.uri = Text(m.m_requestUri);
  } else {
    v.status = m.GetStatusCode();
  }
  v.call_id = Text(ksip_dialog_trim(m.m_callId.Value()));
  v.cseq = std::to_string(m.m_cseqNumber);
  std::string cseq = Text(ksip_dialog_trim(m.m_cseq.Value()));
  v.cseq_method = cseq.substr(cseq.find_last_of(" \t") + 1);
  v.from_tag = Text(m.m_fromValue.m_paramList.m_tag);
  v.to_tag = Text(m.m_toValue.m_paramList.m_tag);
  v.via_branch = Text(m.m_topVia.m_paramList.m_branch);
  auto values = [&](int id, std::vector<std::string>& out, bool tags) {
    CKHdrIterator it(m.MessageStart(), &m.Headers(), id);
    for (int f = it.Found(); f; f = it.Next()) {
      TKSpan pieces[64];
      int n = ksip_dialog_split_values(it.GetValueSpan(), pieces, 64);
      for (int i = 0; i < n && i < 64; ++i) {
        if (tags)
          for (const auto& t : Tags(Text(pieces[i]))) out.push_back(t);
        else
          out.push_back(Text(pieces[i]));
      }
    }
  };
  values(KSIP_HDR_ROUTE, v.routes, false);
  values(KSIP_HDR_REQUIRE, v.require, true);
  values(KSIP_HDR_SUPPORTED, v.supported, true);
  values(KSIP_HDR_CONTACT, v.contacts, false);
  v.expires = Text(ksip_dialog_header(&m, KSIP_HDR_EXPIRES));
  return v;
}

// A URI or name-addr text as libosip2 prints it: no blanks, lower-case scheme.
inline std::string Normal(std::string s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

// Every message a test built or sent, cross-parsed at the end of the test: libosip2
// must accept it and see the same Call-ID, CSeq, tags, Route order and option tags
// as the stack's own parser; a message a dialog built must also carry the dialog's
// Call-ID and tags as they were when it was built.
class BuiltMessages {
 public:
  struct Identity {
    std::string call_id;
    std::string local_tag;
    std::string remote_tag;
  };
  static BuiltMessages& Instance() {
    static BuiltMessages instance;
    return instance;
  }
  void Add(const std::string& text) { m_entries.push_back(Entry{text, false, Identity()}); }
  void AddBuilt(const std::string& text, const Identity& id) { m_entries.push_back(Entry{text, true, id}); }
  void AddAll(const std::vector<std::string>& texts) {
    for (const auto& t : texts) Add(t);
  }
  size_t Count() const { return m_entries.size(); }

  // Checks and forgets everything recorded.
  void Check() {
    std::vector<Entry> entries;
    entries.swap(m_entries);
    for (const auto& e : entries) {
      const std::string& text = e.text;
      View own = OwnView(text);
      View osip = OsipView(text);
      std::string head = text.substr(0, text.find("\r\n"));
      EXPECT_TRUE(own.parsed) << text;
      EXPECT_TRUE(osip.parsed) << "libosip2 refused: " << text;
      if (!osip.parsed || !own.parsed) continue;
      EXPECT_EQ(osip.call_id, own.call_id) << head;
      EXPECT_EQ(osip.cseq, own.cseq) << head;
      EXPECT_EQ(osip.cseq_method, own.cseq_method) << head;
      EXPECT_EQ(osip.from_tag, own.from_tag) << head;
      EXPECT_EQ(osip.to_tag, own.to_tag) << head;
      EXPECT_EQ(osip.via_branch, own.via_branch) << head;
      EXPECT_EQ(osip.require, own.require) << head;
      EXPECT_EQ(osip.supported, own.supported) << head;
      EXPECT_EQ(osip.routes.size(), own.routes.size()) << head;
      for (size_t i = 0; i < own.routes.size() && i < osip.routes.size(); ++i)
        EXPECT_EQ(Lower(Normal(osip.routes[i])), Lower(Normal(own.routes[i]))) << head;
      if (!e.built) continue;
      EXPECT_EQ(own.call_id, e.id.call_id) << head;
      EXPECT_EQ(own.request ? own.from_tag : own.to_tag, e.id.local_tag) << head;
      EXPECT_EQ(own.request ? own.to_tag : own.from_tag, e.id.remote_tag) << head;
    }
  }
  void Forget() { m_entries.clear(); }

 private:
  struct Entry {
    std::string text;
    bool built;
    Identity id;
  };
  std::vector<Entry> m_entries;
};

inline BuiltMessages::Identity IdentityOf(const CKSIPDialog& d) {
  return BuiltMessages::Identity{Text(d.GetCallId()), Text(d.GetLocalTag()), Text(d.GetRemoteTag())};
}

// The transaction factory of the dialog tests: a new server transaction goes to the
// dialog the manager matches (which accepts the request), else to make_dialog when
// set, else to the test stack's small user agent.
class DialogTransactionFactory : public ksip_stack_test::TestTransactionFactory {
 public:
  int BindServerTU(CKSIPTransaction* t, CKSIPWMessage* request) override {
    if (dialogs) {
      if (CKSIPDialog* d = dialogs->MatchTransaction(t, request)) {
        ++matched;
        // The HA matcher accepts the sync INVITE and binds it itself.
        if (t->GetTU() == d) return 0;
        if (d->AcceptRequest(t, request) == 0) return SetTU(t, d, request);
        ++refused;
        t->SetErrorStatus(481);
        return SetTU(t, error_tu, request);
      }
    }
    if (make_dialog) {
      if (CKSIPDialog* d = make_dialog(t, request)) return SetTU(t, d, request);
    }
    return TestTransactionFactory::BindServerTU(t, request);
  }
  CKSIPDialogManager* dialogs = nullptr;
  std::function<CKSIPDialog*(CKSIPTransaction*, CKSIPWMessage*)> make_dialog;
  int matched = 0;
  int refused = 0;
};

// The test stack of the stack's tests, with the dialog factory and a dialog manager.
class DialogStack {
 public:
  DialogStack()
      : messages(&buffers),
        transports(&messages, &transport_factory, &buffers),
        errors(&messages),
        manager(&messages, &transports, &factory, nullptr),
        dialogs(nullptr, &manager),
        udp(1, "", 0) {
    ksip_stack_test::WireManager(manager, wheel, non_matched, factory, invite_tu, errors, messages);
    factory.dialogs = &dialogs;
    ksip_stack_test::AttachFakeUdp(transports, udp);
  }
  ~DialogStack() {
    dialogs.Stop();
    transports.UnregisterExternalTransport(&udp);
  }

  // A datagram of the peer; its text is cross-parsed with the rest.
  void Datagram(const std::string& text, const char* from = "127.0.0.2") {
    BuiltMessages::Instance().Add(text);
    udp.SetPeerHost(from);
    udp.OnData(0, text.data(), static_cast<int>(text.size()));
  }
  // Every text sent on every transport, in order of transports then sends.
  std::vector<std::string> AllSent() const {
    std::vector<std::string> out = udp.sent;
    for (auto* t : transport_factory.created)
      if (t)
        for (const auto& s : t->sent) out.push_back(s);
    return out;
  }
  // The sends whose first line starts with the text.
  std::vector<std::string> Sent(const std::string& start) const {
    std::vector<std::string> out;
    for (const auto& s : AllSent())
      if (s.compare(0, start.size(), start) == 0) out.push_back(s);
    return out;
  }

  CKSIPBufferManager buffers;
  CKSIPWMessageFactory messages;
  ksip_stack_test::FakeTransportFactory transport_factory;
  KSIPTransportManager transports;
  DialogTransactionFactory factory;
  CKSIPErrorTU errors;
  ksip_stack_test::InviteTU invite_tu;
  ksip_stack_test::NonMatched non_matched;
  ktime_wheel_cmnlib wheel;
  CKSIPTransactionManager manager;
  CKSIPDialogManager dialogs;
  FakeTransport udp;
};

// Header values of a message text by name ("" entries for none), first one only.
inline std::string HeaderOf(const std::string& text, const std::string& name) {
  std::string lower = Lower(text);
  std::string key = "\r\n" + Lower(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = text.find("\r\n", start);
  std::string value = text.substr(start, end - start);
  while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return value;
}

// Every value of a header name in a message text, in order.
inline std::vector<std::string> HeadersOf(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  std::string lower = Lower(text);
  std::string key = "\r\n" + Lower(name) + ":";
  for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
    size_t start = at + key.size();
    size_t end = text.find("\r\n", start);
    std::string value = text.substr(start, end - start);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out.push_back(value);
  }
  return out;
}

// A response to a request text from its peer: the request's Via, From, To (with the
// tag when given), Call-ID and CSeq, then the extra lines.
inline std::string ResponseTo(const std::string& request, int status, const std::string& to_tag = "",
                              const std::string& extra = "", const std::string& reason = "") {
  std::string to = HeaderOf(request, "To");
  if (!to_tag.empty() && to.find(";tag=") == std::string::npos) to += ";tag=" + to_tag;
  std::string out = "SIP/2.0 " + std::to_string(status) + " " + (reason.empty() ? "Reason" : reason) + "\r\n";
  for (const auto& via : HeadersOf(request, "Via")) out += "Via: " + via + "\r\n";
  out += "From: " + HeaderOf(request, "From") + "\r\n";
  out += "To: " + to + "\r\n";
  out += "Call-ID: " + HeaderOf(request, "Call-ID") + "\r\n";
  out += "CSeq: " + HeaderOf(request, "CSeq") + "\r\n";
  out += extra;
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

// A request from the peer 127.0.0.2 with the given header lines.
inline std::string PeerRequest(const std::string& method, const std::string& branch, int cseq,
                               const std::string& from_tag, const std::string& to_tag, const std::string& call_id,
                               const std::string& extra = "", const std::string& uri = "sip:stack@127.0.0.1") {
  return method + " " + uri + " SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=" + branch + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:peer@127.0.0.2>;tag=" + from_tag + "\r\n"
         "To: <sip:stack@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
         "Call-ID: " + call_id + "\r\n"
         "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
         "Contact: <sip:peer@127.0.0.2:5070>\r\n" + extra +
         "Content-Length: 0\r\n\r\n";
}

// A parsed value with a buffer of its own.
template <class T>
T Parsed(CKSIPWMessageFactory& factory, const std::string& text) {
  T out;
  EXPECT_EQ(ksip_dialog_parse(&factory, out, text.data(), static_cast<int>(text.size())), 0) << text;
  return out;
}

// A message parsed from a text (the text is kept with it); a well-formed one is
// cross-parsed with the rest.
inline CKXPtrCOM<CKSIPWMessage> Message(CKSIPWMessageFactory& factory, const std::string& text,
                                        bool well_formed = true) {
  if (well_formed) BuiltMessages::Instance().Add(text);
  CKXPtrCOM<CKSIPWMessage> m;
  factory.NewMessage(m);
  CKXPtr<char> buffer;
  factory.AllocBuffer(buffer, static_cast<int>(text.size()) + 1);
  memcpy(buffer.Get(), text.data(), text.size());
  buffer.Get()[text.size()] = '\0';
  m->ParseShared(buffer, static_cast<int>(text.size()));
  return m;
}

}  // namespace dialog_test
