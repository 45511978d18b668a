// Shared state of the resolver's units (interface, query engine, cache, configuration,
// response processing). Everything here runs under the context lock.
#pragma once
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/socket.h>

#include "kdns.h"
#include "kdns_io.h"
#include "platform/os/plat_sync.h"

#define KDNS_CLIENTS 256
#define KDNS_NAME_BUCKETS 4096
#define KDNS_ADDR_BUCKETS 1009
#define KDNS_ID_BUCKETS 4096
#define KDNS_WHEEL_SLOTS 90
#define KDNS_MAX_SERVERS 10
#define KDNS_MAX_DOMAINS 100
#define KDNS_MAX_ADDRESSES 99
#define KDNS_MAX_ALIASES 34
#define KDNS_TTL_NONE 2147483647u  // smallest-TTL start: no record counted
#define KDNS_TTL_CAP 86400u        // longest time any answer is kept
#define KDNS_NEVER INT64_MAX       // expiry of hosts-file entries

enum { KDNS_T_A = 1, KDNS_T_CNAME = 5, KDNS_T_PTR = 12, KDNS_T_AAAA = 28, KDNS_T_SRV = 33, KDNS_T_NAPTR = 35 };

// Pending-by-name tables: A and PTR together; A queries of address requests apart, so
// that no caller is handed a record of the other kind.
enum { KDNS_PEND_HOST, KDNS_PEND_HOST_A, KDNS_PEND_AAAA, KDNS_PEND_SRV, KDNS_PEND_NAPTR, KDNS_PEND_TABLES };

struct kdns_entry {
  int64_t expiry;
  int status;
  char* name;
  int refs;
  int type;
  void* record;
  kdns_addr_entry* hosts_list;
};

struct kdns_node {
  kdns_node* next;
  kdns_entry* entry;
};

struct kdns_request {
  int flags;  // bit 0 AAAA issued, 1 AAAA in, 2 A issued, 3 A in
  void* context;
  kdns_addr_entry* list;
  int64_t smallest_ttl;
  int call_flags;
  int family;
};

struct kdns_query {
  kdns_query* id_next;
  kdns_query* chain;
  kdns_query* wheel_next;
  kdns_query* name_next;
  int name_bucket;
  char* name;
  uint8_t address[4];
  int dot_class;
  void* context;
  int search_index;
  int timeout;
  int wheel_slot;
  int status;
  uint32_t handle;
  int key;
  int cancelled;
  uint16_t id;
  int type;
  int answer_type;
  int server_index;
  kdns_entry* entry;
  int registered;
  int tcp;  // the answer is being fetched over TCP
};

struct kdns_client {
  uint32_t handle;
  kdns_callback basic;
  kdns_callback extended;
};

struct kdns_server {
  struct sockaddr_in6 address;  // AF_INET or AF_INET6, port 53
  socklen_t length;
  int failures;
};

struct kdns_context {
  kdns_client clients[KDNS_CLIENTS];
  uint16_t handle_sequence;
  char rcode_text[258];
  kdns_node* names[KDNS_NAME_BUCKETS];
  kdns_node* hosts[KDNS_NAME_BUCKETS];
  kdns_node* addresses[KDNS_ADDR_BUCKETS];
  kdns_node* aaaa[KDNS_NAME_BUCKETS];
  kdns_node* srv[KDNS_NAME_BUCKETS];
  kdns_node* naptr[KDNS_NAME_BUCKETS];
  kdns_query* by_id[KDNS_ID_BUCKETS];
  kdns_query* by_name[KDNS_PEND_TABLES][KDNS_NAME_BUCKETS];
  uint64_t sweep_timer;
  void* port;
  int state;
  kdns_server servers[KDNS_MAX_SERVERS];
  int server_count;
  int primary;
  char* domains[KDNS_MAX_DOMAINS];
  int domain_count;
  int wheel_current;
  kdns_query* wheel[KDNS_WHEEL_SLOTS];
  uint64_t wheel_timer;
  uint32_t jitter;
  char error_text[255];
  plat::RecursiveLock lock;
  int use_lock;
  void* owner;
  const kdns_io* io;
  kdns_context* next;
};

// Process-wide values written without a lock.
extern int32_t g_kdns_trace_level;
struct kdns_override {
  int active;
  struct sockaddr_in6 address;
  socklen_t length;
};
extern kdns_override g_kdns_override;

// Trace lines of the given level through the common log sink.
void kdns_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void kdns_dump(int level, const char* title, const void* bytes, int length);
int64_t kdns_now(void);
uint32_t kdns_name_hash(const char* name);
int kdns_name_equal(const char* a, const char* b);
char* kdns_strdup(const char* text);

// Interface (kdns.cpp).
kdns_client* kdns_find_client(kdns_context* context, uint32_t handle);
void kdns_lock_release(kdns_context* context);
void kdns_lock_take(kdns_context* context);

// Cache (kdns_cache.cpp). The lookups answer 0 and the entry, or one of these.
enum {
  KDNS_CACHE_MISS = -997,      // no entry under the key
  KDNS_CACHE_NEGATIVE = -998,  // a live entry that records a failed resolution
  KDNS_CACHE_EXPIRED = -1000,  // an entry past its expiry
};
int kdns_cache_lookup_name(kdns_context* c, const char* name, kdns_entry** out);
int kdns_cache_lookup_hosts(kdns_context* c, const char* name, kdns_entry** out);
int kdns_cache_lookup_addr(kdns_context* c, const uint8_t address[4], kdns_entry** out);
int kdns_cache_lookup_type(kdns_context* c, int type, const char* name, kdns_entry** out);
// Expiry of an answer's TTL: capped, a TTL with its top bit set counting as 0.
int64_t kdns_expiry(uint32_t ttl);
// Host entry under name and (with he) its official name, aliases and addresses.
int kdns_store_host(kdns_context* c, const char* name, const struct hostent* he, int status, int64_t expiry,
                    kdns_entry** out);
int kdns_store_glue(kdns_context* c, const char* name, const uint8_t (*addresses)[4], int count, int64_t expiry,
                    kdns_entry** out);
int kdns_store_aaaa(kdns_context* c, const char* name, const kdns_addr_entry* list, int status, int64_t expiry,
                    kdns_entry** out);
// Takes the list in every case.
int kdns_store_list(kdns_context* c, int type, const char* name, void* list, int status, int64_t expiry,
                    kdns_entry** out);
int kdns_store_hostsfile(kdns_context* c, const struct hostent* he, kdns_entry** out);
void kdns_cache_sweep(kdns_context* c);
void kdns_cache_clear(kdns_context* c);
struct hostent* kdns_hostent_copy(const struct hostent* he);
void kdns_hostent_free(struct hostent* he);
kdns_addr_entry* kdns_addr_list_copy(const kdns_addr_entry* list);
void kdns_addr_list_free(kdns_addr_entry* list);
void kdns_srv_free(kdns_srv_record* list);
void kdns_naptr_free(kdns_naptr_record* list);

// Query engine (kdns_query.cpp).
int kdns_resolve(kdns_context* c, uint32_t handle, const char* name, const uint8_t* address, int type,
                 int answer_type, void* context);
int kdns_encode_query(uint16_t id, const char* name, int type, uint8_t* out, int size);
void kdns_send_name(const kdns_query* q, const kdns_context* c, char* out, int size);
kdns_query* kdns_find_by_id(kdns_context* c, uint16_t id);
void kdns_unregister(kdns_context* c, kdns_query* q);
void kdns_register(kdns_context* c, kdns_query* q);
void kdns_arm(kdns_context* c, kdns_query* q);
void kdns_disarm(kdns_context* c, kdns_query* q);
void kdns_wheel_tick(kdns_context* c);
void kdns_next_suffix_or_fail(kdns_context* c, kdns_query* q);
void kdns_fail_query(kdns_context* c, kdns_query* q);
void kdns_notify(kdns_context* c, kdns_query* q);
void kdns_release_chain(kdns_query* q);
int kdns_start_followup(kdns_context* c, kdns_query* q);
void kdns_free_pending(kdns_context* c);
int kdns_cancel(kdns_context* c, int key);
int kdns_resolve_host_start(kdns_context* c, uint32_t handle, const char* name, void* context, int flags,
                            int family);

// Configuration (kdns_config.cpp).
int kdns_init(kdns_context* c);
void kdns_server_failed(kdns_context* c, int index);
void kdns_server_forgive(kdns_context* c, int index);
int kdns_config_add_server(kdns_context* c, const char* text);
void kdns_config_add_domain(kdns_context* c, const char* text);
void kdns_config_add_domain_parents(kdns_context* c, const char* text);
int kdns_load_resolv_conf(kdns_context* c, const char* path);
int kdns_load_hosts(kdns_context* c, const char* path);
void kdns_config_free(kdns_context* c);
// Parses a server text into a port-53 socket address; false when it is none.
int kdns_parse_server(const char* text, struct sockaddr_in6* out, socklen_t* length);

// Response processing (kdns_response.cpp).
const char* kdns_rcode_text(kdns_context* c, int rcode);
void kdns_process_response(kdns_context* c, const uint8_t* data, int length, const struct sockaddr* from,
                           socklen_t from_length, int tcp);
