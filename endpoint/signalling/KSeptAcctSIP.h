// The SIP account: the account base with its own SIP stack on its own SIP port, the
// registration through a REGISTER dialog, the message-waiting subscriptions
// (KSeptMailbox), the PUBLISH transaction of voice-quality reports, the account's SIP
// message history and recent-dialog references, the call factory and the auto-hold rule.
//
// Threads: the account table creates it under mxAcct; setup, registration, the stack's
// callbacks, the mailboxes' dialogs and the exit sequence run on the main-loop thread;
// the mailbox list changes under mxAcct (the API thread adds, the main loop removes).
#pragma once

#include "signalling/KSeptAccount.h"
#include "signalling/SmSIPhistory.h"

class CKSIPDialog;
class KSeptMailbox;
class KSeptPublishTRN;

class KSeptAcctSIP : public KSeptAccount {
 public:
  explicit KSeptAcctSIP(int id);
  // Stops the stack (it disposes of itself), gives the ports back, releases the history.
  ~KSeptAcctSIP() override;

  // VodoDN
  SIPstackSM* GetStack() override;
  const char* GetTextOption(const char* name) override;
  void SIPregResult(CKSIPDialog* dialog, int result) override;
  void SIPregDeleted(CKSIPDialog* dialog) override;
  void PublishDone(SM_SimpleTRN* transaction) override;
  SM_SimpleTRN* GetPublishTRN(int kind) override;
  void OnTransactionResult(SM_SimpleTRN* transaction, int result) override;
  void OnIncomingMessage(SmSIPmessage* message) override;
  void OnOutgoingMessage(int kind, const char* data, int length) override;
  KSeptSIPconn* NewCall(int flags, int dialog_id, VodoCallParams* params) override;

  const char* KindName() override { return "SIP"; }
  KSeptSIPstack* GetSIPstack() override { return m_stack; }
  // Below 0 for a registering account without server; else 0 (the outcome in the state).
  int setup(const ks_account_settings* settings) override;
  void AfterStart() override;
  void DescribeRegistration(CKSString& out) override;
  void Close(int skip) override;
  bool IsBusy() override;
  void Register() override;
  void Unregister() override;
  void ReRegister() override;
  int subscribeMailbox(const ks_mailbox_settings* settings, int* id) override;
  int unsubscribeMailbox(int id) override;
  int PrepareSubscribe() override;
  KSeptMailbox* FindMailbox(int id);
  void SubscribeMailboxNow(int id) override;
  void UnsubscribeMailboxNow(int id) override;
  void MoveHistory(int account_id) override;
  void AddDialogRef(int incoming, int id) override;
  int FindDialogRef(const char* text) override;
  int AutoHold() override;
  int NextDialogId() override;

  int SIPPort() const { return m_sip_port; }
  int TLSPort() const { return m_tls_port; }
  const CKSString& ContactTemplate() const { return m_contact_template; }
  CKSIPDialog* Registration() const { return m_registration; }
  SmSIPhistory* History() const { return m_history; }
  KSeptMailbox* FirstMailbox() const { return m_mailbox_head; }

  // The call leg on a dialog (an incoming call's, or null for an outgoing one); the legs
  // of the calls' code install it, tests install doubles. Answers the previous one.
  typedef KSeptSIPconn* (*LegFactory)(KSeptAcctSIP* account, int flags, CKSIPDialog* dialog,
                                      VodoCallParams* params);
  static LegFactory SetLegFactory(LegFactory factory);

  // The dialogs of registration and subscription; tests replace them with doubles.
  // A new REGISTER dialog for the account (it reports through SIPregResult), or null.
  virtual CKSIPDialog* NewRegistration();
  virtual bool RegistrationActive(CKSIPDialog* dialog);
  // REGISTER with expiry 0.
  virtual void EndRegistration(CKSIPDialog* dialog);
  // Ends the dialog at once (it still reports SIPregDeleted).
  virtual void DestroyRegistration(CKSIPDialog* dialog);
  // A SUBSCRIBE dialog of the mailbox; id above 0 is the number it must take.
  virtual CKSIPDialog* NewSubscription(KSeptMailbox* mailbox, int id);
  virtual void SendSubscribe(CKSIPDialog* dialog, const char* target, int expiry);
  // SUBSCRIBE with expiry 0, and the dialog marked as ending.
  virtual void EndSubscription(CKSIPDialog* dialog);

 protected:
  friend class KSeptMailbox;
  void LinkMailbox(KSeptMailbox* mailbox);
  void UnlinkMailbox(KSeptMailbox* mailbox);

  KSeptSIPstack* m_stack;
  int m_sip_port;
  int m_tls_port;
  CKSIPDialog* m_registration;
  KSeptMailbox* m_mailbox_head;
  KSeptMailbox* m_mailbox_tail;
  int m_rport_fix;
  CKSString m_contact_template;
  SmSIPdlgRefs m_dialog_refs;
  SmSIPhistory* m_history;
  KSeptPublishTRN* m_publish;
};
