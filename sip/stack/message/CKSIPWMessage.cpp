/*
 * Manages the life of a parsed message: clearing it for reuse, copying it onto other text, and
 * cutting the top Via value when it is passed on. Its fields are mostly pointers and spans into
 * one text, so a copy first duplicates the characters and then shifts every pointer by the same
 * distance instead of parsing again. CopyFromShared and CopyInto prepare the text and call
 * CopyFrom; Clone allocates a buffer and goes through CopyFromShared. The Via methods rely on
 * m_via, the line, and m_topVia, its parsed first value.
 */
#include "CKSIPWMessage.h"

#include <stdlib.h>
#include <string.h>

#include "util/ksip_stats.h"

CKSIPWMessage::CKSIPWMessage() {
  Clear();
  ksip_stats_update(KSIP_STATS_MESSAGES_CREATED, 1);
}

CKSIPWMessage::~CKSIPWMessage() {
  ksip_stats_update(KSIP_STATS_MESSAGES_DELETED, 1);
  Recycle();
}

void CKSIPWMessage::Clear() {
  ClearOwn();
  m_uri.Clear();
  m_topVia.Clear();
  m_toValue.Clear();
  m_fromValue.Clear();
}

// Covers everything but the four nested values, which Clear clears and Reset resets.
// m_pHeaderHandler is left alone too, so it stays attached from one parse to the next until
// Recycle drops it. A new field that belongs to one message must be added here, or it leaks into
// the next.
void CKSIPWMessage::ClearOwn() {
  m_sourceAddress[0] = '\0';
  m_localPort = 0;
  m_sourcePort = 0;
  m_msgStart = nullptr;
  m_msgLength = 0;
  m_request = 0;
  m_methodId = 0;
  m_method.Clear();
  m_statusCode = 0;
  m_versionMajor = m_versionMinor = 0;
  m_requestUri.Clear();
  m_reason.Clear();
  m_headerBlock = nullptr;
  m_headerBlockLength = 0;
  m_body = nullptr;
  m_bodyLength = 0;
  m_moreData = 0;
  m_headerCount = 0;
  m_headers.Clear();
  m_viaTotal = m_recordRouteTotal = m_routeTotal = 0;
  m_via = m_callId = m_cseq = m_contentLength = m_contentType = TKSIPHdrRecord();
  m_contact = m_from = m_to = m_timestamp = m_route = m_expires = m_maxForwards = TKSIPHdrRecord();
  m_refusedError = 0;
  m_answerStatus = 0;
  m_answerReason = nullptr;
  m_lengthRefused = 0;
  m_receiveMode = 0;
  m_cseqNumber = 0;
  m_cseqMethod = 0;
  m_timestampTotal = 0;
  m_lineCount = 0;
  m_nameStart = m_valueStart = nullptr;
  m_nameLength = 0;
  m_valueLength = m_lineLength = 0;
  m_headerId = 0;
  m_hookLine.Clear();
  m_hookName.Clear();
  m_hookValue.Clear();
  m_error = 0;
}

void CKSIPWMessage::Reset() {
  // The effect of the base Reset (which clears) followed by the Reset of the values.
  ResetFields();
  ClearOwn();
  m_uri.Reset();
  m_topVia.Reset();
  m_toValue.Reset();
  m_fromValue.Reset();
}

int CKSIPWMessage::Release() {
  return ksip_release_owned(this, m_refCount, m_owner);
}

void CKSIPWMessage::Recycle() {
  m_pHeaderHandler = nullptr;
  Reset();  // leaves everything cleared too
}

// An address too long for the array is ignored and the previous one stays. A port outside 1 to
// 65535 is stored as 0, which RequestedRport then passes on as no port.
void CKSIPWMessage::SetSource(const char* address, int local_port, int source_port) {
  if (address) {
    size_t n = strlen(address);
    if (n < KSIP_SOURCE_ADDRESS_SIZE) memcpy(m_sourceAddress, address, n + 1);
  }
  m_localPort = local_port;
  m_sourcePort = source_port > 0 && source_port <= 65535 ? source_port : 0;
}

// Gives the source port only if the sender put an rport without a value in its top Via; a 0 makes
// PutViaWithReceived leave the parameter as it is.
int CKSIPWMessage::RequestedRport() const {
  const CKSIPWViaParams& params = m_topVia.m_paramList;
  return m_topVia.IsParsed() && params.m_hasRport && params.m_rport.len == 0 ? m_sourcePort : 0;
}

// Expects m_text to hold the message's characters already, which is the callers' part. The refusal
// and answer fields and m_receiveMode are not carried over; the callers' Reset has zeroed them.
int CKSIPWMessage::CopyFrom(const CKSIPWMessage& other) {
  if (other.m_state != KSIP_STATE_PARSED || !m_text) return -1;
  // Distances count from the message start, not from other's m_text, because the callers copy from
  // m_msgStart: a header 40 characters into the message lands at m_text + 40.
  const char* from = other.m_msgStart;
  char* to = m_text;
  // Null marks an absent part and must stay null, not become an address computed from it.
  auto rebase = [from, to](char* p) -> char* { return p ? to + (p - from) : nullptr; };
  auto record = [&rebase](const TKSIPHdrRecord& r) {
    TKSIPHdrRecord out = r;
    out.start = rebase(r.start);
    out.value = rebase(r.value);
    return out;
  };

  memcpy(m_sourceAddress, other.m_sourceAddress, sizeof(m_sourceAddress));
  m_localPort = other.m_localPort;
  m_sourcePort = other.m_sourcePort;
  m_msgStart = to;
  m_msgLength = other.m_msgLength;
  m_request = other.m_request;
  m_methodId = other.m_methodId;
  m_method = other.m_method.Rebased(from, to);
  m_statusCode = other.m_statusCode;
  m_versionMajor = other.m_versionMajor;
  m_versionMinor = other.m_versionMinor;
  m_requestUri = other.m_requestUri.Rebased(from, to);
  m_reason = other.m_reason.Rebased(from, to);
  m_headerBlock = rebase(other.m_headerBlock);
  m_headerBlockLength = other.m_headerBlockLength;
  m_body = rebase(other.m_body);
  m_bodyLength = other.m_bodyLength;
  // The copy holds this one message only, so nothing can follow it in the text.
  m_moreData = 0;
  m_headerCount = other.m_headerCount;
  m_viaTotal = other.m_viaTotal;
  m_recordRouteTotal = other.m_recordRouteTotal;
  m_routeTotal = other.m_routeTotal;
  m_via = record(other.m_via);
  m_callId = record(other.m_callId);
  m_cseq = record(other.m_cseq);
  m_cseqNumber = other.m_cseqNumber;
  m_cseqMethod = other.m_cseqMethod;
  m_contentLength = record(other.m_contentLength);
  m_contentType = record(other.m_contentType);
  m_contact = record(other.m_contact);
  m_from = record(other.m_from);
  m_to = record(other.m_to);
  m_timestamp = record(other.m_timestamp);
  m_timestampTotal = other.m_timestampTotal;
  m_route = record(other.m_route);
  m_expires = record(other.m_expires);
  m_maxForwards = record(other.m_maxForwards);

  // These fields describe the line being scanned and would otherwise point into old text.
  m_lineCount = 0;
  m_nameStart = m_valueStart = nullptr;
  m_nameLength = 0;
  m_valueLength = m_lineLength = 0;
  m_headerId = 0;
  m_hookLine.Clear();
  m_hookName.Clear();
  m_hookValue.Clear();

  // A parsed value is copied onto the new text; one not parsed stays unparsed.
  auto value = [&rebase](auto& mine, const auto& theirs) {
    if (theirs.IsParsed())
      mine.CopyInto(rebase(theirs.GetText()), theirs);
    else
      mine.Reset();
  };
  value(m_uri, other.m_uri);
  value(m_topVia, other.m_topVia);
  value(m_toValue, other.m_toValue);
  value(m_fromValue, other.m_fromValue);
  // The parsed state is set only after this succeeds, so a message that was just reset stays
  // unparsed when the index cannot be copied.
  if (m_headers.CopyFrom(&other.m_headers) != 0) return -1;
  m_error = 0;
  m_state = KSIP_STATE_PARSED;
  return 0;
}

// The buffer must have room for other's m_msgLength characters; no NUL is added. other must be a
// different object, since Reset runs before its text is read.
int CKSIPWMessage::CopyFromShared(const CKXPtr<char>& buffer, const CKSIPWMessage* other) {
  if (buffer.IsEmpty() || !other || other->m_state != KSIP_STATE_PARSED) return -1;
  // Reset releases m_buffer, which may be the very buffer passed in; this reference keeps it alive
  // until it is assigned again.
  CKXPtr<char> keep(buffer);
  Reset();
  Clear();
  memcpy(keep.Get(), other->m_msgStart, static_cast<size_t>(other->m_msgLength));
  m_buffer.Assign(keep);
  m_text = keep.Get();
  m_length = other->m_msgLength;
  return CopyFrom(*other);
}

// No reference is taken, so the caller must keep the buffer alive for as long as the message uses
// it.
int CKSIPWMessage::CopyInto(char* buffer, const CKSIPWMessage* other) {
  if (!buffer || !other || other->m_state != KSIP_STATE_PARSED) return -1;
  Reset();
  Clear();
  memcpy(buffer, other->m_msgStart, static_cast<size_t>(other->m_msgLength));
  m_text = buffer;
  m_length = other->m_msgLength;
  return CopyFrom(*other);
}

int CKSIPWMessage::Clone(const CKSIPWMessage* other) {
  if (!other || other->m_state != KSIP_STATE_PARSED) return -1;
  char* copy = static_cast<char*>(malloc(other->m_msgLength > 0 ? static_cast<size_t>(other->m_msgLength) : 1));
  if (!copy) return -1;
  CKXPtr<char> buffer;
  // On failure no handle owns the memory, so it is freed by hand. On success the local handle ends
  // with this method and the message's own reference remains.
  if (buffer.Attach(copy, nullptr) != 0) {
    free(copy);
    return -1;
  }
  return CopyFromShared(buffer, other);
}

// m_nextValue is the offset, within the header value, of the value after the first comma, and
// negative if there is none. For "Via: A,B" it is 2, so 2 characters go; for a single value the
// whole line goes.
int CKSIPWMessage::TopViaRemovedLength() const {
  if (!m_via.IsSet()) return 0;
  return m_topVia.m_nextValue < 0 ? m_via.line_length : m_topVia.m_nextValue;
}

// Takes the comma off again: for "A,B" the top value is 2 - 1 = 1 character long.
int CKSIPWMessage::TopViaValueLength() const {
  if (!m_via.IsSet()) return 0;
  return m_topVia.m_nextValue < 0 ? m_via.value_length : m_topVia.m_nextValue - 1;
}

// Expects in to stand at the start of the top Via line and leaves it behind that line. out needs
// room for the line less TopViaRemovedLength and moves on by what was written.
void CKSIPWMessage::CopyViaWithoutTop(char*& out, const char*& in) const {
  if (!m_via.IsSet()) return;
  if (m_topVia.m_nextValue < 0) {
    in += m_via.line_length;
    return;
  }
  // The header name is kept for the values that remain: for "Via: A,B" the head is 5 characters, 5
  // + 2 = 7 are passed over in the source, and "Via: B" comes out.
  size_t head = static_cast<size_t>(m_via.value - m_via.start);
  memcpy(out, in, head);
  out += head;
  size_t skipped = head + static_cast<size_t>(m_topVia.m_nextValue);
  size_t rest = static_cast<size_t>(m_via.line_length) - skipped;
  memcpy(out, in + skipped, rest);
  out += rest;
  in += m_via.line_length;
}
