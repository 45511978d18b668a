// The stack's transports: the table of transports by id, the storage that finds the
// transport of a target, and the framing of received bytes into parsed messages (one
// message per datagram; a byte stream cut into messages with a leftover per transport).
// Messages go to the message handler, connection events to the transport listener;
// both are the transaction manager once it attaches. Transports come from the
// endpoint's factory and go back to it. One per stack, owned by the endpoint; runs on
// the connection library's polling thread and takes no lock.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKHashEx.h"
#include "transaction/CKSIPMessageHandler.h"
#include "transaction/ksip_lib_timers.h"
#include "CKSIPTransportStorage.h"
#include "message/CKSIPWMessage.h"
#include "util/CKXPtr.h"

class CKSIPBufferManager;
class CKSIPTransport;
class CKSIPTransportFactory;
class CKSIPWMessageFactory;

// A stream leftover never grows past this: a peer that sends an endless message costs
// bounded memory, and its connection is closed.
#define KSIP_MAX_STREAM_LEFTOVER 262144

// Inbound stream connections (accepted by a TCP or TLS listener): one that has brought
// no complete message for this long (64 x T1) and serves no transaction is closed, and
// at most this many are open per kind (fewer when the process may hold few
// descriptors), the oldest idle one giving way to a newcomer.
// A peer that opens connections and sends nothing cannot take the process's
// descriptors from its calls.
#define KSIP_INBOUND_IDLE_MS 32000
#define KSIP_MAX_INBOUND_STREAMS 256

class KSIPTransportManager : public CKSIPTransportHandler {
 public:
  struct TKTransportDescriptor {
    uint32_t id = 0;
    CKSIPTransport* transport = nullptr;
    CKXPtr<char> leftover;       // unfinished stream bytes, empty when none
    int32_t leftoverLength = 0;  // bytes of leftover in use
    int32_t leftoverSize = 0;    // bytes the leftover buffer holds
    // Length the leftover must reach before a parse can complete it (1: any new byte,
    // -1: a new line feed).
    int32_t leftoverNeed = 0;
    bool inbound = false;       // accepted by a stream listener
    int64_t lastMessageMs = 0;  // accepted, or its last complete message (monotonic)
  };

  KSIPTransportManager(CKSIPWMessageFactory* messageFactory, CKSIPTransportFactory* transportFactory,
                       CKSIPBufferManager* bufferManager);
  KSIPTransportManager(const KSIPTransportManager&) = delete;
  KSIPTransportManager& operator=(const KSIPTransportManager&) = delete;

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  int HandleConnect(CKSIPTransport* transport) override;
  int HandleException(CKSIPTransport* transport) override;
  int HandleDisconnect(CKSIPTransport* transport) override;
  // Traces, counts the bytes and dispatches; 0 whatever the dispatch answered.
  int HandleData(const char* data, int length, CKSIPTransport* transport) override;
  int HandleRemoved(CKSIPTransport* transport) override;
  // -1 without message handler or for a transport of an unknown type.
  virtual int Dispatch(const char* data, int length, CKSIPTransport* transport);
  // 0, or -1 when the bytes are not a message (they are discarded).
  virtual int OnStreamData(const char* data, int length, CKSIPTransport* transport);
  // At most one message per datagram; 0.
  virtual int OnDatagram(const char* data, int size, CKSIPTransport* transport);
  // Listener told first, then out of the table and the storage, then destroyed.
  virtual void RemoveTransport(CKSIPTransport* transport);
  // Keys the transport by its peer host and port and stores it; the storage's answer.
  virtual int StoreTransport(CKSIPTransport* transport);
  // Hands every transport still in the table to the factory, so that no socket leaks.
  ~KSIPTransportManager() override;

  // A registered transport for an accepted socket, or none.
  virtual CKSIPTransport* NewTransportForSocket(int type, int socket, void* arg);
  // The stored transport of the target, or a new one that is connecting; none when the
  // factory makes none or the connect fails at once.
  virtual CKSIPTransport* GetTransport(int type, const char* host, int port);
  virtual CKSIPTransport* FindTransportFor(int type, const char* host, int port);
  virtual void ReleaseTransportById(uint32_t id);
  // Nothing: transports stay open when their last transaction leaves them.
  virtual void ReleaseTransport(CKSIPTransport* transport);
  // Id and handler for a transport kept outside the table (the UDP listener).
  virtual void RegisterExternalTransport(CKSIPTransport* transport);
  virtual void UnregisterExternalTransport(CKSIPTransport* transport);
  // Closes every stream transport; their disconnect events remove them.
  virtual void CloseAll();

  CKSIPTransport* FindTransport(uint32_t id);
  TKTransportDescriptor* FindDescriptor(uint32_t id);

  // The bounds of inbound stream connections (a limit of 0 or less: none; an idle time
  // of 0 or less: never closed for idleness).
  void SetInboundLimits(int maxPerKind, int idleMs);
  // Closes the inbound connections idle for the idle time (and those beyond the bound
  // once their transactions ended); the number closed. Runs once a second from a
  // library timer while inbound connections exist.
  int SweepInbound();
  int InboundCount(int type);
  // The bound in force: the configured one, or a quarter of the process's descriptor
  // limit when that is lower; 0 for none.
  int InboundLimit() const;

  // Installed by the transaction manager when it attaches; none detaches.
  void SetMessageHandler(CKSIPMessageHandler* handler) { m_messageHandler = handler; }
  void SetTransportListener(CKSIPTransportHandler* listener) { m_listener = listener; }
  CKSIPMessageHandler* GetMessageHandler() const { return m_messageHandler; }
  CKSIPTransportHandler* GetTransportListener() const { return m_listener; }
  CKSIPWMessageFactory* GetMessageFactory() const { return m_messageFactory; }
  CKSIPTransportFactory* GetTransportFactory() const { return m_transportFactory; }
  CKSIPBufferManager* GetBufferManager() const { return m_bufferManager; }
  CKSIPTransportStorage& Storage() { return m_storage; }
  uint32_t TransportCount() const { return m_transports.Size(); }
  uint32_t NextTransportId() const { return m_nextId; }

 protected:
  typedef CKHashEx<uint32_t, TKTransportDescriptor> TransportTable;

  // Copies the parsed message into a pooled message with a buffer of the given size
  // and hands it on; 0, or -1 when no message or buffer could be had.
  int DeliverParsed(int bufferSize, CKSIPTransport* transport);
  // Keeps the unfinished tail of a stream; false when it would pass the bound.
  bool KeepLeftover(TKTransportDescriptor* d, const char* bytes, int length, bool inPlace);
  void DropLeftover(TKTransportDescriptor* d);
  // A stream range past the leftover bound: traced as a parse error with the code,
  // discarded, and the connection closed; -1.
  int RefuseOversized(TKTransportDescriptor* d, const char* data, int length, CKSIPTransport* t, int code);
  // The two parse-error traces for bytes of one receive.
  void TraceParseError(const char* data, int length, CKSIPTransport* transport);
  // The receive parser refused its text: a request that can be answered gets its
  // answer (400, 416 or 505) straight through a transport, without a server
  // transaction; anything else is dropped. Counted and traced either way; true when
  // an answer went out.
  bool AnswerRefused(CKSIPTransport* transport);
  // An inbound transport with no transaction bound to it (the message handler says).
  bool InboundIdle(const TKTransportDescriptor& d) const;
  // Closes the transport; its disconnect normally removes it, else it is removed here.
  void CloseInbound(CKSIPTransport* transport, const char* why);
  // Closes the oldest idle inbound connections of the type until at most keep are
  // open; false when the rest all serve transactions.
  bool KeepInbound(int type, int keep);
  void ArmSweep();
  static int SweepTimer(CONN_EVENT* event);

  uint32_t m_nextId = 1;
  TransportTable m_transports;
  CKSIPTransportStorage m_storage;
  CKSIPWMessageFactory* m_messageFactory;
  CKSIPTransportFactory* m_transportFactory;
  CKSIPBufferManager* m_bufferManager;
  CKSIPTransportHandler* m_listener = nullptr;
  CKSIPMessageHandler* m_messageHandler = nullptr;
  CKSIPWMessage m_parser;
  int32_t m_maxInbound = KSIP_MAX_INBOUND_STREAMS;
  int32_t m_inboundIdleMs = KSIP_INBOUND_IDLE_MS;
  uint32_t m_sweepTimer = 0;
};
