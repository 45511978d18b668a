/*
 * Fills a header entry with shared name and value buffers, and drops its links and buffers when it
 * dies.
 */
#include "CKHdrInfo.h"

#include "ksip_header.h"

CKHdrInfo::~CKHdrInfo() {
  m_next.Release();
  m_prev.Release();
  m_name.Release();
  m_value.Release();
}

void CKHdrInfo::Set(int id, const CKXPtr<char>& name, int name_length, const CKXPtr<char>& value,
                    int value_length) {
  m_id = id;
  m_name.Assign(name);
  m_nameLength = name_length;
  m_value.Assign(value);
  m_valueLength = value_length;
  int printed_name = id != 0 ? ksip_header_desc(id)->name_length : name_length;
  // Name 3 and value 2 print as 3 + 2 + 4 = 9.
  m_printedLength = printed_name + value_length + 4;
}
