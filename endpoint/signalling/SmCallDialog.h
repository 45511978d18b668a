// The call dialog of an incoming INVITE on the INVITE dialog, until the endpoint's full
// call dialog (media, transfer, re-INVITEs) takes its place: on the INVITE it asks its
// stack for the call (on_incoming_dialog, which reaches the account) and answers with
// the status the account's leg chose; a later final answer goes through Respond. A
// CANCEL gets 200 and 487, a BYE 200. It holds itself until the dialog is destroyed and
// then lets go from a zero-delay timer, outside the dialog's own event. Main-loop thread.
#pragma once

#include <atomic>

#include "sip/dialog/CKSIPDialogInvite.h"

class KSeptSIPconn;
class SIPstackSM;

class SmCallDialog : public CKSIPDialogInvite {
 public:
  // transport_type: the INVITE's transport (1 UDP, 2 TCP, 3 TLS).
  SmCallDialog(SIPstackSM* stack, int transport_type);
  ~SmCallDialog() override;

  void OnInviteEvent(int code, TKSIPTransactionDescriptor* descriptor) override;
  // A provisional answer to the INVITE opens an early dialog: it carries the Contact.
  void OnBuildResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type, const char* body,
                       int length, CKHdrSet& headers, int flags) override;
  // A response to the INVITE (a final one after a provisional answer); the dialog's
  // SendResponse result, -1 when the INVITE is no longer pending.
  int Respond(int status);
  KSeptSIPconn* Call() const { return m_call; }
  // The status on_incoming_dialog gave, 0 before the INVITE.
  int Status() const { return m_status; }
  int InviteTransportType() const { return m_transport_type; }
  // Dialogs not yet let go (tests wait for 0).
  static int Live() { return s_live.load(); }

 private:
  static void LetGo(void* data);

  SIPstackSM* m_stack;
  int m_transport_type;
  KSeptSIPconn* m_call = nullptr;
  int m_status = 0;
  bool m_invite_pending = false;
  bool m_letting_go = false;
  TKSIPTransactionDescriptor m_invite;
  static std::atomic<int> s_live;
};
