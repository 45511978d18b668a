// The account as the SIP side sees it, until the accounts themselves exist: VodoDN is
// what a directory number tells its dialogs (user, options, credentials) and hears back
// from them; VodoPC is what a call asks its account about its server; VodoAccount adds
// what the account's SIP stack needs beyond that (the call factory and the secure
// contact form). The accounts derive from them; tests serve them with a test account.
// Main-loop thread only.
#pragma once

#include "common2/src/base/CKSString.h"

class CKSIPDialog;
class CKSIPTransaction;
class CKSIPWMessage;
class KSeptSIPconn;
class SIPstackSM;
class SM_SimpleTRN;
class SmSIPmessage;
struct TKSIPTransactionDescriptor;
typedef struct XKVList XKVList;

class VodoPC {
 public:
  virtual ~VodoPC() = default;
  // The server text; the index is ignored (an account has one server).
  virtual CKSString PeerServer(int index) = 0;
  virtual bool PeerFlag() { return false; }
  // The account's domain, "" without one.
  virtual CKSString PeerDomain() { return CKSString(); }
};

class VodoDN {
 public:
  virtual ~VodoDN() = default;
  // The DN (user part).
  virtual CKSString GetUser() = 0;
  virtual VodoPC* GetPeerConnection() = 0;
  virtual SIPstackSM* GetStack() = 0;
  virtual bool GetCredentials(CKSString& user, CKSString& password) = 0;
  // An integer option, -1 when absent.
  virtual int GetIntOption(const char* name) = 0;
  // A text option, null when absent.
  virtual const char* GetTextOption(const char* name) = 0;
  virtual XKVList* GetListOption(const char* name) = 0;
  // Appends ";rport" to the dialog's Via when the option sip-via-rport has a value.
  virtual void AddViaRport(CKSIPDialog* dialog);
  virtual void SIPregResult(CKSIPDialog*, int) {}
  virtual void SIPregDeleted(CKSIPDialog*) {}
  // A SUBSCRIBE that opened a subscription dialog of this DN (the dialog answers it).
  virtual void OnIncomingSubscribe(CKSIPDialog*, CKSIPWMessage*, TKSIPTransactionDescriptor*) {}
  // The peer ended a subscription it had opened (SUBSCRIBE with Expires 0).
  virtual void OnSubscriptionEnded(CKSIPDialog*) {}
  virtual void DialogHook13(CKSIPDialog*) {}
  // A NOTIFY of a subscription; the status to answer.
  virtual int OnNOTIFY(CKSIPDialog*, CKSIPWMessage*) { return 200; }
  virtual void SIPsubsResult(CKSIPDialog*, int) {}
  virtual void SIPsubsDeleted(CKSIPDialog*) {}
  // A stand-alone request's outcome: 1 success, -status, -1 timeout.
  virtual void OnTransactionResult(SM_SimpleTRN*, int) {}
  // The stand-alone request object is gone: forget it.
  virtual void PublishDone(SM_SimpleTRN*) {}
  // The account's object for stand-alone requests of the method (PUBLISH), or none.
  virtual SM_SimpleTRN* GetPublishTRN(int) { return nullptr; }
  virtual int DialogQuery20() { return 0; }
  // The account's SIP history: a received message, and a sent one (method id of a
  // request or status code of a response, its text).
  virtual void OnIncomingMessage(SmSIPmessage*) {}
  virtual void OnOutgoingMessage(int, const char*, int) {}
};

// What the account's call factory is given for a new call: for an incoming INVITE its
// dialog and the wrapped INVITE. The factory fills in the leg's answer.
class KrtcClient;

struct VodoCallParams {
  CKSIPDialog* dialog = nullptr;
  // A call of a WebRTC-gateway account: its client, the gateway's call id and the
  // other party's id (in place of the SIP Call-ID and From).
  KrtcClient* gateway = nullptr;
  const char* call_id = nullptr;
  const char* remote_party = nullptr;
  // Owned by the record; a factory that keeps it sets the field to null.
  SmSIPmessage* message = nullptr;
  // The status code the leg chose for the INVITE (180 ringing, 486 busy, 200 ...).
  int status = 0;
  int rue = 0;
};

// Call factory flags.
enum { kVodoCallIncoming = 1 };

// Results the endpoint's dialogs give their DN (SIPregResult, SIPsubsResult,
// OnTransactionResult), besides the negated status of a final rejection.
enum {
  kVodoResultAccepted = 1,
  kVodoResultUnregistered = 0,
  kVodoResultTimeout = -1,
  kVodoResultAddressChanged = -380,
  kVodoResultNoAddressing = -500,
  kVodoResultNotSent = -502,
};

class VodoAccount : public VodoDN {
 public:
  // A new call leg (flags kVodoCallIncoming for an INVITE, dialog id 0 for a fresh id),
  // or null.
  virtual KSeptSIPconn* NewCall(int flags, int dialog_id, VodoCallParams* params) = 0;
  // "<vodo:[dn]@[addr]:[port]>" for a secure (vodo) account, null otherwise.
  virtual const char* SecureContact() = 0;
};

// The dialog's Via prefix (the sent-by text its requests carry).
CKSString sm_dialog_via_text(CKSIPDialog* dialog);
