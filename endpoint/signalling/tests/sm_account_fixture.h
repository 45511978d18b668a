// Test support of the account tests: an engine bound to a configuration (no main-loop
// thread: the test's thread runs the connection library's timers and the posted
// commands), a connection that records its events, and a SIP account whose dialogs are
// doubles that record what the account asks of them.
#pragma once
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../core/tests/ks_endpoint_fixture.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "signalling/KSeptAcctSIP.h"
#include "signalling/KSeptMailbox.h"

namespace sm_acct {

struct Event {
  int operation, code, account, app, mailbox, state;
  std::string text, waiting, account_text, voice;
};

// A connection that keeps the events the account raises.
class RecordingConnection : public KsConnection {
 public:
  explicit RecordingConnection(int id) : KsConnection(id) {}
  // The account the connection's verbs (hold, subscribe ...) act on.
  void Bind(KSeptAccount* account) { m_account = account; }
  void on_connection_event(ks_connection_event* e) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(Event{e->operation, e->code, e->account_id, e->connection_id, e->mailbox_id, e->state,
                           e->text ? e->text : "(null)", e->messages_waiting ? e->messages_waiting : "",
                           e->message_account ? e->message_account : "", e->voice_message ? e->voice_message : ""});
  }
  void on_session_event(ks_session_event* e) override {
    std::lock_guard<std::mutex> hold(lock);
    sessions.push_back(*e);
    calls.push_back(CallEvent{e->call_id, e->state, e->flags ? e->flags->local_hold : -1});
  }
  // The session events as values (the texts and flags of sessions die with the call).
  struct CallEvent {
    long call_id;
    int state;
    int local_hold;
  };
  std::vector<CallEvent> Calls() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  std::vector<CallEvent> calls;
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  std::mutex lock;
  std::vector<Event> events;
  std::vector<ks_session_event> sessions;
};

// A SIP account whose registration and subscription dialogs are doubles: the test
// answers them through SIPregResult, SIPsubsResult and SIPsubsDeleted.
class FakeDialogAccount : public KSeptAcctSIP {
 public:
  explicit FakeDialogAccount(int id) : KSeptAcctSIP(id) {}
  CKSIPDialog* NewRegistration() override {
    ++registrations;
    return Fake(++serial);
  }
  bool RegistrationActive(CKSIPDialog*) override { return active; }
  void EndRegistration(CKSIPDialog*) override { ++unregistrations; }
  void DestroyRegistration(CKSIPDialog* d) override {
    ++destroyed;
    SIPregDeleted(d);
  }
  CKSIPDialog* NewSubscription(KSeptMailbox*, int id) override {
    subscription_ids.push_back(id);
    return Fake(++serial);
  }
  void SendSubscribe(CKSIPDialog*, const char* target, int expiry) override {
    subscribes.push_back(std::string(target) + "/" + std::to_string(expiry));
  }
  void EndSubscription(CKSIPDialog*) override { ++ended_subscriptions; }

  // Every mailbox ends as its dialog would end it.
  void EndAllMailboxes() {
    while (KSeptMailbox* m = FirstMailbox()) {
      CKSIPDialog* d = m->Dialog();
      m->Unsubscribe();
      if (d) m->SIPsubsDeleted(d);
    }
  }
  // A distinct pointer per dialog; never dereferenced.
  static CKSIPDialog* Fake(int n) { return reinterpret_cast<CKSIPDialog*>(static_cast<uintptr_t>(0x1000 + 16 * n)); }

  int serial = 0;
  int registrations = 0;
  int unregistrations = 0;
  int destroyed = 0;
  bool active = true;
  std::vector<int> subscription_ids;
  std::vector<std::string> subscribes;
  int ended_subscriptions = 0;
};

inline KSeptAccount* MakeFakeDialogAccount(int id, int app_id, const ks_account_settings* s) {
  return KSeptAccount::Populate(new FakeDialogAccount(id), app_id, s);
}

// Runs the connection library's queue and timers on this thread for ms of real time.
inline void Pump(int ms) {
  const int64_t end = ks_time_ms64() + ms;
  do {
    conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, 2);
  } while (ks_time_ms64() < end && !plat::fake_clock_active());
  if (plat::fake_clock_active())
    for (int i = 0; i < 5; ++i) conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, 0);
}

// Runs the command lines posted to the channel, as the main loop would.
inline std::string RunPosted(ks_test::Channel& channel) {
  const std::string text = channel.Read();
  if (!text.empty()) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
      (void)!write(pair[1], text.data(), text.size());
      close(pair[1]);
      ks_mlc_dispatch(pair[0]);
      close(pair[0]);
    }
  }
  return text;
}

struct Settings {
  Settings() {
    s.server = "127.0.0.1:5999";
    s.user = "1001";
    s.password = "secret-1001";
    s.protocol = "";
    s.expiry = 60;
    s.retry_interval = -1;
    s.stun_port = -1;
    s.turn_port = -1;
    s.turn_relay_type = -1;
    s.rport_fix = -1;
  }
  ks_account_settings s{};
};

}  // namespace sm_acct
