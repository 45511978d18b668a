// Test kinds of dialogs: a plain dialog that records its transaction events and checks
// incoming requests, a SUBSCRIBE dialog on the SUBSCRIBE/REGISTER base (standing in
// for the endpoint's subscription) that answers its requests, and a REGISTER dialog
// that records its registration events. Each records what it builds for the libosip2
// cross-check.
#pragma once
#include <string>
#include <vector>

#include "CKSIPDialogRegister.h"
#include "dialog_test_support.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"

namespace dialog_test {

inline const char* kViaPrefix = "SIP/2.0/UDP 127.0.0.1:5060";

// Records built messages of any kind of dialog.
template <class Base>
class Recording : public Base {
 public:
  using Base::Base;
  void OnRequestBuilt(int method, const char* content_type, const char* body, int length, CKHdrSet& headers,
                      TKSIPTransactionDescriptor* info, CKSIPWMessage* message) override {
    BuiltMessages::Instance().AddBuilt(
        std::string(message->MessageStart(), static_cast<size_t>(message->MessageLength())), IdentityOf(*this));
    built.push_back(std::string(message->MessageStart(), static_cast<size_t>(message->MessageLength())));
  }
  void OnResponseBuilt(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                       const char* body, int length, CKHdrSet& headers, int flags, const char* text,
                       int text_length) override {
    BuiltMessages::Instance().AddBuilt(std::string(text, static_cast<size_t>(text_length)), IdentityOf(*this));
    built.push_back(std::string(text, static_cast<size_t>(text_length)));
  }
  // A target other than the dialog's next hop, when set.
  int GetTransport(int& type, CKSString& host, int& port) override {
    if (target_port == 0) return Base::GetTransport(type, host, port);
    type = target_type;
    host = target_host.c_str();
    port = target_port;
    return 0;
  }
  std::vector<std::string> built;
  int target_type = 1;
  std::string target_host;
  int target_port = 0;
};

// A dialog whose events are letters: Q<check result> request, R<status> response,
// T timeout, E transport error, A ACK, D terminated (then unregistered).
class TestDialog : public Recording<CKSIPDialog> {
 public:
  TestDialog(DialogStack& s) : Recording<CKSIPDialog>(&s.messages, &s.manager, &s.dialogs) {}
  TestDialog(DialogStack& s, CKSIPDialogManager* manager) : Recording<CKSIPDialog>(&s.messages, &s.manager, manager) {}
  int HandleTransactionEvent(int event, CKSIPTransaction* t, TKSIPTransactionDescriptor& d) override {
    switch (event) {
      case REQUEST: events.push_back("Q" + std::to_string(CheckRequest(t, d))); break;
      case Response:
        events.push_back("R" + std::to_string(t->GetLastResponse() ? t->GetLastResponse()->GetStatusCode() : 0));
        break;
      case TIMEOUT: events.push_back("T"); break;
      case TransportERR: events.push_back("E"); break;
      case ACK: events.push_back("A"); break;
      case CKSIPTransactionUser::DESTROY:
        events.push_back("D");
        d.flags &= ~KSIP_TD_KEEP;
        break;
      default: events.push_back("?"); break;
    }
    last = d;
    return 0;
  }
  std::string Events() const {
    std::string out;
    for (const auto& e : events) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  std::vector<std::string> events;
  TKSIPTransactionDescriptor last;
};

// The SUBSCRIBE dialog of the tests: initiating method and kind method word SUBSCRIBE;
// answers every request it is given (initiating ones with answer_status, others 200)
// right after the transition, and records its transitions and dialog events.
class TestSubscription : public Recording<CKSIPDialogCS> {
 public:
  TestSubscription(DialogStack& s) : TestSubscription(&s.messages, &s.manager, &s.dialogs) {}
  TestSubscription(CKSIPWMessageFactory* f, CKSIPTransactionManager* t, CKSIPDialogManager* m)
      : Recording<CKSIPDialogCS>(f, t, m) {
    m_kindFlags |= KSIP_DLGSIG_SUBSCRIBE;
    SetInitiatingMethod(KSIP_METHOD_SUBSCRIBE);
    SetKindMethod(KSIP_METHOD_SUBSCRIBE);
    SetOwnExpiry(3600);
  }
  void OnTransitionDone(int old_state, int event, int new_state, int action, TKSIPTransactionDescriptor& d) override {
    transitions.push_back(std::to_string(old_state) + ">" + std::to_string(new_state) + "/E" + std::to_string(event) +
                          "/A" + std::to_string(action));
    if (!answer) return;
    // Received requests: the initial one (5), a refresh (11), an unsubscribe (24, 6)
    // and any other request (19).
    if (action == 5 || action == 11 || action == 24 || action == 6) {
      SendResponse(d, answer_status, nullptr, nullptr, 0, nullptr, 0);
    } else if (action == 19) {
      SendResponse(d, 200, nullptr, nullptr, 0, nullptr, 0);
    }
  }
  void OnNoTransitionNotice(int state, int event) override {
    transitions.push_back("no " + std::to_string(state) + "/E" + std::to_string(event));
  }
  std::vector<std::string> transitions;
  bool answer = true;
  int answer_status = 200;
};

// A REGISTER dialog that records its registration events.
class TestRegister : public Recording<CKSIPDialogRegister> {
 public:
  TestRegister(DialogStack& s, bool kind_word = true) : TestRegister(&s.messages, &s.manager, &s.dialogs, kind_word) {}
  TestRegister(CKSIPWMessageFactory* f, CKSIPTransactionManager* t, CKSIPDialogManager* m, bool kind_word)
      : Recording<CKSIPDialogRegister>(f, t, m) {
    // As the endpoint's registration sets it.
    if (kind_word) SetKindMethod(KSIP_METHOD_REGISTER);
  }
  void OnRegisterEvent(int event, TKSIPTransactionDescriptor* descriptor) override { events.push_back(event); }
  std::vector<int> events;
};

}  // namespace dialog_test
