// One header entry of a CKHdrSet: id (0 for a header given by name), name and value
// buffers, and the links of the set's doubly linked list (each link holds a reference).
#pragma once
#include <stdint.h>

#include "util/CKXPtr.h"

class CKHdrInfo {
 public:
  CKHdrInfo() {}
  virtual ~CKHdrInfo();
  CKHdrInfo(const CKHdrInfo&) = delete;
  CKHdrInfo& operator=(const CKHdrInfo&) = delete;

  // Shares both buffers and computes the printed length: the table name's length (or,
  // for id 0, the entry's own), ": ", the value and CR LF.
  void Set(int id, const CKXPtr<char>& name, int name_length, const CKXPtr<char>& value, int value_length);

  int32_t m_id = 0;
  CKXPtr<char> m_name;
  int32_t m_nameLength = 0;
  CKXPtr<char> m_value;
  int32_t m_valueLength = 0;
  CKXPtr<CKHdrInfo> m_next;
  CKXPtr<CKHdrInfo> m_prev;
  int32_t m_printedLength = 0;
};
