// The base of the four SIP transaction kinds: reference count, id, flags, the TU, the
// manager, the messages of the exchange, the bound transport, the single send path
// with its queue of data waiting for the transport to connect, Terminate, and the glue
// between a kind's state machine and its numbered actions. Created by the factory,
// registered by the manager, destroyed at its last Release. Stack thread only.
#pragma once
#include <stdint.h>

#include "CKSIPMessageHandler.h"
#include "CKSIPTransactionUser.h"
#include "message/CKSIPWMessage.h"
#include "common2/src/base/CKSString.h"
#include "util/CKXAllocator.h"
#include "util/CKXPtr.h"
#include "util/CKXPtrCOM.h"
#include "ktime_wheel_handler.h"

class CKSIPTransactionManager;
class CKSIPTransport;

// Transaction kinds.
#define KSIP_TRN_SERVER_INVITE 1
#define KSIP_TRN_SERVER_NON_INVITE 2
#define KSIP_TRN_CLIENT_INVITE 3
#define KSIP_TRN_CLIENT_NON_INVITE 4

// Flag bits.
#define KSIP_TRN_FLAG_RETRANSMIT_2XX 0x1u
#define KSIP_TRN_FLAG_HIDE_2XX_RETRANSMISSIONS 0x2u
#define KSIP_TRN_FLAG_RESEND_2XX_ACK 0x4u
#define KSIP_TRN_FLAG_ACK_RECEIVED 0x8u
#define KSIP_TRN_FLAG_ACK_SENT 0x10u
#define KSIP_TRN_FLAG_100REL 0x20u
#define KSIP_TRN_FLAG_PRACK_PENDING 0x40u
#define KSIP_TRN_FLAG_DIALOG 0x80u
#define KSIP_TRN_FLAG_ANY_ACK_IS_2XX_ACK 0x100u
#define KSIP_TRN_FLAG_NO_RETRANSMIT 0x200u
#define KSIP_TRN_FLAG_KEEP_AFTER_2XX_ACK 0x400u
#define KSIP_TRN_FLAG_NO_TRYING 0x800u
#define KSIP_TRN_FLAG_CLEANUP_TIMER 0x1000u
// A client transaction that sends also while the manager is an HA backup.
#define KSIP_TRN_FLAG_HA_SEND 0x2000u

class CKSIPTransaction : public CKSIPMessageHandler, public ktime_wheel_handler {
 public:
  CKSIPTransaction();
  CKSIPTransaction(const CKSIPTransaction&) = delete;
  CKSIPTransaction& operator=(const CKSIPTransaction&) = delete;
  ~CKSIPTransaction() override;

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  virtual void SetOwner(CKXAllocator<CKSIPTransaction>* owner) { m_owner = owner; }
  virtual int GetRefCount() { return m_refCount; }
  virtual int AddRef() { return ++m_refCount; }
  virtual int Release();
  virtual int Match(const CKSIPWMessage* message, const char* branch);
  virtual void SetMessageTransport(CKSIPTransport* transport) { m_messageTransport = transport; }
  virtual int AcquireTransport(int type, const char* host, int port);
  virtual int SetTransport(CKSIPTransport* transport);
  virtual int ReleaseTransport();
  virtual int ClearTransport();
  virtual void OnDataSent() {}
  virtual int KSIPOXH_HandleConnect(CKSIPTransport* transport);
  virtual int KSIPOXH_HandleException(CKSIPTransport* transport);
  virtual int KSIPOXH_HandleDisconnect(CKSIPTransport* transport);
  virtual int KSIPOXH_HandleData(const char* data, int length, CKSIPTransport* transport);
  virtual int SetTimer(int ms, int argument);
  virtual void KillTimer(int timer_id);
  virtual int IsServer() { return 0; }
  virtual CKSIPTransport* GetTransport() { return m_transport; }
  virtual int NotifyTU(int event);
  virtual int Terminate();
  virtual int AcquireTargetTransport(CKSIPWMessage* message);

  void OnTimer(int timer_id, int argument) override;

  void SetManager(CKSIPTransactionManager* manager);
  // The one path to the wire: sent now when connected, else queued (buffer shared,
  // or the bytes copied when there is none). Send's result, 0 when queued, -1.
  int SendData(const char* text, const CKXPtr<char>* buffer, int length);

  // Accessors the TU and the manager use.
  int GetId() const { return m_id; }
  void SetId(int id) { m_id = id; }
  int GetKind() const { return m_kind; }
  unsigned GetFlags() const { return m_flags; }
  void SetFlags(unsigned flags) { m_flags = flags; }
  int GetTransactionState() const { return m_state; }
  CKSIPTransactionUser* GetTU() const { return m_tu; }
  void SetTU(CKSIPTransactionUser* tu) { m_tu = tu; }
  CKSIPTransactionManager* GetManager() const { return m_manager; }
  CKSIPWMessage* GetRequest() const { return m_request.Get(); }
  CKSIPWMessage* GetLastProvisional() const { return m_lastProvisional.Get(); }
  CKSIPWMessage* GetLastResponse() const { return m_lastResponse.Get(); }
  CKSIPWMessage* GetAck() const { return m_ack.Get(); }
  CKSIPTransport* GetMessageTransport() const { return m_messageTransport; }
  const CKSString& GetCallId() const { return m_callId; }
  const CKSString& GetBranch() const { return m_branch; }
  const CKSString& GetFromTag() const { return m_fromTag; }
  const CKSString& GetToTag() const { return m_toTag; }
  int GetMethod() const { return m_method; }
  int GetCSeq() const { return m_cseq; }
  int GetStatus() const { return m_status; }
  int IsReliable() const { return m_reliable; }
  int GetLastRSeq() const { return m_lastRSeq; }
  void SetLastRSeq(int rseq) { m_lastRSeq = rseq; }
  int GetErrorStatus() const { return m_errorStatus; }
  void SetErrorStatus(int status) { m_errorStatus = status; }
  int PendingSends() const { return m_queueCount; }
  void SetReliable(int reliable) { m_reliable = reliable ? 1 : 0; }
  // Takes over an exchange rebuilt from a replicated record: the request with its
  // keys, the response when there is one (its status kept), and the state.
  void Import(CKSIPWMessage* request, CKSIPWMessage* response, int state);

 protected:
  // The kinds' state machines run their transitions through these.
  template <class Kind>
  friend class TKSIPTransactionFSM;

  // The glue of the kinds' state machines: trace, keep the object alive while the
  // action runs, mirror the state, run the action (-1 for a number beyond the list).
  int RunTransition(const char* tag, int old_state, int event, int new_state, int action);
  void TraceNoTransition(const char* tag, int state, int event);
  virtual int RunAction(int action, int old_state);

  // Drops every queued node (back to the free list, buffers released).
  void DropQueue();

  CKXAllocator<CKSIPTransaction>* m_owner = nullptr;
  int m_refCount = 0;
  int m_kind = 0;
  int m_id = 0;
  unsigned m_flags = 0;
  int m_state = 0;
  CKSIPTransactionUser* m_tu = nullptr;
  CKSIPTransactionManager* m_manager = nullptr;
  CKXPtrCOM<CKSIPWMessage> m_request;
  CKXPtrCOM<CKSIPWMessage> m_lastProvisional;
  CKXPtrCOM<CKSIPWMessage> m_lastResponse;
  CKXPtrCOM<CKSIPWMessage> m_ack;
  CKSIPTransport* m_transport = nullptr;
  CKSIPTransport* m_messageTransport = nullptr;
  CKSString m_callId;
  CKSString m_branch;
  CKSString m_fromTag;
  CKSString m_toTag;
  int m_method = 0;
  int m_cseq = 0;
  int m_lastRSeq = 0;
  int m_status = 0;
  int m_reliable = 0;
  int m_errorStatus = 0;

 private:
  struct TKSendNode {
    CKXPtr<char> buffer;
    const char* text = nullptr;
    int length = 0;
    TKSendNode* next = nullptr;
  };
  TKSendNode* TakeNode();
  void PutNode(TKSendNode* node);

  TKSendNode* m_queueHead = nullptr;
  TKSendNode* m_queueTail = nullptr;
  TKSendNode* m_freeNodes = nullptr;
  int m_queueCount = 0;
};
