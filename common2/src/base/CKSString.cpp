/*
 * Implements a copy-on-write byte string whose text sits behind a header with a reference count,
 * length and capacity, and a printf-style formatter that fills it. Copies share a block by raising
 * the count, and a method that changes text first makes sure that no other string shares the
 * block. A negative count marks a block that must not be shared: the static empty block, or one
 * pinned by LockBuffer. Lengths are stored, so text may hold NUL bytes, but searches built on C
 * string calls stop at the first one. Formatting walks the format twice, to measure and then to
 * write.
 */
#include "CKSString.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "cmn_conversion_scan.h"
#include "cmn_log.h"
#include "cmn_os.h"
#include "cmn_utf16.h"
#include "tmalloc.h"

namespace {

// Lengths stay well inside int32 so that header and NUL never overflow a size.
const long long kMaxLength = INT_MAX - 64;

// The NUL lies directly behind the header, where an allocated block has its text, so an empty
// string reads as an ordinary C text without any allocation.
struct SentinelBlock {
  CKSStringData head;
  char nul;
};
// Never written: every write path checks for it first.
SentinelBlock g_sentinel = {{-1, 0, 0}, '\0'};

// A count of 1 means a private block, above 1 a shared one, and -1 the sentinel or a locked block.
// Hence the tests used below: > 1 means copy before writing, < 0 means do not share.
int32_t load_refs(const CKSStringData* d) { return __atomic_load_n(&d->refs, __ATOMIC_ACQUIRE); }
void store_refs(CKSStringData* d, int32_t v) { __atomic_store_n(&d->refs, v, __ATOMIC_RELEASE); }

// A text longer than a block can describe is an allocation that cannot succeed.
int checked_length(long long n) {
  // Callers add lengths as long long and pass the sum here, so two texts of 1.5 billion bytes
  // arrive as 3 billion and end the program instead of wrapping to a negative int.
  if (n > kMaxLength) {
    cmn_log(0, "%s", "CKSString: out of memory\n");
    abort();
  }
  return n < 0 ? 0 : static_cast<int>(n);
}

int safe_strlen(const char* text) { return text ? checked_length(static_cast<long long>(strlen(text))) : 0; }

// A private copy of a text that lies in a block about to change; freed on scope exit.
struct TempCopy {
  char* text = nullptr;
  ~TempCopy() { free(text); }
};

}  // namespace

// ---- internal block handling ----

CKSStringData* CKSString::EmptySentinel() { return &g_sentinel.head; }

int CKSString::GetRefs() const { return load_refs(GetData()); }

void CKSString::Init() { m_pchData = EmptySentinel()->chars(); }

// Overwrites m_pchData without releasing the block it pointed to, so the caller must have released
// that block or saved its pointer. The text bytes are left unset, while length, capacity and
// closing NUL already describe a full text of n bytes.
void CKSString::AllocBuffer(int n) {
  if (n <= 0) {
    Init();
    return;
  }
  CKSStringData* d = static_cast<CKSStringData*>(tmalloc(sizeof(CKSStringData) + static_cast<size_t>(n) + 1));
  d->refs = 1;
  d->length = n;
  d->alloc_length = n;
  d->chars()[n] = '\0';
  m_pchData = d->chars();
}

// The test is <= 0 and not == 0 because a locked block goes from -1 to -2 when its string lets go,
// and must be freed too. The sentinel is static and must never reach free.
void CKSString::ReleaseData(CKSStringData* d) {
  if (d != EmptySentinel() && cmn_atomic_dec(&d->refs) <= 0) free(d);
}

void CKSString::Release() {
  ReleaseData(GetData());
  Init();
}

// Checks against the capacity, not the length, and counts the final NUL position as inside.
// Replace, Insert and FormatV ask this before they move or drop the block that an argument may
// point into.
bool CKSString::Aliases(const char* p) const {
  return p && !IsSentinel() && p >= m_pchData && p <= m_pchData + GetData()->alloc_length;
}

// Skips the sentinel, so callers may pass 0 for an empty string without a check of their own. For
// other blocks n must not exceed alloc_length; the NUL at n == alloc_length uses the extra byte
// AllocBuffer reserves.
void CKSString::SetLengthNul(int n) {
  if (IsSentinel()) return;
  GetData()->length = n;
  m_pchData[n] = '\0';
}

// Moves the first `keep` bytes into a new unshared block of new_alloc and adds a NUL.
void CKSString::ReplaceBlock(int new_alloc, int keep) {
  // AllocBuffer redirects m_pchData, so both old pointers are saved first, and the old block is
  // released last because the kept bytes are copied out of it. keep must not exceed new_alloc.
  CKSStringData* old = GetData();
  char* old_chars = m_pchData;
  AllocBuffer(new_alloc);
  if (keep > 0) memcpy(m_pchData, old_chars, static_cast<size_t>(keep));
  SetLengthNul(keep);
  ReleaseData(old);
}

// Gives this string its own copy when others share the block; they keep the old one. A locked
// block has a negative count and is therefore changed in place, so the pointer handed out stays
// good.
void CKSString::CopyBeforeWrite() {
  if (load_refs(GetData()) > 1) {
    int n = GetData()->length;
    ReplaceBlock(n, n);
  }
}

// For callers about to overwrite everything: when a new block is needed the old text is dropped,
// not carried over as GetBuffer does.
void CKSString::AllocBeforeWrite(int n) {
  CKSStringData* d = GetData();
  if (load_refs(d) > 1 || n > d->alloc_length) {
    Release();
    AllocBuffer(n);
  }
}

void CKSString::AssignCopy(int n, const char* bytes) {
  CKSStringData* d = GetData();
  if (load_refs(d) > 1 || n > d->alloc_length) {
    // The new block is filled before the old one is let go: the bytes may lie in it.
    AllocBuffer(n);
    if (n) memcpy(m_pchData, bytes, static_cast<size_t>(n));
    ReleaseData(d);
  } else if (n) {
    // The source may be a later part of this same block, as when a string is assigned its own
    // tail, so the ranges can overlap.
    memmove(m_pchData, bytes, static_cast<size_t>(n));
  }
  SetLengthNul(n);
}

// Copies count bytes from index, embedded NULs included; the caller must keep that range inside
// the text. Handing over by move assignment lets that operator deal with a locked target.
void CKSString::AllocCopy(CKSString& target, int count, int index) const {
  if (count <= 0) {
    target.Empty();
    return;
  }
  CKSString copy;
  copy.AllocBuffer(count);
  memcpy(copy.m_pchData, m_pchData + index, static_cast<size_t>(count));
  target = static_cast<CKSString&&>(copy);
}

// Builds the joined text in a fresh block and leaves the previous one alone, so the caller
// releases it. When both parts are empty nothing is touched, which is why the operator+ forms
// start from a default-constructed string.
void CKSString::ConcatCopy(int n1, const char* bytes1, int n2, const char* bytes2) {
  int total = checked_length(static_cast<long long>(n1) + n2);
  if (total == 0) return;
  AllocBuffer(total);
  if (n1) memcpy(m_pchData, bytes1, static_cast<size_t>(n1));
  if (n2) memcpy(m_pchData + n1, bytes2, static_cast<size_t>(n2));
}

void CKSString::ConcatInPlace(int n, const char* bytes) {
  if (n <= 0) return;
  CKSStringData* d = GetData();
  long long total = static_cast<long long>(d->length) + n;
  // The old block is released only after ConcatCopy has read from it, since both the existing text
  // and the appended bytes may lie there. With enough room, appending a string to itself also
  // works: the source ends where the destination begins.
  if (load_refs(d) > 1 || d->alloc_length < total) {
    ConcatCopy(d->length, m_pchData, n, bytes);
    ReleaseData(d);
  } else {
    memcpy(m_pchData + d->length, bytes, static_cast<size_t>(n));
    SetLengthNul(static_cast<int>(total));
  }
}

// Opens a gap of n bytes at index in a private block that has room; answers the gap.
char* CKSString::MakeRoom(int index, int n) {
  CKSStringData* d = GetData();
  int len = d->length;
  int total = checked_length(static_cast<long long>(len) + n);
  if (load_refs(d) > 1 || d->alloc_length < total) ReplaceBlock(total, len);
  // The extra byte carries the closing NUL along. Opening 2 bytes at index 1 of "abcd" moves 4
  // bytes, "bcd" and its NUL, to index 3, and the length becomes 6.
  memmove(m_pchData + index + n, m_pchData + index, static_cast<size_t>(len - index) + 1);
  GetData()->length = total;
  return m_pchData + index;
}

// ---- construction and assignment ----

CKSString::CKSString() { Init(); }

CKSString::CKSString(const CKSString& other) {
  CKSStringData* d = other.GetData();
  // An ordinary block is shared by raising its count. The sentinel and locked blocks are negative
  // and take the other branch, where a locked text is duplicated and an empty one leaves this
  // string on the sentinel.
  if (load_refs(d) >= 0) {
    m_pchData = other.m_pchData;
    cmn_atomic_inc(&d->refs);
  } else {
    Init();
    other.AllocCopy(*this, d->length, 0);
  }
}

CKSString::CKSString(CKSString&& other) noexcept {
  if (load_refs(other.GetData()) >= 0) {
    m_pchData = other.m_pchData;
    other.Init();
  } else {
    // A locked block stays with the string that handed out its pointer.
    Init();
    other.AllocCopy(*this, other.GetLength(), 0);
  }
}

CKSString::CKSString(char ch, int count) {
  Init();
  if (count > 0) {
    AllocBuffer(checked_length(count));
    memset(m_pchData, ch, static_cast<size_t>(count));
  }
}

CKSString::CKSString(const char* text) {
  Init();
  int n = safe_strlen(text);
  if (n) {
    AllocBuffer(n);
    memcpy(m_pchData, text, static_cast<size_t>(n));
  }
}

CKSString::CKSString(const char16_t* text) {
  Init();
  AssignWide(text);
}

CKSString::CKSString(const char* bytes, int count) {
  Init();
  if (bytes && count > 0) {
    AllocBuffer(checked_length(count));
    memcpy(m_pchData, bytes, static_cast<size_t>(count));
  }
}

CKSString::CKSString(const unsigned char* bytes, int count) : CKSString(reinterpret_cast<const char*>(bytes), count) {}

CKSString::~CKSString() { ReleaseData(GetData()); }

CKSString& CKSString::operator=(const CKSString& other) {
  if (m_pchData == other.m_pchData) return *this;
  CKSStringData* mine = GetData();
  CKSStringData* theirs = other.GetData();
  // If either side is locked the bytes are copied instead of the pointer. A locked target keeps
  // its block, and so the pointer it handed out, as long as the new text fits its capacity. An
  // empty source also goes this way, because the sentinel's count is negative.
  if ((load_refs(mine) < 0 && mine != EmptySentinel()) || load_refs(theirs) < 0) {
    AssignCopy(theirs->length, other.m_pchData);
  } else {
    cmn_atomic_inc(&theirs->refs);
    ReleaseData(mine);
    m_pchData = other.m_pchData;
  }
  return *this;
}

CKSString& CKSString::operator=(CKSString&& other) noexcept {
  if (this == &other || m_pchData == other.m_pchData) return *this;
  CKSStringData* mine = GetData();
  if ((load_refs(mine) < 0 && mine != EmptySentinel()) || load_refs(other.GetData()) < 0) {
    AssignCopy(other.GetLength(), other.m_pchData);
  } else {
    // Takes over the other string's reference without touching its count, then puts that string on
    // the sentinel so that the reference is not released twice.
    ReleaseData(mine);
    m_pchData = other.m_pchData;
    other.Init();
  }
  return *this;
}

CKSString& CKSString::operator=(char ch) {
  AssignCopy(1, &ch);
  return *this;
}

CKSString& CKSString::operator=(const char* text) {
  AssignCopy(safe_strlen(text), text);
  return *this;
}

CKSString& CKSString::operator=(const char16_t* text) {
  if (!text)
    Empty();
  else
    AssignWide(text);
  return *this;
}

// UTF-8 needs at most 3 bytes per UTF-16 unit; the length is then taken up to the NUL.
void CKSString::AssignWide(const char16_t* text) {
  size_t units = cmn_utf16_len(text);
  // A surrogate pair needs 4 bytes for 2 units, so it stays within this bound too. Five units
  // reserve 15 bytes; the unused part remains as capacity after the length is set.
  int room = checked_length(static_cast<long long>(units) * 3);
  AllocBeforeWrite(room);
  if (IsSentinel()) return;
  size_t n = cmn_utf16_to_utf8(m_pchData, static_cast<size_t>(GetData()->alloc_length) + 1, text, units);
  SetLengthNul(static_cast<int>(n));
}

void CKSString::Empty() {
  CKSStringData* d = GetData();
  if (d->length == 0) return;
  // An unlocked string gives its block up and goes to the sentinel, losing its capacity. A locked
  // one keeps the block and is cut to length 0, so the handed-out pointer remains usable.
  if (load_refs(d) >= 0)
    Release();
  else
    SetLengthNul(0);
}

// ---- concatenation ----

CKSString& CKSString::operator+=(const CKSString& other) {
  ConcatInPlace(other.GetLength(), other.m_pchData);
  return *this;
}

CKSString& CKSString::operator+=(char ch) {
  ConcatInPlace(1, &ch);
  return *this;
}

CKSString& CKSString::operator+=(const char* text) {
  ConcatInPlace(safe_strlen(text), text);
  return *this;
}

CKSString operator+(const CKSString& a, const CKSString& b) {
  CKSString s;
  s.ConcatCopy(a.GetLength(), a.m_pchData, b.GetLength(), b.m_pchData);
  return s;
}

CKSString operator+(const CKSString& a, char b) {
  CKSString s;
  s.ConcatCopy(a.GetLength(), a.m_pchData, 1, &b);
  return s;
}

CKSString operator+(char a, const CKSString& b) {
  CKSString s;
  s.ConcatCopy(1, &a, b.GetLength(), b.m_pchData);
  return s;
}

CKSString operator+(const CKSString& a, const char* b) {
  CKSString s;
  s.ConcatCopy(a.GetLength(), a.m_pchData, safe_strlen(b), b);
  return s;
}

CKSString operator+(const char* a, const CKSString& b) {
  CKSString s;
  s.ConcatCopy(safe_strlen(a), a, b.GetLength(), b.m_pchData);
  return s;
}

// ---- extraction and search ----

CKSString CKSString::Mid(int first, int count) const {
  // Out-of-range arguments are clipped, not refused: for a text of 5 bytes, first 3 with count
  // INT_MAX gives the last 2. The sum is formed as long long because it would overflow an int
  // there. Asking for the whole text returns a copy that can share the block.
  int len = GetLength();
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  if (first > len) return CKSString();
  if (static_cast<long long>(first) + count > len) count = len - first;
  if (first == 0 && count == len) return *this;
  CKSString s;
  AllocCopy(s, count, first);
  return s;
}

CKSString CKSString::Mid(int first) const { return Mid(first, GetLength() - (first < 0 ? 0 : first)); }

CKSString CKSString::Left(int count) const {
  if (count < 0) count = 0;
  if (count >= GetLength()) return *this;
  CKSString s;
  AllocCopy(s, count, 0);
  return s;
}

CKSString CKSString::Right(int count) const {
  int len = GetLength();
  if (count < 0) count = 0;
  if (count >= len) return *this;
  CKSString s;
  AllocCopy(s, count, len - count);
  return s;
}

// strspn stops at the first NUL, so the result never reaches past an embedded one. A null set
// gives an empty string.
CKSString CKSString::SpanIncluding(const char* set) const {
  return Left(set ? static_cast<int>(strspn(m_pchData, set)) : 0);
}

CKSString CKSString::SpanExcluding(const char* set) const {
  return Left(static_cast<int>(strcspn(m_pchData, set ? set : "")));
}

int CKSString::Find(char ch) const { return Find(ch, 0); }

int CKSString::Find(char ch, int start) const {
  int len = GetLength();
  if (start < 0) start = 0;
  // A start at the end gives -1 even when looking for NUL. From an earlier start, the search for
  // NUL in "abc" answers 3, the position of the terminator.
  if (start >= len) return -1;
  // The terminating NUL is part of the search, so a NUL character is found there.
  const void* hit = memchr(m_pchData + start, static_cast<unsigned char>(ch), static_cast<size_t>(len - start) + 1);
  return hit ? static_cast<int>(static_cast<const char*>(hit) - m_pchData) : -1;
}

// Unlike Find, this sees the text only up to its first NUL; looking for NUL itself answers that
// position.
int CKSString::ReverseFind(char ch) const {
  const char* hit = strrchr(m_pchData, ch);
  return hit ? static_cast<int>(hit - m_pchData) : -1;
}

int CKSString::FindOneOf(const char* set) const {
  if (!set) return -1;
  const char* hit = strpbrk(m_pchData, set);
  return hit ? static_cast<int>(hit - m_pchData) : -1;
}

int CKSString::Find(const char* text) const { return Find(text, 0); }

int CKSString::Find(const char* text, int start) const {
  int len = GetLength();
  if (!text) return -1;
  if (start < 0) start = 0;
  if (start > len) return -1;
  size_t n = strlen(text);
  // An empty text is found where the search starts, even at the very end. For other texts memmem
  // works on lengths, so it looks beyond embedded NULs.
  if (n == 0) return start;
  const void* hit = memmem(m_pchData + start, static_cast<size_t>(len - start), text, n);
  return hit ? static_cast<int>(static_cast<const char*>(hit) - m_pchData) : -1;
}

// Orders up to the first NUL and answers exactly -1, 0 or 1; a null text sorts before any string.
int CKSString::Compare(const char* text) const {
  if (!text) return 1;
  int r = strcmp(m_pchData, text);  // compares as unsigned bytes
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CKSString::Collate(const char* text) const {
  if (!text) return 1;
  int r = strcoll(m_pchData, text);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Multiplies by 9 and adds each byte, wrapping at 32 bits: "ab" gives 97 * 9 + 98 = 971. The cast
// through signed char makes bytes above 127 count as negative whatever the sign of plain char, so
// the values must not be changed if stored hashes are to match.
uint32_t CKSString::Hash() const {
  uint32_t h = 0;
  int len = GetLength();
  for (int i = 0; i < len; ++i)
    h = h * 9u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(m_pchData[i])));
  return h;
}

// ---- modification ----

void CKSString::SetAt(int index, char ch) {
  // Indexes outside the text are ignored, which also keeps the sentinel from being written.
  // Storing a NUL does not shorten the length.
  if (index < 0 || index >= GetLength()) return;
  CopyBeforeWrite();
  m_pchData[index] = ch;
}

namespace {
// Trailing-run truncation shared by the three TrimRight forms.
template <typename InRun>
void trim_right(char* text, CKSStringData* d, InRun in_run) {
  // Scans forward because, in a multibyte text, a trailing byte may have the same value as a
  // trimmed character. last holds the start of the current run and is cleared by any other
  // character: in "ab c  " it is set at 2, cleared at 3 and set again at 4, so the length becomes
  // 4.
  char* last = nullptr;
  for (char* p = text; *p; p = CKSString::CharNext(p)) {
    // The cast matters for isspace, which is undefined for negative values other than EOF.
    if (in_run(static_cast<unsigned char>(*p))) {
      if (!last) last = p;
    } else {
      last = nullptr;
    }
  }
  if (last) {
    *last = '\0';
    d->length = static_cast<int32_t>(last - text);
  }
}

template <typename InRun>
void trim_left(char* text, CKSStringData* d, InRun in_run) {
  char* p = text;
  while (*p && in_run(static_cast<unsigned char>(*p))) p = CKSString::CharNext(p);
  // Returning when nothing was skipped also keeps the sentinel unwritten, since an empty text
  // never moves p.
  if (p == text) return;
  int n = d->length - static_cast<int>(p - text);
  memmove(text, p, static_cast<size_t>(n) + 1);
  d->length = n;
}
}  // namespace

void CKSString::TrimRight() {
  CopyBeforeWrite();
  trim_right(m_pchData, GetData(), [](unsigned char c) { return isspace(c) != 0; });
}

void CKSString::TrimRight(char ch) {
  CopyBeforeWrite();
  trim_right(m_pchData, GetData(), [ch](unsigned char c) { return c == static_cast<unsigned char>(ch); });
}

void CKSString::TrimRight(const char* set) {
  if (!set || !*set) return;
  CopyBeforeWrite();
  // strchr would also match the set's own terminator, but the trimming loop stops at a NUL before
  // asking.
  trim_right(m_pchData, GetData(), [set](unsigned char c) { return strchr(set, c) != nullptr; });
}

void CKSString::TrimLeft() {
  CopyBeforeWrite();
  trim_left(m_pchData, GetData(), [](unsigned char c) { return isspace(c) != 0; });
}

void CKSString::TrimLeft(char ch) {
  if (ch == '\0') return;
  CopyBeforeWrite();
  trim_left(m_pchData, GetData(), [ch](unsigned char c) { return c == static_cast<unsigned char>(ch); });
}

void CKSString::TrimLeft(const char* set) {
  if (!set || !*set) return;
  CopyBeforeWrite();
  trim_left(m_pchData, GetData(), [set](unsigned char c) { return strchr(set, c) != nullptr; });
}

int CKSString::Replace(char old_ch, char new_ch) {
  if (old_ch == new_ch) return 0;
  CopyBeforeWrite();
  int count = 0;
  char* end = m_pchData + GetLength();
  // Steps by whole characters and tests the first byte of each, so a trailing byte that happens to
  // equal old_ch is left alone.
  for (char* p = m_pchData; p < end && *p; p = CharNext(p)) {
    if (*p == old_ch) {
      *p = new_ch;
      ++count;
    }
  }
  return count;
}

int CKSString::Replace(const char* old_text, const char* new_text) {
  if (!old_text || !*old_text) return 0;
  // Either text may point into this string, whose bytes are about to shift or be freed, so such
  // arguments are duplicated before any change.
  TempCopy old_copy, new_copy;
  if (Aliases(old_text)) old_text = old_copy.text = tstrdup(old_text);
  if (Aliases(new_text)) new_text = new_copy.text = tstrdup(new_text);
  const int old_len = safe_strlen(old_text);
  const int new_len = safe_strlen(new_text);

  // Occurrences, segment by segment between embedded NULs.
  int count = 0;
  const int len = GetLength();
  // strstr ends at a NUL, so the outer loop restarts just behind each embedded one. Matches do not
  // overlap: "aa" occurs once in "aaa". The writing loops below must find the same matches,
  // because the final length is worked out from this count.
  for (char* seg = m_pchData; seg < m_pchData + len; seg += strlen(seg) + 1)
    for (char* t = strstr(seg, old_text); t; t = strstr(t + old_len, old_text)) ++count;
  if (count == 0) return 0;

  // For "a-b-c" with "-" replaced by "--" this is 5 + (2 - 1) * 2 = 7.
  int total = checked_length(static_cast<long long>(len) + static_cast<long long>(new_len - old_len) * count);
  CKSStringData* d = GetData();
  if (load_refs(d) > 1 || d->alloc_length < total) {
    // Build the result straight into one block sized for it.
    CKSString out;
    out.AllocBuffer(total);
    char* w = out.m_pchData;
    const char* end = m_pchData + len;
    for (const char* seg = m_pchData; seg <= end;) {
      const char* seg_end = seg + strlen(seg);
      for (const char* t; (t = strstr(seg, old_text)) != nullptr; seg = t + old_len) {
        memcpy(w, seg, static_cast<size_t>(t - seg));
        w += t - seg;
        if (new_len) memcpy(w, new_text, static_cast<size_t>(new_len));
        w += new_len;
      }
      // Each embedded NUL is copied along with its segment. The last segment has none to copy, as
      // SetLengthNul writes the terminator.
      size_t rest = static_cast<size_t>(seg_end - seg) + (seg_end < end ? 1 : 0);
      memcpy(w, seg, rest);
      w += rest;
      seg = seg_end + 1;
    }
    out.SetLengthNul(total);
    *this = static_cast<CKSString&&>(out);
    return count;
  }
  // In place: the block is private and large enough.
  int cur = len;
  for (char* seg = m_pchData; seg < m_pchData + cur; seg += strlen(seg) + 1) {
    // Continues behind the inserted text, so replacing "a" with "aa" does not find its own output
    // and loop forever.
    for (char* t = strstr(seg, old_text); t; t = strstr(t + new_len, old_text)) {
      // The bytes after the match, counted with cur because earlier replacements have already
      // changed the length. One more is moved so that the terminator stays behind the text, where
      // strstr and the outer loop need it.
      size_t tail = static_cast<size_t>(cur - (t - m_pchData) - old_len);
      memmove(t + new_len, t + old_len, tail + 1);
      if (new_len) memcpy(t, new_text, static_cast<size_t>(new_len));
      cur += new_len - old_len;
    }
  }
  SetLengthNul(total);
  return count;
}

int CKSString::Remove(char ch) {
  CopyBeforeWrite();
  int len = GetLength();
  char* end = m_pchData + len;
  char* src = m_pchData;
  char* dst = m_pchData;
  int count = 0;
  while (src < end && *src) {
    // Read before anything moves, since the memmove below may overwrite the bytes at src. A
    // matching character is dropped with all its bytes.
    int n = CharBytes(src);
    if (*src == ch) {
      ++count;
    } else {
      if (dst != src) memmove(dst, src, static_cast<size_t>(n));
      dst += n;
    }
    src += n;
  }
  if (count == 0) return 0;
  // The text after an embedded NUL closes up too.
  memmove(dst, src, static_cast<size_t>(end - src) + 1);
  // src - dst is the number of bytes dropped, which can exceed count. For "a-b-" without "-", src
  // ends at 4 and dst at 2, leaving length 2.
  SetLengthNul(len - static_cast<int>(src - dst));
  return count;
}

int CKSString::Insert(int index, char ch) {
  int len = GetLength();
  // An index outside the text is clamped, so inserting at 99 in "ab" appends.
  if (index < 0) index = 0;
  if (index > len) index = len;
  *MakeRoom(index, 1) = ch;
  return GetLength();
}

int CKSString::Insert(int index, const char* text) {
  int n = safe_strlen(text);
  if (n == 0) return GetLength();
  TempCopy copy;
  // MakeRoom may free the block or shift its bytes, and either would spoil a text that lies in it.
  if (Aliases(text)) text = copy.text = tstrdup(text);
  int len = GetLength();
  if (index < 0) index = 0;
  if (index > len) index = len;
  memcpy(MakeRoom(index, n), text, static_cast<size_t>(n));
  return GetLength();
}

void CKSString::Delete(int index, int count) {
  int len = GetLength();
  if (index < 0) index = 0;
  if (count <= 0 || index >= len) return;
  // Clips without adding index and count, which could overflow. Deleting 10 bytes at index 4 of
  // "abcdef" removes 2, and the move then carries just the NUL.
  if (count > len - index) count = len - index;
  CopyBeforeWrite();
  memmove(m_pchData + index, m_pchData + index + count, static_cast<size_t>(len - index - count) + 1);
  GetData()->length = len - count;
}

// ---- direct buffer access ----

char* CKSString::GetBuffer(int min_length) {
  // Answers a private buffer with room for at least min_length bytes plus NUL, keeping the present
  // text and length. After writing, the caller must call ReleaseBuffer to set the length. With 0
  // on an empty string the answer is the sentinel's text, which must not be written.
  if (min_length < 0) min_length = 0;
  CKSStringData* d = GetData();
  if (load_refs(d) > 1 || min_length > d->alloc_length) {
    int len = d->length;
    ReplaceBlock(min_length > len ? min_length : len, len);
  }
  return m_pchData;
}

int CKSString::ReleaseBuffer(int new_length) {
  CopyBeforeWrite();
  if (IsSentinel()) return 0;
  int alloc = GetData()->alloc_length;
  // A negative length means up to the first NUL. The search is bounded by the capacity, so a
  // buffer filled to its last byte without a NUL gets the full capacity as its length and its
  // terminator in the spare byte.
  if (new_length < 0) new_length = static_cast<int>(strnlen(m_pchData, static_cast<size_t>(alloc)));
  if (new_length > alloc) new_length = alloc;
  SetLengthNul(new_length);
  return new_length;
}

char* CKSString::GetBufferSetLength(int new_length) {
  if (new_length < 0) new_length = 0;
  GetBuffer(new_length);
  // Sets the length at once, so no ReleaseBuffer is needed. When the text grows, the added bytes
  // hold whatever was in the block until the caller fills them.
  SetLengthNul(new_length);
  return m_pchData;
}

void CKSString::FreeExtra() {
  CKSStringData* d = GetData();
  // Moves the text to a block of exactly its length. An empty text with spare capacity goes back
  // to the sentinel.
  if (d->length != d->alloc_length) ReplaceBlock(d->length, d->length);
}

char* CKSString::LockBuffer() {
  // GetBuffer makes the block private first, so the count being overwritten belongs to this string
  // alone. From then on copies of the string duplicate the text, until UnlockBuffer.
  char* p = GetBuffer(0);
  if (!IsSentinel()) store_refs(GetData(), -1);
  return p;
}

void CKSString::UnlockBuffer() {
  // Belongs after LockBuffer only: setting the count to 1 on a shared block would forget its other
  // holders.
  if (!IsSentinel()) store_refs(GetData(), 1);
}

// ---- multibyte stepping ----

int CKSString::CharBytes(const char* p) {
  // A NUL gives 0, so a loop that steps with this must test for NUL itself or it stands still.
  if (*p == '\0') return 0;
  if (MB_CUR_MAX == 1) return 1;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  // Looks at two bytes at most. In UTF-8 a two-byte character gives 2, while a three-byte one is
  // incomplete at that point and gives 1, as do its remaining bytes. The state is fresh on each
  // call, so a bad sequence does not affect the next.
  size_t n = mbrlen(p, 2, &state);
  return (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) ? 1 : static_cast<int>(n);
}

const char* CKSString::CharNext(const char* p) { return p + CharBytes(p); }

char* CKSString::CharNext(char* p) { return p + CharBytes(p); }

int CKSString::StepChar(const char*& p) {
  int n = CharBytes(p);
  p += n;
  return n;
}

// ---- comparison operators ----

bool operator==(const CKSString& a, const CKSString& b) {
  // Compares full lengths, embedded NULs included, whereas the operators below go through Compare
  // and stop at the first NUL. Two strings that differ behind a NUL are therefore unequal here,
  // yet neither is less than the other.
  return a.GetLength() == b.GetLength() && memcmp(a.GetString(), b.GetString(), static_cast<size_t>(a.GetLength())) == 0;
}
bool operator!=(const CKSString& a, const CKSString& b) { return !(a == b); }
bool operator<(const CKSString& a, const CKSString& b) { return a.Compare(b.GetString()) < 0; }
bool operator==(const CKSString& a, const char* b) { return a.Compare(b ? b : "") == 0; }
bool operator!=(const CKSString& a, const char* b) { return !(a == b); }

// ---- formatting ----

namespace {

enum FmtSize { kSizeNone, kSizeH, kSizeHH, kSizeL, kSize64, kSizeLongDouble, kSizeOther };
enum FmtKind {
  kKindPercent,
  kKindLiteral,
  kKindChar,
  kKindWideChar,
  kKindText,
  kKindWideText,
  kKindInt,
  kKindUnsigned,
  kKindFloat,
  kKindPointer,
  kKindCount,
};

// One conversion as both passes read it; both must take the same arguments.
struct FmtItem : CmnFormatFlags {
  const char* start;  // the "%"
  const char* end;    // just past the conversion character
  int width;  // absolute value; a negative "*" width sets left
  bool has_prec;
  int prec;  // >= 0 when has_prec
  FmtSize size;
  char conv;
  FmtKind kind;
  bool in_table;  // the measuring pass has a rule for it
};

// Holds one fetched argument; the kind and size in its FmtItem tell which member is set.
union FmtArg {
  long long i;
  unsigned long long u;
  double d;
  long double ld;
  const void* p;
};

// Reads one conversion, with p at its "%". A "*" width or precision takes its int from ap here,
// and the value itself is taken afterwards by fetch_arg. That order must match the order in which
// the caller passed them.
void parse_item(const char* p, va_list* ap, FmtItem* it) {
  memset(it, 0, sizeof *it);
  it->start = p++;
  if (*p == '%') {
    it->kind = kKindPercent;
    it->in_table = true;
    it->conv = '%';
    it->end = p + 1;
    return;
  }
  auto next_int = [ap]() { return va_arg(*ap, int); };
  cmn_format_flags(p, *it);
  it->width = cmn_format_width(p, INT_MAX, *it, next_int);
  const int prec = cmn_format_precision(p, INT_MAX, next_int);
  if (prec >= 0) {
    it->has_prec = true;
    it->prec = prec;
  }
  // The length prefixes keep a scan of their own here: through the shared scanner this
  // engine's formatting ran about 5% slower (bench/strings_bench).
  bool listed = true;  // a size prefix the measuring rules know
  if (strncmp(p, "I64", 3) == 0) {
    it->size = kSize64;
    p += 3;
  } else if (strncmp(p, "I32", 3) == 0) {
    it->size = kSizeOther;
    listed = false;
    p += 3;
  } else if (p[0] == 'h' && p[1] == 'h') {
    it->size = kSizeHH;
    listed = false;
    p += 2;
  } else if (p[0] == 'l' && p[1] == 'l') {
    it->size = kSize64;
    p += 2;
  } else {
    switch (*p) {
      case 'h':
        it->size = kSizeH;
        ++p;
        break;
      case 'l':
        it->size = kSizeL;
        ++p;
        break;
      case 'L':
        it->size = kSizeLongDouble;
        ++p;
        break;
      // Both letters are taken as prefixes without effect, so "%Fd" reads as "%d".
      case 'F':
      case 'N':
        ++p;
        break;
      case 'q':
      case 'j':
      case 'z':
      case 't':
        it->size = kSize64;  // all 64 bits wide on this platform
        listed = false;
        ++p;
        break;
    }
  }
  it->conv = *p;
  // At the end of the format the pointer stays on the NUL, so a trailing "%5" does not send the
  // caller's loop past the end; it is output as literal text.
  it->end = *p ? p + 1 : p;
  it->in_table = listed;
  switch (*p) {
    case 'c':
    case 'C': {
      // The lower-case form is narrow unless "l" is given, the capital form wide unless "h" is
      // given. The same holds for text below.
      bool wide = it->size == kSizeL || (*p == 'C' && it->size != kSizeH);
      it->kind = wide ? kKindWideChar : kKindChar;
      if (it->size == kSize64) it->in_table = false;
      break;
    }
    case 's':
    case 'S': {
      bool wide = it->size == kSizeL || (*p == 'S' && it->size != kSizeH);
      it->kind = wide ? kKindWideText : kKindText;
      if (it->size == kSize64 || (*p == 'S' && it->size == kSizeNone)) it->in_table = false;
      break;
    }
    case 'd':
    case 'i':
      it->kind = kKindInt;
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      it->kind = kKindUnsigned;
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      it->kind = kKindFloat;
      break;
    case 'a':
    case 'A':
      it->kind = kKindFloat;
      it->in_table = false;
      break;
    case 'p':
      it->kind = kKindPointer;
      break;
    case 'n':
      it->kind = kKindCount;
      break;
    case '%':
      it->kind = kKindPercent;
      it->in_table = false;
      break;
    default:
      it->kind = kKindLiteral;
      // An unknown conversion such as "%y" is echoed as written and consumes no value.
      it->in_table = false;
      break;
  }
}

// "l" counts as 64 bits here, so "%ld" and "%lld" are fetched and printed alike.
bool int_is_64(const FmtItem& it) { return it.size == kSize64 || it.size == kSizeL; }

FmtArg fetch_arg(const FmtItem& it, va_list* ap) {
  FmtArg a;
  // Kinds that take no value, a percent sign or literal text, leave ap untouched and answer this
  // zero.
  a.u = 0;
  switch (it.kind) {
    case kKindChar:
    case kKindWideChar:
      a.i = va_arg(*ap, int);
      break;
    case kKindText:
    case kKindWideText:
    case kKindPointer:
    case kKindCount:
      a.p = va_arg(*ap, const void*);
      break;
    case kKindInt:
      a.i = int_is_64(it) ? va_arg(*ap, long long) : va_arg(*ap, int);
      break;
    case kKindUnsigned:
      a.u = int_is_64(it) ? va_arg(*ap, unsigned long long) : va_arg(*ap, unsigned);
      break;
    case kKindFloat:
      if (it.size == kSizeLongDouble)
        a.ld = va_arg(*ap, long double);
      else
        a.d = va_arg(*ap, double);
      break;
    default:
      break;
  }
  return a;
}

// Bounded output with snprintf's contract: writes what fits, always ends in a NUL when
// there is room, and counts everything.
struct Sink {
  char* out;
  size_t room;
  size_t n = 0;
  void put(const char* s, size_t len) {
    if (n + 1 < room) {
      // One byte is held back for the NUL. With room 5, "abcdef" stores 4 bytes while n becomes 6,
      // so finish puts the NUL at index 4 and answers 6. A room of 0 never gets here, which keeps
      // room - 1 from wrapping.
      size_t k = room - 1 - n < len ? room - 1 - n : len;
      memcpy(out + n, s, k);
    }
    n += len;
  }
  void fill(char c, size_t len) {
    if (n + 1 < room) {
      size_t k = room - 1 - n < len ? room - 1 - n : len;
      memset(out + n, c, k);
    }
    n += len;
  }
  size_t finish() {
    if (room) out[n < room ? n : room - 1] = '\0';
    return n;
  }
};

void put_padded(Sink& s, const FmtItem& it, const char* text, size_t len) {
  // The width counts bytes, not characters, and the comparison comes first because the subtraction
  // is unsigned.
  size_t fill = static_cast<size_t>(it.width) > len ? static_cast<size_t>(it.width) - len : 0;
  if (!it.left) s.fill(' ', fill);
  s.put(text, len);
  if (it.left) s.fill(' ', fill);
}

// The C library writes a null text as "(null)" unless the precision cuts it.
const char* null_text(const FmtItem& it) { return (!it.has_prec || it.prec >= 6) ? "(null)" : ""; }

void render_wide_text(Sink& s, const FmtItem& it, const char16_t* text) {
  if (!text) {
    const char* t = null_text(it);
    put_padded(s, it, t, strlen(t));
    return;
  }
  size_t units = cmn_utf16_len(text);
  // The precision limits output bytes, and a character that does not fit whole is left out: a
  // limit of 4 lets through one of two three-byte characters. This first pass finds the size,
  // which must be known before left padding is written.
  size_t limit = it.has_prec ? static_cast<size_t>(it.prec) : SIZE_MAX;
  size_t bytes = 0, end = 0;
  char one[4];
  for (size_t i = 0; i < units;) {
    size_t next = i;
    size_t len = static_cast<size_t>(cmn_utf8_put(cmn_utf16_next(text, units, &next), one));
    if (bytes + len > limit) break;
    bytes += len;
    i = end = next;
  }
  size_t fill = static_cast<size_t>(it.width) > bytes ? static_cast<size_t>(it.width) - bytes : 0;
  if (!it.left) s.fill(' ', fill);
  for (size_t i = 0; i < end;) {
    int len = cmn_utf8_put(cmn_utf16_next(text, end, &i), one);
    s.put(one, static_cast<size_t>(len));
  }
  if (it.left) s.fill(' ', fill);
}

// Rebuilds the conversion for the C library with the width and precision resolved.
void build_spec(const FmtItem& it, char* spec) {
  char* q = spec;
  *q++ = '%';
  if (it.left) *q++ = '-';
  if (it.plus) *q++ = '+';
  if (it.blank) *q++ = ' ';
  if (it.alt) *q++ = '#';
  if (it.zero) *q++ = '0';
  if (it.width) q += sprintf(q, "%d", it.width);
  if (it.has_prec) q += sprintf(q, ".%d", it.prec);
  if (it.kind == kKindInt || it.kind == kKindUnsigned) {
    if (it.size == kSizeH) *q++ = 'h';
    if (it.size == kSizeHH) q += sprintf(q, "hh");
    // The size is written in the C library's own spelling, so "I64" also comes out as "ll".
    if (int_is_64(it)) q += sprintf(q, "ll");
  } else if (it.kind == kKindFloat && it.size == kSizeLongDouble) {
    *q++ = 'L';
  }
  *q++ = it.conv;
  *q = '\0';
}

size_t render_digits(Sink& s, const FmtItem& it, const FmtArg& a) {
  // Filled from the back. The longest results are 20 digits, or a sign and 19 digits, and no NUL
  // is stored here.
  char area[24];
  char* end = area + sizeof area;
  char* q = end;
  bool negative = it.kind == kKindInt && a.i < 0;
  // Subtracting from an unsigned zero yields the magnitude even for the smallest long long, which
  // has no positive counterpart.
  unsigned long long v = it.kind == kKindInt ? (negative ? 0ULL - static_cast<unsigned long long>(a.i)
                                                         : static_cast<unsigned long long>(a.i))
                                             : a.u;
  if (it.kind == kKindUnsigned && !int_is_64(it)) v &= 0xFFFFFFFFULL;
  unsigned base = (it.conv == 'x' || it.conv == 'X') ? 16 : 10;
  const char* digits = it.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // The test comes after the first digit so that zero prints as "0".
  do {
    *--q = digits[v % base];
    v /= base;
  } while (v);
  if (negative) *--q = '-';
  s.put(q, static_cast<size_t>(end - q));
  return s.finish();
}

// The exact text of one conversion into out (room bytes with its NUL, out may be null
// with room 0); answers its full length. pos is the length written before it, for %n.
size_t render_item(const FmtItem& it, const FmtArg& a, char* out, size_t room, long long pos, bool store) {
  Sink s{out, room};
  switch (it.kind) {
    case kKindPercent:
      s.put("%", 1);
      return s.finish();
    case kKindLiteral:
      s.put(it.start, static_cast<size_t>(it.end - it.start));
      return s.finish();
    case kKindCount:
      // The measuring pass calls with store false, so the target of a %n is not written with a
      // position that is still an estimate.
      if (store && a.p) {
        if (it.size == kSizeH)
          *static_cast<short*>(const_cast<void*>(a.p)) = static_cast<short>(pos);
        else if (it.size == kSizeHH)
          *static_cast<signed char*>(const_cast<void*>(a.p)) = static_cast<signed char>(pos);
        else if (int_is_64(it))
          *static_cast<long long*>(const_cast<void*>(a.p)) = pos;
        else
          *static_cast<int*>(const_cast<void*>(a.p)) = static_cast<int>(pos);
      }
      return s.finish();
    case kKindWideChar: {
      char16_t unit[1] = {static_cast<char16_t>(a.i)};
      size_t i = 0;
      char one[4];
      int len = cmn_utf8_put(cmn_utf16_next(unit, 1, &i), one);
      put_padded(s, it, one, static_cast<size_t>(len));
      return s.finish();
    }
    case kKindWideText:
      render_wide_text(s, it, static_cast<const char16_t*>(a.p));
      return s.finish();
    case kKindText: {
      const char* text = a.p ? static_cast<const char*>(a.p) : null_text(it);
      size_t len = it.has_prec ? strnlen(text, static_cast<size_t>(it.prec)) : strlen(text);
      put_padded(s, it, text, len);
      return s.finish();
    }
    case kKindInt:
    case kKindUnsigned:
      // Plain numbers skip the C library. Octal is left out because render_digits knows bases 10
      // and 16 only, and the "h" and "hh" sizes because their values must first be narrowed.
      if (!it.left && !it.plus && !it.blank && !it.alt && !it.zero && !it.width && !it.has_prec &&
          (it.size == kSizeNone || int_is_64(it) || it.size == kSizeOther) && it.conv != 'o')
        return render_digits(s, it, a);
      break;
    default:
      break;
  }
  // The longest spec takes 31 bytes: percent sign, five flags, a ten-digit width, a dot with a
  // ten-digit precision, two size letters, the conversion and the NUL.
  char spec[64];
  build_spec(it, spec);
  int n = -1;
  switch (it.kind) {
    case kKindChar:
      n = snprintf(out, room, spec, static_cast<int>(a.i));
      break;
    case kKindPointer:
      n = snprintf(out, room, spec, a.p);
      break;
    case kKindFloat:
      n = it.size == kSizeLongDouble ? snprintf(out, room, spec, a.ld) : snprintf(out, room, spec, a.d);
      break;
    case kKindInt:
      n = int_is_64(it) ? snprintf(out, room, spec, a.i) : snprintf(out, room, spec, static_cast<int>(a.i));
      break;
    case kKindUnsigned:
      n = int_is_64(it) ? snprintf(out, room, spec, a.u) : snprintf(out, room, spec, static_cast<unsigned>(a.u));
      break;
    default:
      break;
  }
  if (n < 0) {
    // A conversion the C library refuses gives no text.
    if (room) out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n);
}

// The measuring rules: an estimate of the item's length from its width w and
// precision p, exact only where the rules say so.
long long table_length(const FmtItem& it, const FmtArg& a) {
  long long w = it.width;
  long long p = it.has_prec ? it.prec : 0;
  long long item = 0;
  bool cut = false;
  switch (it.kind) {
    case kKindPercent:
      return 1;
    case kKindChar:
    case kKindWideChar:
      item = 2;
      cut = true;
      break;
    case kKindText:
      item = a.p ? static_cast<long long>(strlen(static_cast<const char*>(a.p))) : 6;
      if (item < 1) item = 1;
      cut = true;
      break;
    case kKindWideText:
      // Counts UTF-16 units, not UTF-8 bytes. Ten units that need three bytes each are estimated
      // as 10 and written as 30, which the writing pass settles by growing.
      item = a.p ? static_cast<long long>(cmn_utf16_len(static_cast<const char16_t*>(a.p))) : 6;
      if (item < 1) item = 1;
      cut = true;
      break;
    case kKindInt:
    case kKindUnsigned:
    case kKindPointer:
      item = w + p > 32 ? w + p : 32;
      break;
    case kKindFloat:
      if (it.conv == 'f') {
        // Without a precision p is 0, so this gives the usual six decimals. With one it measures
        // six more than needed: 1.5 under "%.2f" is counted as 10 bytes and written as 4.
        int prec = p + 6 > INT_MAX ? INT_MAX : static_cast<int>(p + 6);
        int n = it.size == kSizeLongDouble ? snprintf(nullptr, 0, "%*.*Lf", it.width, prec, a.ld)
                                           : snprintf(nullptr, 0, "%*.*f", it.width, prec, a.d);
        item = n > 0 ? n : 0;
      } else {
        item = w + p > 128 ? w + p : 128;
      }
      break;
    case kKindCount:
    default:
      item = 0;
      break;
  }
  if (cut) {
    // Precision first shortens, then width lengthens: "abcdef" with "%8.3s" goes from 6 to 3 to 8.
    // A precision of 0 is not applied, so such a text is counted in full.
    if (p != 0 && item > p) item = p;
    if (item < w) item = w;
  }
  return item + (it.alt ? 2 : 0);
}

}  // namespace

void CKSString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

CKSString CKSString::Sprintf(const char* format, ...) {
  CKSString s;
  va_list args;
  va_start(args, format);
  s.FormatV(format, args);
  va_end(args);
  return s;
}

CKSString CKSString::VSprintf(const char* format, va_list args) {
  CKSString s;
  s.FormatV(format, args);
  return s;
}

void CKSString::FormatV(const char* format, va_list args) {
  // A null format leaves the present text as it is.
  if (!format) return;
  const bool single_byte = MB_CUR_MAX == 1;

  // Measuring pass, on a copy of the arguments. The conversions it reads are kept
  // for the writing pass, which reads the arguments again only when there are more.
  const int kKept = 32;
  FmtItem items[kKept];
  FmtArg item_args[kKept];
  int n_items = 0;
  bool all_kept = true;
  va_list ap;
  // The caller's args must stay unread, because the writing pass may need a second copy from the
  // beginning.
  va_copy(ap, args);
  long long estimate = 0;
  bool aliased = false;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      if (single_byte) {
        const char* run_end = strchrnul(p, '%');
        estimate += run_end - p;
        p = run_end;
      } else {
        estimate += StepChar(p);
      }
      continue;
    }
    FmtItem it;
    parse_item(p, &ap, &it);
    p = it.end;
    FmtArg a = fetch_arg(it, &ap);
    if (it.kind == kKindText && Aliases(static_cast<const char*>(a.p))) aliased = true;
    // Conversions outside the rules are measured by rendering them with no room, which gives their
    // full length and writes nothing.
    estimate += it.in_table ? table_length(it, a)
                            : static_cast<long long>(render_item(it, a, nullptr, 0, estimate, false));
    if (n_items < kKept) {
      items[n_items] = it;
      item_args[n_items++] = a;
    } else {
      // With more than 32 conversions the saved ones are ignored, and the writing pass parses and
      // fetches all of them again from the first.
      all_kept = false;
    }
  }
  va_end(ap);
  int reserve = checked_length(estimate);

  // A %s argument that lies in this string's own text is read from the old block,
  // which stays alive until the new text is written.
  CKSStringData* kept = nullptr;
  if (aliased) {
    // The string's reference passes to kept and is released at the end. Init goes without a
    // release, so GetBuffer sees an empty string and allocates anew instead of overwriting the
    // argument.
    kept = GetData();
    Init();
  }

  char* buf = GetBuffer(reserve);
  long long alloc = GetData()->alloc_length;
  long long pos = 0;
  int next_item = 0;
  if (!all_kept) va_copy(ap, args);
  for (const char* p = format; *p;) {
    if (*p != '%') {
      const char* run_end = strchrnul(p, '%');
      long long run = run_end - p;
      if (pos + run > alloc) {
        // The explicit keep is needed because the header's length does not follow pos during this
        // pass. The 32 spare bytes let a few short pieces follow without another reallocation.
        ReplaceBlock(checked_length(pos + run + 32), static_cast<int>(pos));
        buf = m_pchData;
        alloc = GetData()->alloc_length;
      }
      memcpy(buf + pos, p, static_cast<size_t>(run));
      pos += run;
      p = run_end;
      continue;
    }
    FmtItem it;
    FmtArg a;
    if (all_kept) {
      it = items[next_item];
      a = item_args[next_item++];
    } else {
      parse_item(p, &ap, &it);
      a = fetch_arg(it, &ap);
    }
    p = it.end;
    // The extra byte is for the NUL. When the estimate was 0 the string may still be on the
    // sentinel, which must not be written; room 0 then just measures, and any output leads to the
    // growth below.
    size_t room = IsSentinel() ? 0 : static_cast<size_t>(alloc - pos) + 1;
    long long n = static_cast<long long>(render_item(it, a, IsSentinel() ? nullptr : buf + pos, room, pos, true));
    // render_item answers the full length even if it was cut, so this detects the shortfall. After
    // the branch pos + n fits the capacity again, which the unsigned room above relies on.
    if (pos + n > alloc) {
      // Only conversions whose estimate falls short (long UTF-8 forms, very long
      // exponent forms) get here: grow and write the item again.
      ReplaceBlock(checked_length(pos + n + 32), static_cast<int>(pos));
      buf = m_pchData;
      alloc = GetData()->alloc_length;
      render_item(it, a, buf + pos, static_cast<size_t>(alloc - pos) + 1, pos, false);
    }
    pos += n;
  }
  if (!all_kept) va_end(ap);
  if (!IsSentinel()) buf[pos] = '\0';
  // Takes the length from the first NUL, so a "%c" given 0 ends the result there: "a%cb" then has
  // length 1. Capacity beyond the text stays until FreeExtra or a new block.
  ReleaseBuffer(-1);
  if (kept) ReleaseData(kept);
}
