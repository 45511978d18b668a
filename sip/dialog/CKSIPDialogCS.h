// The common base of the dialogs that live by an initiating request with an expiry
// (REGISTER, SUBSCRIBE). As the initiating side it sends the request with Contact and
// Expires, renews it at half the granted expiry and ends it with Expires 0; as the
// receiving side it accepts the request, answers with the smaller of its own and the
// asked expiry and watches the expiry with a timer. A constant table of 9 states and
// 16 events drives it; the subclasses hook in after each transition and through the
// dialog's event operation. Stack thread only.
#pragma once
#include <stdint.h>

#include "CKSIPDialog.h"
#include "CKXFSM.h"

// Each object is a dialog and its own state machine at once. The dialog side takes transaction
// notifications and user calls, the machine side looks up the current state and an event in the
// table, and both meet in OnTransition. A subclass changes behaviour by overriding the numbered
// operations rather than by touching the table.
class CKSIPDialogCS : public CKSIPDialog, public CKXFSM {
 public:
  // These are sizes, not highest values: states run from 0 to 8, events from 0 to 15 and actions
  // from 0 to 32. Numbers without a name or an operation count too, so 31 operations stand behind
  // the 33 action numbers.
  enum { kStates = 9, kEvents = 16, kActions = 33 };
  // The numbers 4 and 5 have no name here, yet they still take up places among the 9 states.
  // Closing the gap would move kTerminating and the states after it to other table rows.
  enum State {
    kIdle = 0,
    kRequestReceived = 1,
    kRequestSent = 2,
    kEstablished = 3,
    kTerminating = 6,
    kTerminated = 7,
    kDestroyed = 8,
  };
  // The events fill 0 to 15 without a gap. A new one needs a larger kEvents and one more column in
  // every row of the table.
  enum Event {
    kDestroy = 0,
    kExpired = 1,
    kInitialReceived = 2,
    kOtherReceived = 3,
    k481Received = 4,
    k2xxReceived = 5,
    k1xxReceived = 6,
    kFinalReceived = 7,
    kInitialSent = 8,
    kOtherSent = 9,
    k2xxSent = 10,
    k1xxSent = 11,
    kFinalSent = 12,
    kTermSent = 13,
    kTermReceived = 14,
    kTimeout = 15,
  };
  // Timer arguments.
  enum { kRenewalTimer = 1, kExpiryTimer = 2 };

  CKSIPDialogCS(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions, CKSIPDialogManager* manager);
  ~CKSIPDialogCS() override;

  int HandleTransactionEvent(int event, CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) override;
  int CheckRequest(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) override;
  int SendRequest(int method, const char* content_type, const char* body, int length, const CKHdrSet* extra,
                  TKSIPTransactionDescriptor* info) override;
  int SendResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type, const char* body,
                   int length, const CKHdrSet* extra, int flags) override;
  void OnRequestHeaders(int method, CKHdrSet& headers) override;
  void OnResponseHeaders(int status, CKHdrSet& headers) override;
  int Initiate(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
               const char* via_prefix, const char* content_type, const char* body, int length, const CKHdrSet* extra,
               int transport_type, const char* transport_host, int transport_port,
               TKSIPTransactionDescriptor* info) override;
  int Accept(CKSIPTransaction* transaction, CKSIPWMessage* request, const char* via_prefix) override;
  int AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) override;
  int Term(TKSIPTransactionDescriptor* info) override;
  // The renewal and expiry timers end with the dialog, also while references remain.
  int DESTROY() override;
  // Both timers end up in this one callback. The argument, kRenewalTimer or kExpiryTimer, tells
  // them apart, so a timer must be started with the right one.
  void OnTimer(int timer_id, int argument) override;

  // The table is constant, so there is nothing to allocate: AllocTables reports success at once
  // and FreeTables has nothing to give back.
  int AllocTables() override { return 0; }
  void FreeTables() override {}
  int NextState(int state, int event) override;
  // Refuses each change with -1, whatever the cell, because the transitions are fixed and not
  // meant to be set for a single object.
  int SetCell(int, int, int, int) override { return -1; }
  int Action(int state, int event) override;
  int OnTransition(int old_state, int event, int new_state, int action, void* data) override;
  void OnNoTransition(int state, int event, void* data) override;

  virtual int OnResponse(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor);
  // The action operations, in action order (10 and 32 have none).
  virtual int OnInitialSent(TKSIPTransactionDescriptor& descriptor) { return 0; }            // 0
  // ScheduleRenewal, OnProvisional, OnIncomingInitial, ArmExpiry and OnTerminated have no empty
  // default body like the other operations. An override of one of these five must call the base
  // version, or the work done there is lost.
  virtual int ScheduleRenewal(TKSIPTransactionDescriptor& descriptor);                       // 1
  virtual int OnProvisional(TKSIPTransactionDescriptor& descriptor);                         // 2
  // An operation with the empty body answers 0 and does nothing, so an override of it has no base
  // work to preserve.
  virtual int OnRequestFailed(TKSIPTransactionDescriptor& descriptor) { return 0; }          // 3
  virtual int OnRequestTimeout(TKSIPTransactionDescriptor& descriptor) { return 0; }         // 4
  virtual int OnIncomingInitial(TKSIPTransactionDescriptor& descriptor);                     // 5
  virtual int OnTermReceivedIdle(TKSIPTransactionDescriptor& descriptor) { return 0; }       // 6
  virtual int ArmExpiry(TKSIPTransactionDescriptor& descriptor);                             // 7
  virtual int OnProvisionalSent(TKSIPTransactionDescriptor& descriptor) { return 0; }        // 8
  virtual int OnRejectSent(TKSIPTransactionDescriptor& descriptor) { return 0; }             // 9
  virtual int OnIncomingRefresh(TKSIPTransactionDescriptor& descriptor) { return 0; }        // 11
  virtual int OnRefreshSent(TKSIPTransactionDescriptor& descriptor) { return 0; }            // 12
  virtual int OnOtherRequestSent(TKSIPTransactionDescriptor& descriptor) { return 0; }       // 13
  virtual int On481Established(TKSIPTransactionDescriptor& descriptor) { return 0; }         // 14
  virtual int On2xxEstablished(TKSIPTransactionDescriptor& descriptor) { return 0; }         // 15
  virtual int On1xxEstablished(TKSIPTransactionDescriptor& descriptor) { return 0; }         // 16
  virtual int OnFailureEstablished(TKSIPTransactionDescriptor& descriptor) { return 0; }     // 17
  virtual int OnTimeoutEstablished(TKSIPTransactionDescriptor& descriptor) { return 0; }     // 18
  virtual int OnOtherRequest(TKSIPTransactionDescriptor& descriptor) { return 0; }           // 19
  virtual int On2xxSentEstablished(TKSIPTransactionDescriptor& descriptor) { return 0; }     // 20
  virtual int On1xxSentEstablished(TKSIPTransactionDescriptor& descriptor) { return 0; }     // 21
  virtual int OnRejectSentEstablished(TKSIPTransactionDescriptor& descriptor) { return 0; }  // 22
  virtual int OnExpired(TKSIPTransactionDescriptor& descriptor) { return 0; }                // 23
  virtual int OnTerminated(TKSIPTransactionDescriptor& descriptor);                          // 24
  virtual int OnTermSent(TKSIPTransactionDescriptor& descriptor) { return 0; }               // 25
  virtual int OnTerm481(TKSIPTransactionDescriptor& descriptor) { return 0; }                // 26
  virtual int OnTermAnswered(TKSIPTransactionDescriptor& descriptor) { return 0; }           // 27
  virtual int OnTermProvisional(TKSIPTransactionDescriptor& descriptor) { return 0; }        // 28
  virtual int OnTermFailure(TKSIPTransactionDescriptor& descriptor) { return 0; }            // 29
  virtual int OnTermTimeout(TKSIPTransactionDescriptor& descriptor) { return 0; }            // 30
  virtual int On2xxSentTerminated(TKSIPTransactionDescriptor& descriptor) { return 0; }      // 31
  // This hook gets the descriptor by reference and can still reach the transaction behind the
  // event. OnTransitionNotice below gets just the four numbers, which suits observers that need no
  // message.
  virtual void OnTransitionDone(int old_state, int event, int new_state, int action,
                                TKSIPTransactionDescriptor& descriptor) {}
  virtual void OnTransitionNotice(int old_state, int event, int new_state, int action) {}
  virtual void OnNoTransitionNotice(int state, int event) {}
  virtual int Renew(TKSIPTransactionDescriptor* info);

  uint32_t GetInitiatingMethod() const { return m_initiatingMethod; }
  // Stores the method without checking it. The field starts at 0, so it has to be set before
  // anything relies on the initiating method.
  void SetInitiatingMethod(uint32_t method) { m_initiatingMethod = method; }
  uint32_t GetOwnExpiry() const { return m_ownExpiry; }
  // Stores the value and does nothing else: a timer that is already running keeps its time, and no
  // request is sent.
  void SetOwnExpiry(uint32_t seconds) { m_ownExpiry = seconds; }
  uint32_t GetPeerExpiry() const { return m_peerExpiry; }
  // Tells a missing expiry from an expiry of 0. GetPeerExpiry gives 0 in both cases, but an
  // explicit 0 ends the dialog, so ask this first before reading meaning into a zero.
  bool HasPeerExpiry() const { return m_peerExpiryPresent != 0; }
  int GetRenewalTimerId() const { return m_renewalTimer; }
  int GetExpiryTimerId() const { return m_expiryTimer; }
  // The two header getters return references into the dialog. They follow later changes and must
  // not be used after the dialog is gone; copy the set if it has to last longer.
  const CKHdrSet& GetRequestHeaders() const { return m_requestHeaders; }
  const CKHdrSet& GetResponseHeaders() const { return m_responseHeaders; }

 protected:
  // Runs the operation of an action number; false for one without operation.
  bool RunAction(int action, TKSIPTransactionDescriptor& descriptor);
  void KillRenewal();
  void KillExpiry();

  uint32_t m_initiatingMethod = 0;
  uint32_t m_ownExpiry = 0;
  uint32_t m_peerExpiry = 0;
  int16_t m_peerExpiryPresent = 0;
  CKHdrSet m_requestHeaders;
  CKHdrSet m_responseHeaders;
  // Both timer ids start at 0, before any timer has been started. They are kept apart so that
  // KillRenewal and KillExpiry can each stop one timer and leave the other.
  int32_t m_renewalTimer = 0;
  int32_t m_expiryTimer = 0;
  CKSString m_contentType;
  CKSString m_body;
};
