// The query engine: pending-query records and their chains, search domains, the query
// message, sends with the lock released, the 90-slot retransmission wheel, failure and
// delivery, and the address requests joining an AAAA and an A query.
#include <arpa/nameser.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common2/src/conn/options/ConnOptions.h"
#include "kdns_internal.h"
#include "platform/os/plat_random.h"

namespace {

// The table decides which queries may share a chain, and kdns_notify hands the head's cache entry
// to the whole chain. An A query that serves an AAAA request therefore gets its own table, apart
// from plain A queries, whose result is a host record.
int pending_table(int type, int answer_type) {
  switch (type) {
    case KDNS_T_A:
      return answer_type == KDNS_T_AAAA ? KDNS_PEND_HOST_A : KDNS_PEND_HOST;
    case KDNS_T_PTR:
      return KDNS_PEND_HOST;
    case KDNS_T_AAAA:
      return KDNS_PEND_AAAA;
    case KDNS_T_SRV:
      return KDNS_PEND_SRV;
    default:
      return KDNS_PEND_NAPTR;
  }
}

kdns_query* find_by_name(kdns_context* c, int table, const char* name) {
  int bucket = int(kdns_name_hash(name) % KDNS_NAME_BUCKETS);
  for (kdns_query* q = c->by_name[table][bucket]; q; q = q->name_next)
    if (kdns_name_equal(q->name, name)) return q;
  return nullptr;
}

// Tells how search domains apply: "host" gives 0 and needs one, "a.b" gives 1 and is first sent as
// it stands, "a.b." gives 2 and never takes one. A name of 256 characters or more gives -1.
int dot_class(const char* name) {
  size_t n = strlen(name);
  if (n >= 256) return -1;
  if (n && name[n - 1] == '.') return 2;
  return strchr(name, '.') ? 1 : 0;
}

// Attaches q (and any chain behind it) directly behind head; answers the new key.
int attach(kdns_query* head, kdns_query* q) {
  kdns_query* newest = head->chain ? head->chain : head;
  // Adding 65536 leaves the low 16 bits equal to the head's id, which kdns_cancel relies on. With
  // head id 4660 the keys run 4660, 70196, 135732.
  int key = newest->key + 65536;
  q->key = key;
  kdns_query* last = q;
  while (last->chain) last = last->chain;
  last->chain = head->chain;
  head->chain = q;
  return key;
}

void query_free(kdns_query* q) {
  free(q->name);
  free(q);
}

// A fresh id: random, never 0, never one already pending.
uint16_t new_id(kdns_context* c) {
  for (int tries = 0; tries < 64; tries++) {
    uint16_t id = 0;
    if (plat::random_bytes(&id, sizeof id) != 0) id = uint16_t(kdns_now() * 2654435761u + uint32_t(tries));
    if (id != 0 && !kdns_find_by_id(c, id)) return id;
  }
  // After 64 random misses a scan in order still finds a free id as long as one exists.
  for (uint32_t id = 1; id < 65536; id++)
    if (!kdns_find_by_id(c, uint16_t(id))) return uint16_t(id);
  return 1;
}

// Must be entered with the lock held and returns with it held. Other threads can change the
// context during the send, so callers keep the query out of the tables until it is over.
int write_locked_out(kdns_context* c, const uint8_t* msg, int length, const struct sockaddr* to, socklen_t tolen) {
  if (!c->port || !c->io->send_to) return -1;
  kdns_lock_release(c);
  int r = c->io->send_to(c->port, msg, length, to, int(tolen));
  kdns_lock_take(c);
  return r;
}

// Registers, or attaches when another query for the name went pending meanwhile.
int register_or_attach(kdns_context* c, kdns_query* q) {
  // The lock was open during the send, so the name is looked up again. If another query came
  // first, q joins its chain with no timer or id entry of its own and gets a new key.
  kdns_query* other = find_by_name(c, pending_table(q->type, q->answer_type), q->name);
  if (other && other != q) return attach(other, q);
  kdns_register(c, q);
  kdns_arm(c, q);
  return q->key;
}

// Answers the key, or a negative error. After an error q is in no table and still belongs to the
// caller, which must free it or fail it.
int send_query(kdns_context* c, kdns_query* q, const char* send_name) {
  uint8_t msg[512];
  int length = kdns_encode_query(q->id, send_name, q->type, msg, sizeof msg);
  if (length < 0) return KDNS_INVALID_NAME;
  kdns_dump(3, "Send query", msg, length);
  const struct sockaddr* to;
  socklen_t tolen;
  if (g_kdns_override.active) {
    q->server_index = 0;
    to = reinterpret_cast<const struct sockaddr*>(&g_kdns_override.address);
    tolen = g_kdns_override.length;
  } else {
    q->server_index = c->primary;
    to = reinterpret_cast<const struct sockaddr*>(&c->servers[c->primary].address);
    tolen = c->servers[c->primary].length;
  }
  if (write_locked_out(c, msg, length, to, tolen) != 0) {
    kdns_trace(1, "kdns: cannot send query");
    return KDNS_SEND_ERROR;
  }
  return register_or_attach(c, q);
}

int resend_query(kdns_context* c, kdns_query* q, const char* send_name) {
  uint8_t msg[512];
  int length = kdns_encode_query(q->id, send_name, q->type, msg, sizeof msg);
  if (length < 0) return KDNS_INVALID_NAME;
  kdns_dump(3, "multicast DNS query", msg, length);
  // -1 marks a send to all servers, so that a reply from any of them is accepted.
  q->server_index = -1;
  int sent = 0;
  if (g_kdns_override.active) {
    sent += write_locked_out(c, msg, length, reinterpret_cast<const struct sockaddr*>(&g_kdns_override.address),
                             g_kdns_override.length) == 0;
  } else {
    for (int i = 0; i < c->server_count; i++)
      sent += write_locked_out(c, msg, length, reinterpret_cast<const struct sockaddr*>(&c->servers[i].address),
                               c->servers[i].length) == 0;
  }
  if (sent == 0) return 0;
  return register_or_attach(c, q);
}

bool next_domain(kdns_context* c, kdns_query* q, char* out, int size) {
  // A dotted name starts at index -1, so its first domain is number 0; an undotted one used 0 in
  // kdns_resolve and goes on with 1. With two domains the search stops at index 1, as 1 + 1 >= 2.
  if (q->dot_class == 2 || q->search_index + 1 >= c->domain_count) return false;
  q->search_index++;
  snprintf(out, size_t(size), "%s.%s", q->name, c->domains[q->search_index]);
  return true;
}

bool is_address_type(const kdns_query* q) {
  return q->type == KDNS_T_A || q->type == KDNS_T_AAAA;
}

void query_timeout(kdns_context* c, uint16_t id) {
  kdns_trace(3, "kdsn: timer callback");
  kdns_query* q = kdns_find_by_id(c, id);
  if (!q) {
    kdns_trace(3, "kdns: invalid query %.2x timer\n", id);
    return;
  }
  // The query leaves the tables before the send opens the lock; a successful send puts it back.
  kdns_unregister(c, q);
  kdns_server_failed(c, q->server_index);
  char send_name[600];
  // The wait doubles from 1000 to 2000, 4000 and 8000, so a name goes once to one server and up to
  // three times to all. When 8000 has run out, address queries move to the next search domain and
  // start at 1000 again; other types fail.
  if (q->timeout < 8000) {
    q->timeout *= 2;
    kdns_trace(2, "kdsn: guery %s timeout %d", q->name, q->timeout);
    if (is_address_type(q)) kdns_send_name(q, c, send_name, sizeof send_name);
    else snprintf(send_name, sizeof send_name, "%s", q->name);
    if (resend_query(c, q, send_name) > 0) return;
  } else if (is_address_type(q) && next_domain(c, q, send_name, sizeof send_name)) {
    q->timeout = 1000;
    if (send_query(c, q, send_name) >= 0) return;
  }
  kdns_fail_query(c, q);
}

kdns_query* query_new(const char* name, uint32_t handle, int type, int answer_type, void* context) {
  kdns_query* q = static_cast<kdns_query*>(calloc(1, sizeof *q));
  if (!q) return nullptr;
  q->name = strdup(name);
  q->status = -999;
  q->search_index = -1;
  q->server_index = -1;
  q->timeout = 1000;
  q->handle = handle;
  q->type = type;
  q->answer_type = answer_type;
  q->context = context;
  return q;
}

}  // namespace

// Writes a 12-byte header, the name, and 4 bytes of type and class, and answers the length: "a.bc"
// takes 6 bytes as a name, so its query is 22 bytes long. A name that cannot be encoded or does
// not fit gives -1 and leaves out untouched.
int kdns_encode_query(uint16_t id, const char* name, int type, uint8_t* out, int size) {
  if (size < 12 + 4) return -1;
  uint8_t scratch[512];
  int n = dn_comp(name, scratch, sizeof scratch, nullptr, nullptr);
  if (n < 0 || 12 + n + 4 > size || 12 + n + 4 > 512) return -1;
  memset(out, 0, 12);
  out[0] = uint8_t(id >> 8);
  out[1] = uint8_t(id);
  out[2] = 0x01;
  out[5] = 1;
  memcpy(out + 12, scratch, size_t(n));
  out[12 + n] = uint8_t(type >> 8);
  out[13 + n] = uint8_t(type);
  out[14 + n] = 0;
  out[15 + n] = 1;
  return 16 + n;
}

// Rebuilds the name from the search index, for resends and for comparing a reply's question. An
// index beyond the domain list falls back to the first domain.
void kdns_send_name(const kdns_query* q, const kdns_context* c, char* out, int size) {
  if (q->search_index >= 0 && q->dot_class != 2 && c->domain_count > 0) {
    int index = q->search_index < c->domain_count ? q->search_index : 0;
    snprintf(out, size_t(size), "%s.%s", q->name, c->domains[index]);
  } else {
    snprintf(out, size_t(size), "%s", q->name);
  }
}

kdns_query* kdns_find_by_id(kdns_context* c, uint16_t id) {
  for (kdns_query* q = c->by_id[id % KDNS_ID_BUCKETS]; q; q = q->id_next)
    if (q->id == id) return q;
  return nullptr;
}

void kdns_register(kdns_context* c, kdns_query* q) {
  // Linking a record twice could make a bucket's list point back to itself.
  if (q->registered) return;
  kdns_query** idb = &c->by_id[q->id % KDNS_ID_BUCKETS];
  q->id_next = *idb;
  *idb = q;
  int table = pending_table(q->type, q->answer_type);
  q->name_bucket = int(kdns_name_hash(q->name) % KDNS_NAME_BUCKETS);
  q->name_next = c->by_name[table][q->name_bucket];
  c->by_name[table][q->name_bucket] = q;
  q->registered = 1;
}

// Also takes the query off the wheel. The record and its chain survive and belong to the caller,
// who must register, deliver or free them.
void kdns_unregister(kdns_context* c, kdns_query* q) {
  if (!q->registered) return;
  for (kdns_query** p = &c->by_id[q->id % KDNS_ID_BUCKETS]; *p; p = &(*p)->id_next)
    if (*p == q) {
      *p = q->id_next;
      break;
    }
  int table = pending_table(q->type, q->answer_type);
  for (kdns_query** p = &c->by_name[table][q->name_bucket]; *p; p = &(*p)->name_next)
    if (*p == q) {
      *p = q->name_next;
      break;
    }
  q->id_next = q->name_next = nullptr;
  q->registered = 0;
  kdns_disarm(c, q);
}

void kdns_arm(kdns_context* c, kdns_query* q) {
  c->jitter = c->jitter * 69069u + 1u;
  // A timeout of 1000 plus a jitter of 0 to 999 gives 10 to 19 ticks, one of 8000 gives 80 to 89.
  // Both stay under the 90 slots, so a query never has to wait for a second turn of the wheel.
  int ticks = int((uint32_t(q->timeout) + c->jitter % 1000u) / 100u);
  if (ticks > KDNS_WHEEL_SLOTS) ticks = KDNS_WHEEL_SLOTS;
  int slot = (c->wheel_current + ticks) % KDNS_WHEEL_SLOTS;
  q->wheel_next = c->wheel[slot];
  c->wheel[slot] = q;
  // The slot count is added so that 0 can mean "not on the wheel": slot 0 is kept as 90.
  q->wheel_slot = slot + KDNS_WHEEL_SLOTS;
}

void kdns_disarm(kdns_context* c, kdns_query* q) {
  if (q->wheel_slot == 0) return;
  int slot = q->wheel_slot - KDNS_WHEEL_SLOTS;
  q->wheel_slot = 0;
  if (slot >= 0 && slot < KDNS_WHEEL_SLOTS) {
    for (kdns_query** p = &c->wheel[slot]; *p; p = &(*p)->wheel_next)
      if (*p == q) {
        *p = q->wheel_next;
        q->wheel_next = nullptr;
        return;
      }
  }
  kdns_trace(3, "kdns: query '%s', has invalid timerid %d", q->name, slot + KDNS_WHEEL_SLOTS);
}

void kdns_wheel_tick(kdns_context* c) {
  kdns_query* list = c->wheel[c->wheel_current];
  c->wheel[c->wheel_current] = nullptr;
  // Advanced before the timeouts run, so that queries armed again count from the next slot.
  c->wheel_current = (c->wheel_current + 1) % KDNS_WHEEL_SLOTS;
  // Ids first: handling one timeout may release records of the same slot's list.
  uint16_t ids[256];
  int n = 0;
  while (list) {
    // Saved first, because kdns_arm rewrites wheel_next.
    kdns_query* next = list->wheel_next;
    list->wheel_slot = 0;
    list->wheel_next = nullptr;
    if (n < 256) ids[n++] = list->id;
    else kdns_arm(c, list);  // a crowded slot: the rest wait one more turn
    list = next;
  }
  for (int i = 0; i < n; i++) query_timeout(c, ids[i]);
}

// Answers a positive key, or an error after which context still belongs to the caller. A name
// already pending in the same table joins that query and nothing is sent. A nonzero answer_type
// names the kind of result the query counts towards.
int kdns_resolve(kdns_context* c, uint32_t handle, const char* name, const uint8_t* address, int type,
                 int answer_type, void* context) {
  kdns_trace(3, "kdns: resolve");
  if (!kdns_find_client(c, handle)) {
    kdns_trace(1, "kdns: invalid client handle %d", int(handle));
    return KDNS_INVALID_PARAM;
  }
  kdns_query* q = query_new(name, handle, type, answer_type, context);
  if (!q || !q->name) {
    fprintf(stderr, "kdns: out of memory\n");
    if (q) query_free(q);
    return KDNS_NO_MEMORY;
  }
  q->id = new_id(c);
  q->dot_class = dot_class(name);
  if (address) memcpy(q->address, address, 4);
  kdns_query* pending = find_by_name(c, pending_table(type, answer_type), name);
  if (pending) return attach(pending, q);
  char send_name[600];
  if (q->dot_class == 0) {
    if (c->domain_count == 0) {
      query_free(q);
      return KDNS_INVALID_PARAM;
    }
    q->search_index = 0;
    snprintf(send_name, sizeof send_name, "%s.%s", name, c->domains[0]);
  } else {
    snprintf(send_name, sizeof send_name, "%s", name);
  }
  // Set before the send, because register_or_attach answers it as the result; a head's key equals
  // its id.
  q->key = q->id;
  int result = send_query(c, q, send_name);
  if (result < 0) query_free(q);
  return result;
}

// The query must already be unregistered. The caller must not touch q afterwards, since it is
// either pending again or freed.
void kdns_next_suffix_or_fail(kdns_context* c, kdns_query* q) {
  char send_name[600];
  if (is_address_type(q) && next_domain(c, q, send_name, sizeof send_name)) {
    q->timeout = 1000;
    if (send_query(c, q, send_name) >= 0) return;
  }
  kdns_fail_query(c, q);
}

// Ends an unregistered query: stores status -1 under the name, tells the whole chain and frees it.
// An address request first tries its other family through kdns_start_followup, and no failure is
// reported if that starts.
void kdns_fail_query(kdns_context* c, kdns_query* q) {
  q->status = -1;
  int type = q->answer_type ? q->answer_type : q->type;
  kdns_entry* e = nullptr;
  int64_t now = kdns_now();
  if (type == KDNS_T_A || type == KDNS_T_PTR) {
    kdns_store_host(c, q->name, nullptr, -1, now, &e);
  } else if (type == KDNS_T_AAAA) {
    if (kdns_start_followup(c, q)) {
      // The head's follow-up query carries the request on; the others go with it.
      kdns_query* rest = q->chain;
      q->chain = nullptr;
      query_free(q);
      kdns_release_chain(rest);
      return;
    }
    kdns_store_list(c, KDNS_T_AAAA, q->name, nullptr, -1, now, &e);
  } else {
    kdns_store_list(c, type, q->name, nullptr, -1, now, &e);
  }
  q->entry = e;
  kdns_notify(c, q);
  kdns_release_chain(q);
}

void kdns_notify(kdns_context* c, kdns_query* head) {
  kdns_entry* e = head->entry;
  for (kdns_query* q = head; q; q = q->chain) {
    void* context = q->context;
    // For address requests the context is a kdns_request that wraps the caller's own. It is freed
    // here even for a cancelled query, because kdns_release_chain frees just names and records.
    if (q->type == KDNS_T_AAAA || q->answer_type == KDNS_T_AAAA) {
      kdns_request* r = static_cast<kdns_request*>(q->context);
      context = r ? r->context : nullptr;
      if (r) {
        kdns_addr_list_free(r->list);
        free(r);
      }
      q->context = nullptr;
    }
    kdns_client* slot = kdns_find_client(c, q->handle);
    kdns_callback cb = slot ? (slot->basic ? slot->basic : slot->extended) : nullptr;
    if (!cb) {
      kdns_trace(2, "kdns_notify: invalid client id %.4x", q->handle);
      q->status = -7;
      continue;
    }
    if (e) {
      q->status = e->status;
      if (!q->cancelled) cb(q->handle, context, e->status, e->record, e->expiry);
    } else {
      int status = q->status;
      q->status = -1;
      if (!q->cancelled) cb(q->handle, context, status, nullptr, 0);
    }
  }
}

void kdns_release_chain(kdns_query* q) {
  while (q) {
    kdns_query* next = q->chain;
    query_free(q);
    q = next;
  }
}

// In the request's flags, 1 and 2 say that the AAAA query was started and is done; 4 and 8 say the
// same of the A query. After an AAAA answer the flags are 3, so an A query starts and they become
// 7; its answer makes 15 and nothing is left to start.
int kdns_start_followup(kdns_context* c, kdns_query* head) {
  int head_started = 0;
  for (kdns_query* q = head; q; q = q->chain) {
    kdns_request* r = static_cast<kdns_request*>(q->context);
    if (!r) continue;
    if (q->type == KDNS_T_A) r->flags |= 8;
    else r->flags |= 2;
    // Without IPv6 the AAAA half counts as started and done, so it is not asked.
    if (!conn_ipv6_enabled()) r->flags |= 3;
    int started = 0;
    if (!(r->flags & (4 | 8))) {
      r->flags |= 4;
      int key = kdns_resolve(c, q->handle, q->name, nullptr, KDNS_T_A, KDNS_T_AAAA, r);
      if (key <= 0) r->flags |= 8;
      else started = 1;
    }
    if (!started && !(r->flags & (1 | 2))) {
      r->flags |= 1;
      int key = kdns_resolve(c, q->handle, q->name, nullptr, KDNS_T_AAAA, 0, r);
      if (key <= 0) r->flags |= 2;
      else started = 1;
    }
    if (started) q->context = nullptr;  // the request lives on with the new query
    if (q == head) head_started = started;
  }
  return head_started;
}

// AAAA is asked first, and kdns_start_followup asks for A later. If IPv6 is off or the AAAA query
// cannot start, A is asked alone, with flags 7 marking the AAAA half as over. If both fail, the
// request is freed and the AAAA error is returned.
int kdns_resolve_host_start(kdns_context* c, uint32_t handle, const char* name, void* context, int flags,
                            int family) {
  kdns_request* r = static_cast<kdns_request*>(calloc(1, sizeof *r));
  if (!r) return KDNS_NO_MEMORY;
  r->context = context;
  r->smallest_ttl = KDNS_TTL_NONE;
  r->call_flags = flags;
  r->family = family;
  int key = -1;
  if (conn_ipv6_enabled()) {
    key = kdns_resolve(c, handle, name, nullptr, KDNS_T_AAAA, 0, r);
    if (key > 0) {
      r->flags |= 1;
      return key;
    }
  }
  r->flags |= 1 | 2 | 4;
  int a_key = kdns_resolve(c, handle, name, nullptr, KDNS_T_A, KDNS_T_AAAA, r);
  if (a_key <= 0) {
    free(r);
    return key < 0 && conn_ipv6_enabled() ? key : a_key;
  }
  return a_key;
}

// Marks the query without removing it, because others in the chain may wait for the same reply.
// The low 16 bits of the key find the head, the full key then picks the member.
int kdns_cancel(kdns_context* c, int key) {
  if (key <= 0) return KDNS_INVALID_HANDLE;
  kdns_query* head = kdns_find_by_id(c, uint16_t(key & 0xffff));
  for (kdns_query* q = head; q; q = q->chain) {
    if (q->key == key) {
      q->cancelled = 1;
      return 0;
    }
  }
  return KDNS_INVALID_HANDLE;
}

// Drops every pending query without a callback, so the requests that kdns_notify would have freed
// are freed here.
void kdns_free_pending(kdns_context* c) {
  for (int b = 0; b < KDNS_ID_BUCKETS; b++) {
    while (c->by_id[b]) {
      kdns_query* q = c->by_id[b];
      kdns_unregister(c, q);
      for (kdns_query* r = q; r; r = r->chain) {
        if ((r->type == KDNS_T_AAAA || r->answer_type == KDNS_T_AAAA) && r->context) {
          kdns_request* req = static_cast<kdns_request*>(r->context);
          kdns_addr_list_free(req->list);
          free(req);
          r->context = nullptr;
        }
      }
      kdns_release_chain(q);
    }
  }
  memset(c->wheel, 0, sizeof c->wheel);
}
