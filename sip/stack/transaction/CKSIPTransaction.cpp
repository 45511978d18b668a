/*
 * Carries the lifetime, transport binding and sending that the transaction kinds share. Outgoing
 * text enters through SendData, which sends it on a connected transport or queues it in order;
 * KSIPOXH_HandleConnect later flushes that queue. Nodes circulate between the queue and a free
 * list owned by the object. State changes arrive through RunTransition, which runs the kind's
 * action, and Terminate tells the TU and leaves the manager. AcquireTransport works only once
 * SetManager has been called.
 */
#include "CKSIPTransaction.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "CKFSM.h"
#include "CKSIPTransactionManager.h"
#include "transport/CKSIPTransport.h"
#include "util/ksip_stats.h"
#include "util/ksip_trace.h"

// One node is made ahead so that the first queued send needs no allocation; if this fails,
// TakeNode tries again later.
CKSIPTransaction::CKSIPTransaction() { m_freeNodes = new (std::nothrow) TKSendNode; }

CKSIPTransaction::~CKSIPTransaction() {
  // Queued nodes move to the free list first, so the loop below deletes both groups.
  DropQueue();
  while (m_freeNodes) {
    TKSendNode* node = m_freeNodes;
    m_freeNodes = node->next;
    delete node;
  }
}

int CKSIPTransaction::HandleMessage(const CKXPtrCOM<CKSIPWMessage>&, CKSIPTransport*) { return 0; }

int CKSIPTransaction::Release() {
  // The count starts at 0, so whoever creates the object must call AddRef before handing it out.
  // The result is kept in a local because the object may be gone when it is returned.
  int count = --m_refCount;
  if (count == 0) {
    if (m_owner)
      m_owner->Free(this);
    else
      delete this;
  }
  return count;
}

int CKSIPTransaction::Match(const CKSIPWMessage*, const char*) { return 0; }

int CKSIPTransaction::AcquireTransport(int type, const char* host, int port) {
  if (!m_manager) return -1;
  CKSIPTransport* transport = m_manager->AcquireTransport(this, type, host, port);
  if (!transport) return -1;
  m_transport = transport;
  return 0;
}

int CKSIPTransaction::SetTransport(CKSIPTransport* transport) {
  m_transport = transport;
  return m_manager ? m_manager->AttachTransport(this, transport) : -1;
}

int CKSIPTransaction::ReleaseTransport() {
  m_transport = nullptr;
  return m_manager ? m_manager->DetachTransport(this) : -1;
}

// Forgets the pointer without calling the manager, which uses this while it empties its own tables
// in HandleRemoved; ReleaseTransport would change those tables under it.
int CKSIPTransaction::ClearTransport() {
  m_transport = nullptr;
  return 0;
}

int CKSIPTransaction::KSIPOXH_HandleConnect(CKSIPTransport* transport) {
  ksip_trace4("ksip:TRN[%d]:Transport[%d]: connected\n", m_id, transport ? static_cast<int>(transport->m_id) : 0);
  if (!m_queueHead || !m_transport) return 0;
  while (TKSendNode* node = m_queueHead) {
    // The node leaves the queue before Send, so the queue stays consistent if sending leads back
    // into this object.
    m_queueHead = node->next;
    if (!m_queueHead) m_queueTail = nullptr;
    --m_queueCount;
    if (node->text && node->length > 0) {
      ksip_stats_update(KSIP_STATS_DATA_SENT, node->length);
      m_transport->Send(node->text, node->length);
    }
    PutNode(node);
  }
  OnDataSent();
  return 0;
}

int CKSIPTransaction::KSIPOXH_HandleException(CKSIPTransport* transport) {
  ksip_trace4("ksip:TRN[%d]:Transport[%d]: exception\n", m_id, transport ? static_cast<int>(transport->m_id) : 0);
  return 0;
}

int CKSIPTransaction::KSIPOXH_HandleDisconnect(CKSIPTransport* transport) {
  ksip_trace4("ksip:TRN[%d]:Transport[%d]: disconnected\n", m_id, transport ? static_cast<int>(transport->m_id) : 0);
  return 0;
}

int CKSIPTransaction::KSIPOXH_HandleData(const char*, int, CKSIPTransport*) { return 0; }

int CKSIPTransaction::SetTimer(int ms, int argument) {
  int id = ktime_wheel_handler::SetTimer(ms, argument);
  ksip_trace4("ksip:TRN[%d]:%.3T TIMER SET [id=%d,timeout=%d,arg=%d]\n", m_id, id, ms, argument);
  return id;
}

void CKSIPTransaction::KillTimer(int timer_id) {
  ksip_trace4("ksip:TRN[%d]:%.3T TIMER DELETED [id=%d]\n", m_id, timer_id);
  ktime_wheel_handler::KillTimer(timer_id);
}

void CKSIPTransaction::OnTimer(int timer_id, int argument) {
  ksip_trace4("ksip:TRN[%d]:%.3T TIMER FIRED [id=%d,arg=%d]\n", m_id, timer_id, argument);
}

int CKSIPTransaction::NotifyTU(int event) {
  ksip_trace4("ksip:TRN[%d]: Notify TU[%p]\n", m_id, static_cast<void*>(m_tu));
  if (!m_tu) return -1;
  return m_tu->OnTransactionEvent(event, this);
}

int CKSIPTransaction::Terminate() {
  // With one reference held, the count goes to 2 here, to 1 in ReleaseTransaction and to 0 at the
  // final Release, which destroys the object. The keys are emptied after ReleaseTransaction
  // because unregistering looks the entries up by them.
  AddRef();
  NotifyTU(CKSIPTransactionUser::DESTROY);
  DropQueue();
  if (m_manager) m_manager->ReleaseTransaction(this);
  m_callId.Empty();
  m_branch.Empty();
  m_fromTag.Empty();
  m_toTag.Empty();
  Release();
  return 0;
}

int CKSIPTransaction::AcquireTargetTransport(CKSIPWMessage*) { return -1; }

void CKSIPTransaction::SetManager(CKSIPTransactionManager* manager) {
  m_manager = manager;
  if (manager) SetWheel(manager->GetTimerSource());
}

int CKSIPTransaction::SendData(const char* text, const CKXPtr<char>* buffer, int length) {
  CKSIPTransport* transport = GetTransport();
  // The transport is obtained by the first send that finds none; the kind picks the target, given
  // the stored request.
  if (!transport && AcquireTargetTransport(m_request.Get()) == 0) transport = GetTransport();
  if (!transport) {
    ksip_trace4("ksip:TRN[%d]:TRANSMIT:NO TRANSPORT;EXIT\n", m_id);
    return -1;
  }
  if (!text || length <= 0) return -1;
  if (transport->m_connected == 1) {
    ksip_stats_update(KSIP_STATS_DATA_SENT, length);
    int rc = transport->Send(text, length);
    OnDataSent();
    return rc;
  }
  TKSendNode* node = TakeNode();
  if (!node) return -1;
  // Sharing the buffer keeps text alive while it waits, so text must point into it. Without a
  // buffer the caller's bytes may vanish before the connect, hence the copy.
  if (buffer && !buffer->IsEmpty()) {
    node->buffer = *buffer;
    node->text = text;
  } else {
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(length)));
    if (!copy) {
      PutNode(node);
      return -1;
    }
    memcpy(copy, text, static_cast<size_t>(length));
    if (node->buffer.Attach(copy, nullptr) != 0) {
      free(copy);
      PutNode(node);
      return -1;
    }
    node->text = copy;
  }
  node->length = length;
  node->next = nullptr;
  if (m_queueTail)
    m_queueTail->next = node;
  else
    m_queueHead = node;
  m_queueTail = node;
  ++m_queueCount;
  return 0;
}

void CKSIPTransaction::Import(CKSIPWMessage* request, CKSIPWMessage* response, int state) {
  if (request) {
    m_request.Assign(request);
    m_callId = CKSString(request->m_callId.Value().ptr, request->m_callId.Value().len);
    m_branch = CKSString(request->m_topVia.m_paramList.m_branch.ptr, request->m_topVia.m_paramList.m_branch.len);
    m_fromTag = CKSString(request->m_fromValue.m_paramList.m_tag.ptr, request->m_fromValue.m_paramList.m_tag.len);
    m_toTag = CKSString(request->m_toValue.m_paramList.m_tag.ptr, request->m_toValue.m_paramList.m_tag.len);
    m_method = request->GetMethodId();
    m_cseq = static_cast<int>(request->m_cseqNumber);
  }
  if (response) {
    m_lastResponse.Assign(response);
    m_status = response->GetStatusCode();
  }
  m_state = state;
  // m_state mirrors the state machine's own state, so an import has to set both.
  if (CKFSM* machine = dynamic_cast<CKFSM*>(this)) machine->SetState(state);
}

int CKSIPTransaction::RunTransition(const char* tag, int old_state, int event, int new_state, int action) {
  ksip_trace4("ksip:TRN[%d]:[%s;R:%d;F:0x%X]:%.3T: %d >> %d [E:%d,T:%d]\n", m_id, tag, m_refCount, m_flags,
              old_state, new_state, event, action);
  // The action may terminate the transaction; the extra reference keeps it alive until the action
  // has returned. The new state is stored first, so the action and the TU see it, while old_state
  // tells where it came from.
  AddRef();
  m_state = new_state;
  int rc = RunAction(action, old_state);
  Release();
  return rc;
}

void CKSIPTransaction::TraceNoTransition(const char* tag, int state, int event) {
  ksip_trace4("ksip:TRN[%d]:[%s;R:%d;F:0x%X]:%.3T: NO FSM TRANSITION S:%d,E:%d; IGNORED\n", m_id, tag, m_refCount,
              m_flags, state, event);
}

int CKSIPTransaction::RunAction(int, int) { return -1; }

void CKSIPTransaction::DropQueue() {
  while (TKSendNode* node = m_queueHead) {
    m_queueHead = node->next;
    PutNode(node);
  }
  m_queueTail = nullptr;
  m_queueCount = 0;
}

CKSIPTransaction::TKSendNode* CKSIPTransaction::TakeNode() {
  TKSendNode* node = m_freeNodes;
  if (node) {
    m_freeNodes = node->next;
    node->next = nullptr;
    return node;
  }
  return new (std::nothrow) TKSendNode;
}

void CKSIPTransaction::PutNode(TKSendNode* node) {
  // The buffer is let go at once, so an idle node does not hold message text. The next pointer is
  // overwritten below, so callers read it beforehand.
  node->buffer.Release();
  node->text = nullptr;
  node->length = 0;
  node->next = m_freeNodes;
  m_freeNodes = node;
}
