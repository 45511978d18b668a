// Test helper of the transaction tests: a transport that records what is sent (with
// the fake time), a manager that stands in for the transaction manager (transport,
// attach bookkeeping, release, HA-backup flag, message factory, timer source and the
// routing of responses by top-Via branch), a TU that records its events, and the SIP
// texts of one exchange.
#pragma once
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/CKSIPBufferManager.h"
#include "transaction/CKSIPTransaction.h"
#include "transaction/CKSIPTransactionManager.h"
#include "transport/CKSIPTransport.h"
#include "message/CKSIPWMessageFactory.h"
#include "ksip_fake_timers.h"
#include "util/ksip_stats.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"

namespace ksip_trn_test {

class Transport : public CKSIPTransport {
 public:
  struct Sent {
    int64_t at;
    std::string text;
  };
  explicit Transport(const KsipFakeTimers* clock) : m_clock(clock) {
    m_id = 7;
    m_connected = 1;
  }
  int Connect() override { return 0; }
  int Close() override { return 0; }
  int Send(const char* data, int size) override {
    sent.push_back(Sent{m_clock->Now(), std::string(data, static_cast<size_t>(size))});
    return size;
  }
  // Times of the sends whose text starts with the given method or status line.
  std::vector<int64_t> TimesOf(const std::string& start) const {
    std::vector<int64_t> out;
    for (const auto& s : sent)
      if (s.text.compare(0, start.size(), start) == 0) out.push_back(s.at);
    return out;
  }
  std::vector<Sent> sent;

 private:
  const KsipFakeTimers* m_clock;
};

class Manager : public CKSIPTransactionManager {
 public:
  explicit Manager(const KsipFakeTimers* clock)
      : CKSIPTransactionManager(nullptr, nullptr, nullptr, nullptr), factory(&buffers), transport(clock) {
    SetMessageFactory(&factory);
    transport.m_handler = this;
  }
  ~Manager() override { ReleaseAll(); }
  // Whatever a test left registered goes the way the factory would take it.
  void ReleaseAll() {
    auto left = registered;
    for (auto& r : left) ReleaseTransaction(r.second);
    auto pending = m_pending;
    for (auto* t : pending) ReleaseTransaction(t);
  }

  // Registration as the real manager does it, holding the factory's reference.
  void Register(CKSIPTransaction* t) {
    t->AddRef();
    t->SetId(++m_nextId);
    t->SetManager(this);
    m_pending.push_back(t);
  }

  CKSIPTransport* AcquireTransport(CKSIPTransaction* t, int type, const char*, int) override {
    ++acquired;
    if (no_transport) return nullptr;
    transport.m_type = type;
    AttachTransport(t, &transport);
    // Known by branch from the moment the request is stored.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
      if (*it == t) {
        registered[std::string(t->GetBranch().GetString())] = t;
        m_pending.erase(it);
        break;
      }
    return &transport;
  }
  int AttachTransport(CKSIPTransaction* t, CKSIPTransport* tr) override {
    attached[t] = tr;
    return 0;
  }
  int DetachTransport(CKSIPTransaction* t) override { return attached.erase(t) ? 0 : -1; }
  int ReleaseTransaction(CKSIPTransaction* t) override {
    ++released;
    for (auto it = registered.begin(); it != registered.end(); ++it)
      if (it->second == t) {
        registered.erase(it);
        break;
      }
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
      if (*it == t) {
        m_pending.erase(it);
        break;
      }
    attached.erase(t);
    t->SetManager(nullptr);
    t->SetId(0);
    t->Release();
    return 0;
  }
  int HandleConnect(CKSIPTransport* tr) override {
    auto copy = attached;
    for (auto& a : copy)
      if (a.second == tr) a.first->KSIPOXH_HandleConnect(tr);
    return 0;
  }

  // A message parsed on a buffer of its own, as the transport manager delivers them.
  CKXPtrCOM<CKSIPWMessage> Parse(const std::string& text) {
    CKXPtrCOM<CKSIPWMessage> m;
    factory.NewMessage(m);
    CKXPtr<char> buffer;
    if (m.IsEmpty() || buffers.AllocBuffer(buffer, static_cast<int>(text.size())).IsEmpty()) return m;
    memcpy(buffer.Get(), text.data(), text.size());
    m->ParseShared(buffer, static_cast<int>(text.size()));
    return m;
  }
  // Routes a received response to the transaction registered under its top-Via
  // branch; -1 when none takes it.
  int Route(const std::string& text) {
    CKXPtrCOM<CKSIPWMessage> m = Parse(text);
    if (m.IsEmpty() || !m->IsParsed()) return -1;
    const TKSpan& b = m->m_topVia.m_paramList.m_branch;
    auto it = registered.find(std::string(b.ptr ? b.ptr : "", b.ptr ? static_cast<size_t>(b.len) : 0));
    if (it == registered.end()) return -1;
    CKSIPTransaction* t = it->second;
    if (!t->Match(m.Get(), nullptr)) return -1;
    return t->HandleMessage(m, &transport);
  }

  CKSIPBufferManager buffers;
  CKSIPWMessageFactory factory;
  Transport transport;
  std::map<std::string, CKSIPTransaction*> registered;
  std::map<CKSIPTransaction*, CKSIPTransport*> attached;
  bool no_transport = false;
  int acquired = 0;
  int released = 0;

 private:
  int m_nextId = 0;
  std::vector<CKSIPTransaction*> m_pending;
};

class TU : public CKSIPTransactionUser {
 public:
  struct Event {
    int event;
    int status;  // of the last response, for Response
    int64_t at;
  };
  explicit TU(const KsipFakeTimers* clock) : m_clock(clock) {}
  int OnTransactionEvent(int event, CKSIPTransaction* t) override {
    int status = event == Response && t->GetLastResponse() ? t->GetLastResponse()->GetStatusCode() : 0;
    events.push_back(Event{event, status, m_clock->Now()});
    if (hook) hook(event, t);
    return 0;
  }
  // "R180", "T", "D" ... one letter per event, with the status of a response.
  std::string Trace() const {
    std::string out;
    for (const auto& e : events) {
      if (!out.empty()) out += ' ';
      switch (e.event) {
        case Response: out += "R" + std::to_string(e.status); break;
        case TIMEOUT: out += "T"; break;
        case DESTROY: out += "D"; break;
        case TransportERR: out += "E"; break;
        default: out += "?" + std::to_string(e.event); break;
      }
    }
    return out;
  }
  std::vector<Event> events;
  std::function<void(int, CKSIPTransaction*)> hook;

 private:
  const KsipFakeTimers* m_clock;
};

inline const char* kBranch = "z9hG4bK-trn-1";

inline std::string Request(const std::string& method, const std::string& extra = "") {
  return method + " sip:bob@192.0.2.9 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + kBranch + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:alice@192.0.2.1>;tag=ft1\r\n"
         "To: <sip:bob@192.0.2.9>\r\n"
         "Call-ID: call-1@192.0.2.1\r\n"
         "CSeq: 11 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

inline std::string Reply(int status, const std::string& method, const std::string& extra = "") {
  return "SIP/2.0 " + std::to_string(status) + " Reason\r\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + kBranch + "\r\n"
         "From: <sip:alice@192.0.2.1>;tag=ft1\r\n"
         "To: <sip:bob@192.0.2.9>;tag=tt9\r\n"
         "Call-ID: call-1@192.0.2.1\r\n"
         "CSeq: 11 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// Fixture base: fake timers, manager, TU, trace capture; at the end no timer is left
// and every client transaction created was deleted.
class Base : public ::testing::Test {
 protected:
  Base() : manager(&timers), tu(&timers) {
    ksip_set_trace_level(1, 5);
    ksip_stats_get_objects(m_objects);
  }
  ~Base() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    manager.ReleaseAll();
    uint64_t now[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(now);
    EXPECT_EQ(now[KSIP_STATS_CT_CREATED] - m_objects[KSIP_STATS_CT_CREATED],
              now[KSIP_STATS_CT_DELETED] - m_objects[KSIP_STATS_CT_DELETED]);
    EXPECT_EQ(timers.Live(), 0u);
  }
  // The transaction's request, parsed as the TU's builder would hand it.
  CKXPtrCOM<CKSIPWMessage> Message(const std::string& text) { return manager.Parse(text); }

  KsipTestSink sink;
  KsipFakeTimers timers;
  Manager manager;
  TU tu;
  uint64_t m_objects[KSIP_STATS_OBJECT_KINDS] = {};
};

}  // namespace ksip_trn_test
