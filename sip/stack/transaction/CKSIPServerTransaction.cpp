/*
 * Holds what the server transactions share: the first request, the address for responses, the
 * latest response and the rules for matching later requests. HandleMessage fills in the
 * identifying fields and the response address, and then takes a transport. Respond only stores a
 * response; SendResponse sends the stored one, first trying to reconnect if a reliable transport
 * is gone. While m_reconnecting is set, the connect and exception handlers treat their event as
 * the outcome of that attempt.
 */
#include "CKSIPServerTransaction.h"

#include <string.h>
#include <strings.h>

#include "CKSIPTransactionManager.h"
#include "transport/CKSIPTransport.h"
#include "message/ksip_method.h"
#include "util/ksip_stats.h"
#include "util/ksip_trace.h"

namespace {

CKSString span_text(const TKSpan& span) {
  return span.ptr && span.len > 0 ? CKSString(span.ptr, span.len) : CKSString();
}

// Absent and empty tags are the same; letters fold.
bool same_nocase(const TKSpan& span, const CKSString& text) {
  // A null pointer counts as length 0 whatever len says, so a missing tag equals an empty string.
  int n = span.ptr ? span.len : 0;
  if (n != text.GetLength()) return false;
  return n == 0 || strncasecmp(span.ptr, text.GetString(), static_cast<size_t>(n)) == 0;
}

bool same_nocase(const TKSpan& a, const TKSpan& b) {
  int na = a.ptr ? a.len : 0;
  int nb = b.ptr ? b.len : 0;
  if (na != nb) return false;
  return na == 0 || strncasecmp(a.ptr, b.ptr, static_cast<size_t>(na)) == 0;
}

// Unlike the tag comparison, this one is case-sensitive; it serves the Via host and the whole Via
// value.
bool same_bytes(const TKSpan& a, const TKSpan& b) {
  int na = a.ptr ? a.len : 0;
  int nb = b.ptr ? b.len : 0;
  if (na != nb) return false;
  return na == 0 || memcmp(a.ptr, b.ptr, static_cast<size_t>(na)) == 0;
}

// The text of the first value of the top Via.
TKSpan top_via_value(const CKSIPWMessage* m) {
  const CKSIPWVia& via = m->m_topVia;
  if (!via.GetText()) return TKSpan();
  int n = via.GetLength();
  // Cuts the text before the separator that precedes the next value. For "A;x , B" with
  // m_nextValue 5, n becomes 4, and the loop below drops the blank, leaving "A;x".
  if (via.m_nextValue > 0 && via.m_nextValue - 1 < n) n = via.m_nextValue - 1;
  while (n > 0 && (via.GetText()[n - 1] == ' ' || via.GetText()[n - 1] == '\t')) --n;
  return TKSpan(via.GetText(), n);
}

}  // namespace

CKSIPServerTransaction::CKSIPServerTransaction() {
  m_responseHost[0] = '\0';
  ksip_stats_update(KSIP_STATS_ST_CREATED, 1);
}

CKSIPServerTransaction::~CKSIPServerTransaction() { ksip_stats_update(KSIP_STATS_ST_DELETED, 1); }

int CKSIPServerTransaction::HandleMessage(const CKXPtrCOM<CKSIPWMessage>& request, CKSIPTransport* transport) {
  // Later messages return 0 and change nothing, so the derived classes can run repeated requests
  // and ACKs through here too.
  if (!m_request.IsEmpty()) return 0;
  if (!m_manager || request.IsEmpty() || !transport) return -1;
  m_request = request;
  m_callId = span_text(request->m_callId.Value());
  m_branch = span_text(request->m_topVia.m_paramList.m_branch);
  m_fromTag = span_text(request->m_fromValue.m_paramList.m_tag);
  m_toTag = span_text(request->m_toValue.m_paramList.m_tag);
  m_method = request->GetMethodId();
  m_cseq = static_cast<int>(request->m_cseqNumber);

  m_reliable = transport->m_type != 1 ? 1 : 0;
  m_transportType = transport->m_type;
  const char* source = transport->m_altSourceHost[0] ? transport->m_altSourceHost : transport->m_peerHost;
  size_t n = strnlen(source, KSIP_PEER_HOST_SIZE);
  // A longer host is cut to leave room for the terminating null.
  if (n > KSIP_RESPONSE_HOST_SIZE - 1) n = KSIP_RESPONSE_HOST_SIZE - 1;
  memcpy(m_responseHost, source, n);
  m_responseHost[n] = '\0';
  // RFC 3581: an rport without a value sends the response back to the port the request
  // came from, which a NAT in between may have changed.
  const int rport = m_reliable ? 0 : request->RequestedRport();
  // The port comes from rport, then from the Via, then from the default: a Via port of 5070
  // without rport gives 5070, and no port at all gives 5060.
  m_responsePort = rport ? rport : request->m_topVia.m_port != 0 ? request->m_topVia.m_port : 5060;

  // A reliable transport answers over the connection the request came on. Otherwise the target is
  // worked out from m_responseHost and m_responsePort, so both must be set before this point.
  if (m_reliable) return SetTransport(transport) == 0 ? 0 : -1;
  return AcquireTargetTransport(request.Get());
}

int CKSIPServerTransaction::Match(const CKSIPWMessage* m, const char* branch) {
  if (!m || !m->IsRequest()) return 0;
  ksip_trace3("ksip:TRN[%d]: Match <<\n", m_id);
  bool ack = m->GetMethodId() == KSIP_METHOD_ACK;
  if (ack && m_method != KSIP_METHOD_INVITE) {
    ksip_trace3("ksip:TRN[%d]: Match >> FALSE: ACK & NON-INVITE ST\n", m_id);
    return 0;
  }
  const CKSIPWMessage* r = m_request.Get();
  if (ack) {
    // The ACK of a 2xx is a transaction of its own in SIP, with a new branch, so it is recognised
    // by both tags and the CSeq number instead. The flag applies the same test to an ACK whatever
    // the response status.
    bool forced = (m_flags & KSIP_TRN_FLAG_ANY_ACK_IS_2XX_ACK) != 0;
    if (forced) ksip_trace3("ksip:TRN[%d]: FORCING MATCH(ACK2XX)\n", m_id);
    if (forced || (m_responseStatus >= 200 && m_responseStatus <= 299)) {
      if (!same_nocase(m->m_toValue.m_paramList.m_tag, m_localTag)) {
        ksip_trace3("ksip:TRN[%d]: Match(ACK2XX) >> FALSE: To Tag mismatch for ACK\n", m_id);
        return 0;
      }
      if (!same_nocase(m->m_fromValue.m_paramList.m_tag, m_fromTag)) {
        ksip_trace3("ksip:TRN[%d]: Match(ACK2XX) >> FALSE: From Tag mismatch\n", m_id);
        return 0;
      }
      if (static_cast<int>(m->m_cseqNumber) == m_cseq) {
        ksip_trace3("ksip:TRN[%d]: Match(ACK2XX) >> TRUE\n", m_id);
        return 1;
      }
      ksip_trace3("ksip:TRN[%d]: Match(ACK2XX) >> FALSE: CSeq Num mismatch\n", m_id);
      return 0;
    }
  }
  // Without the first request there is nothing to compare with.
  if (!r) return 0;
  // Without a branch, the request has to agree field by field with the stored one: URI, tags, top
  // Via and CSeq.
  if (!branch || !branch[0]) {
    if (!m->m_uri.IsEqual(r->m_uri)) {
      ksip_trace3("ksip:TRN[%d]: Match(DEPR) >> FALSE: Start line URI mismatch\n", m_id);
      return 0;
    }
    if (ack) {
      // The To tag of an ACK is the one given out in the response, so it is compared with
      // m_localTag; a repeated request still carries the To tag of the original.
      if (!same_nocase(m->m_toValue.m_paramList.m_tag, m_localTag)) {
        ksip_trace3("ksip:TRN[%d]: Match(DEPR) >> FALSE: To Tag mismatch for ACK\n", m_id);
        return 0;
      }
    } else if (!same_nocase(m->m_toValue.m_paramList.m_tag, r->m_toValue.m_paramList.m_tag)) {
      ksip_trace3("ksip:TRN[%d]: Match(DEPR) >> FALSE: To Tag mismatch\n", m_id);
      return 0;
    }
    if (!same_nocase(m->m_fromValue.m_paramList.m_tag, r->m_fromValue.m_paramList.m_tag)) {
      ksip_trace3("ksip:TRN[%d]: Match(DEPR) >> FALSE: From Tag mismatch\n", m_id);
      return 0;
    }
    if (!same_bytes(top_via_value(m), top_via_value(r))) {
      ksip_trace3("ksip:TRN[%d]: Match(DEPR) >> FALSE: First Via mismatch\n", m_id);
      return 0;
    }
    if (m->m_cseqNumber != r->m_cseqNumber) {
      ksip_trace3("ksip:TRN[%d]: Match(DEPR) >> FALSE: CSeq Num mismatch\n", m_id);
      return 0;
    }
    // An ACK is exempt, because its CSeq names ACK while m_method is INVITE.
    if (!ack && m->m_cseqMethod != m_method) {
      ksip_trace3("ksip:TRN[%d]: Match(DEPR) >> FALSE: CSeq Req mismatch\n", m_id);
      return 0;
    }
    ksip_trace3("ksip:TRN[%d]: Match(DEPR) >> TRUE\n", m_id);
    return 1;
  }
  // A branch that is not empty only selects this set of checks; its text is not compared here.
  if (!same_bytes(m->m_topVia.m_host, r->m_topVia.m_host)) {
    ksip_trace3("ksip:TRN[%d]: Match(3261) >> FALSE: Sent-by host mismatch\n", m_id);
    return 0;
  }
  if (m->m_topVia.m_port != r->m_topVia.m_port) {
    ksip_trace3("ksip:TRN[%d]: Match(3261) >> FALSE: Sent-by port mismatch\n", m_id);
    return 0;
  }
  if (!ack && m->m_cseqMethod != m_method) {
    ksip_trace3("ksip:TRN[%d]: Match(3261) >> FALSE: CSeq method mismatch\n", m_id);
    return 0;
  }
  ksip_trace3("ksip:TRN[%d]: Match(3261) >> TRUE\n", m_id);
  return 1;
}

void CKSIPServerTransaction::SetResponseAddress(const char* host, int port, int type) {
  size_t n = host ? strnlen(host, KSIP_RESPONSE_HOST_SIZE - 1) : 0;
  // A null host leaves an empty string, and GetResponseTarget then falls back to the host in the
  // Via.
  if (n) memcpy(m_responseHost, host, n);
  m_responseHost[n] = '\0';
  m_responsePort = port;
  m_transportType = type;
}

int CKSIPServerTransaction::AcquireTargetTransport(CKSIPWMessage* message) {
  CKSString host;
  int port = 0;
  int type = 0;
  if (GetResponseTarget(message, host, port, type) != 0) return -1;
  return AcquireTransport(type, host.GetString(), port) == 0 ? 0 : -1;
}

int CKSIPServerTransaction::GetResponseTarget(const CKSIPWMessage* message, CKSString& host, int& port,
                                              int& type) {
  // Only unreliable transports have a computed target; reliable ones use the connection or
  // reconnect in SendResponse.
  if (m_reliable) return -1;
  const TKSpan maddr = message ? message->m_topVia.m_paramList.m_maddr : TKSpan();
  // An maddr in the Via wins over the stored source address, and the host in the Via comes last.
  if (maddr.ptr && maddr.len > 0)
    host = span_text(maddr);
  else if (m_responseHost[0])
    host = m_responseHost;
  else if (message)
    host = span_text(message->m_topVia.m_host);
  else
    host.Empty();
  port = m_responsePort;
  type = 1;
  return 0;
}

int CKSIPServerTransaction::Respond(int status, const CKXPtr<char>& text, int length, const char* to_tag) {
  m_responseText = text;
  m_responseLength = length;
  m_responseStatus = status & 0xFFFF;
  // A null to_tag keeps the earlier tag. Match needs this value to recognise the ACK.
  if (to_tag) m_localTag = to_tag;
  ksip_stats_status(m_responseStatus, KSIP_STATS_GENERATED);
  return 0;
}

int CKSIPServerTransaction::SendResponse() {
  if (!GetTransport() && m_reliable) {
    // Type 0 means that no transport type is recorded, so the one named in the top Via is used for
    // reconnecting.
    if (m_transportType == 0 && !m_request.IsEmpty()) {
      m_transportType = m_request->m_topVia.m_transport;
      ksip_trace3("ksip:TRN[%d]: Set transaction transport type as indicated in first Via\n", m_id);
    }
    ksip_trace3("ksip:TRN[%d]: SendResponse >> Reconnecting...\n", m_id);
    if (AcquireTransport(m_transportType, m_responseHost, m_responsePort) == 0) {
      // The outcome arrives later through KSIPOXH_HandleConnect or KSIPOXH_HandleException; the
      // response is still passed to SendData below in the meantime.
      m_reconnecting = 1;
    } else {
      // The connect failed at once: no exception event will follow, so tell the TU now.
      ksip_trace3("ksip:TRN[%d]: KSIPOXH_HandleException >> failed to reconnect\n", m_id);
      NotifyTU(CKSIPTransactionUser::TransportERR);
    }
  }
  ksip_stats_status(m_responseStatus, KSIP_STATS_SENT);
  return SendData(m_responseText.Get(), &m_responseText, m_responseLength);
}

int CKSIPServerTransaction::KSIPOXH_HandleConnect(CKSIPTransport* transport) {
  if (m_reconnecting) {
    // Cleared so that a later exception on this connection is not reported as a failed reconnect.
    m_reconnecting = 0;
    ksip_trace3("ksip:TRN[%d]: KSIPOXH_HandleConnect >> successfully reconnected\n", m_id);
  }
  return CKSIPTransaction::KSIPOXH_HandleConnect(transport);
}

int CKSIPServerTransaction::KSIPOXH_HandleException(CKSIPTransport* transport) {
  if (m_reconnecting) {
    // The flag is cleared before the TU is told, so one failed attempt gives one TransportERR from
    // here.
    m_reconnecting = 0;
    ksip_trace3("ksip:TRN[%d]: KSIPOXH_HandleException >> failed to reconnect\n", m_id);
    NotifyTU(CKSIPTransactionUser::TransportERR);
  }
  return CKSIPTransaction::KSIPOXH_HandleException(transport);
}
