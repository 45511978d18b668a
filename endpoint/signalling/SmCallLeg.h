// What the call dialog asks of the call leg bound to it: the leg's share of every
// dialog event, its SIP history, the extra headers of what the dialog sends, the
// session descriptions, and the transfer steps. The endpoint's call leg implements it;
// tests serve it with a test leg. The leg points back at its dialog and carries a leg
// id; the dialog owns the leg. Main-loop thread only.
#pragma once

#include "common2/src/base/CKSString.h"

class CKHdrSet;
class CKSIPWEndPoint;
class CKSIPWMessage;
class CKSIPWURI;
class SM_PhoneDialog;
class SmSDP;
struct TKSIPTransactionDescriptor;

class SmCallLeg {
 public:
  virtual ~SmCallLeg();

  SM_PhoneDialog* GetDialog() const { return m_dialog; }
  // A leg that adopts a dialog may change it (the endpoint's leg raises its minimum SDP code).
  virtual void SetDialog(SM_PhoneDialog* dialog) { m_dialog = dialog; }
  int LegId() const { return m_leg_id; }

  // A dialog event; negative stops the dialog's handling of it.
  virtual int on_dialog_event(int event, SM_PhoneDialog* dialog, TKSIPTransactionDescriptor* info) = 0;
  // The call's SIP history; foreign when the leg belongs to another dialog of the
  // transfer. A negative result of RecordIncoming stops the dialog's handling. A length
  // of -1 without text records only the method id or status code.
  virtual int RecordIncoming(CKSIPWMessage* message, bool foreign) = 0;
  virtual int RecordOutgoing(int method_or_code, bool foreign, const char* text, int length) = 0;
  // Extra headers for a request (method id) or response (status code): a new set in
  // headers (or none). Negative: do not send; positive: the response is reliable.
  virtual int GetExtraHeaders(int method_or_code, SM_PhoneDialog* dialog, CKHdrSet*& headers) = 0;
  // A re-INVITE; 200 lets it in.
  virtual int CheckReINVITE(SM_PhoneDialog* dialog, CKSIPWMessage* request) = 0;
  // An INVITE with Replaces wants this leg; 200 lets it move to the new dialog.
  virtual int AcceptReplacement(SM_PhoneDialog* new_dialog) = 0;
  // Keeps the code of an INVITE response until the local description is ready; 0.
  virtual int QueueINVITEResponse(int code) = 0;
  // The ACK came (or was sent); 200 when fine.
  virtual int on_dialog_ACKed() = 0;
  virtual int on_dialog_accepted() = 0;
  // In-dialog requests the leg answers itself.
  virtual int OnINFO(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) = 0;
  virtual int OnNOTIFY(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) = 0;
  // Runs SM_PhoneDialog::OnREFER and answers its non-zero result.
  virtual int OnREFER(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) = 0;
  // Whether the account can place the transfer call, and its next hop: 202, or 502.
  // from_text, when the leg sets it, is the new INVITE's From in place of from.
  virtual int CheckReferTarget(const CKSIPWURI& request_uri, const CKSIPWEndPoint& from, const char* to_text,
                               CKSString& host, int& port, CKSString& from_text) = 0;
  // Prepares the transfer call on the new dialog: the content type and body of its INVITE.
  virtual int SendOfferOrREFER(SM_PhoneDialog* new_dialog, CKHdrSet* headers, CKSString& content_type,
                               CKSString& body) = 0;
  // Not negative: the terminating NOTIFY of a transfer may go.
  virtual int CanNotifyTransferDone(SM_PhoneDialog* dialog) = 0;
  // The local description (kept by the leg), or none with code set (0 while it is not
  // ready, above 200 on failure). reuse: the existing one when it holds media.
  virtual SmSDP* our_offer_SDP(int& code, bool reuse) = 0;
  // A remote description (the leg takes it over); a code, above 200 refuses.
  virtual int on_SDP_offer(SmSDP* sdp) = 0;
  // An answer in an unreliable provisional response (the leg takes it over).
  virtual int OnEarlySDP(SmSDP* sdp) = 0;

 protected:
  SM_PhoneDialog* m_dialog = nullptr;
  int m_leg_id = 0;
};
