/*
 * Helpers for moving URIs, end points and header values between messages, header sets and strings.
 * The keep and parse functions copy into a fresh buffer from the factory and assign their output
 * last, so a failure returns -1 and leaves the output unchanged. Functions returning a TKSpan copy
 * nothing: the span points into the caller's text and is good for as long as that text. Functions
 * returning a CKSString give an empty string for missing input.
 */
#include "ksip_dialog_util.h"

#include <string.h>

#include <vector>

#include "sip/stack/message/CKHdrInfo.h"
#include "sip/stack/message/CKHdrIterator.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/transaction/CKSIPTransaction.h"

int ksip_hdrset_append(CKHdrSet& to, const CKHdrSet& from) {
  // Appending a set to itself would add entries to the list being walked, so the walk might not
  // end.
  if (&to == &from) return -1;
  for (CKXPtr<CKHdrInfo> e(from.First()); !e.IsEmpty(); e.Assign(e->m_next)) {
    CKSString value = ksip_hdrset_value(e.Get());
    // Id 0 means a header without a known id, which can be carried over by name alone.
    int rc = e->m_id != 0 ? to.AddHeader(e->m_id, value, true)
                          : to.AddHeaderByName(CKSString(e->m_name.Get(), e->m_nameLength), value, true);
    // Entries appended before the failure stay in the target set.
    if (rc != 0) return -1;
  }
  return 0;
}

// The new value takes the place of the first header with this id and later ones are dropped:
// replacing B in A, B, C, B gives A, new B, C. With no such header the value is added as a new
// one.
int ksip_hdrset_replace(CKHdrSet& set, int id, const CKSString& value) {
  CKXPtr<CKHdrInfo> found;
  if (set.Find(found, id) != 0) return set.AddHeader(id, value, true);
  // Entries cannot be edited in place: the set is rebuilt in order from its entries'
  // shared buffers.
  std::vector<CKXPtr<CKHdrInfo>> entries;
  // The vector's pointers hold the entries, so their buffers can still be used after the set is
  // cleared.
  for (CKXPtr<CKHdrInfo> e(set.First()); !e.IsEmpty(); e.Assign(e->m_next)) entries.push_back(e);
  set.Clear();
  bool placed = false;
  // Failures are collected rather than ending the loop, so the remaining headers are still put
  // back; on -1 the set has nevertheless been changed.
  int rc = 0;
  for (const auto& e : entries) {
    if (e->m_id == id) {
      if (!placed) rc |= set.AddHeader(id, value, true);
      placed = true;
      continue;
    }
    rc |= set.InsertHeader(e->m_id, e->m_name, e->m_nameLength, e->m_value, e->m_valueLength, true);
  }
  return rc == 0 ? 0 : -1;
}

CKSString ksip_hdrset_value(const CKHdrInfo* entry) {
  if (!entry || entry->m_value.IsEmpty() || entry->m_valueLength <= 0) return CKSString();
  return CKSString(entry->m_value.Get(), entry->m_valueLength);
}

namespace {

// A buffer of length + 1 bytes holding the text and a NUL.
bool text_buffer(CKSIPWMessageFactory* factory, CKXPtr<char>& out, const char* text, int length) {
  // Checked before the allocation, so an empty text counts as a failure, not as an empty value.
  if (!factory || !text || length <= 0) return false;
  if (factory->AllocBuffer(out, length + 1).IsEmpty()) return false;
  memcpy(out.Get(), text, static_cast<size_t>(length));
  out.Get()[length] = '\0';
  return true;
}

// Copies a parsed value into a buffer of its own, so the result does not depend on the message it
// came from. The extra byte takes the closing NUL.
template <class T>
int keep(CKSIPWMessageFactory* factory, T& out, const T& in) {
  if (!factory || !in.IsParsed() || in.GetLength() <= 0) return -1;
  CKXPtr<char> buffer;
  if (factory->AllocBuffer(buffer, in.GetLength() + 1).IsEmpty()) return -1;
  T copy;
  if (copy.CopyFromShared(buffer, in) != 0) return -1;
  buffer.Get()[in.GetLength()] = '\0';
  out = copy;
  return 0;
}

// Parses a private copy of the text, which the caller may then release. Anything short of
// KSIP_STATE_PARSED is a failure.
template <class T>
int parse(CKSIPWMessageFactory* factory, T& out, const char* text, int length) {
  CKXPtr<char> buffer;
  if (!text_buffer(factory, buffer, text, length)) return -1;
  T parsed;
  if (parsed.ParseShared(buffer, length) != KSIP_STATE_PARSED) return -1;
  out = parsed;
  return 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int ksip_dialog_keep(CKSIPWMessageFactory* factory, CKSIPWURI& out, const CKSIPWURI& in) {
  return keep(factory, out, in);
}

int ksip_dialog_keep(CKSIPWMessageFactory* factory, CKSIPWEndPoint& out, const CKSIPWEndPoint& in) {
  return keep(factory, out, in);
}

int ksip_dialog_parse(CKSIPWMessageFactory* factory, CKSIPWURI& out, const char* text, int length) {
  return parse(factory, out, text, length);
}

int ksip_dialog_parse(CKSIPWMessageFactory* factory, CKSIPWEndPoint& out, const char* text, int length) {
  return parse(factory, out, text, length);
}

// A text of nothing but spaces gives length 0 with a pointer that is not null, so callers should
// test the length.
TKSpan ksip_dialog_trim(const TKSpan& span) {
  if (!span.ptr) return TKSpan();
  char* start = span.ptr;
  char* end = span.ptr + span.len;
  while (start < end && is_space(*start)) ++start;
  while (end > start && is_space(end[-1])) --end;
  return TKSpan(start, static_cast<int32_t>(end - start));
}

CKSString ksip_dialog_text(const TKSpan& span) {
  return span.ptr && span.len > 0 ? CKSString(span.ptr, span.len) : CKSString();
}

CKSString ksip_dialog_value_text(const CKSIPWBase& value) {
  return value.IsParsed() && value.GetText() && value.GetLength() > 0 ? CKSString(value.GetText(), value.GetLength())
                                                                      : CKSString();
}

// Splits a header value at its top-level commas; commas inside quotes or angle brackets do not
// count. The text "a,b" <x,y>, z gives two pieces, and a,,b also gives two because empty pieces
// are skipped. The result counts pieces beyond max as well, so it may exceed the number stored in
// out.
int ksip_dialog_split_values(const TKSpan& value, TKSpan* out, int max) {
  if (!value.ptr) return 0;
  int found = 0;
  char* p = value.ptr;
  char* end = value.ptr + value.len;
  char* start = p;
  bool quoted = false;
  int angle = 0;
  for (;; ++p) {
    // The end is tested before the character is read, and it also closes the last piece, even
    // inside an open quote.
    if (p == end || (*p == ',' && !quoted && angle == 0)) {
      TKSpan piece = ksip_dialog_trim(TKSpan(start, static_cast<int32_t>(p - start)));
      if (piece.len > 0) {
        if (found < max) out[found] = piece;
        ++found;
      }
      if (p == end) break;
      start = p + 1;
      continue;
    }
    // Steps over an escaped character so that \" does not close the quote. The bound matters:
    // skipping from the last character would carry p past end, and the loop would miss its stop.
    if (*p == '\\' && quoted && p + 1 < end) {
      ++p;
    } else if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && *p == '<') {
      ++angle;
    } else if (!quoted && *p == '>' && angle > 0) {
      // A stray > is ignored; a negative depth would keep later commas from splitting.
      --angle;
    }
  }
  return found;
}

// Reads the leading digits and stops at the first other character: 3600;x gives 3600, and a text
// without digits gives 0. A larger number is held at the maximum, so 4294967296 gives 4294967295
// instead of wrapping to 0.
uint32_t ksip_dialog_number(const TKSpan& span) {
  TKSpan s = ksip_dialog_trim(span);
  uint64_t value = 0;
  for (int i = 0; i < s.len && s.ptr[i] >= '0' && s.ptr[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(s.ptr[i] - '0');
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

bool ksip_dialog_same_nocase(const TKSpan& span, const CKSString& text) {
  // A null span counts as length 0 and so equals an empty text.
  int length = span.ptr ? span.len : 0;
  if (length != text.GetLength()) return false;
  for (int i = 0; i < length; ++i) {
    char a = span.ptr[i], b = text[i];
    // Folds ASCII letters by hand, which keeps the comparison independent of the locale.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

TKSpan ksip_dialog_header(const CKSIPWMessage* message, const char* name) {
  // A missing message, name or header gives the same empty span, so the caller cannot tell these
  // cases apart.
  if (!message || !name || !message->MessageStart()) return TKSpan();
  CKHdrIterator it(message->MessageStart(), &message->Headers(), name, true);
  return it.Found() ? ksip_dialog_trim(it.GetValueSpan()) : TKSpan();
}

TKSpan ksip_dialog_header(const CKSIPWMessage* message, int id) {
  if (!message || !message->MessageStart()) return TKSpan();
  CKHdrIterator it(message->MessageStart(), &message->Headers(), id);
  return it.Found() ? ksip_dialog_trim(it.GetValueSpan()) : TKSpan();
}

// Both pointers are used without a test and must not be null. The descriptor stores the plain
// transaction pointer and takes no hold on it; fields not set here keep their defaults of 0.
TKSIPTransactionDescriptor ksip_dialog_descriptor(CKSIPTransaction* transaction, const CKSIPWMessage* message,
                                                  int side, uint32_t flags) {
  TKSIPTransactionDescriptor d;
  d.id = static_cast<uint32_t>(transaction->GetId());
  d.cseq = message->m_cseqNumber;
  d.side = static_cast<uint16_t>(side);
  d.method = static_cast<uint32_t>(message->GetMethodId());
  d.transaction = transaction;
  d.flags = flags;
  return d;
}
