// Test helper: a whole SIP stack on fake transports and the fake clock, built the way
// the endpoint builds one: buffer and message factories, a transport manager over a
// transport factory of recording transports, a transaction manager attached to it, a
// timer wheel that hands its handlers the library timers, a transaction factory whose
// BindServerTU answers like a small user agent, the error TU, a non-matched handler
// that records what reaches it, and a UDP "listener" registered as external transport.
#pragma once
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/CKSIPBufferManager.h"
#include "transaction/CKSIPErrorTU.h"
#include "transaction/CKSIPSTInvite.h"
#include "transaction/CKSIPSTNonInvite.h"
#include "transaction/CKSIPServerTransaction.h"
#include "transaction/CKSIPTransactionFactory.h"
#include "transaction/CKSIPTransactionManager.h"
#include "transport/CKSIPTransport.h"
#include "transport/CKSIPTransportFactory.h"
#include "message/CKSIPWMessageFactory.h"
#include "transport/KSIPTransportManager.h"
#include "ksip_fake_timers.h"
#include "message/ksip_method.h"
#include "util/ksip_stats.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"
#include "transaction/ktime_wheel_cmnlib.h"

namespace ksip_stack_test {

// A socket that records what is sent; streams connect when the test says so.
class FakeTransport : public CKSIPTransport {
 public:
  FakeTransport(int type, const char* host, int port) {
    m_type = type;
    SetPeerHost(host ? host : "");
    m_peerPort = port;
  }
  int Connect() override {
    ++connects;
    if (connect_result < 0) return connect_result;
    if (m_type == 1) m_connected = 1;
    return 0;
  }
  int Close() override {
    ++closes;
    return 0;
  }
  int Send(const char* data, int size) override {
    sent.emplace_back(data, static_cast<size_t>(size));
    return size;
  }
  // Sends whose text starts with the given start line.
  int Count(const std::string& start) const {
    return static_cast<int>(
        std::count_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.compare(0, start.size(), start) == 0; }));
  }
  std::vector<std::string> sent;
  int connect_result = 0;
  int connects = 0;
  int closes = 0;
};

class FakeTransportFactory : public CKSIPTransportFactory {
 public:
  CKSIPTransport* CreateTransportForSocket(int type, int socket, void*) override {
    FakeTransport* t = make_for_socket ? make_for_socket(type, socket) : new FakeTransport(type, "127.0.0.2", 5070);
    t->m_socket = socket;
    t->m_connected = 1;
    live.insert(t);
    return t;
  }
  CKSIPTransport* CreateTransport(int type, const char* host, int port) override {
    FakeTransport* t = make ? make(type, host, port) : new FakeTransport(type, host, port);
    if (!t) return nullptr;
    if (!make) {
      t->connect_result = next_connect_result;
      t->m_socket = 100 + static_cast<int>(created.size());
    }
    created.push_back(t);
    live.insert(t);
    return t;
  }
  void DestroyTransport(CKSIPTransport* t) override {
    auto* fake = static_cast<FakeTransport*>(t);
    gone_sent.insert(gone_sent.end(), fake->sent.begin(), fake->sent.end());
    live.erase(fake);
    for (auto& c : created)
      if (c == t) c = nullptr;
    delete t;
  }
  ~FakeTransportFactory() override {
    for (auto* t : live) delete t;
  }
  // Make the transports when set (a test's real sockets).
  std::function<FakeTransport*(int, const char*, int)> make;
  std::function<FakeTransport*(int, int)> make_for_socket;
  std::vector<FakeTransport*> created;  // null once destroyed
  std::set<FakeTransport*> live;
  std::vector<std::string> gone_sent;  // what destroyed transports had sent
  int next_connect_result = 0;
};

// The TU of incoming INVITEs: answers 180 then 200 (tag "uas-1"), or 486, or nothing;
// keeps the Call-IDs of the calls it confirmed.
class InviteTU : public CKSIPTransactionUser {
 public:
  enum Mode { kRingThenAnswer, kBusy, kSilent };
  int OnTransactionEvent(int event, CKSIPTransaction* t) override {
    events.push_back(event);
    if (event == REQUEST && t->IsServer()) {
      auto* st = static_cast<CKSIPServerTransaction*>(t);
      if (mode == kRingThenAnswer) {
        Answer(st, 180);
        Answer(st, 200);
      } else if (mode == kBusy) {
        Answer(st, 486);
      }
    } else if (event == ACK) {
      calls.insert(std::string(t->GetCallId().GetString()));
    }
    return 0;
  }
  int Answer(CKSIPServerTransaction* t, int status) {
    CKXPtr<char> text;
    int n = factory->MakeResponse(text, t->GetRequest(), status, nullptr, 0, nullptr, nullptr, "uas-1", 0);
    if (n <= 0) return -1;
    return t->Respond(status, text, n, "uas-1");
  }
  // Events as letters: Q request, R response, E transport error, T timeout, A ACK, D destroy.
  std::string Trace() const {
    static const char kLetters[] = "QR?ETAD?";
    std::string out;
    for (int e : events) {
      if (!out.empty()) out += ' ';
      out += e >= 0 && e < 8 ? kLetters[e] : '?';
    }
    return out;
  }
  CKSIPWMessageFactory* factory = nullptr;
  Mode mode = kRingThenAnswer;
  std::vector<int> events;
  std::set<std::string> calls;
};

// The endpoint's choices, as the test stack makes them.
class TestTransactionFactory : public CKSIPTransactionFactory {
 public:
  int BindServerTU(CKSIPTransaction* t, CKSIPWMessage* request) override {
    int status = 405;
    switch (request->GetMethodId()) {
      case KSIP_METHOD_INVITE: return SetTU(t, invite_tu, request);
      case KSIP_METHOD_OPTIONS: status = 200; break;
      case KSIP_METHOD_BYE: {
        auto it = invite_tu->calls.find(Text(request->m_callId.Value()));
        status = it == invite_tu->calls.end() ? 481 : 200;
        if (it != invite_tu->calls.end()) invite_tu->calls.erase(it);
        break;
      }
      case KSIP_METHOD_CANCEL: {
        CKSIPServerTransaction* invite = InviteOf(request);
        status = invite ? 200 : 481;
        // The INVITE is answered once the CANCEL's own 200 went out.
        if (invite) pending_cancel = invite;
        break;
      }
      case KSIP_METHOD_UNKNOWN: status = 501; break;
      default: break;
    }
    t->SetErrorStatus(status);
    return SetTU(t, error_tu, request);
  }
  // The INVITE server transaction under the CANCEL's branch.
  CKSIPServerTransaction* InviteOf(CKSIPWMessage* cancel) {
    const auto& table = manager->ServerByBranch();
    CKSString key = Text(cancel->m_topVia.m_paramList.m_branch).c_str();
    for (auto* n = table.Find(key); n; n = table.FindNext(n))
      if (n->value && n->value->GetMethod() == KSIP_METHOD_INVITE)
        return static_cast<CKSIPServerTransaction*>(n->value);
    return nullptr;
  }
  CKSIPSTNonInvite* NewServerNonInvite() override {
    return refuse_server ? nullptr : CKSIPTransactionFactory::NewServerNonInvite();
  }
  static std::string Text(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : ""; }

  CKSIPTransactionManager* manager = nullptr;
  InviteTU* invite_tu = nullptr;
  CKSIPErrorTU* error_tu = nullptr;
  CKSIPServerTransaction* pending_cancel = nullptr;
  bool refuse_server = false;
};

class NonMatched : public CKSIPMessageHandler {
 public:
  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& m, CKSIPTransport*) override {
    methods.push_back(m->GetMethodId());
    return 0;
  }
  std::vector<int> methods;
};

// Wires a test stack's transaction manager as the stack runs it: timers from the
// library through the wheel, the non-matched handler, and the factory's users.
inline void WireManager(CKSIPTransactionManager& manager, ktime_wheel_cmnlib& wheel, NonMatched& non_matched,
                        TestTransactionFactory& factory, InviteTU& invite_tu, CKSIPErrorTU& errors,
                        CKSIPWMessageFactory& messages) {
  wheel.SetOptions(KTIME_WHEEL_USE_LIB_TIMERS);
  manager.SetTimerSource(&wheel);
  manager.SetNonMatchedHandler(&non_matched);
  manager.Attach();
  factory.manager = &manager;
  factory.invite_tu = &invite_tu;
  factory.error_tu = &errors;
  invite_tu.factory = &messages;
}

// A connected fake UDP transport on port 5060, registered with the transports.
inline void AttachFakeUdp(KSIPTransportManager& transports, FakeTransport& udp) {
  udp.m_localPort = 5060;
  udp.m_connected = 1;
  transports.RegisterExternalTransport(&udp);
}

class Stack {
 public:
  Stack()
      : messages(&buffers),
        transports(&messages, &transport_factory, &buffers),
        errors(&messages),
        manager(&messages, &transports, &factory, nullptr),
        udp(1, "", 0) {
    WireManager(manager, wheel, non_matched, factory, invite_tu, errors, messages);
    AttachFakeUdp(transports, udp);
  }
  ~Stack() { transports.UnregisterExternalTransport(&udp); }

  // A datagram from the host on the UDP listener.
  void Datagram(const std::string& text, const char* from = "127.0.0.2") {
    udp.SetPeerHost(from);
    udp.OnData(0, text.data(), static_cast<int>(text.size()));
    AnswerPendingCancel();
  }
  // Bytes on an accepted stream.
  void Stream(CKSIPTransport* t, const std::string& text) {
    t->OnData(0, text.data(), static_cast<int>(text.size()));
    AnswerPendingCancel();
  }
  void AnswerPendingCancel() {
    if (CKSIPServerTransaction* invite = factory.pending_cancel) {
      factory.pending_cancel = nullptr;
      invite_tu.Answer(invite, 487);
    }
  }
  // Every send of every transport the factory made, in order of transports.
  int Sent(const std::string& start) const {
    int n = 0;
    for (auto* t : transport_factory.live) n += t->Count(start);
    return n;
  }
  // The same, counting the transports already destroyed too.
  int SentEver(const std::string& start) const {
    int n = Sent(start);
    for (const auto& text : transport_factory.gone_sent) n += text.compare(0, start.size(), start) == 0;
    return n;
  }
  bool TablesEmpty() const {
    return manager.Transactions().Size() == 0 && manager.TransportOfTransaction().Size() == 0 &&
           manager.ServerByBranch().Size() == 0 && manager.ServerByCallId().Size() == 0 &&
           manager.ClientByBranch().Size() == 0;
  }

  CKSIPBufferManager buffers;
  CKSIPWMessageFactory messages;
  FakeTransportFactory transport_factory;
  KSIPTransportManager transports;
  TestTransactionFactory factory;
  CKSIPErrorTU errors;
  InviteTU invite_tu;
  NonMatched non_matched;
  ktime_wheel_cmnlib wheel;
  CKSIPTransactionManager manager;
  FakeTransport udp;
};

// A request of a call from 127.0.0.2 to the stack.
inline std::string CallRequest(const std::string& method, const std::string& branch, int cseq,
                               const std::string& to_tag = "", const std::string& call_id = "call-7@127.0.0.2",
                               const std::string& cseq_method = "", const std::string& transport = "UDP") {
  return method + " sip:stack@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/" + transport + " 127.0.0.2:5070;branch=" + branch + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:uac@127.0.0.2>;tag=uac-1\r\n"
         "To: <sip:stack@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
         "Call-ID: " + call_id + "\r\n"
         "CSeq: " + std::to_string(cseq) + " " + (cseq_method.empty() ? method : cseq_method) + "\r\n"
         "Content-Length: 0\r\n\r\n";
}

}  // namespace ksip_stack_test
