// The receiver of every parsed message of a stack: keeps the live transactions by id,
// finds the transaction a request or response belongs to (server by top-Via branch or
// Call-ID, client by branch; the transaction's Match decides), creates a server
// transaction through the factory for a request nobody claims, hands unmatched ACKs
// and refused requests to the non-matched handler, and keeps which transaction uses
// which transport so that a transport's events reach exactly those transactions.
// Also what a transaction needs of it: transports, attach/detach, the release at the
// end, the HA-backup flag, the message factory and the timer source. Stack thread only;
// no locks.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKHashEx.h"
#include "CKSIPMessageHandler.h"
#include "common2/src/base/CKSString.h"

class CKSIPTransaction;
class CKSIPTransactionFactory;
class CKSIPTransactionUser;
class CKSIPTransport;
class CKSIPWMessageFactory;
class KSIPTransportManager;
class ktime_wheel;

// The transactions of one transport.
class CKSIPTMTransportDescriptor {
 public:
  virtual ~CKSIPTMTransportDescriptor() {}
  uint32_t m_transportId = 0;
  CKHashEx<uint32_t, CKSIPTransaction*> m_transactions{5, 0.5f, 1.0f};
};

// A transport-event walk copies at most this many transactions.
#define KSIP_TM_MAX_EXCEPTION_SNAPSHOT 102400

class CKSIPTransactionManager : public CKSIPTransportHandler {
 public:
  typedef CKHashEx<uint32_t, CKSIPTransaction*> IdTable;
  typedef CKHashEx<uint32_t, uint32_t> TransportOfTable;
  typedef CKHashEx<uint32_t, CKSIPTMTransportDescriptor> TransportTable;
  typedef CKMultiHashEx<CKSString, CKSIPTransaction*> KeyTable;

  // None of the collaborators is owned.
  CKSIPTransactionManager(CKSIPWMessageFactory* messageFactory, KSIPTransportManager* transportManager,
                          CKSIPTransactionFactory* transactionFactory, CKSIPMessageHandler* nonMatched);
  CKSIPTransactionManager(const CKSIPTransactionManager&) = delete;
  CKSIPTransactionManager& operator=(const CKSIPTransactionManager&) = delete;

  // -1 for no message or transport; else counted as received and routed.
  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  int HandleConnect(CKSIPTransport* transport) override;
  int HandleException(CKSIPTransport* transport) override;
  int HandleDisconnect(CKSIPTransport* transport) override;
  int HandleData(const char* data, int length, CKSIPTransport* transport) override;
  int HandleRemoved(CKSIPTransport* transport) override;

  // The transaction a received message belongs to; a request nobody claims (but an ACK)
  // gets a new server transaction. None when there is none.
  virtual CKSIPTransaction* FindTransaction(CKSIPWMessage* message);
  virtual CKSIPTransaction* FindServerTransactionByBranch(CKSIPWMessage* message);
  virtual CKSIPTransaction* FindServerTransactionByCallId(CKSIPWMessage* message);
  virtual CKSIPTransaction* FindAckTarget(CKSIPWMessage* message);
  virtual CKSIPTransaction* FindClientTransaction(CKSIPWMessage* message);
  virtual CKSIPTransaction* CreateServerTransaction(CKSIPWMessage* message);
  virtual CKSIPTransaction* CreateClientTransaction(CKSIPTransactionUser* tu, CKSIPWMessage* message, int id);
  virtual void RegisterTransaction(CKSIPTransaction* transaction, CKSIPWMessage* message);
  virtual void UnregisterTransaction(CKSIPTransaction* transaction);
  // Unregisters the transaction and hands it back to the factory; 0, -1 for none.
  virtual int ReleaseTransaction(CKSIPTransaction* transaction);
  // A new id for the transaction; its transport entries follow it.
  virtual void ReplaceTransactionId(CKSIPTransaction* transaction);
  // The transport to the target, already attached to the transaction, or none.
  virtual CKSIPTransport* AcquireTransport(CKSIPTransaction* transaction, int type, const char* host, int port);
  virtual int AttachTransport(CKSIPTransaction* transaction, CKSIPTransport* transport);
  virtual int DetachTransport(CKSIPTransaction* transaction);
  virtual CKSIPTransport* GetTransactionTransport(CKSIPTransaction* transaction);
  virtual int RouteMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport);
  // Transactions still registered are unregistered and handed back to the factory,
  // without events, so that none outlives the manager.
  ~CKSIPTransactionManager() override;
  // Makes this manager the transport manager's message handler and listener; 0.
  virtual int Attach();
  virtual CKSIPTransaction* FindTransactionById(int id);
  // A transaction of the TU for a request rebuilt from a replicated record (server or
  // client kind), registered like any other but given no TU by the factory's choice.
  virtual CKSIPTransaction* CreateImportedTransaction(CKSIPTransactionUser* tu, CKSIPWMessage* message, bool server);
  // None for a null TU or message, else CreateClientTransaction.
  virtual CKSIPTransaction* CreateClientTransactionChecked(CKSIPTransactionUser* tu, CKSIPWMessage* message,
                                                           int id);

  CKSIPWMessageFactory* GetMessageFactory() const { return m_messageFactory; }
  void SetMessageFactory(CKSIPWMessageFactory* factory) { m_messageFactory = factory; }
  KSIPTransportManager* GetTransportManager() const { return m_transportManager; }
  CKSIPTransactionFactory* GetTransactionFactory() const { return m_transactionFactory; }
  ktime_wheel* GetTimerSource() const { return m_timerSource; }
  void SetTimerSource(ktime_wheel* source) { m_timerSource = source; }
  CKSIPMessageHandler* GetNonMatchedHandler() const { return m_nonMatched; }
  void SetNonMatchedHandler(CKSIPMessageHandler* handler) { m_nonMatched = handler; }
  bool IsBackup() const { return m_backup != 0; }
  void SetBackup(bool on) { m_backup = on ? 1 : 0; }
  uint32_t NextTransactionId() const { return m_nextId; }
  // Takes the next id for a transaction made later (a queued request keeps its id).
  uint32_t TakeTransactionId() { return m_nextId++; }

  // The tables, for inspection.
  const IdTable& Transactions() const { return m_byId; }
  const TransportOfTable& TransportOfTransaction() const { return m_transportOf; }
  const TransportTable& TransactionsOfTransport() const { return m_byTransport; }
  int TransactionsOn(uint32_t transportId) const override;
  const KeyTable& ServerByBranch() const { return m_serverByBranch; }
  const KeyTable& ServerByCallId() const { return m_serverByCallId; }
  const KeyTable& ClientByBranch() const { return m_clientByBranch; }

 protected:
  // The first candidate under the key whose Match accepts the message.
  CKSIPTransaction* FirstMatch(const KeyTable& table, const CKSString& key, CKSIPWMessage* message);
  // Takes the transaction's entry out of a key table: under its key first, else
  // wherever it is (a transaction that never saw its request has no key texts).
  static void RemoveEntry(KeyTable& table, const CKSString& key, CKSIPTransaction* transaction);
  // A transport event to every transaction of the transport, through a counted copy
  // of its table; -1 when none uses it.
  int FanOut(CKSIPTransport* transport, const char* what, int (CKSIPTransaction::*handler)(CKSIPTransport*));

  uint32_t m_nextId = 1;
  KSIPTransportManager* m_transportManager;
  CKSIPTransactionFactory* m_transactionFactory;
  CKSIPWMessageFactory* m_messageFactory;
  ktime_wheel* m_timerSource = nullptr;
  CKSIPMessageHandler* m_nonMatched;
  IdTable m_byId{50, 0.5f, 1.0f};
  TransportOfTable m_transportOf{50, 0.5f, 1.0f};
  TransportTable m_byTransport{10, 0.5f, 1.0f};
  KeyTable m_serverByBranch{50, 0.5f, 1.0f};
  KeyTable m_serverByCallId{50, 0.5f, 1.0f};
  KeyTable m_clientByBranch{50, 0.5f, 1.0f};
  unsigned char m_backup = 0;
  // Set while the destructor runs: the transport manager may be gone already.
  unsigned char m_closing = 0;
};
