/*
 * Turns the lines of a dialog sync record into typed fields. The base scanner splits a line at '='
 * and hands it to OnLine, which turns the key into a number, keeps the first text of that key in a
 * table and then converts the value into its field. Headers can span two lines, a name and then
 * its value, so the order of lines matters there. A caller reads the fields directly after the
 * scan or asks GetText for the raw text.
 */
#include "CKSIPDialogHAScanner.h"

#include <stdlib.h>

#include "common2/src/base/conn_clock.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/util/ksip_base64.h"

namespace {

// A signed decimal number; 0 when the text does not start with one.
int64_t number_of(const CKSString& text) {
  const char* p = text.GetString();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Stops the loop before the sum can overflow. The value is at most 4294967295 before a further
    // digit, so it ends no higher than 42949672959, which fits easily in 64 bits.
    if (value > 0xFFFFFFFFll) break;
  }
  return negative ? -value : value;
}

// The detour over unsigned accepts both spellings of a 32-bit value: "-1" and "4294967295" both
// come out as -1.
int32_t as_int(const CKSString& text) { return static_cast<int32_t>(static_cast<uint32_t>(number_of(text))); }
uint32_t as_unsigned(const CKSString& text) { return static_cast<uint32_t>(number_of(text)); }

// The decoded bytes of a Base64 value; empty when it does not decode to a byte.
CKSString decoded(const CKSString& text) {
  unsigned char* out = static_cast<unsigned char*>(malloc(KSIP_SYNC_MAX_DECODED));
  if (!out) return CKSString();
  int n = ksip_base64_decode(text.GetString(), out, KSIP_SYNC_MAX_DECODED);
  // A failed allocation and a failed decoding both give an empty string, which OnLine takes as a
  // sign to leave the field alone.
  CKSString result = n >= 1 ? CKSString(out, n) : CKSString();
  free(out);
  return result;
}

}  // namespace

CKSIPDialogHAScanner::CKSIPDialogHAScanner(CKSIPBufferManager* storage)
    : CKHdrScanner('='), m_routeSet(storage), m_extraHeaders(storage) {}

CKSIPDialogHAScanner::~CKSIPDialogHAScanner() {
  m_routeSet.Clear();
  m_extraHeaders.Clear();
}

// On an unseen key, out keeps its old content. For a repeated key this gives the first text, while
// a plain field holds the last one.
int CKSIPDialogHAScanner::GetText(int key, CKSString& out) const {
  const CKHashEx<int, CKSString>::Node* n = m_keys.Find(key);
  if (!n) return -1;
  out = n->value;
  return 0;
}

int CKSIPDialogHAScanner::OnLine(const TKSpan&, const TKSpan& key, const TKSpan& value) {
  // The writers never write a line with an empty value: such a record is broken as a whole.
  if (value.len <= 0) return 1;
  CKSString name = key.ptr && key.len > 0 ? CKSString(key.ptr, key.len) : CKSString();
  CKSString text = value.ptr && value.len > 0 ? CKSString(value.ptr, value.len) : CKSString();
  int k = 0;
  {
    const char* p = name.GetString();
    bool digits = *p != '\0';
    // The key must be digits from end to end. "5x", "+50" and an empty name stay at 0, which
    // matches no case; they share table entry 0, so the first of them is the one kept.
    for (const char* q = p; *q; ++q) digits = digits && *q >= '0' && *q <= '9';
    if (digits) k = static_cast<int>(number_of(name));
  }
  if (!m_keys.Find(k)) {
    CKHashEx<int, CKSString>::Node* n = m_keys.Insert(k);
    if (n) n->value = text;
  }
  switch (k) {
    case 1: m_recordKind = as_int(text); break;
    case 2: m_dialogId = as_int(text); break;
    case 3: m_callId = text; break;
    case 4: m_kindFlags = as_unsigned(text); break;
    case 50: m_optionFlags = as_unsigned(text); break;
    case 51: m_requestRequire = as_unsigned(text); break;
    case 52: m_responseRequire = as_unsigned(text); break;
    case 53: m_requestSupported = as_unsigned(text); break;
    case 54: m_responseSupported = as_unsigned(text); break;
    case 55: m_localTag = text; break;
    case 56: m_remoteTag = text; break;
    case 57: m_remoteTarget = text; break;
    case 58: m_requestUri = text; break;
    case 61: m_localEndPoint = text; break;
    case 62: m_remoteEndPoint = text; break;
    case 63: m_remoteContactEndPoint = text; break;
    case 64: m_remoteContact = text; break;
    case 65: m_localContact = text; break;
    case 66: m_transportType = as_int(text); break;
    case 67: m_transportHost = text; break;
    case 68: m_transportPort = as_int(text); break;
    case 69: m_viaPrefix = text; break;
    case 70: m_haWord = as_int(text); break;
    case 71: m_routeSet.AddHeader(KSIP_HDR_ROUTE, text, true); break;
    case 72: m_pendingName = text; break;
    case 73:
      // A value without a name before it is dropped.
      if (!m_pendingName.IsEmpty()) {
        m_extraHeaders.AddHeaderByName(m_pendingName, text, true);
        m_pendingName.Empty();
      }
      break;
    case 74: m_localCSeq = as_int(text); break;
    case 75: m_userAgent = text; break;
    case 200: m_invite200 = as_int(text); break;
    case 201: m_invite201 = as_int(text); break;
    case 202: m_invite202 = as_int(text); break;
    case 203: m_invite203 = static_cast<int16_t>(as_int(text)); break;
    case 204: {
      CKSString bytes = decoded(text);
      if (!bytes.IsEmpty()) m_invite204 = bytes;
      break;
    }
    case 205: {
      CKSString bytes = decoded(text);
      if (!bytes.IsEmpty()) m_invite205 = bytes;
      break;
    }
    // The record carries an age, since monotonic clocks of two machines do not compare. An age of
    // 5000 read at local time 90000 gives a start of 85000.
    case 206: m_invite206 = conn_monotonic_ms() - number_of(text); break;
    case 207: m_invite207 = as_int(text); break;
    case 208: m_invite208 = text; break;
    case 400: m_link400 = as_unsigned(text); break;
    case 401: m_link401 = as_unsigned(text); break;
    case 402: m_link402 = as_unsigned(text); break;
    case 403: m_link403 = as_unsigned(text); break;
    case 404: m_link404 = as_unsigned(text); break;
    case 405: m_link405 = text; break;
    default: break;
  }
  return 0;
}
