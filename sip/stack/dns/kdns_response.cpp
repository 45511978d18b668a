// Response processing: parsing a DNS message, matching it to its pending query (id,
// sender, question), error codes, converting the answers of each question type into
// result records, caching them and the glue of SRV and NAPTR answers, and delivery.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common2/src/conn/options/ConnOptions.h"
#include "common2/src/base/cmn_log.h"
#include "kdns_internal.h"

namespace {

// The name is a copy, but data points into the received message, so a record is usable only while
// that buffer lives.
struct kdns_rr {
  char name[256];
  uint16_t type;
  uint16_t klass;
  uint32_t ttl;
  uint16_t length;
  const uint8_t* data;
};

// The message bytes are borrowed; the two record arrays are owned and released by message_free.
// answer_count and additional_count are set once their records have parsed, while ancount and
// arcount are what the header claims.
struct kdns_message {
  const uint8_t* msg;
  int length;
  uint16_t id, flags, qdcount, ancount, nscount, arcount;
  char q_name[256];
  uint16_t q_type, q_class;
  kdns_rr* answers;
  int answer_count;
  kdns_rr* additional;
  int additional_count;
};

struct rcode_row {
  int code;
  const char* text;
};
static const rcode_row kRcodeTexts[] = {
    {0, "No error"},
    {1, "DNS format error"},
    {2, "Name server failure"},
    {3, "Non-existent domain name"},
    {4, "Unimplemented DNS request"},
    {5, "DNS query refused"},
    {6, "Domain name should not exist"},
    {7, "RR set should not exist"},
    {8, "RR set does not exist"},
    {9, "Not authoritative for zone"},
    {10, "Name is not zone"},
};

// Network order, high byte first: 0x01 0x2c reads as 300. Going byte by byte also avoids unaligned
// loads from the packet.
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Expands a name at p within [start, end); the root name gives "". Bytes used, or -1.
int expand(const uint8_t* start, const uint8_t* end, const uint8_t* p, char* out, int size) {
  if (p >= end) return -1;
  int n = dn_expand(start, end, p, out, size);
  if (n < 0) return -1;
  if (strcmp(out, ".") == 0) out[0] = 0;
  return n;
}

// Moves *p past count records, so that the next section starts where this one ended. With a null
// out the records are checked and walked over but not kept. One record that runs past the end
// fails the section.
int parse_records(const kdns_message* m, const uint8_t** p, int count, kdns_rr* out) {
  const uint8_t* end = m->msg + m->length;
  for (int i = 0; i < count; i++) {
    kdns_rr scratch;
    kdns_rr* rr = out ? &out[i] : &scratch;
    int n = expand(m->msg, end, *p, rr->name, sizeof rr->name);
    if (n < 0) return -1;
    *p += n;
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
    if (end - *p < 10) return -1;
    rr->type = get16(*p);
    rr->klass = get16(*p + 2);
    rr->ttl = get32(*p + 4);
    rr->length = get16(*p + 8);
    *p += 10;
    if (rr->length > end - *p) return -1;
    rr->data = *p;
    *p += rr->length;
  }
  return 0;
}

void dump_records(const char* title, const kdns_rr* rr, int count) {
  cmn_log(0, "%s\n", title);
  for (int i = 0; i < count; i++) {
    cmn_log(0, "\n");
    cmn_log(0, "record %d\n", i);
    cmn_log(0, "name:   %s\n", rr[i].name);
    cmn_log(0, "type:   %.4x\n", rr[i].type);
    cmn_log(0, "class:  %.4x\n", rr[i].klass);
    cmn_log(0, "ttl:    %d\n", int(rr[i].ttl));
    cmn_log(0, "length: %d\n", rr[i].length);
    if (rr[i].length) kdns_dump(0, "data", rr[i].data, rr[i].length);
  }
  cmn_log(0, "\n");
}

// The flag word is split by bit position: 0x8180 prints rcode 0, opcode 0, RD 1 and RA 1.
void dump_message(const kdns_message* m) {
  if (g_kdns_trace_level < 3) return;
  int f = m->flags;
  cmn_log(0, "Header: rcode=%d opcode=%d AA=%d TC=%d RD=%d RA=%d Z=%d\n", f & 15, (f >> 11) & 15, (f >> 10) & 1,
          (f >> 9) & 1, (f >> 8) & 1, (f >> 7) & 1, (f >> 4) & 7);
  cmn_log(0, "id:      %.4x\n", m->id);
  cmn_log(0, "status:  %.4x\n", m->flags);
  cmn_log(0, "qdcount: %.4x\n", m->qdcount);
  cmn_log(0, "ancount: %.4x\n", m->ancount);
  cmn_log(0, "nscount: %.4x\n", m->nscount);
  cmn_log(0, "arcount: %.4x\n", m->arcount);
  cmn_log(0, "\n");
  cmn_log(0, "Query:\n");
  cmn_log(0, "q_name:  %s\n", m->q_name);
  cmn_log(0, "q_type:  %.4x\n", m->q_type);
  cmn_log(0, "q_class: %.4x\n", m->q_class);
  cmn_log(0, "\n");
  dump_records("Answer", m->answers, m->answer_count);
  cmn_log(0, "\n");
  if (m->additional_count) {
    dump_records("Addition", m->additional, m->additional_count);
    cmn_log(0, "\n");
  }
}

// Also works after a failed parse, because parse_message zeroes the struct before its first check
// and free accepts null.
void message_free(kdns_message* m) {
  free(m->answers);
  free(m->additional);
  m->answers = m->additional = nullptr;
}

// Every count is bounded by the bytes left, since a record takes at least 11.
int parse_message(const uint8_t* msg, int length, kdns_message* m) {
  memset(m, 0, sizeof *m);
  if (length <= 11) return -1;
  m->msg = msg;
  m->length = length;
  m->id = get16(msg);
  m->flags = get16(msg + 2);
  m->qdcount = get16(msg + 4);
  m->ancount = get16(msg + 6);
  m->nscount = get16(msg + 8);
  m->arcount = get16(msg + 10);
  // Without a question the reply could not be compared with its query.
  if (m->qdcount == 0) return -1;
  const uint8_t* end = msg + length;
  const uint8_t* p = msg + 12;
  int n = expand(msg, end, p, m->q_name, sizeof m->q_name);
  if (n < 0 || end - (p + n) < 4) {
    kdns_trace(1, "kdns: cannot expand name");
    kdns_dump(3, "Header", msg, 12);
    kdns_dump(3, "Name", msg + 12, length - 12);
    return -1;
  }
  p += n;
  m->q_type = get16(p);
  m->q_class = get16(p + 2);
  p += 4;
  long left = end - p;
  // Keeps the header's counts from sizing the arrays beyond what the packet can hold: with 100
  // bytes left 9 records pass, while 10 would need 110.
  if (m->ancount * 11L > left || (m->ancount + m->nscount + m->arcount) * 11L > left) return -1;
  // The extra element keeps the size above zero, since a calloc of nothing may return null and
  // would look like a failure.
  m->answers = static_cast<kdns_rr*>(calloc(size_t(m->ancount) + 1, sizeof(kdns_rr)));
  m->additional = static_cast<kdns_rr*>(calloc(size_t(m->arcount) + 1, sizeof(kdns_rr)));
  if (!m->answers || !m->additional) return -1;
  if (parse_records(m, &p, m->ancount, m->answers) != 0) return -1;
  m->answer_count = m->ancount;
  // Authority records are not kept, but they must be walked to reach the additional section.
  if (parse_records(m, &p, m->nscount, nullptr) != 0) return -1;
  if (parse_records(m, &p, m->arcount, m->additional) != 0) return -1;
  m->additional_count = m->arcount;
  dump_message(m);
  return 0;
}

// Compares family, port and address and ignores the other IPv6 fields. b has the IPv6 type but may
// hold an IPv4 address, so its family is read through the plain sockaddr first.
bool same_sockaddr(const struct sockaddr* a, socklen_t alen, const struct sockaddr_in6* b, socklen_t blen) {
  if (!a || a->sa_family != reinterpret_cast<const struct sockaddr*>(b)->sa_family) return false;
  if (a->sa_family == AF_INET) {
    if (alen < sizeof(struct sockaddr_in)) return false;
    const struct sockaddr_in* x = reinterpret_cast<const struct sockaddr_in*>(a);
    const struct sockaddr_in* y = reinterpret_cast<const struct sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    if (alen < sizeof(struct sockaddr_in6) || blen < sizeof(struct sockaddr_in6)) return false;
    const struct sockaddr_in6* x = reinterpret_cast<const struct sockaddr_in6*>(a);
    return x->sin6_port == b->sin6_port && memcmp(&x->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  return false;
}

// A reply counts only from where its query went: the one server of a single send,
// any configured server (or the override) after a send to all.
bool from_expected(kdns_context* c, const kdns_query* q, const struct sockaddr* from, socklen_t len) {
  if (g_kdns_override.active && same_sockaddr(from, len, &g_kdns_override.address, g_kdns_override.length))
    return true;
  if (q->server_index >= 0) {
    // Under an override send_query stores index 0, which then names no configured server, so going
    // on would compare with the wrong address.
    if (g_kdns_override.active) return false;
    if (q->server_index >= c->server_count) return false;
    const kdns_server& s = c->servers[q->server_index];
    return same_sockaddr(from, len, &s.address, s.length);
  }
  for (int i = 0; i < c->server_count; i++)
    if (same_sockaddr(from, len, &c->servers[i].address, c->servers[i].length)) return true;
  return false;
}

// kdns_notify passes on the query's own status when there is no entry, so a head that could not be
// stored reports -7. The query is still the caller's to release.
void finish_store(kdns_context* c, kdns_query* q, const char* failure_line) {
  if (!q->entry) {
    kdns_trace(2, "%s", failure_line);
    q->status = -7;
  }
  kdns_notify(c, q);
}

// Builds a hostent on the stack whose pointers lead into the message and the parsed records, so it
// is valid just for the store call. It takes over q, which is freed or pending again by the time
// it returns.
void a_answer(kdns_context* c, kdns_query* q, const kdns_message* m) {
  if (m->ancount == 0) return kdns_next_suffix_or_fail(c, q);
  const char* official = nullptr;
  const char* alias = nullptr;
  static_assert(KDNS_MAX_ADDRESSES == 99, "address limit");
  char* addresses[KDNS_MAX_ADDRESSES + 1];
  int count = 0;
  uint32_t ttl = KDNS_TTL_NONE;
  for (int i = 0; i < m->answer_count; i++) {
    const kdns_rr& rr = m->answers[i];
    if (rr.klass != 1) continue;
    if (rr.type == KDNS_T_A && rr.length >= 4) {
      if (count >= KDNS_MAX_ADDRESSES) continue;
      // Behind a CNAME, the owner of the first address record is the final name and becomes the
      // official one; the CNAME's owner becomes the alias.
      if (!official) official = rr.name;
      addresses[count++] = const_cast<char*>(reinterpret_cast<const char*>(rr.data));
    } else if (rr.type == KDNS_T_CNAME) {
      alias = rr.name;
    } else {
      continue;
    }
    // The entry lives as long as its shortest-lived part: a CNAME with 300 and an address with 60
    // give 60. Records skipped above do not count.
    if (rr.ttl < ttl) ttl = rr.ttl;
  }
  // Answers without a usable address fail at once and try no further suffix.
  if (!official || count == 0) {
    kdns_trace(2, "kdns: invalid response");
    return kdns_fail_query(c, q);
  }
  addresses[count] = nullptr;
  char* aliases[2] = {const_cast<char*>(alias), nullptr};
  struct hostent he = {};
  he.h_name = const_cast<char*>(official);
  he.h_aliases = alias ? aliases : nullptr;
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_addr_list = addresses;
  kdns_server_forgive(c, q->server_index);
  kdns_store_host(c, q->name, &he, 0, kdns_expiry(ttl), &q->entry);
  finish_store(c, q, "kdns: cannot add query");
  kdns_release_chain(q);
}

// Uses the first PTR record and no search domains. The record holds just a name, so the address
// comes from q->address, which kdns_resolve saved.
void ptr_answer(kdns_context* c, kdns_query* q, const kdns_message* m) {
  if (m->ancount == 0) return kdns_fail_query(c, q);
  char name[257];
  bool have = false;
  uint32_t ttl = 0;
  for (int i = 0; i < m->answer_count; i++) {
    const kdns_rr& rr = m->answers[i];
    if (rr.klass != 1 || rr.type != KDNS_T_PTR) continue;
    // Expanded against the whole message, since the name may be compressed and point to an earlier
    // part of it.
    if (expand(m->msg, m->msg + m->length, rr.data, name, sizeof name) < 0 ||
        rr.data + rr.length > m->msg + m->length) {
      break;
    }
    kdns_trace(2, "expand to %s", name);
    have = true;
    ttl = rr.ttl;
    break;
  }
  if (!have) {
    kdns_trace(2, "kdns: invalid response");
    return kdns_fail_query(c, q);
  }
  char* addresses[2] = {reinterpret_cast<char*>(q->address), nullptr};
  struct hostent he = {};
  he.h_name = name;
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_addr_list = addresses;
  kdns_server_forgive(c, q->server_index);
  kdns_store_host(c, q->name, &he, 0, kdns_expiry(ttl), &q->entry);
  if (!q->entry) {
    kdns_trace(2, "kdns: cannot add query %s", q->name);
    q->status = -7;
  }
  kdns_notify(c, q);
  kdns_release_chain(q);
}

// With IPv6 on, an IPv4 address is stored in mapped form: ten zero bytes, two of 0xff, then its
// four bytes from offset 12. length is the copy size, so callers must keep it within 16 for v6 and
// 4 otherwise.
kdns_addr_entry* new_addr(const uint8_t* data, int length, bool v6, const char* host) {
  kdns_addr_entry* e = static_cast<kdns_addr_entry*>(calloc(1, sizeof *e));
  e->address.kind = CONN_ADDR_SOCKET;
  if (v6 || conn_ipv6_enabled()) {
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    if (v6) {
      memcpy(&sa.sin6_addr, data, size_t(length));
    } else {
      sa.sin6_addr.s6_addr[10] = 0xff;
      sa.sin6_addr.s6_addr[11] = 0xff;
      memcpy(&sa.sin6_addr.s6_addr[12], data, size_t(length));
    }
    e->address.length = sizeof sa;
    memcpy(e->address.data, &sa, sizeof sa);
  } else {
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr, data, size_t(length));
    e->address.length = sizeof sa;
    memcpy(e->address.data, &sa, sizeof sa);
  }
  snprintf(e->host, 256, "%s", host ? host : "");
  return e;
}

// Gathers both halves of an address request in r->list. When AAAA was asked first, its reply
// brings the flags to 3, the A query starts and they become 7, and nothing is delivered yet. The A
// reply brings them to 15 and the joined list goes out.
void aaaa_answer(kdns_context* c, kdns_query* q, const kdns_message* m) {
  kdns_request* r = static_cast<kdns_request*>(q->context);
  if (!r) return kdns_fail_query(c, q);
  r->flags |= q->type == KDNS_T_A ? 8 : 2;
  // An empty reply counts as a failure only if the other half found nothing either; otherwise the
  // gathered list must still be delivered.
  if (m->ancount == 0 && !r->list) return kdns_next_suffix_or_fail(c, q);
  kdns_addr_entry** tail = &r->list;
  while (*tail) tail = &(*tail)->next;
  const char* alias = "";
  uint32_t ttl = KDNS_TTL_NONE;
  for (int i = 0; i < m->answer_count; i++) {
    const kdns_rr& rr = m->answers[i];
    if (rr.klass != 1) continue;
    if (rr.type == KDNS_T_AAAA && rr.length <= 16) {
      *tail = new_addr(rr.data, rr.length, true, alias);
      tail = &(*tail)->next;
    } else if (rr.type == KDNS_T_A && rr.length <= 4) {
      *tail = new_addr(rr.data, rr.length, false, alias);
      tail = &(*tail)->next;
    } else if (rr.type == KDNS_T_CNAME) {
      // Goes into the host field of the addresses that follow in the message; those before it get
      // an empty one.
      alias = rr.name;
    } else {
      continue;
    }
    if (rr.ttl < ttl) ttl = rr.ttl;
  }
  // Kept in the request, so the joined entry expires with the shorter half: 300 from AAAA and 60
  // from A give 60.
  if (int64_t(ttl) < r->smallest_ttl) r->smallest_ttl = ttl;
  kdns_server_forgive(c, q->server_index);
  // Must run before the check below. If the other query starts, it has taken the request and
  // q->context is null, so q is released without delivery. If it cannot start, its done bit is set
  // and what was gathered goes out now.
  kdns_start_followup(c, q);
  if ((r->flags & 2) && (r->flags & 8) && q->context == r) {
    // Answers without a single address, such as a lone CNAME, leave the list empty and are stored
    // with status -1.
    kdns_store_aaaa(c, q->name, r->list, r->list ? 0 : -1, kdns_expiry(uint32_t(r->smallest_ttl)), &q->entry);
    finish_store(c, q, "kdns: cannot add query");
  }
  kdns_release_chain(q);
}

kdns_srv_record* alloc_srv(const kdns_rr& rr) {
  if (rr.length < 6) {
    kdns_trace(2, "kdns: invalid response, record data too short");
    return nullptr;
  }
  char target[257];
  // The target follows three 16-bit fields and is expanded within the record's own data, since SRV
  // targets are sent uncompressed. A record of exactly 6 bytes has no target and fails here.
  if (expand(rr.data, rr.data + rr.length, rr.data + 6, target, sizeof target) < 0) {
    kdns_trace(2, "kdns:alloc_srv: invalid response, targer string expand failed.");
    return nullptr;
  }
  kdns_srv_record* s = static_cast<kdns_srv_record*>(calloc(1, sizeof *s));
  s->priority = get16(rr.data);
  s->weight = get16(rr.data + 2);
  s->port = get16(rr.data + 4);
  s->target = strdup(target);
  return s;
}

// One character-string at *p within end; null for an empty one. False when too short.
bool char_string(const uint8_t** p, const uint8_t* end, char** out) {
  *out = nullptr;
  if (*p >= end) return false;
  int n = **p;
  // A length byte of 3 needs 3 more bytes before end, and *p then moves on by 4.
  if (end - (*p + 1) < n) return false;
  if (n) {
    *out = static_cast<char*>(calloc(size_t(n) + 1, 1));
    memcpy(*out, *p + 1, size_t(n));
  }
  *p += 1 + n;
  return true;
}

kdns_naptr_record* alloc_naptr(const kdns_rr& rr) {
  const uint8_t* end = rr.data + rr.length;
  char *flags = nullptr, *services = nullptr, *regexp = nullptr;
  const uint8_t* p = rr.data + 4;
  // The order counts: the length check covers the two fixed fields, and each string moves p to
  // where the next one begins. A string that was not reached is still null, so all three can be
  // freed.
  if (rr.length < 4 || !char_string(&p, end, &flags) || !char_string(&p, end, &services) ||
      !char_string(&p, end, &regexp)) {
    kdns_trace(2, "kdns: invalid response, record data too short");
    free(flags);
    free(services);
    free(regexp);
    return nullptr;
  }
  char replacement[257];
  if (expand(rr.data, end, p, replacement, sizeof replacement) < 0) {
    kdns_trace(2, "kdns:alloc_naptr: invalid response, replacement string expand failed.");
    free(flags);
    free(services);
    free(regexp);
    return nullptr;
  }
  kdns_naptr_record* n = static_cast<kdns_naptr_record*>(calloc(1, sizeof *n));
  n->order = get16(rr.data);
  n->preference = get16(rr.data + 2);
  // The record takes over the three strings, so they are not freed on this path.
  n->flags = flags;
  n->services = services;
  n->regexp = regexp;
  n->replacement = strdup(replacement);
  return n;
}

// Whatever is not SRV is read as NAPTR, so callers must filter out other types first.
void* convert(const kdns_rr& rr) {
  if (rr.type == KDNS_T_SRV) return alloc_srv(rr);
  return alloc_naptr(rr);
}
// The lists are untyped, so type must be the one the records were converted with; otherwise the
// link is written through the wrong struct.
void set_next(int type, void* record, void* next) {
  if (type == KDNS_T_SRV) static_cast<kdns_srv_record*>(record)->next = static_cast<kdns_srv_record*>(next);
  else static_cast<kdns_naptr_record*>(record)->next = static_cast<kdns_naptr_record*>(next);
}
void* get_next(int type, void* record) {
  if (type == KDNS_T_SRV) return static_cast<kdns_srv_record*>(record)->next;
  return static_cast<kdns_naptr_record*>(record)->next;
}

// The answer names this owner: an SRV target or a NAPTR replacement.
bool named_by(int type, void* list, const char* owner) {
  for (void* r = list; r; r = get_next(type, r)) {
    const char* name = type == KDNS_T_SRV ? static_cast<kdns_srv_record*>(r)->target
                                          : static_cast<kdns_naptr_record*>(r)->replacement;
    if (name && kdns_name_equal(name, owner)) return true;
  }
  return false;
}

// Records of one owner and one type, gathered to become one cache entry. The type decides which of
// v4, v6 and list is filled. owner points into the parsed message.
struct rrset {
  const char* owner;
  int type;
  uint32_t ttl;
  uint8_t (*v4)[4];
  int v4_count;
  kdns_addr_entry* v6;
  void* list;
  void* list_tail;
};

// Groups the additional records first and stores them afterwards, because a store call takes a
// whole set. Two A records for one SRV target with TTLs 300 and 60 become one entry with two
// addresses and TTL 60.
void cache_additional(kdns_context* c, const kdns_message* m, int answer_type, void* answer) {
  kdns_trace(3, "kdns: process addition resource records");
  // Each record opens at most one set, so this many always suffice.
  rrset* sets = static_cast<rrset*>(calloc(size_t(m->additional_count) + 1, sizeof(rrset)));
  int set_count = 0;
  for (int i = 0; i < m->additional_count; i++) {
    const kdns_rr& rr = m->additional[i];
    if (rr.klass != 1) continue;
    if (rr.type != KDNS_T_A && rr.type != KDNS_T_AAAA && rr.type != KDNS_T_SRV && rr.type != KDNS_T_NAPTR) continue;
    // Records whose owner the answer does not point to are not cached.
    if (!named_by(answer_type, answer, rr.name)) continue;
    rrset* s = nullptr;
    for (int k = 0; k < set_count && !s; k++)
      if (sets[k].type == rr.type && strcmp(sets[k].owner, rr.name) == 0) s = &sets[k];
    bool fresh = !s;
    // A new set is built on the stack and joins the array when its first record is accepted, so a
    // record that fails to convert leaves no empty set behind.
    rrset candidate = {};
    if (fresh) {
      candidate.owner = rr.name;
      candidate.type = rr.type;
      candidate.ttl = KDNS_TTL_NONE;
      s = &candidate;
    }
    bool taken = false;
    if (rr.type == KDNS_T_A && rr.length == 4) {
      if (!s->v4) s->v4 = static_cast<uint8_t(*)[4]>(calloc(KDNS_MAX_ADDRESSES, 4));
      if (s->v4_count < KDNS_MAX_ADDRESSES) memcpy(s->v4[s->v4_count++], rr.data, 4);
      taken = true;
    } else if (rr.type == KDNS_T_AAAA && conn_ipv6_enabled() && rr.length <= 16) {
      kdns_addr_entry* e = new_addr(rr.data, rr.length, true, rr.name);
      kdns_addr_entry** tail = &s->v6;
      while (*tail) tail = &(*tail)->next;
      *tail = e;
      taken = true;
    } else if (rr.type == KDNS_T_SRV || rr.type == KDNS_T_NAPTR) {
      void* r = convert(rr);
      if (r) {
        if (s->list_tail) set_next(rr.type, s->list_tail, r);
        else s->list = r;
        s->list_tail = r;
        taken = true;
      }
    }
    if (!taken) continue;
    if (rr.ttl < s->ttl) s->ttl = rr.ttl;
    if (fresh) sets[set_count++] = candidate;
  }
  for (int k = 0; k < set_count; k++) {
    rrset& s = sets[k];
    int64_t expiry = kdns_expiry(s.ttl);
    // The SRV or NAPTR list is handed to kdns_store_list and not freed here, unlike v4 and v6
    // below.
    if (s.type == KDNS_T_A) kdns_store_glue(c, s.owner, s.v4, s.v4_count, expiry, nullptr);
    else if (s.type == KDNS_T_AAAA) kdns_store_aaaa(c, s.owner, s.v6, 0, expiry, nullptr);
    else kdns_store_list(c, s.type, s.owner, s.list, 0, expiry, nullptr);
    free(s.v4);
    kdns_addr_list_free(s.v6);
  }
  free(sets);
}

// Serves SRV and NAPTR alike, with q->type choosing the record struct. These types have no search
// domains, so an empty reply goes straight to failure.
void list_answer(kdns_context* c, kdns_query* q, const kdns_message* m) {
  if (m->ancount == 0) return kdns_next_suffix_or_fail(c, q);
  void* head = nullptr;
  void* tail = nullptr;
  uint32_t ttl = KDNS_TTL_NONE;
  for (int i = 0; i < m->answer_count; i++) {
    const kdns_rr& rr = m->answers[i];
    if (rr.klass != 1 || rr.type != q->type) continue;
    // Taken before the conversion, so a matching record with bad data still shortens the lifetime.
    if (rr.ttl < ttl) ttl = rr.ttl;
    void* r = convert(rr);
    // A bad record is left out and the others still make an answer.
    if (!r) continue;
    if (tail) set_next(q->type, tail, r);
    else head = r;
    tail = r;
  }
  if (!head) {
    kdns_trace(2, "kdns: invalid response");
    return kdns_fail_query(c, q);
  }
  kdns_server_forgive(c, q->server_index);
  kdns_store_list(c, q->type, q->name, head, 0, kdns_expiry(ttl), &q->entry);
  if (!q->entry) {
    finish_store(c, q, "kdns: cannot add query");
  } else {
    // The chain is told first; the additional records are then matched against the list held by
    // the stored entry.
    kdns_notify(c, q);
    if (m->arcount != 0 && q->entry->record) cache_additional(c, m, q->type, q->entry->record);
  }
  kdns_release_chain(q);
}

}  // namespace

// The text for an unlisted code is written into the context and lasts until the next such code: 11
// gives "Unknown DNS error 11".
const char* kdns_rcode_text(kdns_context* c, int rcode) {
  for (const rcode_row& row : kRcodeTexts)
    if (row.code == rcode) return row.text;
  snprintf(c->rcode_text, sizeof c->rcode_text, "Unknown DNS error %d", rcode);
  return c->rcode_text;
}

// Needs the lock held, since handlers may open it to send. A reply is matched by id, then sender,
// then question, and one that fails any of these leaves the query pending.
void kdns_process_response(kdns_context* c, const uint8_t* data, int length, const struct sockaddr* from,
                           socklen_t from_length, int tcp) {
  kdns_message m;
  if (parse_message(data, length, &m) != 0) {
    kdns_trace(1, "kdns: cannot parse response");
    message_free(&m);
    return;
  }
  // The top bit marks a response; a message without it is itself a query and is dropped.
  if (!(m.flags & 0x8000)) return message_free(&m);
  kdns_query* q = kdns_find_by_id(c, m.id);
  if (!q) {
    kdns_trace(3, "kdns: unknown response %.2x", m.id);
    return message_free(&m);
  }
  if (!from_expected(c, q, from, from_length)) {
    kdns_trace(2, "kdns: response %.2x from an unexpected sender dropped", m.id);
    return message_free(&m);
  }
  char send_name[600];
  kdns_send_name(q, c, send_name, sizeof send_name);
  // A trailing dot on either side names the same question.
  char question[258];
  snprintf(question, sizeof question, "%s", m.q_name);
  size_t sl = strlen(send_name);
  if (sl > 0 && send_name[sl - 1] == '.') send_name[sl - 1] = 0;
  if (!kdns_name_equal(question, send_name) || m.q_type != q->type || m.q_class != 1) {
    // The query stays pending and its timer starts afresh with the same timeout, so the right
    // reply can still come.
    kdns_disarm(c, q);
    kdns_arm(c, q);
    kdns_trace(1, "Received mismatched response %s for query %s", m.q_name, send_name);
    return message_free(&m);
  }
  // A truncated answer is fetched again over TCP from the same server, so that a
  // partial record set is never taken as the whole.
  if ((m.flags & 0x0200) && !tcp) {
    // The flag keeps a second truncated reply, such as one to a resend, from starting another TCP
    // query. The query stays in the tables so that the TCP reply can be matched by its id.
    if (!q->tcp) {
      q->tcp = 1;
      uint8_t query[512];
      int n = kdns_encode_query(q->id, send_name, q->type, query, sizeof query);
      if (n < 0 || !c->io->tcp_query || c->io->tcp_query(c, from, int(from_length), query, n) != 0) {
        kdns_unregister(c, q);
        kdns_fail_query(c, q);
      }
    }
    return message_free(&m);
  }
  // From here the handler owns q and delivers it, frees it or sends it again. Neither a timer nor
  // a second reply can reach it while it is out of the tables.
  kdns_unregister(c, q);
  q->tcp = 0;
  int rcode = m.flags & 15;
  if (rcode != 0) {
    // Traced first, because the next call may free q.
    kdns_trace(1, "%s:%s", q->name, kdns_rcode_text(c, rcode));
    kdns_next_suffix_or_fail(c, q);
    return message_free(&m);
  }
  // An A query with answer type AAAA goes to aaaa_answer, where its addresses join the request's
  // list.
  switch (q->answer_type ? q->answer_type : q->type) {
    case KDNS_T_A:
      a_answer(c, q, &m);
      break;
    case KDNS_T_PTR:
      ptr_answer(c, q, &m);
      break;
    case KDNS_T_AAAA:
      aaaa_answer(c, q, &m);
      break;
    case KDNS_T_SRV:
    case KDNS_T_NAPTR:
      list_answer(c, q, &m);
      break;
    default:
      kdns_trace(1, "kdns: internal error");
      kdns_fail_query(c, q);
  }
  message_free(&m);
}

extern "C" {

void kdns_input(kdns_context* c, const void* data, int length, const struct sockaddr* from, int from_length,
                int tcp) {
  if (!c || !data || length < 0) return;
  kdns_lock_take(c);
  // The state is read under the lock, and input in any state other than 1 is dropped.
  if (c->state == 1)
    kdns_process_response(c, static_cast<const uint8_t*>(data), length, from, socklen_t(from_length), tcp);
  kdns_lock_release(c);
}

void kdns_tcp_failed(kdns_context* c, uint16_t id) {
  if (!c) return;
  kdns_lock_take(c);
  kdns_query* q = c->state == 1 ? kdns_find_by_id(c, id) : nullptr;
  // By now the id may be gone or belong to a query that never went to TCP; both cases are left
  // alone.
  if (q && q->tcp) {
    kdns_unregister(c, q);
    kdns_fail_query(c, q);
  }
  kdns_lock_release(c);
}

// Both timers are added again each time they fire. The wheel's period of 100 must match the
// divisor in kdns_arm, or retransmissions would come too early or too late.
void kdns_timer_fired(kdns_context* c, int kind) {
  if (!c) return;
  kdns_lock_take(c);
  if (c->state == 1 && c->io->add_timer) {
    if (kind == KDNS_TIMER_SWEEP) {
      kdns_cache_sweep(c);
      // A result of 1000 or more counts as a failure, so no timer handle is kept.
      if (c->io->add_timer("$kdns", 10000, c, KDNS_TIMER_SWEEP, &c->sweep_timer) >= 1000) c->sweep_timer = 0;
    } else {
      // Added before the tick, which may take a while because it sends queries.
      if (c->io->add_timer("$kdns", 100, c, KDNS_TIMER_WHEEL, &c->wheel_timer) >= 1000) c->wheel_timer = 0;
      kdns_wheel_tick(c);
    }
  }
  kdns_lock_release(c);
}

}  // extern "C"
