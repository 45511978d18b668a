#include "KSeptDevTable.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

KSeptDevTable::KSeptDevTable(const char* kind_name, int first_id)
    : m_kind(kind_name), m_next(first_id), m_by_key(cmn_tree_new_str(nullptr)), m_by_id(cmn_tree_new_int(&free)) {}

KSeptDevTable::~KSeptDevTable() {
  // The key tree points at the texts the id tree owns: it goes first.
  cmn_tree_free(m_by_key);
  cmn_tree_free(m_by_id);
}

int KSeptDevTable::GetId(const char* key) {
  if (!key) return -1;
  std::lock_guard<std::mutex> lock(m_lock);
  if (void* found = cmn_tree_find(m_by_key, key)) return static_cast<int>(reinterpret_cast<intptr_t>(found));
  const int id = m_next++;
  char* text = strdup(key);
  if (!text) return -1;
  cmn_tree_insert(m_by_id, CMN_TREE_INT_KEY(id), text);
  cmn_tree_insert(m_by_key, text, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
  return id;
}

const char* KSeptDevTable::GetText(int id) {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<const char*>(cmn_tree_find(m_by_id, CMN_TREE_INT_KEY(id)));
}

KSeptDevTable* KSeptDevTable::ForKind(int kind) {
  // Made on first use and kept to the end of the process.
  static KSeptDevTable* tables[4] = {new KSeptDevTable("in", 1001), new KSeptDevTable("out", 2001),
                                     new KSeptDevTable("set", 3001), new KSeptDevTable("cap", 4000)};
  return kind >= 1 && kind <= 4 ? tables[kind - 1] : nullptr;
}
