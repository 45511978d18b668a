/*
 * Stores an outgoing request together with the fields that identify it, takes a transport for its
 * target and hands the message bytes to that transport. SendRequest has to come first, because
 * Transmit reads the request it stores and Match compares responses with the method it copies.
 */
#include "CKSIPClientTransaction.h"

#include "CKSIPTransactionManager.h"
#include "util/ksip_stats.h"
#include "util/ksip_trace.h"

namespace {

CKSString span_text(const TKSpan& span) {
  return span.ptr && span.len > 0 ? CKSString(span.ptr, span.len) : CKSString();
}

}  // namespace

CKSIPClientTransaction::CKSIPClientTransaction() { ksip_stats_update(KSIP_STATS_CT_CREATED, 1); }

CKSIPClientTransaction::~CKSIPClientTransaction() { ksip_stats_update(KSIP_STATS_CT_DELETED, 1); }

int CKSIPClientTransaction::HandleMessage(const CKXPtrCOM<CKSIPWMessage>&, CKSIPTransport*) { return 0; }

int CKSIPClientTransaction::Match(const CKSIPWMessage* message, const char*) {
  return message && message->m_cseqMethod == m_method ? 1 : 0;
}

int CKSIPClientTransaction::Transmit() {
  // A backup manager returns 0 here, so the caller sees success although nothing was sent;
  // KSIP_TRN_FLAG_HA_SEND lifts this.
  if (m_manager && m_manager->IsBackup() && !(m_flags & KSIP_TRN_FLAG_HA_SEND)) {
    ksip_trace4("ksip:TRN[%d]:MSG:>>>>SUPPRESSED(HA:BACKUP)<<<<\n", m_id);
    return 0;
  }
  CKXPtrCOM<CKSIPWMessage> request(m_request.Get());
  if (request.IsEmpty()) return -1;
  ksip_stats_message(request.Get(), KSIP_STATS_SENT);
  return SendData(request->MessageStart(), &request->GetBuffer(), request->MessageLength());
}

int CKSIPClientTransaction::SendRequest(CKSIPWMessage* request, int type, const char* host, int port) {
  // The request stays stored even when AcquireTransport fails below, so a second call on the same
  // object gives -1.
  if (!request || !host || port <= 0 || !m_request.IsEmpty()) return -1;
  ksip_stats_message(request, KSIP_STATS_GENERATED);
  m_request.Assign(request);
  m_callId = span_text(request->m_callId.Value());
  m_branch = span_text(request->m_topVia.m_paramList.m_branch);
  m_fromTag = span_text(request->m_fromValue.m_paramList.m_tag);
  m_toTag = span_text(request->m_toValue.m_paramList.m_tag);
  m_method = request->GetMethodId();
  m_cseq = static_cast<int>(request->m_cseqNumber);
  // Only type 1 counts as unreliable.
  m_reliable = type != 1 ? 1 : 0;
  return AcquireTransport(type, host, port) == 0 ? 0 : -1;
}
