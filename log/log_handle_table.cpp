/*
 * Hands out integer handles for servers and finds the server again under a lock. The entries are
 * allocated at the first log_handle_alloc and stay at their place, linked into a free list that
 * gives from the front and takes back at the end. The table lock guards that list and the setup,
 * while one of 32 stripe locks, chosen by the index, guards an entry's contents. Calls through a
 * handle use TLogHandleGuard, which holds a reference and the server's lock until it is destroyed.
 */
#include "log_handle_table.h"

#include <stdint.h>
#include <stdlib.h>

#include "TLogServer.h"
#include "log_level_names.h"

namespace {

struct HandleEntry {
  HandleEntry* next_free;
  int16_t generation;  // -1 while free
  // Source of the next generation; it survives the freeing of the entry, so a reused entry gets a
  // different handle.
  uint16_t counter;
  TLogServer* server;
};

const int kStripes = 32;
const int kDefaultEntries = 1024;

cmn_cs_t g_table_lock = PLAT_RECURSIVE_LOCK_INITIALIZER(CMN_DEFAULT_SPIN_COUNT);
cmn_cs_t g_stripes[kStripes] = {
#define S PLAT_RECURSIVE_LOCK_INITIALIZER(CMN_DEFAULT_SPIN_COUNT)
    S, S, S, S, S, S, S, S, S, S, S, S, S, S, S, S,
    S, S, S, S, S, S, S, S, S, S, S, S, S, S, S, S,
#undef S
};
HandleEntry* g_entries = nullptr;
int g_size = 0;
int g_wanted = kDefaultEntries;
// Both ends are null together when the list is empty; log_handle_free tests only the last one.
HandleEntry* g_free_first = nullptr;
HandleEntry* g_free_last = nullptr;

struct TableRelease {
  ~TableRelease() { free(g_entries); }
} g_release;

// The caller holds the table lock.
bool build() {
  if (g_entries) return true;
  g_entries = static_cast<HandleEntry*>(calloc(size_t(g_wanted), sizeof(HandleEntry)));
  if (!g_entries) return false;
  g_size = g_wanted;
  for (int i = 0; i < g_size; ++i) {
    g_entries[i].generation = -1;
    g_entries[i].next_free = i + 1 < g_size ? &g_entries[i + 1] : nullptr;
  }
  g_free_first = &g_entries[0];
  g_free_last = &g_entries[g_size - 1];
  return true;
}

// Uses the index bits only, so a bare index and the full handle lead to the same lock.
cmn_cs_t* stripe(int handle) { return &g_stripes[uint32_t(handle & 0xFFFF) % kStripes]; }

// The caller holds the stripe lock.
HandleEntry* lookup(int handle) {
  const int index = handle & 0xFFFF;
  const int16_t generation = int16_t(uint32_t(handle) >> 16);
  if (!g_entries || index >= g_size || generation == -1) return nullptr;
  HandleEntry* e = &g_entries[index];
  return e->generation == generation ? e : nullptr;
}

}  // namespace

extern "C" {

// Takes effect only before the first allocation. A request of 1024 or less, or of 65535 and more,
// leaves the wanted size as it is, so indexes fit into 16 bits.
int log_handle_table_init(int entries) {
  cmn_cs_enter(&g_table_lock);
  if (!g_entries && entries > kDefaultEntries && entries < 65535) g_wanted = entries;
  const int n = g_entries ? g_size : g_wanted;
  cmn_cs_leave(&g_table_lock);
  return n;
}

int log_handle_alloc(TLogServer* server) {
  if (!server) return -1;
  cmn_cs_enter(&g_table_lock);
  HandleEntry* e = build() ? g_free_first : nullptr;
  if (e) {
    g_free_first = e->next_free;
    if (!g_free_first) g_free_last = nullptr;
    e->next_free = nullptr;
  }
  cmn_cs_leave(&g_table_lock);
  if (!e) return -1;
  const int index = int(e - g_entries);
  cmn_cs_enter(stripe(index));
  e->server = server;
  ++e->counter;
  // 0xFFFF would become -1, the mark of a free entry, so the counter passes on to 0. The first use
  // of entry 3 has generation 1 and gives the handle 0x00010003.
  if (e->counter == 0xFFFF) ++e->counter;
  e->generation = int16_t(e->counter);
  server->AddRef();
  const int handle = int(uint32_t(index) | uint32_t(uint16_t(e->generation)) << 16);
  cmn_cs_leave(stripe(index));
  return handle;
}

int log_handle_free(int handle) {
  cmn_cs_enter(stripe(handle));
  HandleEntry* e = lookup(handle);
  if (!e) {
    cmn_cs_leave(stripe(handle));
    return -1;
  }
  e->generation = -1;
  TLogServer* server = e->server;
  e->server = nullptr;
  if (server) server->Release();
  cmn_cs_leave(stripe(handle));
  // The stripe lock is already left, so the two locks are not nested here. Until it is linked in,
  // the entry is neither valid nor available.
  cmn_cs_enter(&g_table_lock);
  if (g_free_last)
    g_free_last->next_free = e;
  else
    g_free_first = e;
  g_free_last = e;
  cmn_cs_leave(&g_table_lock);
  return 0;
}

int log_close_handle(int handle) { return log_handle_free(handle) == 0 ? 0 : 11; }

int log_query_interface(int handle, void** out, const KGUID* iid) {
  if (!iid) return -1;
  // The lock keeps log_handle_free from dropping the table's reference before QueryInterface has
  // taken its own.
  cmn_cs_enter(stripe(handle));
  HandleEntry* e = lookup(handle);
  const int result = e && e->server && e->server->QueryInterface(*iid, out) >= 0 ? 0 : -1;
  cmn_cs_leave(stripe(handle));
  return result;
}

// The handle only selects the lock, so this also works after the handle was closed.
int log_release_server(int handle, TLogServer* server) {
  if (!server) return 0;
  cmn_cs_enter(stripe(handle));
  const int n = server->Release();
  cmn_cs_leave(stripe(handle));
  return n;
}

int log_get_verbose_level(int handle) {
  TLogHandleGuard guard(handle);
  return guard.server() ? guard.server()->m_verbose_level : LOG_VERBOSE_NONE;
}

}  // extern "C"

TLogHandleGuard::TLogHandleGuard(int handle) : m_handle(handle), m_server(nullptr) {
  void* out = nullptr;
  if (log_query_interface(handle, &out, &IID_TLogServer) == 0 && out) {
    m_server = static_cast<TLogServer*>(static_cast<IKUnknown*>(out));
    m_server->Lock();
  }
}

TLogHandleGuard::~TLogHandleGuard() {
  if (!m_server) return;
  // Unlocks first, because the release may give up the last reference.
  m_server->Unlock();
  log_release_server(m_handle, m_server);
}
