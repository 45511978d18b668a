/*
 * Keeps an ordered, doubly linked list of header entries together with its count and printed
 * total. The two add methods copy their texts into provider buffers and go through InsertHeader,
 * which links a pooled entry and raises both sums; Unlink is the reverse and serves RemoveHeader.
 * Links are counted references in both directions, so neighbours keep each other alive until
 * Unlink or Clear cuts them.
 */
#include "CKHdrSet.h"

#include <string.h>

#include "common2/src/base/CKSString.h"
#include "util/CKXObjectPool.h"

CKHdrSet::CKHdrSet(CKSIPBufferManager* provider) : m_provider(provider) {}

CKHdrSet::~CKHdrSet() {
  // Must come before the releases: with two or more entries the links form a cycle that dropping
  // m_first and m_last would not free.
  Clear();
  m_first.Release();
  m_last.Release();
  m_end.Release();
}

int CKHdrSet::Release() {
  return ksip_release_owned(this, m_refCount, m_owner);
}

// A provider buffer holding text and its terminator; empty when none can be had.
static CKXPtr<char> copy_text(CKSIPBufferManager* provider, const CKSString& text) {
  CKXPtr<char> buffer;
  if (!provider) return buffer;
  if (provider->AllocBuffer(buffer, text.GetLength() + 1).IsEmpty()) return buffer;
  memcpy(buffer.Get(), text.GetString(), static_cast<size_t>(text.GetLength()) + 1);
  return buffer;
}

int CKHdrSet::AddHeaderByName(const CKSString& name, const CKSString& value, bool at_end) {
  if (name.GetLength() < 1) return -1;
  CKXPtr<char> n = copy_text(m_provider, name);
  CKXPtr<char> v = copy_text(m_provider, value);
  if (n.IsEmpty() || v.IsEmpty()) return -1;
  return InsertHeader(0, n, name.GetLength(), v, value.GetLength(), at_end);
}

int CKHdrSet::AddHeader(int id, const CKSString& value, bool at_end) {
  if (id == 0) return -1;
  CKXPtr<char> v = copy_text(m_provider, value);
  if (v.IsEmpty()) return -1;
  // An empty name is enough here, as Set takes the printed name length from the header table for a
  // nonzero id.
  CKXPtr<char> none;
  return InsertHeader(id, none, 0, v, value.GetLength(), at_end);
}

int CKHdrSet::InsertHeader(int id, const CKXPtr<char>& name, int name_length, const CKXPtr<char>& value,
                           int value_length, bool at_end) {
  CKXPtr<CKHdrInfo> entry;
  if (ksip_alloc_hdr_info(entry).IsEmpty()) return -1;
  entry->Set(id, name, name_length, value, value_length);
  if (m_first.IsEmpty()) {
    m_first.Assign(entry);
    m_last.Assign(entry);
  } else if (at_end) {
    m_last->m_next.Assign(entry);
    entry->m_prev.Assign(m_last);
    m_last.Assign(entry);
  } else {
    m_first->m_prev.Assign(entry);
    entry->m_next.Assign(m_first);
    m_first.Assign(entry);
  }
  ++m_count;
  m_total += entry->m_printedLength;
  return 0;
}

// The entry must be linked in this set: one without links is taken for the sole entry, and both
// ends are emptied.
void CKHdrSet::Unlink(const CKXPtr<CKHdrInfo>& entry) {
  if (entry.IsEmpty()) return;
  CKXPtr<CKHdrInfo> keep(entry);  // the caller's handle may be one of the links cut below
  CKXPtr<CKHdrInfo> prev(keep->m_prev);
  CKXPtr<CKHdrInfo> next(keep->m_next);
  if (prev.IsEmpty())
    m_first.Assign(next);
  else
    prev->m_next.Assign(next);
  if (next.IsEmpty())
    m_last.Assign(prev);
  else
    next->m_prev.Assign(prev);
  keep->m_prev.Release();
  keep->m_next.Release();
  if (m_first.IsEmpty()) m_last.Release();
  --m_count;
  // Takes off the length the entry holds now, so calling Set on a linked entry would leave the
  // total wrong.
  m_total -= keep->m_printedLength;
}

void CKHdrSet::RemoveHeader(int id) {
  CKXPtr<CKHdrInfo> entry(m_first);
  while (!entry.IsEmpty()) {
    // Fetched first, because Unlink clears the entry's own links.
    CKXPtr<CKHdrInfo> next(entry->m_next);
    if (entry->m_id == id) Unlink(entry);
    entry.Assign(next);
  }
}

int CKHdrSet::Find(CKXPtr<CKHdrInfo>& out, int id) const {
  for (CKXPtr<CKHdrInfo> entry(m_first); !entry.IsEmpty(); entry.Assign(entry->m_next)) {
    if (entry->m_id == id) {
      out.Assign(entry);
      return 0;
    }
  }
  return -1;
}

void CKHdrSet::Clear() {
  CKXPtr<CKHdrInfo> entry(m_first);
  while (!entry.IsEmpty()) {
    CKXPtr<CKHdrInfo> next(entry->m_next);
    entry->m_next.Release();
    entry->m_prev.Release();
    entry.Assign(next);
  }
  m_first.Release();
  m_last.Release();
  m_count = 0;
  m_total = 0;
}
