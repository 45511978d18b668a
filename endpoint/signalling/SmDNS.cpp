/*
 * Turns a SIP server name into an address and port: an SRV query yields candidate targets, and an
 * address lookup scores each of them. SRV answers live in a cache of nodes under g_srv_lock, where
 * callers wait as observers while a query runs and a timer renews each answer after it expires.
 * Address choice is steered by two lists under g_address_lock, the last good address per host and
 * port and the recently failed addresses. Slow lookups and observer calls run with neither of
 * these locks held, so node pointers are checked again after each such gap.
 */
#include "SmDNS.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/cmn_tree.h"
#include "common2/src/base/ks_address.h"
#include "common2/src/conn/api/conn_connection.h"
#include "core/ks_ip_helpers.h"
#include "core/ks_local_address.h"
#include "core/ks_time.h"
#include "platform/net/plat_resolver.h"
#include "platform/os/plat_clock.h"
#include "signalling/sm_log.h"
#include "sip/stack/dns/kdns.h"
#include "sip/stack/message/CKSIPWURI.h"
#include "sip/stack/transport/ksip_transport.h"

namespace {

constexpr int kBlacklistSeconds = 600;
// A lookup longer than this opens a window of kSlowWindowMs in which names with a remembered
// address skip DNS.
constexpr int64_t kSlowLookupMs = 3125;
constexpr int64_t kSlowWindowMs = 31250;
constexpr int kBaseScore = 650;
// This value must be tested before any subtraction, since now minus INT64_MIN would overflow.
constexpr int64_t kNoSlowLookup = INT64_MIN;
// A query that could not start is asked again after the shortest cache time.
constexpr int64_t kFailedStartRetryMs = 60000;

struct BlackEntry {
  CKSString key;
  int64_t expiry;  // seconds since 1970
};

struct WhiteEntry {
  CKSString key;
  CKSString address;
  CKSString address_port;
  int family;  // 2 IPv4, 23 IPv6
};

void free_black(void* v) { delete static_cast<BlackEntry*>(v); }
void free_white(void* v) { delete static_cast<WhiteEntry*>(v); }
void free_node(void* v) { delete static_cast<SmDNS::SRVnode*>(v); }

// Not recursive: code that holds it must not call observers, destroy one, or enter OnSRVResult,
// which all may take it again.
std::mutex g_srv_lock;
std::mutex g_address_lock;
std::mutex g_init_lock;
cmn_tree_t* g_srv_cache = nullptr;  // under g_srv_lock
cmn_tree_t* g_blacklist = nullptr;  // under g_address_lock
cmn_tree_t* g_whitelist = nullptr;  // under g_address_lock
std::atomic<int> g_handle{-1};
std::atomic<bool> g_names_resolved{false};
std::atomic<int64_t> g_slow_lookup_ms{kNoSlowLookup};
std::atomic<decltype(SmDNS::Resolver::register_client)> g_register{kdns_register_client_ex};
std::atomic<decltype(SmDNS::Resolver::getsrv)> g_getsrv{kdns_getsrv};

int64_t now_seconds() { return plat::wall_ms() / 1000; }

// Made on first use and again after Reset; the caller holds g_srv_lock. The tree frees its nodes
// through free_node.
cmn_tree_t* srv_cache() {
  if (!g_srv_cache) g_srv_cache = cmn_tree_new_str(free_node);
  return g_srv_cache;
}
// The caller holds g_address_lock, here and in whitelist().
cmn_tree_t* blacklist() {
  if (!g_blacklist) g_blacklist = cmn_tree_new_str(free_black);
  return g_blacklist;
}
cmn_tree_t* whitelist() {
  if (!g_whitelist) g_whitelist = cmn_tree_new_str(free_white);
  return g_whitelist;
}

// 2 or 23 for any of the family codes callers use; 0 for any.
int family_code(int family) {
  const int native = ks_family_native(family);
  return native == AF_INET ? 2 : native == AF_INET6 ? 23 : 0;
}

int same_pointer(void* value, void* argument) { return value == argument; }

// The node is still in the cache (a late answer may name one that is gone).
bool node_alive(const SmDNS::SRVnode* node) {
  // Compares the pointer with those in the cache and does not read through it, so a pointer to a
  // freed node can be asked about. The caller holds g_srv_lock.
  return g_srv_cache && cmn_tree_find_if(g_srv_cache, same_pointer, const_cast<SmDNS::SRVnode*>(node));
}

// Takes the observer out of its node's list and mends head and tail; one that waits on no node is
// left as it is. The caller holds g_srv_lock.
void unlink_observer(SmDNS::DNSobserver* o) {
  SmDNS::SRVnode* n = o->m_node;
  if (!n) return;
  if (o->m_prev) o->m_prev->m_next = o->m_next;
  else n->m_head = o->m_next;
  if (o->m_next) o->m_next->m_prev = o->m_prev;
  else n->m_tail = o->m_prev;
  o->m_node = nullptr;
  o->m_next = o->m_prev = nullptr;
}

// An observer waits on one node at a time, so it leaves its old list first. New ones go to the
// head, and the latest to join is told first.
void push_observer(SmDNS::SRVnode* n, SmDNS::DNSobserver* o) {
  if (!o) return;
  unlink_observer(o);
  o->m_node = n;
  o->m_prev = nullptr;
  o->m_next = n->m_head;
  if (n->m_head) n->m_head->m_prev = o;
  else n->m_tail = o;
  n->m_head = o;
}

// The context is the node that was handed to the getsrv call.
int srv_answer(uint32_t, void* context, int status, void* record, int64_t expiry) {
  SmDNS::OnSRVResult(static_cast<SmDNS::SRVnode*>(context), status, static_cast<const kdns_srv_record*>(record),
                     expiry);
  return 0;
}

bool is_literal(const char* host, int* version) {
  uint8_t b[16];
  if (plat::text_to_v4(host, b)) {
    if (version) *version = 4;
    return true;
  }
  if (plat::text_to_v6(host, b)) {
    if (version) *version = 6;
    return true;
  }
  return false;
}

// "[v6]" without its brackets.
CKSString bare_host(const char* host) {
  // Both brackets must be there: "[::1]" gives "::1", while "[::1" stays as it is.
  CKSString h(host ? host : "");
  if (h.GetLength() >= 2 && h[0] == '[' && h[h.GetLength() - 1] == ']') return h.Mid(1, h.GetLength() - 2);
  return h;
}

struct Candidate {
  bool v4;
  uint8_t bytes[16];
  CKSString text;
  int penalty;
};

void log_text_line(const char* suffix_format, const CKSString& text, const char* a, int n) {
  cmn_log(0, suffix_format, text.GetString(), a, n);
}

}  // namespace

// --- observers and nodes ---

SmDNS::DNSobserver::~DNSobserver() {
  // An answer may be detaching the list at this moment, so the links change under the lock.
  std::lock_guard<std::mutex> hold(g_srv_lock);
  unlink_observer(this);
}

// Takes the answer but neither the observers nor the timer, so a copy can be used and destroyed
// outside g_srv_lock without touching the cached node.
SmDNS::SRVnode::SRVnode(const SRVnode& other)
    : m_name(other.m_name), m_state(other.m_state), m_count(other.m_count), m_failed_ms(other.m_failed_ms) {
  for (int i = 0; i < kMaxRecords; ++i) m_records[i] = other.m_records[i];
}

// Unlinking moves m_head on until the list is empty. The timer must go too, because its callback
// gets this node as a bare pointer.
SmDNS::SRVnode::~SRVnode() {
  while (m_head) unlink_observer(m_head);
  if (m_timer) conn_delete_timer(m_timer);
}

// Works on a copy of the node, since the address lookups below may block for seconds. The result
// is the best score, negative when no target has a usable address.
int SmDNS::SRVnode::PickTarget(CKSString* host, int* port) const {
  const int preference = ks_ip_version_preference();
  const int family = preference == 4 ? AF_INET : preference == 6 ? AF_INET6 : 0;
  int best = INT_MIN + 1;
  int chosen = -1;
  for (int i = 0; i < m_count && i < kMaxRecords; ++i) {
    const SRVrecord& r = m_records[i];
    SmIPaddr address;
    CKSString text = CKSString::Sprintf(" %s:%d", r.target.GetString(), r.port);
    const int found = GetAddrInfo(r.target, family, r.port, &address, 2, &text);
    // One point of address score outweighs the whole priority range, so priority decides between
    // equal scores. A score of 650 with priority 10 gives 65065526; 649 with priority 0 gives
    // 64965536 and loses. Scores of zero or less stay as they are, below every usable target. The
    // record's weight plays no part.
    const int score = found > 0 ? found * 100000 - r.priority + 65536 : found;
    address.SetPort(0);
    log_text_line("%s=%s(score:%d)\n", text, found > 0 ? address.ToString(false).GetString() : "", score);
    if (chosen < 0 || score > best) {
      best = score;
      chosen = i;
    }
  }
  if (chosen >= 0) {
    if (host) *host = m_records[chosen].target;
    if (port) *port = m_records[chosen].port;
  }
  // Without records this is still INT_MIN + 1, which callers read as failure.
  return best;
}

// --- SRV ---

int SmDNS::Init() {
  std::lock_guard<std::mutex> hold(g_init_lock);
  if (g_handle >= 0) return g_handle;
  const int handle = g_register.load()(srv_answer, 0);
  kdns_set_trace_level(1);
  sm_log("SmDNS:Init(handle=%d)\n", handle);
  // A failed registration is not kept, so the next call tries again.
  if (handle >= 0) g_handle = handle;
  return handle;
}

// Answers 1 with the outputs set, 0 when the query is running and the observer will be told, or -1
// on failure. A node's state is 0 while it waits, 1 with records, and -1 when SRV gave nothing, in
// which case the host itself is used. An observer that is told of an answer gets the state and no
// address, so it has to call again for one.
int SmDNS::ResolveSRV(const char* server, const char* transport, CKSString* address, int* port, int* ip_version,
                      DNSobserver* observer) {
  if (g_handle < 0 && Init() < 0) return -1;
  sm_log("SmDNS:ResolveSRV(%s,%s)\n", server ? server : "NULL", transport ? transport : "NULL");
  if (!server || !*server) return -1;
  std::string text(server);
  // A bare host name gets a scheme so that the URI parser accepts it.
  if (strncasecmp(server, "sip:", 4) != 0 && strncasecmp(server, "vodo:", 5) != 0) text = "sip:" + text;
  std::string parsed = text;  // parsed in place
  CKSIPWURI uri;
  if (uri.Parse(&parsed[0], static_cast<int>(parsed.size())) != 1 || !uri.m_host.IsSet() || uri.m_host.len <= 0)
    return -1;
  // The URI's pieces point into parsed, so host and service are copied out; text stays whole for
  // the ";transport=" search below.
  const CKSString host(uri.m_host.ptr, uri.m_host.len);
  const CKSString service =
      uri.m_schemeText.IsSet() && uri.m_schemeText.len > 0 ? CKSString(uri.m_schemeText.ptr, uri.m_schemeText.len)
                                                             : CKSString("sip");
  CKSString kind_text;
  if (transport && *transport) {
    kind_text = transport;
  } else {
    int at = -1;
    for (size_t i = 0; i + 11 <= text.size(); ++i)
      if (strncasecmp(text.c_str() + i, ";transport=", 11) == 0) {
        at = static_cast<int>(i);
        break;
      }
    if (at >= 0) {
      const size_t left = text.size() - static_cast<size_t>(at) - 11;
      // Three characters are enough for the comparison: ";transport=tcp;lr" gives "tcp".
      kind_text = CKSString(text.c_str() + at + 11, static_cast<int>(std::min<size_t>(3, left)));
    }
  }
  // Unknown or missing transports count as 1, UDP; the vodo scheme overrides even an explicit
  // transport with 3, TLS.
  int kind = cmn_stricmp(kind_text, "tcp") == 0 ? 2 : cmn_stricmp(kind_text, "tls") == 0 ? 3 : 1;
  if (uri.m_scheme == KSIP_SCHEME_VODO) kind = 3;

  CKSString target = host;
  int target_port = uri.m_port;
  // An explicit port means the caller has already chosen the service, so SRV is skipped.
  if (target_port <= 0) {
    const CKSString name = CKSString::Sprintf("_%s._%s.%s", service.GetString(), ksip_transport_type_name(kind),
                                              host.GetString());
    int state = 0;
    std::unique_ptr<SRVnode> answered;
    SRVnode* started = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_srv_lock);
      auto* node = static_cast<SRVnode*>(cmn_tree_find(srv_cache(), name.GetString()));
      // m_failed_ms is set when a query could not start. After a minute such a node is dropped,
      // and the branch below asks again.
      if (node && node->m_failed_ms && ks_time_ms64() - node->m_failed_ms >= kFailedStartRetryMs) {
        cmn_tree_delete(g_srv_cache, name.GetString());
        node = nullptr;
      }
      if (node) {
        state = node->m_state;
        // Copied under the lock, because PickTarget runs after it is released and the node may
        // change or vanish by then.
        if (state == 1) answered.reset(new SRVnode(*node));
        else if (state == 0) push_observer(node, observer);
      } else {
        // The node enters the cache before the query starts, so a second caller for the same name
        // joins it instead of asking again.
        node = new SRVnode();
        node->m_name = name;
        cmn_tree_insert(g_srv_cache, node->m_name.GetString(), node);
        started = node;
      }
    }
    if (started) {
      kdns_srv_record* records = nullptr;
      int64_t expiry = 0;
      // Called without the lock, since an answer may arrive during the call and OnSRVResult takes
      // the same mutex.
      const int r = g_getsrv.load()(static_cast<uint32_t>(g_handle.load()), name, &records, &expiry, started, 0);
      if (r == 0) {
        // The resolver's own cache answered at once: the same path as a later answer.
        OnSRVResult(started, 0, records, expiry);
      }
      DNSobserver* waiting = nullptr;
      {
        std::lock_guard<std::mutex> hold(g_srv_lock);
        auto* node = static_cast<SRVnode*>(cmn_tree_find(srv_cache(), name.GetString()));
        // A failed answer may have dropped the node meanwhile; started is compared here and not
        // read.
        if (node != started) return -1;
        if (r < 0) {
          // Asked again after a while; the caller hears of it now, not through its
          // observer, and whoever joined meanwhile is told.
          node->m_state = -1;
          node->m_failed_ms = ks_time_ms64();
          waiting = node->m_head;
          for (DNSobserver* o = waiting; o; o = o->m_next) o->m_node = nullptr;
          node->m_head = node->m_tail = nullptr;
        } else {
          state = node->m_state;
          // Joining waits until now so that an immediate answer reaches the caller through the
          // return value and not through its observer as well. If the answer came before this
          // lock, the state is no longer 0 and is used directly.
          if (state == 0) push_observer(node, observer);
          if (state == 1) answered.reset(new SRVnode(*node));
        }
      }
      if (r < 0) {
        // The next pointer is read first, because an observer may register again or go away while
        // it is being told.
        while (waiting) {
          DNSobserver* o = waiting;
          waiting = o->m_next;
          o->m_next = o->m_prev = nullptr;
          o->on_SRV_resolved(-1);
        }
        return -1;
      }
    }
    if (state == 1) {
      if (answered->PickTarget(&target, &target_port) < 0) return -1;
    } else if (state == -1) {
      // Without SRV records the name is its own target, on 5061 for TLS and 5060 otherwise.
      target = host;
      target_port = kind == 3 ? 5061 : 5060;
    } else {
      return 0;
    }
  }
  CKSString resolved;
  int version = 0;
  // Looks up the chosen target once more to get its address as text and to remember it as the last
  // good one.
  if (!Resolve(&resolved, target, &target_port, true, &version)) return -1;
  if (address) *address = resolved;
  if (port) *port = target_port;
  if (ip_version) *ip_version = version;
  return 1;
}

// Starts no SRV query and registers no observer: it answers from cached records or gives -1. The
// address lookup of the chosen target may still go to DNS.
int SmDNS::TryResolveSRV(const char* host, const char* transport, CKSString* address, int* port) {
  sm_log("SmDNS:TryResolveSRV(%s,%s)\n", host ? host : "NULL", transport ? transport : "NULL");
  if (!host || !*host) return -1;
  const CKSString name = CKSString::Sprintf("_sip._%s.%s", transport ? transport : "UDP", host);
  std::unique_ptr<SRVnode> answered;
  {
    std::lock_guard<std::mutex> hold(g_srv_lock);
    auto* node = g_srv_cache ? static_cast<SRVnode*>(cmn_tree_find(g_srv_cache, name.GetString())) : nullptr;
    if (!node || node->m_state != 1) return -1;
    answered.reset(new SRVnode(*node));
  }
  CKSString target;
  int target_port = 0;
  // Zero is refused here too, while ResolveSRV goes on to Resolve with it.
  if (answered->PickTarget(&target, &target_port) <= 0) return -1;
  CKSString resolved;
  if (!Resolve(&resolved, target, &target_port, true, nullptr)) return -1;
  if (address) *address = resolved;
  if (port) *port = target_port;
  return 1;
}

// Stores an answer, sets the next refresh and wakes the observers. It runs from the resolver's
// callback and also directly when the resolver answers at once, so it must be entered without
// g_srv_lock.
void SmDNS::OnSRVResult(SRVnode* node, int result, const kdns_srv_record* records, int64_t expiry) {
  if (!node) return;
  int64_t dt = expiry - now_seconds();
  DNSobserver* waiting = nullptr;
  int state = 0;
  bool drop = false;
  {
    std::lock_guard<std::mutex> hold(g_srv_lock);
    // A late answer may name a node that Reset or a drop has deleted, so this comes before any
    // read through the pointer.
    if (!node_alive(node)) return;
    char when[64] = "";
    const time_t t = static_cast<time_t>(expiry);
    struct tm local;
    const char* form = dt < 0 || dt > 3600 ? "%b-%d,%H:%M:%S" : "%H:%M:%S";
    if (localtime_r(&t, &local)) strftime(when, sizeof when, form, &local);
    sm_log("\n%.3T: SmDNS:query(%s)result(%d),expire=%s(dt:%ld)\n", node->m_name.GetString(), result, when,
           static_cast<long>(dt));
    const bool short_expiry = dt <= 59;
    // An answer that expires in 20 seconds, or has expired, is kept for 60, and its timer runs
    // after 62.
    if (short_expiry) dt = 60;
    // DNS allows times far beyond what a timer holds.
    if (dt > 2000000) dt = 2000000;
    if (result != 0) {
      // A failed refresh leaves earlier records in use and tries again later. Without records the
      // name is marked as having none, and with a short expiry the node is dropped below so that
      // the next call asks afresh.
      if (node->m_state != 1) {
        node->m_state = -1;
        if (short_expiry) dt = 0;
      }
    } else {
      int n = 0;
      for (const kdns_srv_record* r = records; r && n < kMaxRecords; r = r->next, ++n) {
        SRVrecord& out = node->m_records[n];
        out.priority = r->priority;
        out.weight = r->weight;
        out.port = r->port;
        out.target = r->target ? r->target : "";
        sm_log("  %2d %2d %5d %s\n", out.priority, out.weight, out.port, out.target.GetString());
      }
      node->m_count = n;
      // A successful answer with no records counts like a failed one: the host itself is then
      // used.
      node->m_state = n > 0 ? 1 : -1;
    }
    node->m_failed_ms = 0;
    state = node->m_state;
    waiting = node->m_head;
    // Under the lock the observers leave the node but stay linked through m_next, forming a list
    // that this call walks after unlocking.
    for (DNSobserver* o = waiting; o; o = o->m_next) o->m_node = nullptr;
    node->m_head = node->m_tail = nullptr;
    drop = dt == 0;
    // A node has at most one timer, so an old one goes before a new one is set.
    if (node->m_timer) {
      conn_delete_timer(node->m_timer);
      node->m_timer = 0;
    }
    // Two seconds past the expiry, so the old answer has run out. At the cap this is 2000002000
    // ms, which still fits an int.
    if (!drop) node->m_timer = conn_set_timer(static_cast<int>(dt * 1000 + 2000), Refresh, node);
  }
  while (waiting) {
    DNSobserver* o = waiting;
    waiting = o->m_next;
    o->m_next = o->m_prev = nullptr;
    o->on_SRV_resolved(state);
  }
  if (drop) {
    // Observers ran without the lock and may have caused the node's removal, so it is looked for
    // again.
    std::lock_guard<std::mutex> hold(g_srv_lock);
    if (node_alive(node)) {
      // A copy, because deleting the node would free the very string that serves as the key.
      const CKSString name = node->m_name;
      cmn_tree_delete(g_srv_cache, name.GetString());
    }
  }
}

void SmDNS::Refresh(void* data) {
  auto* node = static_cast<SRVnode*>(data);
  CKSString name;
  {
    std::lock_guard<std::mutex> hold(g_srv_lock);
    if (!node_alive(node)) return;
    // The timer has fired; clearing its id keeps OnSRVResult and the destructor from deleting it
    // again.
    node->m_timer = 0;
    name = node->m_name;
  }
  kdns_srv_record* records = nullptr;
  int64_t expiry = 0;
  const uint32_t handle = static_cast<uint32_t>(g_handle.load());
  // The no-cache flag makes this a fresh query. A positive result means the answer comes later
  // through srv_answer.
  const int r = g_getsrv.load()(handle, name, &records, &expiry, node, KDNS_FLAG_NO_CACHE);
  if (r == 0) {
    OnSRVResult(node, 0, records, expiry);
  } else if (r < 0) {
    sm_log("ERROR: kdns_getsrv(%s) failed(%d)\n", name.GetString(), r);
    std::lock_guard<std::mutex> hold(g_srv_lock);
    if (node_alive(node)) {
      // No timer is left after a failed start, so the time stamp is what lets ResolveSRV replace
      // the node a minute later. Until then the host itself is used, even if records were known.
      node->m_state = -1;
      node->m_failed_ms = ks_time_ms64();
    }
  }
}

// --- addresses ---

bool SmDNS::Resolve(CKSString* address, const char* host, int* port, bool resolve_names, int* ip_version) {
  CKSString out;
  const CKSString name = bare_host(host);
  int version = 0;
  if (name.IsEmpty()) {
    if (address) address->Empty();
    return false;
  }
  // Literals need no lookup and are not remembered; "[::1]" comes back as "::1" with version 6.
  if (is_literal(name, &version)) {
    if (address) *address = name;
    if (ip_version) *ip_version = version;
    return true;
  }
  if (ks_is_invalid_name(name)) {
    if (address) address->Empty();
    return false;
  }
  // The caller wants no lookup and the global switch is off: the name goes back as given and
  // ip_version stays unset.
  if (!resolve_names && !g_names_resolved) {
    if (address) *address = host;
    return true;
  }
  const int p = port ? *port : 0;
  const int preference = ks_ip_version_preference();
  const CKSString log = CKSString::Sprintf("SmDNS:Resolve(%s|%d,IPv%d:", name.GetString(), p, preference);
  int order[2] = {4, 6};
  int tries = 2;
  // 4 or 6 allows that family alone, 64 tries IPv6 and then IPv4, and other values try IPv4 first.
  if (preference == 4 || preference == 6) {
    order[0] = preference;
    tries = 1;
  } else if (preference == 64) {
    order[0] = 6;
    order[1] = 4;
  }
  // The second family is asked when the first gave no address with a positive score.
  for (int i = 0; i < tries && out.IsEmpty(); ++i) {
    CKSString text = log + (order[i] == 4 ? "AF_INET)" : "AF_INET6)");
    SmIPaddr found;
    if (GetAddrInfo(name, order[i] == 4 ? AF_INET : AF_INET6, p, &found, 1, &text) > 0) {
      found.SetPort(0);
      out = found.ToString(false);
      version = order[i];
    }
  }
  // Success refreshes the remembered address for this host and port; failure removes it, so a
  // stale one is not used again.
  if (!out.IsEmpty()) Whitelist(name, version == 4 ? 2 : 23, out, p);
  else Whitelist(name, 0, nullptr, 0);
  if (address) *address = out;
  if (ip_version && !out.IsEmpty()) *ip_version = version;
  return !out.IsEmpty();
}

// Picks one address for the host and returns its score: 650 less penalties, or -1 when there is
// none. Higher is better, and callers take a positive score as usable. Bit 1 of flags logs the
// result and bit 2 logs the candidates.
int SmDNS::GetAddrInfo(const char* host, int family, int port, SmIPaddr* out, int flags, CKSString* log_text) {
  if (!host || !*host || !out) return -1;
  CKSString own;
  CKSString& text = log_text ? *log_text : own;
  const CKSString name = bare_host(host);
  const int native = ks_family_native(family);
  const CKSString key = CKSString::Sprintf("%s|%d", name.GetString(), port);

  // 1. the last good address of this host and port
  bool cached = false;
  CKSString cached_address, cached_pair;
  {
    std::lock_guard<std::mutex> hold(g_address_lock);
    auto* e = g_whitelist ? static_cast<WhiteEntry*>(cmn_tree_find(g_whitelist, key.GetString())) : nullptr;
    // A remembered address of the other family is no help to a caller that asked for one family.
    if (e && (native == 0 || ks_family_native(e->family) == native)) {
      cached = true;
      cached_address = e->address;
      cached_pair = e->address_port;
    }
  }

  // 2. the slow-DNS window: a name with a known good address skips DNS
  const int64_t slow = g_slow_lookup_ms.load();
  // The comparison with the name keeps an address from leading back to itself.
  if (slow != kNoSlowLookup && ks_time_ms64() - slow < kSlowWindowMs && cached &&
      cmn_stricmp(cached_address, name) != 0) {
    text += "-DNS-blocked";
    const int score = GetAddrInfo(cached_address, family, port, out, flags, &text);
    // An unpenalised remembered address gets 700, the same as a fresh lookup that finds it again:
    // 650 + 50.
    return score == kBaseScore ? 700 : score;
  }

  // 3. the system's lookup (a literal needs none)
  plat::AddrAnswers answers;
  answers.count = 0;
  uint8_t literal[16];
  int rc = 0;
  if (plat::text_to_v4(name, literal)) {
    answers.count = 1;
    answers.answer[0].family = plat::kAddrFamilyV4;
    memcpy(answers.answer[0].bytes, literal, 4);
  } else if (plat::text_to_v6(name, literal)) {
    answers.count = 1;
    answers.answer[0].family = plat::kAddrFamilyV6;
    memcpy(answers.answer[0].bytes, literal, 16);
  } else {
    const int64_t start = ks_time_ms64();
    // Any request other than plain IPv4 takes the lookup that may return both families; the loop
    // below filters out the unwanted one.
    rc = native == AF_INET ? plat::lookup_v4(name, &answers, nullptr) : plat::lookup_all_v6(name, false, &answers);
    const int64_t took = ks_time_ms64() - start;
    if (took > kSlowLookupMs) {
      // The window starts when the slow lookup ends, not when it began.
      g_slow_lookup_ms = ks_time_ms64();
      cmn_log(0, "WARNING: getaddrinfo(%s) took %.2f seconds\n", name.GetString(), static_cast<double>(took) / 1000.0);
    }
    if (took > 59) text += CKSString::Sprintf("-dt(%ldms)", static_cast<long>(took));
  }

  // 4. failure: the last good address, when there is one
  if (rc != 0) {
    text += CKSString::Sprintf("-err%d(%s)", rc, gai_strerror(rc));
    if (cached) {
      text += CKSString::Sprintf("-cached(%s)", cached_address.GetString());
      // Looks up the remembered address in place of the name, so penalties still apply to it.
      return GetAddrInfo(cached_address, family, port, out, flags, &text);
    }
    if (flags) cmn_log(0, "%s-failed\n", text.GetString());
    return -1;
  }

  // 5. penalties; the lowest wins, the first on equal penalties
  std::vector<Candidate> candidates;
  for (int i = 0; i < answers.count && i < plat::kMaxAnswers; ++i) {
    const plat::AddrAnswer& a = answers.answer[i];
    Candidate c;
    // An IPv4 address mapped into IPv6 counts as IPv4; its four bytes are the last of the sixteen,
    // from offset 12.
    c.v4 = a.family == plat::kAddrFamilyV4 || (a.family == plat::kAddrFamilyV6 && ks_is_ipv4_mapped(a.bytes));
    if (c.v4) memcpy(c.bytes, a.family == plat::kAddrFamilyV4 ? a.bytes : a.bytes + 12, 4);
    else memcpy(c.bytes, a.bytes, 16);
    if (native == AF_INET && !c.v4) continue;
    if (native == AF_INET6 && c.v4) continue;
    char buffer[INET6_ADDRSTRLEN] = "";
    if (c.v4) plat::v4_to_text(c.bytes, buffer, sizeof buffer);
    else plat::v6_to_text(c.bytes, buffer, sizeof buffer);
    c.text = buffer;
    c.penalty = 0;
    candidates.push_back(c);
  }
  const int preference = ks_ip_version_preference();
  {
    const int64_t now = now_seconds();
    std::lock_guard<std::mutex> hold(g_address_lock);
    for (Candidate& c : candidates) {
      const CKSString pair = CKSString::Sprintf("%s|%d", c.text.GetString(), port);
      bool black = false;
      auto* b = g_blacklist ? static_cast<BlackEntry*>(cmn_tree_find(g_blacklist, pair.GetString())) : nullptr;
      if (b) {
        // Expired entries are removed here, when their address next comes up; no timer does it.
        if (b->expiry <= now) {
          cmn_tree_delete(g_blacklist, pair.GetString());
        } else {
          black = true;
          // The penalty is the seconds left, so it fades: a fresh entry leaves 650 - 600 = 50,
          // still usable when nothing better exists, and one with 200 seconds left gives 450.
          c.penalty += static_cast<int>(b->expiry - now);
        }
      }
      // The last good address gains 50 points, more than the 4 or 6 of the family preference
      // below, so a working address is kept. A blacklisted one gets no bonus.
      if (!black && cached) c.penalty += pair == cached_pair ? -50 : 0;
      // Link-local IPv6 (fe80::/10) drops to a score of 10, a last resort. Otherwise the
      // preference counts when the caller left the family open: IPv4 loses 4 points if IPv6 is
      // preferred, else IPv6 loses 6.
      if (!c.v4 && c.bytes[0] == 0xfe && (c.bytes[1] & 0xc0) == 0x80) c.penalty += 640;
      else if (native == 0 && (preference == 6 || preference == 64)) c.penalty += c.v4 ? 4 : 0;
      else if (native == 0) c.penalty += c.v4 ? 0 : 6;
    }
  }
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (flags & 2)
      cmn_log(0, " (ai:%02x) fam=%d(%s),sock=%d%s,addr=%s(penalty:%d)\n", 0, c.v4 ? AF_INET : AF_INET6,
              c.v4 ? "AF_INET" : "AF_INET6", static_cast<int>(SOCK_STREAM), ks_ip_proto_name(1), c.text.GetString(),
              c.penalty);
    if (!best || c.penalty < best->penalty) best = &c;
  }

  // 6. nothing of the family
  if (!best) {
    if (flags) cmn_log(0, "%s-not-found\n", text.GetString());
    // Cleared so that the caller does not keep an address from an earlier call.
    out->Clear();
    return -1;
  }

  // 7. the score
  if (best->v4) out->SetIPv4(best->bytes, port);
  else out->SetIPv6(best->bytes, port, 0);
  // May be zero or less: a blacklisted link-local address can reach 650 - 640 - 600 = -590. The
  // address is filled in even then, so callers must check the score.
  const int score = kBaseScore - best->penalty;
  if (flags & 1) log_text_line("%s=%s(sc:%d)\n", text, best->text, score);
  return score;
}

void SmDNS::Blacklist(const char* address, int port) {
  if (!address || !*address) return;
  auto* e = new BlackEntry();
  // The port is part of the key, so a failure on one port leaves the address's other ports alone.
  // The key string lives in the entry and lasts as long as it does.
  e->key = CKSString::Sprintf("%s|%d", bare_host(address).GetString(), port);
  e->expiry = now_seconds() + kBlacklistSeconds;
  {
    std::lock_guard<std::mutex> hold(g_address_lock);
    cmn_tree_insert(blacklist(), e->key.GetString(), e);
  }
  sm_log("SmDNS:blacklisted(%s|%d)\n", bare_host(address).GetString(), port);
}

void SmDNS::BlacklistPeer(const char* target) {
  if (!target || !*target) return;
  CKSString t(target);
  CKSString host = t;
  int port = 5060;
  if (t[0] == '[') {
    const int end = t.Find(']');
    if (end < 0) return;
    // For "[::1]" the bracket is at 4, so three characters from index 1 give "::1".
    host = t.Mid(1, end - 1);
    if (end + 1 < t.GetLength() && t[end + 1] == ':') port = atoi(t.Mid(end + 2));
  } else {
    const int colon = t.Find(':');
    if (colon >= 0 && t.Find(':', colon + 1) < 0) {
      host = t.Left(colon);
      port = atoi(t.Mid(colon + 1));
    }
  }
  Blacklist(host, port);
}

void SmDNS::Whitelist(const char* host, int family, const char* address, int port) {
  // Literals are kept out, so a remembered address that GetAddrInfo looks up has no remembered
  // address of its own.
  if (!host || !*host || is_literal(bare_host(host), nullptr)) return;
  const CKSString key = CKSString::Sprintf("%s|%d", host, port);
  // An empty address means forget this host and port.
  if (!address || !*address) {
    std::lock_guard<std::mutex> hold(g_address_lock);
    if (g_whitelist) cmn_tree_delete(g_whitelist, key.GetString());
    return;
  }
  const int code = family_code(family);
  const CKSString pair = CKSString::Sprintf("%s|%d", address, port);
  {
    std::lock_guard<std::mutex> hold(g_address_lock);
    // whitelist() makes the tree when it is missing, so the insert below can use g_whitelist
    // directly.
    auto* e = static_cast<WhiteEntry*>(cmn_tree_find(whitelist(), key.GetString()));
    // The same address again changes nothing and writes no log line.
    if (e && e->family == code && e->address_port == pair) return;
    e = new WhiteEntry();
    e->key = key;
    e->address = address;
    e->address_port = pair;
    e->family = code;
    cmn_tree_insert(g_whitelist, e->key.GetString(), e);
  }
  sm_log("SmDNS:whitelisted(%s|%d,%s,%d)\n", host, port, address, code);
}

void SmDNS::ClearWhitelist() {
  {
    std::lock_guard<std::mutex> hold(g_address_lock);
    // The entries go with the tree; the next Whitelist call makes a new one.
    if (g_whitelist) cmn_tree_free(g_whitelist);
    g_whitelist = nullptr;
  }
  sm_log("SmDNS:whitelist-cleared\n");
}

// When on, Resolve looks names up even for callers that pass resolve_names as false.
void SmDNS::SetNamesResolved(bool on) { g_names_resolved = on; }
bool SmDNS::NamesResolved() { return g_names_resolved; }

// Empties the caches and gives up the resolver handle. Freed nodes let their observers go without
// telling them and delete their timers. The next ResolveSRV registers again.
void SmDNS::Reset() {
  {
    std::lock_guard<std::mutex> hold(g_srv_lock);
    if (g_srv_cache) cmn_tree_free(g_srv_cache);
    g_srv_cache = nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(g_address_lock);
    if (g_blacklist) cmn_tree_free(g_blacklist);
    if (g_whitelist) cmn_tree_free(g_whitelist);
    g_blacklist = g_whitelist = nullptr;
  }
  g_slow_lookup_ms = kNoSlowLookup;
  std::lock_guard<std::mutex> hold(g_init_lock);
  const int handle = g_handle.exchange(-1);
  // A handle from another register function means nothing to kdns. The test looks at the function
  // set now, so Reset must run before SetResolver changes it.
  if (handle >= 0 && g_register.load() == kdns_register_client_ex)
    kdns_unregister_client(static_cast<uint32_t>(handle));
}

// A null member selects the kdns function. A handle already obtained stays in use until Reset.
void SmDNS::SetResolver(const Resolver& resolver) {
  g_register = resolver.register_client ? resolver.register_client : kdns_register_client_ex;
  g_getsrv = resolver.getsrv ? resolver.getsrv : kdns_getsrv;
}

// Takes the full SRV name, as "_sip._udp.example.com" would be, and writes state when the node
// exists.
bool SmDNS::HasNode(const char* name, int* state) {
  std::lock_guard<std::mutex> hold(g_srv_lock);
  auto* node = g_srv_cache && name ? static_cast<SRVnode*>(cmn_tree_find(g_srv_cache, name)) : nullptr;
  if (node && state) *state = node->m_state;
  return node != nullptr;
}
