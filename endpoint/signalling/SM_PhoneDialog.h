// The endpoint's INVITE dialog of one call, over the dialog layer's INVITE dialog and
// the transport-remembering mix-in. On every dialog event it tells the call leg
// (SmCallLeg), records the call's SIP history in the leg, answers in-dialog requests,
// sends ACK, PRACK and BYE, takes incoming INVITEs (new calls and calls that replace
// another dialog) and ends calls. Its offer/answer half places the session
// descriptions (SM_PhoneDialogOffer.cpp); its transfer half carries out incoming
// REFERs, sends the transfer NOTIFYs and matches Replaces (SM_PhoneDialogTransfer.cpp).
//
// Owned by the dialog manager's references and by a hold of its own, which it lets go
// from a zero-delay timer once it is out of service. It owns its call leg, which it
// hands back to the previous dialog of a transfer when it goes. Main-loop thread only.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "signalling/SM_DialogTRNout.h"
#include "sip/dialog/CKSIPDialogInvite.h"

class SIPstackSM;
class SmCallLeg;
class SmSDP;
class VodoDN;

// Offer states: where the offer of the current exchange was.
enum {
  SM_OFFER_NONE = 0,
  SM_OFFER_INVITE = 6,
  SM_OFFER_PRACK = 12,
  SM_OFFER_100REL = 91,
  SM_OFFER_ANSWER_IN_100REL = 92,
  SM_OFFER_200 = 200,
};

// TrackOffer contexts besides the offer states: the message being examined.
enum {
  SM_CTX_ACK = 1,
  SM_CTX_INVITE = 6,
  SM_CTX_PRACK = 12,
  SM_CTX_UPDATE = 14,
  SM_CTX_PROV = 90,
  SM_CTX_PROV_100REL = 91,
  SM_CTX_REINVITE = 96,
  SM_CTX_2XX = 200,
};

// "none", "100rel", "INVITE(answer-in-100rel)", "ReINIVTE", "timeout", "next", a method
// name below 100, else the number.
CKSString sm_offer_state_name(int value);
// The reason phrase of a status code from the stack's status table, or none.
const char* ksip_status_reason(int code);

class SM_PhoneDialog : public CKSIPDialogInvite, public SM_DialogTRNout {
 public:
  // dialog_id 0 leaves the id to the dialog layer; another registers under exactly it.
  SM_PhoneDialog(SIPstackSM* stack, int dialog_id);
  ~SM_PhoneDialog() override;

  // The dialog layer's event entry: the prologue, then the event table.
  void OnInviteEvent(int event, TKSIPTransactionDescriptor* info) override;
  // The same with the result: of the last action, negative when the leg refused.
  int OnDialogEventResult(int event, TKSIPTransactionDescriptor* info);
  // A provisional answer to an INVITE opens an early dialog: it carries the Contact.
  void OnBuildResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type, const char* body,
                       int length, CKHdrSet& headers, int flags) override;

  // Calls. The header sets given are deleted here.
  int InitiateCall(const CKSIPWURI* request_uri, const CKSIPWEndPoint* from, const CKSIPWEndPoint* to,
                   const char* contact, const char* via_prefix, const char* content_type, const char* body,
                   CKHdrSet* headers, int transport, const char* host, int port);
  int SendReINVITE(const char* content_type, const char* body, CKHdrSet* headers);
  // The challenged initial INVITE once more, with credentials; -1 the second time.
  int ResendINVITE(const char* content_type, const char* body, CKHdrSet* headers);
  void SendBYE(int cause, CKHdrSet* headers);
  // Ends the call in whatever state it is; 0 or -1.
  // cause: the Reason cause of the BYE of a connected call.
  int EndCall(VodoDN* dn, int cause = 200);
  // The other dialog's leg becomes this dialog's.
  void TakeLeg(SM_PhoneDialog* other, bool log);
  void DropClientTransactions();
  // Drops one INVITE server transaction (not the event's) still waiting for its ACK;
  // its id, 0 when there was none.
  uint32_t DropUnackedInvite(TKSIPTransactionDescriptor* info);
  static const char* EventName(int event);

  // Offer and answer.
  int TrackOffer(int context, CKSIPWMessage* message);
  void NoteOfferSent(int kind, bool has_body);
  int Respond(TKSIPTransactionDescriptor* info, int code, const char* content_type, const char* body, int length);
  int RespondWithSDP(TKSIPTransactionDescriptor* info, int code);
  int RespondToINVITE(int code, bool with_sdp);
  int AckResponse(TKSIPTransactionDescriptor* info);
  int AckReliableProvisional(TKSIPTransactionDescriptor* info);
  void SetLocalSDP(SmSDP* sdp);
  static bool Requires100rel(CKSIPWMessage* message);
  // The SDP text of a message (also out of a multipart/mixed body); empty when none.
  static CKSString FindSDPText(CKSIPWMessage* message);

  // Transfer.
  int OnREFER(CKSIPWMessage* request, TKSIPTransactionDescriptor* info);
  SM_PhoneDialog* MatchReplaces(CKSIPWMessage* invite);
  void NotifyReferProgress(int code);
  static CKSString ReferTargetText(const CKSIPWURI& uri, bool brackets);
  // A Refer-To URI text split at "?Replaces=" (not at its start): the target before it
  // and the unescaped Replaces value; false (target = text) without one.
  static bool SplitReferTarget(const CKSString& text, CKSString& target, CKSString& replaces);

  // Fields.
  SIPstackSM* Stack() const { return m_stack; }
  SmCallLeg* Leg() const { return m_leg; }
  // Binds the leg (owned from now on) and points it back here.
  void SetLeg(SmCallLeg* leg);
  const CKSString& LocalSDP() const { return m_localSDP; }
  int OfferState() const { return m_offerState; }
  void SetOfferState(int state) { m_offerState = state; }
  int64_t RemoteSDPVersion() const { return m_remoteSDPVersion; }
  int MinSDPCode() const { return m_minSDPCode; }
  void SetMinSDPCode(int code) { m_minSDPCode = code; }
  SM_PhoneDialog* Previous() const { return m_prev; }
  SM_PhoneDialog* Next() const { return m_next; }
  const TKSIPTransactionDescriptor& CurrentInfo() const { return m_current; }
  // The transport of the INVITE that made the dialog (1 UDP, 2 TCP, 3 TLS).
  int InviteTransportType() const { return m_inviteTransport; }
  void SetInviteTransportType(int type) { m_inviteTransport = type; }
  // Host text and port the dialog's remote party sends its requests from.
  const CKSString& RemoteSourceHost() const { return m_sourceHost; }
  int RemoteSourcePort() const { return m_sourcePort; }
  // Dialogs not yet let go (tests wait for 0).
  static int Live();

 private:
  SmCallLeg* EventLeg(bool* foreign);
  int HandleEvent(int event, TKSIPTransactionDescriptor* info);
  int OnIncomingINVITE(TKSIPTransactionDescriptor* info);
  int OnReplaces(SM_PhoneDialog* replaced, CKSIPWMessage* invite, TKSIPTransactionDescriptor* info);
  bool MayReplaceConfirmed(SM_PhoneDialog* replaced, TKSIPTransactionDescriptor* info);
  int OnInDialogRequest(int event, TKSIPTransactionDescriptor* info);
  int OnReINVITE(TKSIPTransactionDescriptor* info);
  int OnACK(TKSIPTransactionDescriptor* info);
  void RememberSource(TKSIPTransactionDescriptor* info);
  // Gives a transaction the complete event (which unregisters it), then ends it.
  void EndTransaction(const TKSIPTransactionDescriptor& descriptor);
  // Out of service now; the own hold goes from a zero-delay timer.
  void TakeOutOfService();
  // The new call of a REFER, placed at once or when the SRV answer for its target came.
  struct ReferredCall;
  void PlaceReferredCall();
  void DropReferredCall();
  static void LetGo(void* data);

  const char* m_reason = nullptr;
  SIPstackSM* m_stack;
  SmCallLeg* m_leg = nullptr;
  CKSString m_localSDP;
  int32_t m_offerState = SM_OFFER_NONE;
  int64_t m_remoteSDPVersion = 0;
  int32_t m_minSDPCode = 180;
  SM_PhoneDialog* m_prev = nullptr;
  SM_PhoneDialog* m_next = nullptr;
  TKSIPTransactionDescriptor m_current;
  uint8_t m_credentialsSent = 0;
  int32_t m_inviteTransport = 1;
  CKSString m_sourceHost;
  int32_t m_sourcePort = 0;
  bool m_outOfService = false;
  bool m_lettingGo = false;
  ReferredCall* m_referred = nullptr;
};
