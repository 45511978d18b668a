// Walks the header index of one message: every header, the headers of one id, or the
// headers whose name matches a given name (case-insensitively; with strict the whole
// name, without it any name that begins with it). Each constructor positions on the
// first match at once.
#pragma once
#include <stdint.h>

#include "CKHdrStorage.h"
#include "TKSpan.h"

class CKHdrIterator {
 public:
  // Every header in order; text is the message start the index offsets count from.
  CKHdrIterator(char* text, const CKHdrStorage* index);
  // Headers with one id.
  CKHdrIterator(char* text, const CKHdrStorage* index, int id);
  // Headers by name; a null name leaves the iterator empty. The name is copied.
  CKHdrIterator(char* text, const CKHdrStorage* index, const char* name, bool strict);
  CKHdrIterator(const CKHdrIterator&) = delete;
  CKHdrIterator& operator=(const CKHdrIterator&) = delete;

  virtual int GetHeaderId(const char* name) { return 0; }
  virtual ~CKHdrIterator();

  // Restarts at the first match / moves to the next one; the found flag.
  int First();
  int Next();

  int Found() const { return m_found; }
  int GetId() const { return m_id; }
  char* GetStart() const { return m_start; }
  int GetLineLength() const { return m_lineLength; }
  char* GetValue() const { return m_value; }
  int GetValueLength() const { return m_valueLength; }
  TKSpan GetValueSpan() const { return TKSpan(m_value, m_valueLength); }
  // The name span; when the index holds no name length it is found by stepping back
  // from the value start over blanks, line ends and the colon.
  TKSpan GetName();

 private:
  enum Mode { kAll, kById, kByName };

  bool Matches();
  int Step(int found);

  int16_t m_found = 0;
  const CKHdrStorage* m_index;
  char* m_text;
  TKHdrCursor m_cursor;
  int32_t m_wanted = 0;
  int32_t m_id = 0;
  char* m_start = nullptr;
  int32_t m_lineLength = 0;
  char* m_value = nullptr;
  int32_t m_valueLength = 0;
  TKSpan m_name;
  bool m_strict = false;
  char* m_searchName = nullptr;
  int32_t m_searchLength = 0;
  Mode m_mode;
};
