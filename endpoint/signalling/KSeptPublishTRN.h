// The SIP account's PUBLISH transaction (voice-quality reports): one stand-alone request
// object of the account, reused for every PUBLISH while it lives. Its DN is a small link
// to the account that the account cuts when it goes first, so that transactions still
// running after the account do not reach it. Main-loop thread only.
#pragma once

#include "signalling/SM_SimpleTRN.h"
#include "signalling/VodoDN.h"

class KSeptAcctSIP;

// The transaction's DN: forwards to the account while it is linked.
class KSeptPublishLink : public VodoDN {
 public:
  explicit KSeptPublishLink(KSeptAcctSIP* account) : m_account(account) {}
  CKSString GetUser() override;
  VodoPC* GetPeerConnection() override;
  SIPstackSM* GetStack() override;
  bool GetCredentials(CKSString& user, CKSString& password) override;
  int GetIntOption(const char* name) override;
  const char* GetTextOption(const char* name) override;
  XKVList* GetListOption(const char* name) override;
  void OnTransactionResult(SM_SimpleTRN* transaction, int result) override;
  void PublishDone(SM_SimpleTRN* transaction) override;
  SM_SimpleTRN* GetPublishTRN(int kind) override;
  void OnIncomingMessage(SmSIPmessage* message) override;
  void OnOutgoingMessage(int kind, const char* data, int length) override;

  KSeptAcctSIP* m_account;
};

// The link comes first among the bases, so it outlives the base destructor that still
// reports to it.
class KSeptPublishTRN : private KSeptPublishLink, public SM_SimpleTRN {
 public:
  explicit KSeptPublishTRN(KSeptAcctSIP* account);
  ~KSeptPublishTRN() override = default;

  // A request list (a ">" pair present) through BuildRequest; else the parameters'
  // "content-type" and "body".
  int BuildBody(XKVList* params, CKHdrSet* headers, CKSString& content_type, CKSString& body) override;
  // The report's request list: an integer key is a header by its id, a text key a header
  // by name, ">" text appended to the body; the type is application/vq-rtcpxr. 0, or -1
  // when a header could not be added.
  static int BuildRequest(XKVList* request, CKHdrSet* headers, CKSString& content_type, CKSString& body);
  // The voice-quality report hook; nothing here.
  virtual void OnReport(int) {}
  // The account goes: the link answers nothing from now on.
  void DetachAccount() { m_account = nullptr; }
  KSeptAcctSIP* Account() const { return m_account; }
};
