/*
 * Steps through a header index and shows the current header as pointers into the message text. The
 * constructors set the search mode and call First; First and Next fetch a descriptor from the
 * index and give the outcome to Step, which skips forward until Matches agrees and then fills the
 * fields the getters read. Only the search name is copied, so text and index must outlive the
 * iterator.
 */
#include "CKHdrIterator.h"

#include <stdlib.h>
#include <string.h>

#include "ksip_text.h"

CKHdrIterator::CKHdrIterator(char* text, const CKHdrStorage* index) : m_index(index), m_text(text), m_mode(kAll) {
  First();
}

CKHdrIterator::CKHdrIterator(char* text, const CKHdrStorage* index, int id)
    : m_index(index), m_text(text), m_wanted(id), m_mode(kById) {
  First();
}

CKHdrIterator::CKHdrIterator(char* text, const CKHdrStorage* index, const char* name, bool strict)
    : m_index(index), m_text(text), m_strict(strict), m_mode(kByName) {
  if (name) {
    size_t n = strlen(name);
    m_searchName = static_cast<char*>(malloc(n + 1));
    if (m_searchName) {
      memcpy(m_searchName, name, n + 1);
      m_searchLength = static_cast<int32_t>(n);
    }
  }
  First();
}

CKHdrIterator::~CKHdrIterator() { free(m_searchName); }

TKSpan CKHdrIterator::GetName() {
  if (!m_found) return TKSpan();
  if (!m_name.IsSet()) {
    int32_t length = m_cursor.name_length;
    // Zero means the index holds no name length: for "To: a" with value offset 4, the walk back
    // passes the blank and the colon and leaves 2.
    if (length == 0) {
      char* p = m_value;
      while (p > m_start && (p[-1] == ' ' || p[-1] == '\t' || p[-1] == '\r' || p[-1] == '\n' || p[-1] == ':')) --p;
      length = static_cast<int32_t>(p - m_start);
    }
    m_name = TKSpan(m_start, length);
  }
  return m_name;
}

bool CKHdrIterator::Matches() {
  switch (m_mode) {
    case kAll: return true;
    case kById: return m_cursor.id == m_wanted;
    case kByName: {
      char* start = m_text + m_cursor.header_offset;
      int32_t length = m_cursor.name_length;
      if (length == 0) {
        char* p = start + m_cursor.value_offset;
        while (p > start && (p[-1] == ' ' || p[-1] == '\t' || p[-1] == '\r' || p[-1] == '\n' || p[-1] == ':')) --p;
        length = static_cast<int32_t>(p - start);
      }
      // With a 3-letter search name, a 6-letter header name can pass only without strict; a
      // 2-letter one fails either way.
      if (m_strict ? length != m_searchLength : length < m_searchLength) return false;
      return ksip_strnicmp(start, m_searchName, m_searchLength) == 0;
    }
  }
  return false;
}

int CKHdrIterator::Step(int found) {
  while (found == 0 && !Matches()) found = m_index->Next(m_cursor);
  // GetName fills this on demand, so the previous header's name must go first.
  m_name.Clear();
  if (found != 0) {
    m_found = 0;
    m_start = nullptr;
    m_value = nullptr;
    m_lineLength = m_valueLength = 0;
    m_cursor.position.index = -1;  // Next after the end stays at the end
    return m_found;
  }
  m_found = 1;
  m_id = m_cursor.id;
  m_start = m_text + m_cursor.header_offset;
  m_lineLength = m_cursor.line_length;
  m_value = m_start + m_cursor.value_offset;
  m_valueLength = m_cursor.value_length;
  return m_found;
}

int CKHdrIterator::First() {
  // A failed copy of the search name also ends here, as an empty iterator.
  if (!m_index || !m_text || (m_mode == kByName && !m_searchName)) {
    m_found = 0;
    return m_found;
  }
  return Step(m_index->First(m_cursor));
}

int CKHdrIterator::Next() {
  if (!m_found) return 0;
  return Step(m_index->Next(m_cursor));
}
