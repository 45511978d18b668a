// The process-wide device id tables, one per device kind: an id is issued for each new key
// text and never reused, so a device that goes and comes again gets its old id back. First
// ids: inputs 1001, outputs 2001, sets 3001, cameras 4000. Thread-safe (a lock per table).
#pragma once
#include <mutex>

#include "common2/src/base/cmn_tree.h"

class KSeptDevTable {
 public:
  KSeptDevTable(const char* kind_name, int first_id);
  ~KSeptDevTable();
  KSeptDevTable(const KSeptDevTable&) = delete;
  KSeptDevTable& operator=(const KSeptDevTable&) = delete;

  // The id stored for the key, or the next id, stored with it; -1 for a null key.
  int GetId(const char* key);
  // The key stored for the id, or null; the text lives as long as the table.
  const char* GetText(int id);
  const char* KindName() const { return m_kind; }
  // The table of a kind (1..4); null otherwise.
  static KSeptDevTable* ForKind(int kind);

 private:
  const char* m_kind;
  int m_next;
  std::mutex m_lock;
  cmn_tree_t* m_by_key;  // key text -> id
  cmn_tree_t* m_by_id;   // id -> key text (owned copies)
};
