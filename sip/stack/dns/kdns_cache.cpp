// The resolver cache: reference-counted entries reached through six hash indexes,
// refreshed in place by later stores, swept of expired entries by the "$kdns" timer.
#include <stdlib.h>
#include <string.h>

#include "kdns_internal.h"

namespace {

// Entries hold one DNS answer each, and index nodes point to them: a host answer can be reached by
// its names and its addresses, while the AAAA, SRV and NAPTR answers have a table per type. A
// store builds an entry and offers it under its keys; a key already present has its entry
// refreshed in place, so every other key of that entry sees the new data. Each node counts as one
// reference, and the entry is freed with its last node. The code takes no lock itself, and even a
// lookup reorders a bucket, so callers must hold the context lock.
enum index_kind { IDX_NAMES, IDX_HOSTS, IDX_ADDR, IDX_TYPED };

uint32_t addr_key(const uint8_t a[4]) {
  return (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
}

// An entry answers to its own name, the canonical name and each alias, because nodes carry no key
// and one entry may hang in several buckets. Records other than type 1 are not a hostent, so for
// them only the entry's name is compared.
bool host_names_match(const kdns_entry* e, const char* key) {
  if (kdns_name_equal(e->name, key)) return true;
  if (e->type != 1 || !e->record) return false;
  const struct hostent* he = static_cast<const struct hostent*>(e->record);
  if (he->h_name && kdns_name_equal(he->h_name, key)) return true;
  for (char** a = he->h_aliases; a && *a; a++)
    if (kdns_name_equal(*a, key)) return true;
  return false;
}

// A negative host entry has no record, so it can never match by address.
bool host_address_match(const kdns_entry* e, const uint8_t* address) {
  if (e->type != 1 || !e->record) return false;
  const struct hostent* he = static_cast<const struct hostent*>(e->record);
  for (char** a = he->h_addr_list; a && *a; a++)
    if (memcmp(*a, address, 4) == 0) return true;
  return false;
}

bool node_matches(index_kind kind, const kdns_entry* e, const void* key) {
  switch (kind) {
    case IDX_NAMES:
    case IDX_HOSTS:
      return host_names_match(e, static_cast<const char*>(key));
    case IDX_ADDR:
      return host_address_match(e, static_cast<const uint8_t*>(key));
    case IDX_TYPED:
      return kdns_name_equal(e->name, static_cast<const char*>(key));
  }
  return false;
}

// Carries a table with its size and its way of matching, so that the same search and insert code
// serves all the indexes.
struct index_ref {
  kdns_node** buckets;
  int count;
  index_kind kind;
};

index_ref typed_index(kdns_context* c, int type) {
  switch (type) {
    case KDNS_T_AAAA:
      return {c->aaaa, KDNS_NAME_BUCKETS, IDX_TYPED};
    case KDNS_T_SRV:
      return {c->srv, KDNS_NAME_BUCKETS, IDX_TYPED};
    case KDNS_T_NAPTR:
      return {c->naptr, KDNS_NAME_BUCKETS, IDX_TYPED};
    // Types without a table of their own fall back to the names index, which also holds the host
    // entries.
    default:
      return {c->names, KDNS_NAME_BUCKETS, IDX_NAMES};
  }
}

// The name hash folds case just as the name comparison does; otherwise "Host" and "host" would be
// looked for in different buckets. The remainder is taken unsigned so that the index cannot be
// negative.
int bucket_of(const index_ref& ix, const void* key) {
  if (ix.kind == IDX_ADDR) return int(addr_key(static_cast<const uint8_t*>(key)) % uint32_t(ix.count));
  return int(kdns_name_hash(static_cast<const char*>(key)) % uint32_t(ix.count));
}

// Finds the node of key and moves it to the front of its bucket.
kdns_node* find_node(const index_ref& ix, const void* key, int* bucket_out) {
  int bucket = bucket_of(ix, key);
  if (bucket_out) *bucket_out = bucket;
  kdns_node** head = &ix.buckets[bucket];
  for (kdns_node** p = head; *p; p = &(*p)->next) {
    kdns_node* n = *p;
    if (!node_matches(ix.kind, n->entry, key)) continue;
    *p = n->next;
    // This also works when the node is already first: the line before made the head its successor,
    // and the node is linked back in front of it.
    n->next = *head;
    *head = n;
    return n;
  }
  return nullptr;
}

// Sets the output only for a live positive entry, which stays the cache's property: a later
// refresh or sweep may free its record.
int lookup(const index_ref& ix, const void* key, kdns_entry** out) {
  kdns_node* n = find_node(ix, key, nullptr);
  if (!n) return KDNS_CACHE_MISS;
  // Expiry is tested before status, so an outdated negative answer reports expired and does not go
  // on blocking a new query.
  if (kdns_now() >= n->entry->expiry) return KDNS_CACHE_EXPIRED;
  if (n->entry->status != 0) return KDNS_CACHE_NEGATIVE;
  *out = n->entry;
  return 0;
}

// Builds a deep copy in the same order, with the tail pointer always at the link to fill next.
kdns_srv_record* srv_copy(const kdns_srv_record* list) {
  kdns_srv_record* head = nullptr;
  kdns_srv_record** tail = &head;
  for (; list; list = list->next) {
    kdns_srv_record* r = static_cast<kdns_srv_record*>(calloc(1, sizeof *r));
    *r = *list;
    r->next = nullptr;
    // The struct assignment copied the source's pointer; the copy needs its own string, since both
    // lists are freed separately.
    r->target = kdns_strdup(list->target);
    *tail = r;
    tail = &r->next;
  }
  return head;
}

kdns_naptr_record* naptr_copy(const kdns_naptr_record* list) {
  kdns_naptr_record* head = nullptr;
  kdns_naptr_record** tail = &head;
  for (; list; list = list->next) {
    kdns_naptr_record* r = static_cast<kdns_naptr_record*>(calloc(1, sizeof *r));
    *r = *list;
    r->next = nullptr;
    r->flags = kdns_strdup(list->flags);
    r->services = kdns_strdup(list->services);
    r->regexp = kdns_strdup(list->regexp);
    r->replacement = kdns_strdup(list->replacement);
    *tail = r;
    tail = &r->next;
  }
  return head;
}

// Must handle the same types as record_free, as a refresh frees by the old entry's type and copies
// by the new one's. A null record, as in a negative answer, stays null.
void* record_copy(int type, const void* record) {
  if (!record) return nullptr;
  switch (type) {
    case 1:
      return kdns_hostent_copy(static_cast<const struct hostent*>(record));
    case KDNS_T_AAAA:
      return kdns_addr_list_copy(static_cast<const kdns_addr_entry*>(record));
    case KDNS_T_SRV:
      return srv_copy(static_cast<const kdns_srv_record*>(record));
    case KDNS_T_NAPTR:
      return naptr_copy(static_cast<const kdns_naptr_record*>(record));
  }
  return nullptr;
}

void record_free(int type, void* record) {
  if (!record) return;
  switch (type) {
    case 1:
      kdns_hostent_free(static_cast<struct hostent*>(record));
      break;
    case KDNS_T_AAAA:
      kdns_addr_list_free(static_cast<kdns_addr_entry*>(record));
      break;
    case KDNS_T_SRV:
      kdns_srv_free(static_cast<kdns_srv_record*>(record));
      break;
    case KDNS_T_NAPTR:
      kdns_naptr_free(static_cast<kdns_naptr_record*>(record));
      break;
  }
}

// Call it only for an entry with no node left, or one that never got any; nodes do not check
// whether their entry still exists.
void entry_free(kdns_entry* e) {
  record_free(e->type, e->record);
  kdns_addr_list_free(e->hosts_list);
  free(e->name);
  free(e);
}

// Copies the name but takes over the record. The reference count starts at zero and grows only
// when insert makes a node.
kdns_entry* entry_new(const char* name, int type, int status, int64_t expiry, void* record) {
  kdns_entry* e = static_cast<kdns_entry*>(calloc(1, sizeof *e));
  e->name = kdns_strdup(name);
  e->type = type;
  e->status = status;
  e->expiry = expiry;
  e->record = record;
  return e;
}

// Inserts e under key: 1 when a node was made, 0 when an entry there was refreshed.
int insert(const index_ref& ix, const void* key, kdns_entry* e, kdns_entry** out) {
  const bool hosts = ix.kind == IDX_HOSTS;
  if (ix.kind == IDX_ADDR) kdns_trace(3, "kdns: add entry %s by addr", e->name);
  else if (hosts) kdns_trace(3, "kdns: add hostsfile entry %s", e->name);
  else kdns_trace(3, "kdns: add entry %s by name", e->name);
  int bucket = 0;
  kdns_node* n = find_node(ix, key, &bucket);
  if (!n) {
    n = static_cast<kdns_node*>(calloc(1, sizeof *n));
    n->entry = e;
    n->next = ix.buckets[bucket];
    ix.buckets[bucket] = n;
    // One reference per node, not per store: an entry filed under two names and one address in
    // separate buckets has three.
    e->refs++;
    if (ix.kind == IDX_TYPED) kdns_trace(3, "kdns: kdns_add_entry_by_name: index=%d", bucket);
    kdns_trace(3, hosts ? "kdns: hostsfile entry added, index %d" : "kdns: entry added, index %d", bucket);
    if (out && !*out) *out = e;
    return 1;
  }
  // The key is already known. The entry found may be e itself, when two of its names share a
  // bucket or a name is repeated; the one node then serves both.
  kdns_entry* old = n->entry;
  kdns_trace(3, hosts ? "kdns: entry already in hostsfile cache, index %d" : "kdns: entry already in cache, index %d",
             bucket);
  // Expiry and status change in the shared entry, so a host refreshed under one alias is also
  // fresh under its other names and addresses.
  old->expiry = e->expiry;
  old->status = e->status;
  if (old->type != e->type) {
    kdns_trace(3, "kdns: ERROR refresh type is incorrect");
  } else if (old != e) {
    // The test for old != e matters here: for the same entry this would free the record and then
    // copy from it. The copy leaves e whole, so the caller can still free it.
    record_free(old->type, old->record);
    old->record = record_copy(e->type, e->record);
    if (hosts) {
      kdns_addr_list_free(old->hosts_list);
      old->hosts_list = kdns_addr_list_copy(e->hosts_list);
    }
  }
  // Only the first insert of a series sets the output, so the caller must start it at null.
  if (out && !*out) *out = old;
  return 0;
}

// Inserts under the keys of a host entry; frees e when no node was made.
int store_host_keys(kdns_context* c, kdns_entry* e, const char* name, const struct hostent* he,
                    kdns_entry** out) {
  index_ref names = {c->names, KDNS_NAME_BUCKETS, IDX_NAMES};
  index_ref addrs = {c->addresses, KDNS_ADDR_BUCKETS, IDX_ADDR};
  kdns_entry* result = nullptr;
  // The first store of a name with a different canonical name and one address, all in separate
  // buckets, makes three nodes. Storing the same answer again makes none: the first entry is
  // refreshed three times and the new one is freed.
  int made = insert(names, name, e, &result);
  if (he) {
    if (he->h_name) made += insert(names, he->h_name, e, &result);
    for (char** a = he->h_aliases; a && *a; a++) made += insert(names, *a, e, &result);
    for (char** a = he->h_addr_list; a && *a; a++) made += insert(addrs, *a, e, &result);
  }
  // A refresh of another entry makes the output that entry only when nothing was added.
  if (made == 0) {
    entry_free(e);
  } else {
    result = e;
  }
  if (out) *out = result;
  return made;
}

// Works on links instead of nodes: after a removal p already points at the next node, so it
// advances only past nodes that are kept.
void sweep_index(kdns_node** buckets, int count, bool all, int64_t now) {
  for (int b = 0; b < count; b++) {
    kdns_node** p = &buckets[b];
    while (*p) {
      kdns_node* n = *p;
      // An entry expiring at 1000 is no longer served at 1000 but is removed only from 1001 on,
      // since lookup tests for at or past the expiry and this for strictly past.
      if (!all && !(n->entry->expiry < now)) {
        p = &n->next;
        continue;
      }
      *p = n->next;
      kdns_entry* e = n->entry;
      free(n);
      // Other keys may still lead to the entry, perhaps from an index not swept yet, so only the
      // last node frees it.
      if (--e->refs == 0) {
        kdns_trace(all ? 3 : 2, "kdns: cache entry '%s' removed", e->name);
        entry_free(e);
      }
    }
  }
}

}  // namespace

struct hostent* kdns_hostent_copy(const struct hostent* he) {
  if (!he) return nullptr;
  struct hostent* r = static_cast<struct hostent*>(calloc(1, sizeof *r));
  r->h_name = kdns_strdup(he->h_name);
  r->h_addrtype = he->h_addrtype;
  r->h_length = he->h_length;
  int aliases = 0, addresses = 0;
  for (char** a = he->h_aliases; a && *a; a++) aliases++;
  for (char** a = he->h_addr_list; a && *a; a++) addresses++;
  if (aliases) {
    // One slot more than the aliases, zeroed by calloc, ends the list. Without aliases the array
    // stays null, which the loops over it allow for.
    r->h_aliases = static_cast<char**>(calloc(size_t(aliases) + 1, sizeof(char*)));
    for (int i = 0; i < aliases; i++) r->h_aliases[i] = kdns_strdup(he->h_aliases[i]);
  }
  // Addresses in one block after the pointer array, so that they free together.
  size_t length = he->h_length > 0 && he->h_length <= 16 ? size_t(he->h_length) : 4;
  // Two IPv4 addresses with 8-byte pointers take 3 * 8 + 2 * 4 = 32 bytes: two pointers, the null
  // end, then the addresses from offset 24.
  char* block = static_cast<char*>(calloc(1, (size_t(addresses) + 1) * sizeof(char*) + size_t(addresses) * length));
  r->h_addr_list = reinterpret_cast<char**>(block);
  char* data = block + (size_t(addresses) + 1) * sizeof(char*);
  for (int i = 0; i < addresses; i++) {
    memcpy(data + size_t(i) * length, he->h_addr_list[i], length);
    r->h_addr_list[i] = data + size_t(i) * length;
  }
  return r;
}

void kdns_hostent_free(struct hostent* he) {
  if (!he) return;
  for (char** a = he->h_aliases; a && *a; a++) free(*a);
  free(he->h_aliases);
  // Frees the addresses as well, so this suits only a hostent made by kdns_hostent_copy, not one
  // from the system.
  free(he->h_addr_list);
  free(he->h_name);
  free(he);
}

kdns_addr_entry* kdns_addr_list_copy(const kdns_addr_entry* list) {
  kdns_addr_entry* head = nullptr;
  kdns_addr_entry** tail = &head;
  for (; list; list = list->next) {
    // Plain malloc is enough, as the next line fills the whole node.
    kdns_addr_entry* e = static_cast<kdns_addr_entry*>(malloc(sizeof *e));
    *e = *list;
    e->next = nullptr;
    *tail = e;
    tail = &e->next;
  }
  return head;
}

void kdns_addr_list_free(kdns_addr_entry* list) {
  while (list) {
    // The link is read before the node is freed, as it lies inside it.
    kdns_addr_entry* next = list->next;
    free(list);
    list = next;
  }
}

void kdns_srv_free(kdns_srv_record* list) {
  while (list) {
    kdns_srv_record* next = list->next;
    free(list->target);
    free(list);
    list = next;
  }
}

void kdns_naptr_free(kdns_naptr_record* list) {
  while (list) {
    kdns_naptr_record* next = list->next;
    free(list->flags);
    free(list->services);
    free(list->regexp);
    free(list->replacement);
    free(list);
    list = next;
  }
}

int64_t kdns_expiry(uint32_t ttl) {
  // A TTL with the top bit set counts as zero. Its expiry is then the current second, which lookup
  // already treats as expired. This comes before the cap, which would otherwise give such a value
  // a long life.
  if (ttl & 0x80000000u) ttl = 0;
  if (ttl > KDNS_TTL_CAP) ttl = KDNS_TTL_CAP;
  return kdns_now() + int64_t(ttl);
}

int kdns_cache_lookup_name(kdns_context* c, const char* name, kdns_entry** out) {
  return lookup({c->names, KDNS_NAME_BUCKETS, IDX_NAMES}, name, out);
}
int kdns_cache_lookup_hosts(kdns_context* c, const char* name, kdns_entry** out) {
  return lookup({c->hosts, KDNS_NAME_BUCKETS, IDX_HOSTS}, name, out);
}
int kdns_cache_lookup_addr(kdns_context* c, const uint8_t address[4], kdns_entry** out) {
  return lookup({c->addresses, KDNS_ADDR_BUCKETS, IDX_ADDR}, address, out);
}
int kdns_cache_lookup_type(kdns_context* c, int type, const char* name, kdns_entry** out) {
  return lookup(typed_index(c, type), name, out);
}

int kdns_store_host(kdns_context* c, const char* name, const struct hostent* he, int status, int64_t expiry,
                    kdns_entry** out) {
  kdns_trace(2, "kdns: add host entry %s", name);
  kdns_entry* e = entry_new(name, 1, status, expiry, kdns_hostent_copy(he));
  return store_host_keys(c, e, name, he, out);
}

// Files the addresses of a name under that name only: the null hostent passed on keeps them out of
// the address index, so reverse lookups do not find them.
int kdns_store_glue(kdns_context* c, const char* name, const uint8_t (*addresses)[4], int count, int64_t expiry,
                    kdns_entry** out) {
  char* list[KDNS_MAX_ADDRESSES + 1];
  // The limit leaves the last slot of the list for the null end.
  if (count > KDNS_MAX_ADDRESSES) count = KDNS_MAX_ADDRESSES;
  for (int i = 0; i < count; i++) list[i] = const_cast<char*>(reinterpret_cast<const char*>(addresses[i]));
  list[count] = nullptr;
  struct hostent he = {};
  he.h_name = const_cast<char*>(name);
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_addr_list = list;
  kdns_trace(2, "kdns: add host entry %s", name);
  // The hostent on the stack only borrows the name and addresses; the entry gets a deep copy
  // before they go out of scope.
  kdns_entry* e = entry_new(name, 1, 0, expiry, kdns_hostent_copy(&he));
  return store_host_keys(c, e, name, nullptr, out);
}

int kdns_store_aaaa(kdns_context* c, const char* name, const kdns_addr_entry* list, int status, int64_t expiry,
                    kdns_entry** out) {
  // The caller keeps its list, since only a copy goes to kdns_store_list, which takes over what it
  // is given.
  return kdns_store_list(c, KDNS_T_AAAA, name, kdns_addr_list_copy(list), status, expiry, out);
}

int kdns_store_list(kdns_context* c, int type, const char* name, void* list, int status, int64_t expiry,
                    kdns_entry** out) {
  kdns_trace(2, type == KDNS_T_AAAA ? "kdns: add aaaa entry %s"
                : type == KDNS_T_SRV ? "kdns: add srv entry %s"
                                     : "kdns: add naptr entry %s",
             name);
  kdns_entry* e = entry_new(name, type, status, expiry, list);
  kdns_entry* result = nullptr;
  // When the name was already there, insert copied the list into the old entry, so e goes away
  // together with the list passed in. The caller must not use that list afterwards.
  if (insert(typed_index(c, type), name, e, &result) == 0) entry_free(e);
  if (out) *out = result;
  return 0;
}

int kdns_store_hostsfile(kdns_context* c, const struct hostent* he, kdns_entry** out) {
  kdns_trace(2, "kdns: add from hostfile entry %s", he->h_name);
  kdns_entry* e = entry_new(he->h_name, 1, 0, KDNS_NEVER, kdns_hostent_copy(he));
  // The addresses are also kept as socket addresses, so that kdns_resolve_host can answer from the
  // hosts file with the list type it returns.
  kdns_addr_entry** tail = &e->hosts_list;
  for (char** a = he->h_addr_list; a && *a; a++) {
    kdns_addr_entry* ae = static_cast<kdns_addr_entry*>(calloc(1, sizeof *ae));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr, *a, 4);
    ae->address.kind = CONN_ADDR_SOCKET;
    ae->address.length = sizeof sa;
    memcpy(ae->address.data, &sa, sizeof sa);
    *tail = ae;
    tail = &ae->next;
  }
  index_ref hosts = {c->hosts, KDNS_NAME_BUCKETS, IDX_HOSTS};
  kdns_entry* result = nullptr;
  int made = insert(hosts, he->h_name, e, &result);
  for (char** a = he->h_aliases; a && *a; a++) made += insert(hosts, *a, e, &result);
  if (made == 0) entry_free(e);
  else result = e;
  if (out) *out = result;
  return made;
}

// The clock is read once, so all nodes of an entry are judged alike and it leaves the names and
// the address index in the same pass. The hosts index is left out; its entries are stored with
// KDNS_NEVER.
void kdns_cache_sweep(kdns_context* c) {
  int64_t now = kdns_now();
  sweep_index(c->names, KDNS_NAME_BUCKETS, false, now);
  sweep_index(c->addresses, KDNS_ADDR_BUCKETS, false, now);
  sweep_index(c->naptr, KDNS_NAME_BUCKETS, false, now);
  sweep_index(c->srv, KDNS_NAME_BUCKETS, false, now);
  sweep_index(c->aaaa, KDNS_NAME_BUCKETS, false, now);
}

// Empties every index whatever the expiry, so the time passed is not used. Shutdown calls this
// before it resets the context, which would wipe the tables and the io needed here.
void kdns_cache_clear(kdns_context* c) {
  sweep_index(c->names, KDNS_NAME_BUCKETS, true, 0);
  sweep_index(c->hosts, KDNS_NAME_BUCKETS, true, 0);
  sweep_index(c->addresses, KDNS_ADDR_BUCKETS, true, 0);
  sweep_index(c->naptr, KDNS_NAME_BUCKETS, true, 0);
  sweep_index(c->srv, KDNS_NAME_BUCKETS, true, 0);
  sweep_index(c->aaaa, KDNS_NAME_BUCKETS, true, 0);
  kdns_free_pending(c);
  if (c->sweep_timer && c->io->delete_timer) c->io->delete_timer(&c->sweep_timer);
  c->sweep_timer = 0;
}
