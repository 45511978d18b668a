// Test helper of the server transaction tests: the transaction tests' stand-in manager
// that also records the response targets it was asked for, the requests of one INVITE
// exchange from 127.0.0.2, and a fixture that delivers requests as the transport
// manager would and builds the TU's responses.
#pragma once
#include <string>

#include "transaction/CKSIPServerTransaction.h"
#include "ksip_trn_fixture.h"

namespace ksip_st_test {

using namespace ksip_trn_test;

class StManager : public Manager {
 public:
  struct Target {
    int type;
    std::string host;
    int port;
  };
  explicit StManager(const KsipFakeTimers* clock) : Manager(clock) { strcpy(transport.m_peerHost, "127.0.0.2"); }
  CKSIPTransport* AcquireTransport(CKSIPTransaction* t, int type, const char* host, int port) override {
    targets.push_back(Target{type, host ? host : "", port});
    if (refuse_type != 0 && refuse_type == type) return nullptr;
    return Manager::AcquireTransport(t, type, host, port);
  }
  std::vector<Target> targets;
  int refuse_type = 0;
};

inline const char* kStBranch = "z9hG4bK-st-1";

// A request of the exchange; via replaces the top Via's sent-by and parameters.
inline std::string StRequest(const std::string& method, const std::string& cseq_method = "",
                             const std::string& via = std::string("client.example:5070;branch=") + kStBranch,
                             const std::string& to_tag = "", int cseq = 21,
                             const std::string& uri = "sip:bob@127.0.0.1") {
  std::string transport = "UDP";
  return method + " " + uri + " SIP/2.0\r\n"
         "Via: SIP/2.0/" + transport + " " + via + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:alice@client.example>;tag=ft7\r\n"
         "To: <sip:bob@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
         "Call-ID: st-call-1@client.example\r\n"
         "CSeq: " + std::to_string(cseq) + " " + (cseq_method.empty() ? method : cseq_method) + "\r\n"
         "Content-Length: 0\r\n\r\n";
}

class StBase : public ::testing::Test {
 protected:
  StBase() : manager(&timers), tu(&timers) {
    ksip_set_trace_level(1, 5);
    ksip_stats_get_objects(m_objects);
  }
  ~StBase() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    manager.ReleaseAll();
    uint64_t now[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(now);
    EXPECT_EQ(now[KSIP_STATS_ST_CREATED] - m_objects[KSIP_STATS_ST_CREATED],
              now[KSIP_STATS_ST_DELETED] - m_objects[KSIP_STATS_ST_DELETED]);
    EXPECT_EQ(timers.Live(), 0u);
  }

  // A new transaction of the kind, registered as the factory and manager would.
  template <class T>
  T* Make(unsigned flags = 0) {
    auto* t = new T;
    t->SetTU(&tu);
    t->SetFlags(flags);
    manager.Register(t);
    return t;
  }
  // The request arriving on the test transport of the given type.
  int Deliver(CKSIPTransaction* t, const std::string& text, int type = 1) {
    manager.transport.m_type = type;
    CKXPtrCOM<CKSIPWMessage> m = manager.Parse(text);
    if (m.IsEmpty() || !m->IsParsed()) return -100;
    return t->HandleMessage(m, &manager.transport);
  }
  // The TU's answer to the transaction's request.
  int Answer(CKSIPServerTransaction* t, int status, const char* to_tag = "tt3") {
    CKXPtr<char> text;
    int n = manager.factory.MakeResponse(text, t->GetRequest(), status, nullptr, 0, nullptr, nullptr, to_tag, 0);
    if (n <= 0) return -100;
    return t->Respond(status, text, n, to_tag);
  }
  // Times of the responses sent with the status, relative to start.
  std::vector<int64_t> SentAt(int status, int64_t start = 0) const {
    std::vector<int64_t> out;
    for (int64_t at : manager.transport.TimesOf("SIP/2.0 " + std::to_string(status) + " ")) out.push_back(at - start);
    return out;
  }
  // One letter per TU event: Q request, A ACK, T timeout, E transport error, D destroy.
  std::string Events() const {
    std::string out;
    for (const auto& e : tu.events) {
      if (!out.empty()) out += ' ';
      switch (e.event) {
        case CKSIPTransactionUser::REQUEST: out += "Q"; break;
        case CKSIPTransactionUser::ACK: out += "A"; break;
        case CKSIPTransactionUser::TIMEOUT: out += "T"; break;
        case CKSIPTransactionUser::TransportERR: out += "E"; break;
        case CKSIPTransactionUser::DESTROY: out += "D"; break;
        default: out += "?" + std::to_string(e.event); break;
      }
    }
    return out;
  }
  int64_t EventAt(int event) const {
    for (const auto& e : tu.events)
      if (e.event == event) return e.at;
    return -1;
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  StManager manager;
  TU tu;
  uint64_t m_objects[KSIP_STATS_OBJECT_KINDS] = {};
};

}  // namespace ksip_st_test
