// The index of a SIP stack's live dialogs: it gives each dialog its id when it
// registers and keeps it findable by id and by Call-ID (one counted reference in each
// table), finds the dialog an incoming request belongs to, finds a dialog by Call-ID
// and tags, and keeps per dialog a first-in first-out queue of deferred in-dialog
// requests. It is also a dialog monitor and carries the dialog-info notifications
// (RFC 4235 NOTIFYs to the subscriptions it accepted) and the high-availability
// replication over a sync dialog with a peer node, which nothing in this system
// switches on. One per stack object, on the stack's thread; the process-wide id
// counter is the only value shared between threads.
#pragma once
#include <stdint.h>

#include <vector>

#include "CKSIPDialog.h"
#include "CKSIPDialogCS.h"
#include "CKSIPDialogMonitor.h"
#include "TKSIPTransactionDescriptor.h"
#include "common2/src/base/CKHashEx.h"
#include "common2/src/base/CKSString.h"
#include "sip/stack/message/CKSIPBufferManager.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/util/CKXPtrCOM.h"

class CKSIPDialogHAScanner;
class CKSIPDialogSubscribe;
class CKSIPTransaction;
class CKSIPTransactionManager;
class CKSIPWMessage;
class CKSIPWMessageFactory;

// The id of the high-availability sync dialog; 0 means not registered.
#define KSIP_DLG_SYNC_DIALOG_ID 1
// CleanStuckDialogs collects at most this many ids in one pass.
#define KSIP_DLGMNGR_MAX_STUCK 102400

// What the manager asks of the stack for replicated dialogs.
class CKSIPDialogFactory {
 public:
  // A dialog made from a replicated registration record, or null.
  virtual CKSIPDialog* CreateDialog(CKSIPDialogHAScanner& record) = 0;
  // A dialog leaves by high-availability unregistration.
  virtual void ReleaseDialog(CKSIPDialog* dialog) = 0;

 protected:
  virtual ~CKSIPDialogFactory() {}
};

class CKSIPDialogManager : public CKSIPDialogInviteMonitor {
 public:
  // One deferred in-dialog request. Copies share the texts and the header set.
  struct TKDRQueueItem {
    TKSIPTransactionDescriptor descriptor;
    uint32_t method = 0;
    CKSString contentType;
    CKSString body;
    int32_t bodyLength = 0;
    CKXPtrCOM<CKHdrSet> headers;

    void Reset() {
      descriptor.Clear();
      method = 0;
      contentType.Empty();
      body.Empty();
      bodyLength = 0;
      headers.Reset();
    }
  };

  typedef CKHashEx<unsigned long, CKXPtrCOM<CKSIPDialog>> IdTable;
  typedef CKMultiHashEx<CKSString, CKXPtrCOM<CKSIPDialog>> CallIdTable;
  typedef CKMultiHashEx<unsigned long, TKDRQueueItem> QueueTable;
  // Subscription dialogs are SUBSCRIBE/REGISTER dialogs.
  typedef CKMultiHashEx<CKSString, CKXPtrCOM<CKSIPDialogCS>> SubscriptionTable;

  // Neither collaborator is owned; both may be null where no HA path runs.
  CKSIPDialogManager(CKSIPDialogFactory* factory, CKSIPTransactionManager* transactions);
  CKSIPDialogManager(const CKSIPDialogManager&) = delete;
  CKSIPDialogManager& operator=(const CKSIPDialogManager&) = delete;

  int OnDialogEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) override;
  int OnInviteDialogEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) override;
  virtual int RegisterDialog(CKSIPDialog* dialog);
  virtual int UnregisterDialog(CKSIPDialog* dialog);
  // The oldest dialog under the request's Call-ID whose Match accepts it; no
  // reference is added.
  virtual CKSIPDialog* FindDialogForRequest(CKSIPWMessage* request);
  virtual int QueuePush(uint32_t dialog_id, const TKDRQueueItem& item);
  virtual bool QueueContains(uint32_t dialog_id);
  virtual int QueuePop(uint32_t dialog_id, TKDRQueueItem& item);
  virtual int QueueClear(uint32_t dialog_id);
  virtual int HAInit();
  virtual CKSIPDialog* HAMatchInvite(CKSIPTransaction* transaction, CKSIPWMessage* request);
  virtual int HAHandleRequest(CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor);
  virtual int SyncHandleData(const char* text);
  virtual int HARegister(CKSIPDialogHAScanner& record);
  virtual int HAApplyFull(CKSIPDialogHAScanner& record, const char* text);
  virtual int HALink(CKSIPDialogHAScanner& record);
  virtual int HAUnregisterRecord(CKSIPDialogHAScanner& record);
  virtual int HAUnregister(uint32_t dialog_id);
  virtual int HAApplyAppData(CKSIPDialogHAScanner& record);
  virtual int SyncReg(CKSIPDialog* dialog);
  virtual int SyncFull(CKSIPDialog* dialog);
  virtual int SyncLink(CKSIPDialog* dialog);
  virtual int SyncUnreg(CKSIPDialog* dialog);
  virtual int SyncAppData(CKSIPDialog* dialog, const char* text);
  virtual void SwitchToBackup();
  virtual void SwitchToPrimary();
  virtual void ImportCIT(CKSIPDialog* dialog);
  virtual ~CKSIPDialogManager();
  virtual void OnDialogRegistered(CKSIPDialog* dialog) {}
  virtual void OnDialogUnregistered(CKSIPDialog* dialog) {}
  // The first dialog under the Call-ID with exactly these tags (case counts).
  virtual CKSIPDialog* FindDialog(const CKSString& call_id, const CKSString& local_tag, const CKSString& remote_tag);
  // The dialog of a new server transaction's request, or null.
  virtual CKSIPDialog* MatchTransaction(CKSIPTransaction* transaction, CKSIPWMessage* request);
  virtual CKSIPDialog* FindInviteDialog(CKSIPWMessage* request);
  virtual int EnableHAApp();
  virtual int EnableHAActive(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                             const char* contact, const char* via_prefix, int peer_transport, const char* peer_host,
                             int peer_port);
  // Only the peer at peer_host and peer_port (any port for 0) may open the sync dialog.
  virtual int EnableHAPassive(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                              const char* contact, const char* via_prefix, const char* peer_host, int peer_port);
  virtual void SetHARole(bool primary);
  virtual void UnregisterAllDialogs();
  virtual void OnSyncData(const char* text) {}
  virtual int HandleSyncData(const char* text) { return SyncHandleData(text); }
  virtual void CleanStuckDialogs();
  virtual CKSIPDialogCS* DialogInfoAccepted(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                                            CKSIPTransaction* transaction, CKSIPWMessage* request,
                                            const char* via_prefix, const char* contact);
  virtual void DialogInfoEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor);
  virtual void DialogInfoNotify(CKSIPDialog* dialog, int version, const char* state);

  // Releases every reference of both indexes; ids stay as they are.
  void Stop();

  // The stack's factory of replicated dialogs (not owned).
  void SetDialogFactory(CKSIPDialogFactory* factory) { m_dialogFactory = factory; }
  bool IsHAEnabled() const { return m_haEnabled != 0; }
  bool IsSyncEstablished() const { return m_syncEstablished != 0; }
  CKSIPDialog* GetSyncDialog() const { return m_syncDialog.Get(); }
  // The sync dialog's Call-ID, the same on every node.
  static const char* SyncCallId();
  bool IsHAPrimary() const { return m_primary != 0; }
  const IdTable& DialogsById() const { return m_byId; }
  const CallIdTable& DialogsByCallId() const { return m_byCallId; }
  const QueueTable& Queue() const { return m_queue; }
  const SubscriptionTable& Subscriptions() const { return m_subscriptions; }

  // The process-wide id counter: the last id handed out.
  static uint32_t GetIdCounter();
  static void SetIdCounter(uint32_t value);
  // The next id of the process-wide counter, drawn atomically.
  static uint32_t NextId();
  // Registers the dialog under an id drawn before (sm_next_dialog_id); the counter is
  // not touched, so that concurrent draws stay unique. 0, or -1 for no dialog or id 0.
  virtual int RegisterDialogWithId(CKSIPDialog* dialog, uint32_t id);

 protected:
  // Unlinks a bridged INVITE dialog from its peer.
  virtual void UnlinkBridged(CKSIPDialog* dialog);
  // Makes two bridged dialogs each other's peer (0; -1 unless both are bridged), and
  // the id of a bridged dialog's peer (0 for none).
  virtual int LinkBridged(CKSIPDialog* dialog, CKSIPDialog* peer);
  virtual uint32_t LinkedPeerId(CKSIPDialog* dialog);
  // The sync dialog, made anew and entered in both indexes under id 1.
  void MakeSyncDialog(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions, const char* contact,
                      bool refresher);
  // Builds a record of the kind and sends it on the sync dialog or hands it over.
  int SendRecord(int kind, CKSIPDialog* dialog, const char* app_text);
  // Acknowledges a 2xx on the sync dialog.
  void SendSyncACK(TKSIPTransactionDescriptor& descriptor);
  // Takes a subscription out of the table and ends it.
  void DialogInfoRemove(CKSIPDialogSubscribe* subscription);
  // Takes the reference out of a node (emptied) and removes the node.
  static CKXPtrCOM<CKSIPDialog> TakeOut(IdTable& table, IdTable::Node* node);
  static CKXPtrCOM<CKSIPDialog> TakeOut(CallIdTable& table, CallIdTable::Node* node);
  // Unlinks bridged dialogs and releases every reference of both indexes.
  void ReleaseIndexes();
  // Enters a dialog in both indexes under its current id and Call-ID.
  void Index(CKSIPDialog* dialog);

  // Storage of the records scanned where no sync dialog brings a message factory.
  CKSIPBufferManager m_recordBuffers;
  CKSIPDialogFactory* m_dialogFactory;
  CKSIPTransactionManager* m_transactions;
  IdTable m_byId{10, 0.5f, 1.0f};
  CallIdTable m_byCallId{10, 0.5f, 1.0f};
  QueueTable m_queue{10, 0.5f, 1.0f};
  SubscriptionTable m_subscriptions{10, 0.5f, 1.0f};
  unsigned char m_haEnabled = 0;
  unsigned char m_haAppMode = 0;
  unsigned char m_syncInitiator = 0;
  unsigned char m_syncEstablished = 0;
  unsigned char m_primary = 0;
  CKSString m_syncContact;
  CKSString m_syncViaPrefix;
  int32_t m_peerTransport = 0;
  CKSString m_peerHost;
  int32_t m_peerPort = 0;
  CKSIPWMessageFactory* m_syncFactory = nullptr;
  // An INVITE dialog with kind flag 0x10.
  CKXPtrCOM<CKSIPDialog> m_syncDialog;
};
