/*
 * Splits an address value into display name, URI and parameters without copying: the spans point
 * into the caller's text, which must outlive them. Parse resets everything, lets Split find the
 * pieces and parse the URI, then hands the parameter text to the list. An error in any step puts
 * the whole value in the error state. CopyFrom repeats the result on a second copy of the text by
 * moving the spans, with no new parse.
 */
#include "CKSIPWEndPoint.h"

#include <string.h>

#include "util/ksip_error.h"
#include "ksip_text.h"

CKSIPWEndPoint::CKSIPWEndPoint() { Clear(); }

void CKSIPWEndPoint::Clear() {
  ClearOwn();
  m_uri.Clear();
  m_paramList.Clear();
}

// Leaves m_uri and m_paramList alone, so a caller must clear or reset these itself.
void CKSIPWEndPoint::ClearOwn() {
  m_display.Clear();
  m_uriText.Clear();
  m_params.Clear();
  m_paramText.Clear();
  m_error = 0;
}

void CKSIPWEndPoint::Reset() {
  // The base Reset (fields, then Clear) and the parts' Reset, clearing them once.
  ResetFields();
  ClearOwn();
  m_uri.Reset();
  m_paramList.Reset();
}

int CKSIPWEndPoint::Split() {
  char* text = m_text;
  char* end = text + m_length;
  char* quote = ksip_find_char(text, end, '"');
  char* laquot = ksip_find_char(text, end, '<');
  char* params = nullptr;
  // A quote counts as the start of a display name only when it comes before the first "<"; a later
  // one lies in the URI or the parameters.
  if (quote && (!laquot || laquot > quote)) {
    const char* close = ksip_find_end_quote_n(quote + 1, static_cast<int>(end - quote - 1));
    if (!close) return KSIP_ERR_ENDPOINT_MISSING_ENDQUOTE;
    char* after = const_cast<char*>(close) + 1;
    // The search restarts behind the closing quote because a quoted name may itself contain "<",
    // as in "a<b" <sip:c>.
    laquot = ksip_find_char(after, end, '<');
    if (!laquot) return KSIP_ERR_ENDPOINT_MISSING_LAQUOT;
    char* raquot = ksip_find_char(laquot + 1, end, '>');
    if (!raquot) return KSIP_ERR_ENDPOINT_MISSING_RAQUOT;
    m_display = TKSpan(quote, static_cast<int32_t>(after - quote));
    m_uriText = TKSpan(laquot + 1, static_cast<int32_t>(raquot - laquot - 1));
    params = ksip_find_char(raquot + 1, end, ';');
  } else if (laquot) {
    char* raquot = ksip_find_char(laquot + 1, end, '>');
    if (!raquot) return KSIP_ERR_ENDPOINT_MISSING_RAQUOT;
    char* display_end = ksip_trim_lws(text, laquot);
    if (display_end > text) m_display = TKSpan(text, static_cast<int32_t>(display_end - text));
    m_uriText = TKSpan(laquot + 1, static_cast<int32_t>(raquot - laquot - 1));
    params = ksip_find_char(raquot + 1, end, ';');
  } else {
    // Without angle brackets, a semicolon before the "@" is part of the user name:
    // "sip:a;b@h;tag=1" gives the URI "sip:a;b@h" and the parameters ";tag=1".
    char* at = ksip_find_char(text, end, '@');
    params = ksip_find_char(at ? at : text, end, ';');
    // White space before the parameters separates them; it is not the URI's.
    m_uriText = TKSpan(text, static_cast<int32_t>(ksip_trim_lws(text, params ? params : end) - text));
  }
  if (params) {
    m_params = TKSpan(params, static_cast<int32_t>(end - params));
    m_paramText = TKSpan(params + 1, static_cast<int32_t>(end - params - 1));
  }
  // An absolute URI of a scheme the stack does not know is kept as opaque text.
  if (m_uri.ParseAny(m_uriText.ptr, m_uriText.len) != KSIP_STATE_PARSED) {
    // An empty URI records no error of its own; the value is still not a valid address.
    return m_uri.GetError() ? m_uri.GetError() : KSIP_ERR_URI_INVALID_FORMAT;
  }
  return 0;
}

int CKSIPWEndPoint::Parse(char* text, int length) {
  Reset();
  if (!text || length <= 0) return m_state;
  TakeText(text, length);  // Reset has cleared every part
  int error = Split();
  if (error) return Fail(error);
  // A value that ends in a bare ";" fails here, since the list finds no name after it.
  if (m_params.IsSet()) {
    int list = m_paramList.Parse(m_params.ptr, m_params.len);
    if (list != KSIP_STATE_EMPTY && list != KSIP_STATE_PARSED) return Fail(m_paramList.GetError());
  }
  m_state = KSIP_STATE_PARSED;
  return m_state;
}

int CKSIPWEndPoint::CopyFrom(const CKSIPWEndPoint& other) {
  // The spans move by their distance from other's text, so m_text must already point at the copied
  // characters.
  if (!CanCopyFrom(other)) return -1;
  const char* from = other.m_text;
  m_display = other.m_display.Rebased(from, m_text);
  m_uriText = other.m_uriText.Rebased(from, m_text);
  m_params = other.m_params.Rebased(from, m_text);
  m_paramText = other.m_paramText.Rebased(from, m_text);
  // A URI that was not parsed is reset, so that nothing of an earlier value stays behind.
  if (other.m_uri.GetState() == KSIP_STATE_PARSED)
    m_uri.CopyInto(m_uriText.ptr, other.m_uri);
  else
    m_uri.Reset();
  CopyList(m_paramList, m_params.ptr, other.m_paramList);
  return CopyDone(other);
}
