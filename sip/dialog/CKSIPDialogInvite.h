// The INVITE dialog, calling and called side: one constant table of 11 states and 33
// events drives it, each cell running one handler that updates the dialog and raises a
// numbered dialog event to its user (the endpoint's call dialog, which overrides
// OnInviteEvent). On top of the base it acknowledges 2xx responses, follows early
// dialogs, reuses the connection of an incoming INVITE, negotiates session timers,
// numbers and matches reliable provisional responses (PRACK), queues requests while
// the dialog is busy, answers crossing re-INVITEs with 491 and follows 3xx redirections
// by itself. Stack thread only.
#pragma once
#include <stdint.h>

#include "CKSIPDialog.h"
#include "CKXFSM.h"

// Option flags of the INVITE dialog (the base's word).
#define KSIP_DIOPT_SE_ENABLED 0x1u
#define KSIP_DIOPT_SE_ACTIVE 0x2u
#define KSIP_DIOPT_SE_REFRESHER 0x4u
#define KSIP_DIOPT_SE_ENFORCE 0x8u
#define KSIP_DIOPT_100REL 0x10u
#define KSIP_DIOPT_NO_100REL_OUT 0x20u
#define KSIP_DIOPT_CONNECTED_ONCE 0x40u
#define KSIP_DIOPT_QUEUE_INVITE 0x100u
#define KSIP_DIOPT_KEEP_WHILE_ACTIVE 0x400u
#define KSIP_DIOPT_QUEUE_ALL 0x1000u
#define KSIP_DIOPT_491 0x4000u
#define KSIP_DIOPT_BRIDGED 0x8000u
#define KSIP_DIOPT_RR_FROZEN 0x20000u
#define KSIP_DIOPT_AUTO_REDIRECT 0x40000u
#define KSIP_DIOPT_REDIRECT_KEEP_HOP 0x2000000u
#define KSIP_DIOPT_KEEP_INVITE_TRN 0x4000000u

// Descriptor flags this kind adds.
#define KSIP_TD_QUEUED 0x20u
#define KSIP_TD_AUTO_ACK 0x80u
#define KSIP_TD_REDIRECTED 0x800u

// Set on a PRACK's own transaction when its RAck matched nothing.
#define KSIP_TRN_FLAG_PRACK_UNMATCHED 0x80u

// Dialog events that no handler raises.
#define KSIP_DI_E_SE_REFRESH 60
#define KSIP_DI_E_SE_EXPIRE 61
#define KSIP_DI_E_491_RESEND 79
#define KSIP_DI_E_REDIRECTED 80

// Redirection bounds: a 3xx chain that points back, or keeps growing, ends.
#define KSIP_DI_MAX_TARGETS 16
#define KSIP_DI_MAX_REDIRECTS 16

class CKSIPDialogInvite : public CKSIPDialog, public CKXFSM {
 public:
  enum { kStates = 11, kEvents = 33, kActions = 86 };
  enum State {
    kIdle = 0,
    kCalled = 1,
    kCalling = 2,
    kCanceledPending = 3,
    kCanceledConfirm = 4,
    kCancelingPending = 5,
    kCancelingConfirm = 6,
    kConnected = 7,
    kTerminating = 8,
    kTerminated = 9,
    kDestroyed = 10,
  };
  enum Event {
    kAckReceived = 0,
    kByeReceived = 1,
    kCancelReceived = 2,
    kCancelResponseReceived = 3,
    kDestroy = 4,
    kInviteReceived = 5,
    kRequestReceived = 6,
    k481Received = 7,
    k2xxReceived = 8,
    k1xxReceived = 9,
    kFinalReceived = 10,
    kAckSent = 11,
    kByeSent = 12,
    kCancelSent = 13,
    kCancelResponseSent = 14,
    kInviteSent = 15,
    kRequestSent = 16,
    k2xxSent = 17,
    k1xxSent = 18,
    kFinalSent = 19,
    kClientTimeout = 20,
    kServerTimeout = 21,
    kTransportError = 22,
    kByeResponseReceived = 23,
    kByeResponseSent = 24,
    kPrackReceived = 25,
    kPrackSent = 26,
    kPrackResponseReceived = 27,
    kPrackResponseSent = 28,
    kEarlyRequestReceived = 29,
    kEarlyRequestSent = 30,
    kEarlyResponseReceived = 31,
    kEarlyResponseSent = 32,
  };
  // Timer arguments.
  enum { kRefreshTimer = 1, kExpireTimer = 2, k491Timer = 3 };

  CKSIPDialogInvite(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                    CKSIPDialogManager* manager);
  ~CKSIPDialogInvite() override;

  // Overrides of the base, in its order.
  void OnDialogEnded() override;
  int HandleTransactionEvent(int event, CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) override;
  int CheckRequest(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) override;
  void OnDialogEvent(int event, TKSIPTransactionDescriptor* descriptor) override;
  int SendRequest(int method, const char* content_type, const char* body, int length, const CKHdrSet* extra,
                  TKSIPTransactionDescriptor* info) override;
  int SendResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type, const char* body,
                   int length, const CKHdrSet* extra, int flags) override;
  int Cancel(TKSIPTransactionDescriptor& invite, TKSIPTransactionDescriptor* info) override;
  int GetTransport(int& type, CKSString& host, int& port) override;
  void OnBuildRequest(int method, const char* content_type, const char* body, int length, CKHdrSet& headers,
                      TKSIPTransactionDescriptor* info) override;
  void OnRequestBuilt(int method, const char* content_type, const char* body, int length, CKHdrSet& headers,
                      TKSIPTransactionDescriptor* info, CKSIPWMessage* message) override;
  void OnBuildResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type, const char* body,
                       int length, CKHdrSet& headers, int flags) override;
  void OnResponseBuilt(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type, const char* body,
                       int length, CKHdrSet& headers, int flags, const char* text, int text_length) override;
  int Serialize(CKSString& text) override;
  int Deserialize(CKSIPDialogHAScanner& record, const char* text) override;
  int DESTROY() override;
  int Initiate(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
               const char* via_prefix, const char* content_type, const char* body, int length, const CKHdrSet* extra,
               int transport_type, const char* transport_host, int transport_port,
               TKSIPTransactionDescriptor* info) override;
  int Accept(CKSIPTransaction* transaction, CKSIPWMessage* request, const char* via_prefix) override;
  int AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) override;
  int Term(TKSIPTransactionDescriptor* info) override;
  void OnTimer(int timer_id, int argument) override;

  // The constant table.
  int AllocTables() override { return 0; }
  void FreeTables() override {}
  int NextState(int state, int event) override;
  int SetCell(int, int, int, int) override { return -1; }
  int Action(int state, int event) override;
  int OnTransition(int old_state, int event, int new_state, int action, void* data) override;
  void OnNoTransition(int state, int event, void* data) override;

  // Added operations.
  virtual void On2xxReceived(TKSIPTransactionDescriptor& descriptor);
  virtual void NegotiateSessionTimer(TKSIPTransactionDescriptor& descriptor);
  virtual void ApplySessionTimerResponse(TKSIPTransactionDescriptor& descriptor);
  virtual void StartSessionTimerAfterResponse(TKSIPTransactionDescriptor& descriptor);
  virtual void Check100rel(TKSIPTransactionDescriptor& descriptor);
  virtual void Check100relOut(TKSIPTransactionDescriptor& descriptor);
  virtual void HandlePRACK(TKSIPTransactionDescriptor& descriptor);
  virtual bool MustQueueRequest(int method);
  virtual bool MustDequeueRequest();
  virtual int QueueRequest(int method, const char* content_type, const char* body, int length, const CKHdrSet* extra,
                           TKSIPTransactionDescriptor* info);
  virtual int DequeueRequest();
  virtual int Parse3xxTargets(int old_state, int event, int new_state, int action,
                              TKSIPTransactionDescriptor& descriptor);
  virtual int TryNextTarget(int old_state, int event, int new_state, int action,
                            TKSIPTransactionDescriptor& descriptor);
  virtual int HandleResponse(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor);
  virtual void RememberConnection(CKSIPWMessage* request, CKSIPTransaction* transaction);
  virtual void ForgetConnection();

#define KSIP_DI_HANDLER(name) \
  virtual int name(int old_state, int event, int new_state, int action, TKSIPTransactionDescriptor& descriptor)
  KSIP_DI_HANDLER(HT_SEND_INVITE);
  KSIP_DI_HANDLER(HT_CALLING_RESPROV);
  KSIP_DI_HANDLER(HT_CALLING_RESOK);
  KSIP_DI_HANDLER(HT_CALLING_RESREJECT);
  KSIP_DI_HANDLER(HT_CALLING_RESERROR);
  KSIP_DI_HANDLER(HT_CALLING_TIMEOUT);
  KSIP_DI_HANDLER(HT_CALLING_TRANSPORT_ERROR);
  KSIP_DI_HANDLER(HT_CALLING_CANCELING);
  KSIP_DI_HANDLER(HT_CANCELING_PENDING_CANCEL_RES);
  KSIP_DI_HANDLER(HT_CANCELING_PENDING_RESOK);
  KSIP_DI_HANDLER(HT_CANCELING_PENDING_RESREJECT);
  KSIP_DI_HANDLER(HT_CANCELING_PENDING_TIMEOUT);
  KSIP_DI_HANDLER(HT_CANCELING_TRANSPORT_ERROR);
  KSIP_DI_HANDLER(HT_CANCELING_CONFIRM_RESOK);
  KSIP_DI_HANDLER(HT_CANCELING_CONFIRM_CANCEL_RES);
  KSIP_DI_HANDLER(HT_CANCELING_CONFIRM_RESREJECT);
  KSIP_DI_HANDLER(HT_CANCELING_CONFIRM_TIMEOUT);
  KSIP_DI_HANDLER(HT_CANCELING_CONFIRM_TRANSPORT_ERROR);
  KSIP_DI_HANDLER(HT_INVITE);
  KSIP_DI_HANDLER(HT_CALLED_RESPROV);
  KSIP_DI_HANDLER(HT_CALLED_RESOK);
  KSIP_DI_HANDLER(HT_CALLED_RESREJECT);
  KSIP_DI_HANDLER(HT_CALLED_CANCEL);
  KSIP_DI_HANDLER(HT_CALLED_TIMEOUT);
  KSIP_DI_HANDLER(HT_CALLED_TRANSPORT_ERROR);
  KSIP_DI_HANDLER(HT_CANCELED_PENDING_SEND_CANCEL_RES);
  KSIP_DI_HANDLER(HT_CANCELED_PENDING_SEND_RESREJECT);
  KSIP_DI_HANDLER(HT_CANCELED_PENDING_TIMEOUT);
  KSIP_DI_HANDLER(HT_CANCELED_PENDING_SEND_RESOK);
  KSIP_DI_HANDLER(HT_CANCELED_PENDING_TRANSPORT_ERROR);
  KSIP_DI_HANDLER(HT_CANCELED_CONFIRM_SEND_CANCEL_RES);
  KSIP_DI_HANDLER(HT_CANCELED_CONFIRM_SEND_RESREJECT);
  KSIP_DI_HANDLER(HT_CANCELED_CONFIRM_TIMEOUT);
  KSIP_DI_HANDLER(HT_CANCELED_CONFIRM_TRANSPORT_ERROR);
  KSIP_DI_HANDLER(HT_CONNECTED_REQUEST);
  KSIP_DI_HANDLER(HT_CONNECTED_INVITE);
  KSIP_DI_HANDLER(HT_CONNECTED_ACK);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_INVITE);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_REQUEST);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_ACK);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_CANCEL);
  KSIP_DI_HANDLER(HT_CONNECTED_CANCEL);
  KSIP_DI_HANDLER(HT_CONNECTED_RESPROV);
  KSIP_DI_HANDLER(HT_CONNECTED_RESOK);
  KSIP_DI_HANDLER(HT_CONNECTED_RESREJECT);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_RESOK);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_RESREJECT);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_RESPROV);
  KSIP_DI_HANDLER(HT_CONNECTED_CANCEL_RES);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_CANCEL_RES);
  KSIP_DI_HANDLER(HT_CONNECTED_TIMEOUT_ST);
  KSIP_DI_HANDLER(HT_CONNECTED_BYE);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_BYE);
  KSIP_DI_HANDLER(HT_CONNECTED_RESERROR);
  KSIP_DI_HANDLER(HT_CONNECTED_TIMEOUT_CT);
  KSIP_DI_HANDLER(HT_CONNECTED_TRANSPORT_ERROR);
  KSIP_DI_HANDLER(HT_TERMINATING_SEND_RESOK);
  KSIP_DI_HANDLER(HT_TERMINATING_SEND_RESPROV);
  KSIP_DI_HANDLER(HT_TERMINATING_SEND_RESREJECT);
  KSIP_DI_HANDLER(HT_TERMINATING_RESOK);
  KSIP_DI_HANDLER(HT_TERMINATING_RESPROV);
  KSIP_DI_HANDLER(HT_TERMINATING_RESREJECT);
  KSIP_DI_HANDLER(HT_TERMINATING_RESERROR);
  KSIP_DI_HANDLER(HT_TERMINATING_TIMEOUT_CT);
  KSIP_DI_HANDLER(HT_TERMINATING_TIMEOUT_ST);
  KSIP_DI_HANDLER(HT_TERMINATING_TRANSPORT_ERROR);
  KSIP_DI_HANDLER(HT_TERMINATING_BYE_RES);
  KSIP_DI_HANDLER(HT_TERMINATING_SEND_BYE_RES);
  KSIP_DI_HANDLER(HT_DESTROY);
  KSIP_DI_HANDLER(HT_CALLED_PRACK);
  KSIP_DI_HANDLER(HT_CALLED_SEND_RES_PRACK);
  KSIP_DI_HANDLER(HT_CALLING_SEND_PRACK);
  KSIP_DI_HANDLER(HT_CALLING_PRACK_RES);
  KSIP_DI_HANDLER(HT_CONNECTED_PRACK);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_PRACK);
  KSIP_DI_HANDLER(HT_CONNECTED_PRACK_RES);
  KSIP_DI_HANDLER(HT_CONNECTED_SEND_PRACK_RES);
  KSIP_DI_HANDLER(HT_CALLING_SEND_BYE);
  KSIP_DI_HANDLER(HT_CALLED_BYE);
  KSIP_DI_HANDLER(HT_EARLY_REQ);
  KSIP_DI_HANDLER(HT_SEND_EARLY_REQ);
  KSIP_DI_HANDLER(HT_EARLY_RES);
  KSIP_DI_HANDLER(HT_SEND_EARLY_RES);
  KSIP_DI_HANDLER(HT_TERMINATED_SEND_RESPROV);
  KSIP_DI_HANDLER(HT_TERMINATED_SEND_RESOK);
  KSIP_DI_HANDLER(HT_TERMINATED_SEND_RESREJECT);
#undef KSIP_DI_HANDLER

  virtual int SendACKForTransaction(TKSIPTransactionDescriptor& descriptor, const char* content_type, const char* body,
                                    int length, const CKHdrSet* extra);
  virtual int SendACK(const char* content_type, const char* body, int length, const CKHdrSet* extra);
  virtual int SendPRACK(TKSIPTransactionDescriptor& invite, const char* content_type, const char* body, int length,
                        const CKHdrSet* extra, TKSIPTransactionDescriptor* info);
  virtual int AcceptACK(CKSIPWMessage* ack);
  virtual void EnableSessionTimerAsRefresher(int interval, int min_se);
  virtual void EnableSessionTimer(int interval, int min_se);
  virtual void DisableSessionTimer();
  virtual void Enable100rel();
  virtual void Disable100rel();
  // The user's event operation; empty here.
  virtual void OnInviteEvent(int code, TKSIPTransactionDescriptor* descriptor) {}

  void AddInviteMonitor(CKSIPDialogMonitor* monitor) { AddMonitor(monitor); }
  void RemoveInviteMonitor(CKSIPDialogMonitor* monitor) { RemoveMonitor(monitor); }

  void SetSessionTimers(int timeout_ms);
  void ClearSessionTimers();
  // The target set: append, and take the first.
  void AddTarget(const CKSString& uri);
  bool PopTarget(CKSString& out);

  // The handler name of an action ("" outside 0 to 85).
  static const char* HandlerName(int action);

  CKSIPWMessage* GetAck() const { return m_ack.Get(); }
  CKSIPWMessage* GetInitialRequest() const { return m_initialRequest.Get(); }
  CKSIPWMessage* GetInitialResponse() const { return m_initialResponse.Get(); }
  const CKSString& GetTargetSet() const { return m_targetSet; }
  int GetSessionInterval() const { return m_sessionInterval; }
  int GetMinSE() const { return m_minSE; }
  int GetRefreshTimerId() const { return m_refreshTimer; }
  int GetExpireTimerId() const { return m_expireTimer; }
  int GetExpiryDelay() const { return m_expiryDelay; }
  int64_t GetSessionTimerStart() const { return m_sessionTimerStart; }
  uint32_t GetReusedConnectionId() const { return m_reusedId; }
  const CKSString& GetReusedHost() const { return m_reusedHost; }
  int GetReusedPort() const { return m_reusedPort; }
  bool IsRequestInProgress() const { return m_requestInProgress != 0; }
  int GetRedirectAttempts() const { return m_redirectAttempts; }

 protected:
  // The import of a replicated dialog reads and clears the import fields.
  friend class CKSIPDialogManager;
  // The handler's trace line and its dialog event, then the ended flag.
  void Raise(const char* handler, int code, TKSIPTransactionDescriptor& descriptor, bool ended = false);
  void TraceHandler(const char* handler);
  void DialogInfo(int version, const char* state);
  void RecomputeNack();
  void SetNack(uint32_t id);
  // The queue-all option's end of a non-INVITE request: the flag cleared, the next
  // queued request sent when it may go.
  void EndRequestInProgress(TKSIPTransactionDescriptor& descriptor);
  void ServeQueue();
  // Early-dialog update from a provisional response with a To tag.
  void UpdateEarlyDialog(CKSIPWMessage* response);
  // Redirection and failure handlers share this: the next target first, else the
  // event and the ended flag.
  void FailOrRedirect(const char* handler, int code, int old_state, int event, int new_state, int action,
                      TKSIPTransactionDescriptor& descriptor, bool rejected_log);
  bool TransportReuseOn() const;
  // The descriptor as stored, when the transaction is registered.
  void StoreDescriptor(const TKSIPTransactionDescriptor& descriptor);
  // A message made from a text in a buffer of its own; -1 when it does not parse.
  int MessageFromText(const CKSString& text, CKXPtrCOM<CKSIPWMessage>& out);
  // The base's send with the option tags the hooks set for one message put back
  // afterwards, also when the build failed.
  int SendRequestTagged(int method, const char* content_type, const char* body, int length, const CKHdrSet* extra,
                        TKSIPTransactionDescriptor* info);

  CKXPtrCOM<CKSIPWMessage> m_ack;
  CKSString m_targetSet;
  int32_t m_sessionInterval = 1800;
  int32_t m_minSE = 90;
  int32_t m_refreshTimer = 0;
  int64_t m_sessionTimerStart = 0;
  int32_t m_expireTimer = 0;
  int32_t m_expiryDelay = 0;
  int16_t m_importedKind = 0;
  CKSString m_importedInvite;
  CKSString m_importedResponse;
  CKSString m_importedAddress;
  uint32_t m_reusedId = 0;
  int32_t m_reusedType = 0;
  CKSString m_reusedHost;
  int32_t m_reusedPort = -1;
  unsigned char m_requestInProgress = 0;
  // Every target tried so far and the attempts made, so that a redirection ends.
  CKSString m_triedTargets;
  int32_t m_redirectAttempts = 0;
};
