// A test account for the endpoint's own dialogs: the stack's test account with a
// password, integer, text and list options, and a record of everything the dialogs
// report to it (registration and subscription results, deleted dialogs, NOTIFYs, the
// SIP history lines, stand-alone request results) and an optional PUBLISH object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common2/src/base/xkvlist.h"
#include "signalling/SmSIPmessage.h"
#include "sm_test_account.h"

namespace sm_test {

class DialogAccount : public TestAccount {
 public:
  explicit DialogAccount(const std::string& dn = "1001") : TestAccount(dn) {}
  ~DialogAccount() override {
    for (auto& l : lists) xkvlist_free(l.second);
  }

  bool GetCredentials(CKSString& u, CKSString& p) override {
    if (!has_credentials) return false;
    u = (user.empty() ? dn : user).c_str();
    p = password.c_str();
    return true;
  }
  XKVList* GetListOption(const char* name) override {
    auto it = lists.find(name);
    return it == lists.end() ? nullptr : it->second;
  }
  // A list option of name = value pairs, in order.
  void SetList(const std::string& name, const std::vector<std::pair<std::string, std::string>>& pairs) {
    XKVList*& l = lists[name];
    if (l) xkvlist_free(l);
    l = xkvlist_new();
    for (auto& p : pairs) xkvlist_add_string(l, p.first.c_str(), p.second.c_str());
  }

  void SIPregResult(CKSIPDialog* d, int result) override {
    reg_results.push_back(result);
    last_dialog = d;
  }
  void SIPregDeleted(CKSIPDialog* d) override { deleted.push_back(d); }
  int OnNOTIFY(CKSIPDialog*, CKSIPWMessage* request) override {
    notifies.push_back(request ? std::string(request->MessageStart(), request->MessageLength()) : "");
    return notify_status;
  }
  void SIPsubsResult(CKSIPDialog* d, int result) override {
    subs_results.push_back(result);
    last_dialog = d;
  }
  void SIPsubsDeleted(CKSIPDialog* d) override { deleted.push_back(d); }
  void OnIncomingSubscribe(CKSIPDialog*, CKSIPWMessage*, TKSIPTransactionDescriptor*) override {
    ++incoming_subscribes;
  }
  void OnSubscriptionEnded(CKSIPDialog*) override { ++subscriptions_ended; }
  void OnTransactionResult(SM_SimpleTRN*, int result) override { trn_results.push_back(result); }
  void PublishDone(SM_SimpleTRN* object) override {
    ++objects_deleted;
    if (object == publish) publish = nullptr;
  }
  SM_SimpleTRN* GetPublishTRN(int method) override {
    if (method != 15) return nullptr;
    if (!publish && make_publish) publish = make_publish();
    return publish;
  }
  void OnIncomingMessage(SmSIPmessage* m) override {
    CKSString kind;
    if (m) m->KindText(kind);
    history.push_back(std::string("<<") + kind.GetString());
  }
  void OnOutgoingMessage(int kind, const char* text, int length) override {
    history.push_back(">>" + std::to_string(kind));
    if (text && length > 0) sent.emplace_back(text, static_cast<size_t>(length));
  }

  std::string user;  // digest user; empty: the DN
  std::string password = "secret";
  bool has_credentials = true;
  int notify_status = 200;
  std::map<std::string, XKVList*> lists;
  std::vector<int> reg_results;
  std::vector<int> subs_results;
  std::vector<int> trn_results;
  std::vector<CKSIPDialog*> deleted;
  std::vector<std::string> notifies;
  std::vector<std::string> history;  // "<<" kind or ">>" kind, in order
  std::vector<std::string> sent;     // texts of the sent messages
  CKSIPDialog* last_dialog = nullptr;
  int incoming_subscribes = 0;
  int subscriptions_ended = 0;
  int objects_deleted = 0;
  SM_SimpleTRN* publish = nullptr;
  std::function<SM_SimpleTRN*()> make_publish;
};

}  // namespace sm_test
