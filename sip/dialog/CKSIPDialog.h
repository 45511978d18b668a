// The base of every SIP dialog: its identity (Call-ID, tags, the two parties, remote
// target, route set, CSeq numbers), the next hop of its requests, the table of its
// transactions, its monitors, and the message operations every kind builds on
// (in-dialog requests, responses, CANCEL, Contact and Record-Route, option tags). It is
// the transaction user of its transactions and the timer owner of its kinds' timers.
// The kinds add a state machine and decide through the virtual operations what events
// mean. Created by a kind, indexed by the dialog manager (which holds counted
// references), deleted at its last Release unless an owner takes it back. Stack thread
// only; the reference count and the tables are plain fields.
#pragma once
#include <stdint.h>

#include "CKSIPDialogMonitor.h"
#include "TKSIPTransactionDescriptor.h"
#include "common2/src/base/CKHashEx.h"
#include "common2/src/base/CKSString.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWEndPoint.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/CKSIPWURI.h"
#include "sip/stack/message/CKSIPWVia.h"
#include "sip/stack/transaction/CKSIPTransactionUser.h"
#include "sip/stack/transaction/ktime_wheel_handler.h"
#include "sip/stack/util/CKXPtrCOM.h"

class CKSIPDialogManager;
class CKSIPDialogHAScanner;
class CKSIPTransaction;
class CKSIPTransactionManager;
class CKSIPWMessageFactory;

// Kind flags.
#define KSIP_DLGSIG_ALIVE 0x1u
#define KSIP_DLGSIG_INVITE 0x2u
#define KSIP_DLGSIG_CS 0x4u
#define KSIP_DLGSIG_AS_INVITE 0x8u  // bridged INVITE dialog
#define KSIP_DLGSIG_HA_SEND 0x10u   // may send while the manager is an HA backup
#define KSIP_DLGSIG_SUBSCRIBE 0x20u

// Option flags the base reads (the rest belong to the kinds).
#define KSIP_DLGOPT_HA 0x200u
#define KSIP_DLGOPT_KEEP_OPTION_TAGS 0x800u
#define KSIP_DLGOPT_IGNORE_RR_INVITE_IN 0x80000u
#define KSIP_DLGOPT_IGNORE_RR_2XX_IN 0x100000u
#define KSIP_DLGOPT_IGNORE_RR_1XX_IN 0x200000u
#define KSIP_DLGOPT_ACTIVE 0x400000u
#define KSIP_DLGOPT_MSFT_RR 0x800000u
#define KSIP_DLGOPT_REGISTER_KEEP_TO 0x1000000u

// Option tag bits of the Require and Supported sets.
#define KSIP_DLGTAG_100REL 0x1u
#define KSIP_DLGTAG_TIMER 0x2u

// High-availability words.
#define KSIP_DLGHA_OWN_CALL_ID 2800
#define KSIP_DLGHA_INCOMING 1100

// Who takes a dialog back at its last release.
class CKSIPDialogOwner {
 public:
  virtual void TakeBack(CKSIPDialog* dialog) = 0;

 protected:
  virtual ~CKSIPDialogOwner() {}
};

class CKSIPDialog : public CKSIPTransactionUser, public ktime_wheel_handler {
 public:
  typedef CKHashEx<unsigned long, TKSIPTransactionDescriptor> TransactionTable;
  typedef CKHashEx<CKSIPDialogMonitor*, CKSIPDialogMonitor*> MonitorTable;

  CKSIPDialog(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions, CKSIPDialogManager* manager);
  CKSIPDialog(const CKSIPDialog&) = delete;
  CKSIPDialog& operator=(const CKSIPDialog&) = delete;
  ~CKSIPDialog() override;

  // Transaction user entry.
  int OnTransactionEvent(int event, CKSIPTransaction* transaction) override;
  virtual void SetOwner(CKSIPDialogOwner* owner) { m_owner = owner; }
  virtual int GetRefCount() { return m_refCount; }
  virtual int AddRef() { return ++m_refCount; }
  virtual int Release();
  virtual void OnDialogEnded() {}
  // Gives the dialog a Call-ID when it has none, then registers it with the manager.
  virtual int Register();
  virtual int Unregister();
  // Whether an incoming request with this Call-ID belongs to the dialog (tags).
  virtual bool Match(CKSIPWMessage* request);
  virtual int HandleTransactionEvent(int event, CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) {
    return 0;
  }
  virtual int CheckRequest(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor);
  virtual int CheckRemoteCSeq(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor);
  virtual int SetNackTransaction(uint32_t transaction_id);
  virtual int RegisterTransaction(TKSIPTransactionDescriptor& descriptor);
  virtual int RegisterQueuedTransaction(TKSIPTransactionDescriptor& descriptor);
  virtual int UnregisterTransaction(TKSIPTransactionDescriptor& descriptor);
  virtual void FireDialogEvent(int event, TKSIPTransactionDescriptor* descriptor);
  virtual void OnDialogEvent(int event, TKSIPTransactionDescriptor* descriptor) {}
  virtual bool NotifyMonitors(int event, TKSIPTransactionDescriptor* descriptor);
  // Adds (add) or removes a tag in a comma-separated list; -1 when a tag to remove is
  // not there.
  virtual int EditOptionTag(CKSString& list, const char* tag, bool add);
  virtual void ApplyOptionTags(CKSString& list, uint32_t bits);
  virtual void ApplyRequestRequire(int method, const char* content_type, const char* body, int length,
                                   CKHdrSet& headers, TKSIPTransactionDescriptor* info);
  virtual void ApplyResponseRequire(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                                    const char* body, int length, CKHdrSet& headers, int flags);
  virtual void ApplyRequestSupported(int method, const char* content_type, const char* body, int length,
                                     CKHdrSet& headers, TKSIPTransactionDescriptor* info);
  virtual void ApplyResponseSupported(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                                      const char* body, int length, CKHdrSet& headers, int flags);
  virtual int SendRequest(int method, const char* content_type, const char* body, int length,
                          const CKHdrSet* extra, TKSIPTransactionDescriptor* info);
  virtual int SendResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                           const char* body, int length, const CKHdrSet* extra, int flags);
  virtual int Cancel(TKSIPTransactionDescriptor& invite, TKSIPTransactionDescriptor* info);
  virtual int SetContact(CKSIPWMessage* message);
  virtual int SetRouteSet(CKSIPWMessage* message, int reverse);
  virtual int ClearRouteSet();
  virtual int GetTransport(int& type, CKSString& host, int& port);
  virtual void OnBuildRequest(int method, const char* content_type, const char* body, int length, CKHdrSet& headers,
                              TKSIPTransactionDescriptor* info) {}
  virtual void OnRequestBuilt(int method, const char* content_type, const char* body, int length, CKHdrSet& headers,
                              TKSIPTransactionDescriptor* info, CKSIPWMessage* message) {}
  virtual void OnBuildResponse(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                               const char* body, int length, CKHdrSet& headers, int flags) {}
  virtual void OnResponseBuilt(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                               const char* body, int length, CKHdrSet& headers, int flags, const char* text,
                               int text_length) {}
  virtual void OnRequestHeaders(int method, CKHdrSet& headers) {}
  virtual void OnResponseHeaders(int status, CKHdrSet& headers) {}
  virtual int AppendSyncRegData(CKSString& text) { return 0; }
  virtual int Serialize(CKSString& text);
  virtual int Deserialize(CKSIPDialogHAScanner& record, const char* text);
  virtual void OnDeserialized();
  virtual int SyncFull();
  virtual int SyncReg();
  virtual int SyncAppData(const char* data);
  virtual int ApplySyncAppData(CKSIPDialogHAScanner& record) { return 0; }
  // Detaches every transaction, drops the last messages, clears the queued requests
  // and unregisters; the transactions are not cancelled.
  virtual int DESTROY();
  virtual TKSIPTransactionDescriptor& FindTransaction(uint32_t transaction_id);
  virtual TKSIPTransactionDescriptor& FindTransactionByCSeq(uint32_t cseq, int side);
  virtual TKSIPTransactionDescriptor& FindInviteTransaction();
  virtual TKSIPTransactionDescriptor& GetInviteDescriptor() { return m_inviteDescriptor; }
  virtual bool HasNackTransaction() { return m_nackTransaction != 0; }
  virtual uint32_t GetNackTransactionId() { return m_nackTransaction; }
  virtual TKSIPTransactionDescriptor& GetNackTransaction() { return FindTransaction(m_nackTransaction); }
  virtual bool IsTransactionRegistered(uint32_t transaction_id);
  virtual int Initiate(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                       const char* via_prefix, const char* content_type, const char* body, int length,
                       const CKHdrSet* extra, int transport_type, const char* transport_host, int transport_port,
                       TKSIPTransactionDescriptor* info);
  virtual int Accept(CKSIPTransaction* transaction, CKSIPWMessage* request, const char* via_prefix);
  virtual int AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request);
  virtual int Term(TKSIPTransactionDescriptor* info) { return 0; }

  void OnTimer(int timer_id, int argument) override {}

  // Monitors: a monitor already present or null is ignored.
  void AddMonitor(CKSIPDialogMonitor* monitor);
  void RemoveMonitor(CKSIPDialogMonitor* monitor);
  // Detaches and forgets every transaction (the pending INVITE id stays).
  void UnregisterAll();
  void DumpID();
  // Appends the route set as Route headers; strict routing through a first route
  // without lr rewrites the request URI and sends the remote target last.
  void AddRouteHeaders(CKHdrSet& headers);
  CKSString GetTransportHost() const { return m_transportHost; }
  int SetLocalTag(const char* tag);

  // Identity and state, read by the manager, the kinds and their users.
  uint32_t GetDialogId() const { return m_dialogId; }
  void SetDialogId(uint32_t id) { m_dialogId = id; }
  uint32_t GetKindFlags() const { return m_kindFlags; }
  void AddKindFlags(uint32_t flags) { m_kindFlags |= flags; }
  uint32_t GetOptionFlags() const { return m_optionFlags; }
  void SetOptionFlags(uint32_t flags) { m_optionFlags = flags; }
  void AddOptionFlags(uint32_t flags) { m_optionFlags |= flags; }
  const CKSString& GetCallId() const { return m_callId; }
  void SetCallId(const CKSString& call_id) { m_callId = call_id; }
  const CKSString& GetLocalTag() const { return m_localTag; }
  const CKSString& GetRemoteTag() const { return m_remoteTag; }
  uint32_t GetLocalCSeq() const { return m_localCSeq; }
  void SetLocalCSeq(uint32_t cseq) { m_localCSeq = cseq; }
  uint32_t GetRemoteCSeq() const { return m_remoteCSeq; }
  void SetRemoteCSeq(uint32_t cseq) { m_remoteCSeq = cseq; }
  const CKSIPWURI& GetRemoteTarget() const { return m_remoteTarget; }
  const CKSIPWURI& GetRequestUri() const { return m_requestUri; }
  const CKSIPWEndPoint& GetLocalEndPoint() const { return m_localEndPoint; }
  const CKSIPWEndPoint& GetRemoteEndPoint() const { return m_remoteEndPoint; }
  const CKSIPWEndPoint& GetRemoteContactEndPoint() const { return m_remoteContactEndPoint; }
  // A copy of the value into the dialog's own buffer; -1 when it is not parsed.
  int SetRemoteContactEndPoint(const CKSIPWEndPoint& contact);
  const CKSString& GetRemoteContactText() const { return m_remoteContactText; }
  const CKSString& GetLocalContactText() const { return m_localContactText; }
  void SetLocalContactText(const CKSString& text) { m_localContactText = text; }
  const CKSString& GetRemoteAddress() const { return m_remoteAddress; }
  const CKSString& GetViaPrefix() const { return m_viaPrefix; }
  // The sent-by prefix of later requests (the endpoint may add ";rport").
  void SetViaPrefix(const CKSString& text) { m_viaPrefix = text; }
  int GetTransportType() const { return m_transportType; }
  int GetTransportPort() const { return m_transportPort; }
  const CKHdrSet& GetRouteSet() const { return m_routeSet; }
  CKHdrSet& GetExtraHeaders() { return m_extraHeaders; }
  const CKSString& GetUserAgent() const { return m_userAgent; }
  void SetUserAgent(const CKSString& text) { m_userAgent = text; }
  uint32_t GetKindMethod() const { return m_kindMethod; }
  void SetKindMethod(uint32_t method) { m_kindMethod = method; }
  uint32_t GetTagBits(int which) const;  // 0 request Require, 1 response Require, 2, 3 Supported
  void SetTagBits(int which, uint32_t bits);
  int GetHAWord() const { return m_haWord; }
  int16_t IsEnded() const { return m_ended; }
  CKSIPWMessage* GetLastRequest() const { return m_lastRequest.Get(); }
  CKSIPWMessage* GetLastResponse() const { return m_lastResponse.Get(); }
  // The dialog-info resource this dialog is watched under and the entity its
  // notifications name; nothing in this system gives a dialog either (tests do).
  const CKSString& GetDialogInfoResource() const { return m_dialogInfoResource; }
  const CKSString& GetDialogInfoEntity() const { return m_dialogInfoEntity; }
  void SetDialogInfo(const CKSString& resource, const CKSString& entity) {
    m_dialogInfoResource = resource;
    m_dialogInfoEntity = entity;
  }
  CKSIPDialogManager* GetManager() const { return m_manager; }
  CKSIPWMessageFactory* GetMessageFactory() const { return m_factory; }
  CKSIPTransactionManager* GetTransactionManager() const { return m_transactions; }
  const TransactionTable& Transactions() const { return m_transactionTable; }
  const MonitorTable& Monitors() const { return m_monitors; }

 protected:
  // The import of a replicated dialog rebuilds its pending transaction in place.
  friend class CKSIPDialogManager;
  // The shared empty descriptor that lookups answer when they find nothing.
  static TKSIPTransactionDescriptor& EmptyDescriptor();
  // Detaches the transaction of a descriptor from this dialog (unless another dialog
  // owns it) with the trace of an unregistration.
  void Detach(const TKSIPTransactionDescriptor& descriptor);
  // The header values of one id gathered into one comma-separated text, then the two
  // option tags edited by the bits and the text put back as one header at the end.
  void ApplyTagHeader(CKHdrSet& headers, int header_id, uint32_t bits);
  // Removes User-Agent headers and appends the override, when there is one.
  void ApplyUserAgent(CKHdrSet& headers);
  // A client transaction that a failed send left behind goes back to the manager.
  void DropFailedTransaction(TKSIPTransactionDescriptor& descriptor, bool registered);

  CKSIPDialogOwner* m_owner = nullptr;
  int32_t m_refCount = 0;
  uint32_t m_kindFlags = 0;
  uint32_t m_optionFlags = 0;
  TKSIPTransactionDescriptor m_inviteDescriptor;
  uint32_t m_requestRequire = 0;
  uint32_t m_responseRequire = 0;
  uint32_t m_requestSupported = 0;
  uint32_t m_responseSupported = 0;
  uint32_t m_dialogId = 0;
  int16_t m_ended = 0;
  CKSIPWMessageFactory* m_factory;
  CKSIPTransactionManager* m_transactions;
  CKSIPDialogManager* m_manager;
  CKSString m_dialogInfoResource;
  CKSString m_dialogInfoEntity;
  CKSString m_callId;
  CKSString m_localTag;
  CKSString m_remoteTag;
  uint32_t m_localCSeq = 0;
  uint32_t m_remoteCSeq = 0;
  CKSIPWURI m_remoteTarget;
  CKSIPWURI m_requestUri;
  CKSString m_viaPrefix;
  CKSIPWVia m_topVia;
  CKSIPWEndPoint m_localEndPoint;
  CKSIPWEndPoint m_remoteEndPoint;
  CKSIPWEndPoint m_remoteContactEndPoint;
  CKSString m_remoteContactText;
  CKSString m_localContactText;
  CKSString m_remoteAddress;
  int32_t m_transportType = 0;
  CKSString m_transportHost;
  int32_t m_transportPort = 0;
  CKXPtrCOM<CKSIPWMessage> m_lastRequest;
  CKXPtrCOM<CKSIPWMessage> m_lastResponse;
  CKXPtrCOM<CKSIPWMessage> m_initialRequest;
  CKXPtrCOM<CKSIPWMessage> m_initialResponse;
  uint32_t m_kindMethod = 0;
  CKHdrSet m_routeSet;
  CKHdrSet m_extraHeaders;
  TransactionTable m_transactionTable{2, 1.0f, 1.0f};
  TKSIPTransactionDescriptor m_spareDescriptor;
  MonitorTable m_monitors{1, 1.0f, 1.0f};
  uint32_t m_nackTransaction = 0;
  int32_t m_haWord = 0;
  CKSString m_userAgent;
  // Client transactions sent unregistered (request information flag 0x400): they
  // still report to this dialog, so the destructor detaches those still alive.
  CKHashEx<unsigned long, int> m_unregisteredSends{1, 1.0f, 1.0f};
};
