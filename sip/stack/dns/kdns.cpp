// The resolver's public calls: the per-instance contexts and their table, the client
// table, the resolve calls over the cache and the query engine, and the result texts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "kdns_conn_io.h"
#include "kdns_internal.h"
#include "common2/src/base/ks_address.h"
#include "common2/src/conn/options/ConnOptions.h"
#include "platform/os/plat_clock.h"

int32_t g_kdns_trace_level = 0;
kdns_override g_kdns_override;

namespace {

// The io a test installed; null means the connection library's (no static initialiser).
const kdns_io* g_io = nullptr;
const kdns_io* current_io() { return g_io ? g_io : kdns_conn_io(); }

// The context table: guards the list of contexts, one per connection-library instance.
plat::RecursiveLock g_table_lock = PLAT_RECURSIVE_LOCK_INITIALIZER(0);
kdns_context* g_contexts = nullptr;

struct error_row {
  int code;
  const char* text;
};
static const error_row kErrorTexts[] = {
    {0, "No error"},
    {-1, "Host or address cannot be resolved"},
    {-2, "Out of memory"},
    {-3, "Initialization error"},
    {-4, "Error send request"},
    {-5, "Invalid param"},
    {-6, "Invalid handle"},
    {-7, "Unknown error"},
    {-8, "Invalid name"},
};

void* current_instance(const kdns_io* io) { return io->instance ? io->instance() : nullptr; }

// Finds or creates the context of the calling instance and takes its lock (when the
// instance needs one). The table lock is never held while a context lock is taken: a
// callback that runs under the context lock may call in again, which takes the table
// lock. Contexts are therefore never freed while the process runs; shutting one down
// leaves it fresh. Null when no memory.
kdns_context* context_enter() {
  const kdns_io* io = current_io();
  void* instance = current_instance(io);
  plat::lock_enter(&g_table_lock);
  kdns_context* c = g_contexts;
  while (c && c->owner != instance) c = c->next;
  if (!c) {
    c = static_cast<kdns_context*>(calloc(1, sizeof(kdns_context)));
    if (!c) {
      plat::lock_leave(&g_table_lock);
      return nullptr;
    }
    plat::lock_init(&c->lock, 0);
    c->owner = instance;
    c->io = io;
    c->jitter = 152;
    c->use_lock = !instance || !io->thread_model || io->thread_model(instance) == 2;
    c->next = g_contexts;
    g_contexts = c;
  }
  plat::lock_leave(&g_table_lock);
  if (c->use_lock) plat::lock_enter(&c->lock);
  // A context that holds no socket or timer yet takes the io in force now.
  if (c->state == 0) c->io = io;
  return c;
}

void context_leave(kdns_context* c) {
  if (c && c->use_lock) plat::lock_leave(&c->lock);
}

// Everything up to the lock starts again as in a new context; the lock, the owner and
// the place in the table stay.
void context_reset(kdns_context* c) {
  memset(c, 0, size_t(reinterpret_cast<char*>(&c->lock) - reinterpret_cast<char*>(c)));
  c->jitter = 152;
}

// Frees the contexts left at process exit. A context still ready belongs to a
// connection library that was never cleaned up and may already be gone, so its socket
// and timers are left to the system with it.
struct context_table_cleanup {
  ~context_table_cleanup() { kdns_context_table_destroy(); }
} g_context_table_cleanup;

int register_client(kdns_callback callback, int flags, bool extended) {
  if (!callback || flags != 0) return KDNS_INVALID_PARAM;
  kdns_context* c = context_enter();
  if (!c) return KDNS_NO_MEMORY;
  int result = kdns_init(c);
  if (result == 0) {
    result = KDNS_NO_MEMORY;
    for (int i = 0; i < KDNS_CLIENTS; i++) {
      if (c->clients[i].handle != 0) continue;
      c->handle_sequence = c->handle_sequence >= 32767 ? 1 : c->handle_sequence + 1;
      uint32_t handle = (uint32_t(c->handle_sequence) << 16) | uint32_t(i);
      c->clients[i].handle = handle;
      c->clients[i].basic = extended ? nullptr : callback;
      c->clients[i].extended = extended ? callback : nullptr;
      result = int(handle);
      break;
    }
  }
  context_leave(c);
  return result;
}

// Common steps of the A, PTR, SRV and NAPTR calls after the arguments were checked.
// The out pointer receives the record of a positive cache hit.
int resolve_typed(uint32_t handle, const char* name, const uint8_t* address, int type, void** out,
                  int64_t* expiry, void* context, int flags) {
  kdns_context* c = context_enter();
  if (!c) return KDNS_NO_MEMORY;
  int result = kdns_init(c);
  if (result != 0) {
    context_leave(c);
    return result;
  }
  char reverse[64];
  int lookup = KDNS_CACHE_MISS;
  kdns_entry* e = nullptr;
  if (type == KDNS_T_PTR) {
    if (!(flags & KDNS_FLAG_NO_CACHE)) lookup = kdns_cache_lookup_addr(c, address, &e);
    if (lookup != 0) {
      kdns_trace(2, "kdns: cached address not found,%d", lookup);
      snprintf(reverse, sizeof reverse, "%d.%d.%d.%d.in-addr.arpa.", address[3], address[2], address[1],
               address[0]);
      name = reverse;
    }
  } else if (type == KDNS_T_A) {
    lookup = (flags & KDNS_FLAG_NO_CACHE) ? kdns_cache_lookup_hosts(c, name, &e) : kdns_cache_lookup_name(c, name, &e);
  } else if (!(flags & KDNS_FLAG_NO_CACHE)) {
    lookup = kdns_cache_lookup_type(c, type, name, &e);
  }
  if (lookup == 0) {
    *out = e->record;
    if (expiry) *expiry = e->expiry;
    result = 0;
  } else if (lookup == KDNS_CACHE_NEGATIVE && type != KDNS_T_PTR) {
    result = KDNS_NOT_RESOLVED;
  } else {
    result = kdns_resolve(c, handle, name, type == KDNS_T_PTR ? address : nullptr, type, 0, context);
  }
  context_leave(c);
  return result;
}

int resolve_checked(uint32_t handle, const char* name, int type, void** out, int64_t* expiry, void* context,
                    int flags) {
  if (!name || !out) {
    kdns_trace(1, "kdns: error params");
    return KDNS_INVALID_PARAM;
  }
  return resolve_typed(handle, name, nullptr, type, out, expiry, context, flags);
}

// Picks the entry a cached address list answers with, by the caller's preference.
kdns_addr_entry* address_choice(kdns_addr_entry* list, int family) {
  if (!conn_ipv6_enabled() || (family != 0 && family != 1)) return list;
  kdns_addr_entry* mapped = nullptr;
  kdns_addr_entry* native = nullptr;
  for (kdns_addr_entry* e = list; e; e = e->next) {
    const struct sockaddr_in6* sa = reinterpret_cast<const struct sockaddr_in6*>(e->address.data);
    if (sa->sin6_family != AF_INET6) continue;
    bool is_mapped = ks_is_ipv4_mapped(sa->sin6_addr.s6_addr);
    if (is_mapped && !mapped) mapped = e;
    if (!is_mapped && !native) native = e;
  }
  kdns_addr_entry* preferred = family == 1 ? native : mapped;
  kdns_addr_entry* other = family == 1 ? mapped : native;
  if (preferred) return preferred;
  return other ? other : list;
}

}  // namespace

void kdns_trace(int level, const char* format, ...) {
  if (g_kdns_trace_level < level) return;
  va_list args;
  va_start(args, format);
  cmn_vlog(0, format, args);
  va_end(args);
  cmn_log(0, "\n");
}

void kdns_dump(int level, const char* title, const void* bytes, int length) {
  if (g_kdns_trace_level < level) return;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  cmn_log(0, "%s\n", title);
  for (int row = 0; row < length; row += 16) {
    char line[128];
    int n = 0;
    if (length != 16) n += snprintf(line + n, sizeof line - n, "%.4x: ", row);
    n += snprintf(line + n, sizeof line - n, "  ");
    for (int i = 0; i < 16; i++) {
      if (row + i < length) n += snprintf(line + n, sizeof line - n, "%.2X ", b[row + i]);
      else n += snprintf(line + n, sizeof line - n, "   ");
    }
    n += snprintf(line + n, sizeof line - n, "  ");
    for (int i = 0; i < 16 && row + i < length; i++) line[n++] = b[row + i] < 32 ? '.' : char(b[row + i]);
    line[n] = 0;
    cmn_log(0, "%s\n", line);
  }
}

int64_t kdns_now(void) { return plat::wall_ms() / 1000; }

uint32_t kdns_name_hash(const char* name) {
  uint32_t h = 0;
  for (int i = 0; i < 16 && name[i]; i++) {
    uint8_t ch = uint8_t(name[i]);
    if (ch >= 'A' && ch <= 'Z') ch = uint8_t(ch - 'A' + 'a');
    h = 9 * h + ch;
  }
  return h;
}

int kdns_name_equal(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

char* kdns_strdup(const char* text) { return text ? strdup(text) : nullptr; }

kdns_client* kdns_find_client(kdns_context* c, uint32_t handle) {
  if (handle == 0) return nullptr;
  kdns_client* slot = &c->clients[handle & 255];
  return slot->handle == handle ? slot : nullptr;
}

void kdns_lock_release(kdns_context* c) {
  if (c->use_lock) plat::lock_leave(&c->lock);
}
void kdns_lock_take(kdns_context* c) {
  if (c->use_lock) plat::lock_enter(&c->lock);
}

extern "C" {

void kdns_context_table_destroy(void) {
  plat::lock_enter(&g_table_lock);
  for (kdns_context** p = &g_contexts; *p;) {
    kdns_context* c = *p;
    if (c->state == 1) {
      p = &c->next;
      continue;
    }
    *p = c->next;
    kdns_config_free(c);
    plat::lock_destroy(&c->lock);
    free(c);
  }
  plat::lock_leave(&g_table_lock);
}

void kdns_set_io(const kdns_io* io) { g_io = io; }
const kdns_io* kdns_get_io(void) { return current_io(); }

int kdns_register_client(kdns_callback callback, int flags) { return register_client(callback, flags, false); }
int kdns_register_client_ex(kdns_callback callback, int flags) { return register_client(callback, flags, true); }

int kdns_unregister_client(uint32_t handle) {
  kdns_context* c = context_enter();
  if (!c) return KDNS_INIT_ERROR;
  int result = KDNS_INIT_ERROR;
  if (c->state == 1) {
    kdns_client* slot = kdns_find_client(c, handle);
    result = KDNS_INVALID_HANDLE;
    if (slot) {
      memset(slot, 0, sizeof *slot);
      result = 0;
    }
  }
  context_leave(c);
  return result;
}

int kdns_resolve_name(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context) {
  return kdns_resolve_name_ex(handle, name, out, expiry, context, 0);
}
int kdns_resolve_name_ex(uint32_t handle, const char* name, struct hostent** out, int64_t* expiry, void* context,
                         int flags) {
  return resolve_checked(handle, name, KDNS_T_A, reinterpret_cast<void**>(out), expiry, context, flags);
}
int kdns_resolve_addr(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry, void* context) {
  return kdns_resolve_addr_ex(handle, address, out, expiry, context, 0);
}
int kdns_resolve_addr_ex(uint32_t handle, const void* address, struct hostent** out, int64_t* expiry,
                         void* context, int flags) {
  if (!address || !out) return KDNS_INVALID_PARAM;
  return resolve_typed(handle, nullptr, static_cast<const uint8_t*>(address), KDNS_T_PTR,
                       reinterpret_cast<void**>(out), expiry, context, flags);
}
int kdns_resolve_srv(uint32_t handle, const char* name, kdns_srv_record** out, int64_t* expiry, void* context) {
  return kdns_getsrv(handle, name, out, expiry, context, 0);
}
int kdns_getsrv(uint32_t handle, const char* name, kdns_srv_record** out, int64_t* expiry, void* context,
                int flags) {
  return resolve_checked(handle, name, KDNS_T_SRV, reinterpret_cast<void**>(out), expiry, context, flags);
}
int kdns_resolve_naptr(uint32_t handle, const char* name, kdns_naptr_record** out, int64_t* expiry,
                       void* context) {
  return kdns_resolve_naptr_ex(handle, name, out, expiry, context, 0);
}
int kdns_resolve_naptr_ex(uint32_t handle, const char* name, kdns_naptr_record** out, int64_t* expiry,
                          void* context, int flags) {
  return resolve_checked(handle, name, KDNS_T_NAPTR, reinterpret_cast<void**>(out), expiry, context, flags);
}

int kdns_resolve_host(uint32_t handle, const char* name, kdns_addr_entry** out, int64_t* expiry, void* context,
                      int flags, int family) {
  if (!name || !out) {
    kdns_trace(1, "kdns: error params");
    return KDNS_INVALID_PARAM;
  }
  kdns_context* c = context_enter();
  if (!c) return KDNS_NO_MEMORY;
  int result = kdns_init(c);
  if (result != 0) {
    context_leave(c);
    return result;
  }
  kdns_entry* e = nullptr;
  if (!conn_ipv6_enabled() && kdns_cache_lookup_hosts(c, name, &e) == 0 && e->hosts_list) {
    *out = e->hosts_list;
    if (expiry) *expiry = e->expiry;
    context_leave(c);
    return 0;
  }
  int lookup = (flags & KDNS_FLAG_NO_CACHE) ? KDNS_CACHE_MISS : kdns_cache_lookup_type(c, KDNS_T_AAAA, name, &e);
  if (lookup == KDNS_CACHE_NEGATIVE) {
    result = KDNS_NOT_RESOLVED;
  } else if (lookup == 0) {
    *out = address_choice(static_cast<kdns_addr_entry*>(e->record), family);
    if (expiry) *expiry = e->expiry;
    result = 0;
  } else {
    result = kdns_resolve_host_start(c, handle, name, context, flags, conn_ipv6_enabled() ? family : -1);
  }
  context_leave(c);
  return result;
}

int kdns_cancel_query(int key) {
  kdns_context* c = context_enter();
  if (!c) return KDNS_INIT_ERROR;
  int result = c->state == 1 ? kdns_cancel(c, key) : KDNS_INIT_ERROR;
  context_leave(c);
  return result;
}

int kdns_shutdown(void) {
  kdns_context* c = context_enter();
  if (!c) return 0;
  if (c->state != 1) {
    context_leave(c);
    return 0;
  }
  memset(c->clients, 0, sizeof c->clients);
  if (c->io->delete_timer) {
    if (c->wheel_timer) c->io->delete_timer(&c->wheel_timer);
  }
  kdns_cache_clear(c);
  kdns_config_free(c);
  if (c->port && c->io->close) c->io->close(c->port);
  // The next call under this instance finds a fresh context and reads the
  // configuration again.
  context_reset(c);
  context_leave(c);
  return 0;
}

void kdns_set_trace_level(int32_t level) { g_kdns_trace_level = level; }

const char* kdns_error_text(kdns_context* context, int code) {
  for (const error_row& row : kErrorTexts)
    if (row.code == code) return row.text;
  kdns_context* c = context;
  if (!c) {
    c = context_enter();
    if (!c) return code > 0 ? "request id" : "Internal error";
    context_leave(c);
  }
  if (code > 0) snprintf(c->error_text, sizeof c->error_text, "request id '%d'", code);
  else snprintf(c->error_text, sizeof c->error_text, "Internal error %d", code);
  return c->error_text;
}

}  // extern "C"
