// One message-waiting subscription of a SIP account (message-summary, RFC 3842): the
// DN of its own SUBSCRIBE dialog, the parser of the NOTIFY bodies, and the reporter of
// subscribe, unsubscribe and message-waiting updates as connection events of the
// account, with the mailbox id.
//
// Threads: made by the account's subscribe request on the API thread (under mxAcct,
// where it only takes a dialog number); Subscribe, Unsubscribe, the dialog's callbacks,
// NOTIFY and the retry timer run on the main-loop thread. The state is atomic because a
// close with skip set marks it from the API thread.
#pragma once
#include <stdint.h>

#include <atomic>

#include "common2/src/base/CKSString.h"
#include "core/ks_settings.h"
#include "signalling/VodoDN.h"

class KSeptAcctSIP;

class KSeptMailbox : public VodoDN {
 public:
  enum { kNew = 0, kSubscribed = 2, kEnded = 3 };

  KSeptMailbox(KSeptAcctSIP* account, const ks_mailbox_settings* settings);
  ~KSeptMailbox() override;
  KSeptMailbox(const KSeptMailbox&) = delete;
  KSeptMailbox& operator=(const KSeptMailbox&) = delete;

  // VodoDN
  CKSString GetUser() override;
  VodoPC* GetPeerConnection() override;
  SIPstackSM* GetStack() override;
  bool GetCredentials(CKSString& user, CKSString& password) override;
  int GetIntOption(const char*) override { return -1; }
  const char* GetTextOption(const char* name) override;
  XKVList* GetListOption(const char* name) override;
  int OnNOTIFY(CKSIPDialog* dialog, CKSIPWMessage* request) override;
  void SIPsubsResult(CKSIPDialog* dialog, int result) override;
  void SIPsubsDeleted(CKSIPDialog* dialog) override;
  void OnIncomingMessage(SmSIPmessage* message) override;
  void OnOutgoingMessage(int kind, const char* data, int length) override;

  // Main loop: 'S' or the retry timer.
  void Subscribe();
  // Main loop: '$'. May delete the mailbox.
  void Unsubscribe();
  // The NOTIFY body's report: 200, and the event unless the body is empty.
  int OnNotifyBody(const char* body, int length);

  int Id() const { return m_id; }
  int State() const { return m_state; }
  void SetState(int state) { m_state = state; }
  int Expiry() const { return m_expiry; }
  int RetryInterval() const { return m_retry_interval; }
  const CKSString& SubscribeTo() const { return m_subscribe_to; }
  CKSIPDialog* Dialog() const { return m_dialog; }
  bool RetryTimerArmed() const { return m_retry_timer != 0; }
  KSeptMailbox* Next() const { return m_next; }

  // The process-wide header list of every subscription: Event and Accept.
  static XKVList* SubscribeHeaders();

 private:
  friend class KSeptAcctSIP;
  static void RetryTimerFired(void* data);

  std::atomic<int> m_state;
  CKSString m_user;
  CKSString m_password;
  CKSString m_subscribe_to;
  int m_id;
  int m_expiry;
  int m_retry_interval;
  KSeptAcctSIP* m_account;
  uint32_t m_retry_timer;
  CKSIPDialog* m_dialog;
  KSeptMailbox* m_prev;
  KSeptMailbox* m_next;
  // The first dialog takes the number drawn at construction.
  bool m_first_dialog;
};
