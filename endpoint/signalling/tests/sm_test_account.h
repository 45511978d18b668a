// A test account serving the account interfaces to a stack: a DN with a text option
// table, one server and a domain, a call factory that makes a test call leg per INVITE
// (owned by the call dialog that adopts it) and answers with a chosen status, and the
// secure contact form when it is a vodo account. It records what the stack handed it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "signalling/KSeptSIPconn.h"
#include "sm_test_leg.h"
#include "signalling/SmSIPmessage.h"
#include "signalling/VodoDN.h"
#include "sip/dialog/CKSIPDialog.h"

namespace sm_test {

class TestAccount : public VodoAccount, public VodoPC {
 public:
  explicit TestAccount(const std::string& dn = "1001") : dn(dn) {}

  CKSString GetUser() override { return dn.c_str(); }
  VodoPC* GetPeerConnection() override { return this; }
  SIPstackSM* GetStack() override { return stack; }
  bool GetCredentials(CKSString& user, CKSString& password) override {
    user = dn.c_str();
    password = "";
    return true;
  }
  int GetIntOption(const char* name) override {
    auto it = options.find(name);
    return it == options.end() ? -1 : atoi(it->second.c_str());
  }
  const char* GetTextOption(const char* name) override {
    auto it = options.find(name);
    return it == options.end() ? nullptr : it->second.c_str();
  }
  XKVList* GetListOption(const char*) override { return nullptr; }
  CKSString PeerServer(int) override { return server.c_str(); }
  CKSString PeerDomain() override { return domain.c_str(); }

  KSeptSIPconn* NewCall(int flags, int dialog_id, VodoCallParams* params) override {
    calls_made.push_back(flags);
    if (!params) return nullptr;
    if (params->message) invites.push_back(params->message->GetHeader("call_id") ? "call-id" : "");
    dialogs.push_back(params->dialog);
    if (refuse) return nullptr;
    auto* leg = new TestLeg(params->dialog ? static_cast<int>(params->dialog->GetDialogId()) : dialog_id, 7);
    if (setup_leg) setup_leg(leg);
    legs.push_back(leg);
    params->status = status;
    return leg;
  }
  const char* SecureContact() override { return vodo ? "<vodo:[dn]@[addr]:[port]>" : nullptr; }

  std::string dn;
  std::string server = "127.0.0.1";
  std::string domain;
  std::map<std::string, std::string> options;
  SIPstackSM* stack = nullptr;
  bool vodo = false;
  bool refuse = false;
  int status = 486;
  std::vector<int> calls_made;
  std::vector<std::string> invites;
  std::vector<CKSIPDialog*> dialogs;
  // Not owned: the call dialog that adopts a leg deletes it.
  std::vector<TestLeg*> legs;
  std::function<void(TestLeg*)> setup_leg;
};

}  // namespace sm_test
