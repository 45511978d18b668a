// Name resolution of SIP targets: DNS SRV for servers given without a port (through
// the stack's resolver, one registered client), getaddrinfo with scoring otherwise.
// Three process-wide tables: the SRV cache with the observers waiting for an answer,
// the blacklist of addresses that failed recently (600 s) and the last good address
// of each host (the whitelist), used while DNS is slow or fails.
//
// Locks: the SRV lock guards the cache, the address lock the black- and whitelist; no
// call holds both. Answers and refresh timers arrive on the main-loop thread, where
// the observers are called; lookups may come from any thread.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "core/SmIPaddr.h"
#include "sip/stack/dns/kdns.h"

class SmDNS {
 public:
  enum { kMaxRecords = 20 };
  class SRVnode;

  // Waits for the answer of an SRV query (an account resolving its server). Destroying
  // a waiting observer takes it off its node.
  class DNSobserver {
   public:
    virtual ~DNSobserver();
    // state: 1 answered with records, -1 failed.
    virtual void on_SRV_resolved(int state) = 0;
    SRVnode* m_node = nullptr;
    DNSobserver* m_next = nullptr;
    DNSobserver* m_prev = nullptr;
  };

  struct SRVrecord {
    int32_t priority = 0;
    int32_t weight = 0;
    int32_t port = 0;
    CKSString target;
  };

  // One query name of the cache with its answer.
  class SRVnode {
   public:
    SRVnode() = default;
    // The answer only: no observers, no timer.
    SRVnode(const SRVnode& other);
    SRVnode& operator=(const SRVnode&) = delete;
    virtual ~SRVnode();
    // The best record by score (lower priority wins among targets that resolve, the
    // earlier record on equal scores): its target and port, and the best score.
    int PickTarget(CKSString* host, int* port) const;

    CKSString m_name;
    DNSobserver* m_head = nullptr;
    DNSobserver* m_tail = nullptr;
    int32_t m_state = 0;  // 0 query under way, 1 answered, -1 failed
    int32_t m_count = 0;
    uint32_t m_timer = 0;    // the refresh timer
    int64_t m_failed_ms = 0;  // a query that could not start: when
    SRVrecord m_records[kMaxRecords];
  };

  // Registers the resolver client; the handle, below 0 on failure.
  static int Init();
  // 1 with address, port and IP version (4 or 6) of the best target; 0 while the query
  // is under way (the observer, when given, is told later); -1 on failure.
  static int ResolveSRV(const char* server, const char* transport, CKSString* address, int* port,
                        int* ip_version, DNSobserver* observer);
  // The cached answer of "_sip._<transport>.<host>" only; 1 or -1. Starts no query.
  static int TryResolveSRV(const char* host, const char* transport, CKSString* address, int* port);
  // The address text of a host: the host itself for an IP literal or while names are
  // not resolved; empty when it cannot be resolved. True when the address is not empty.
  static bool Resolve(CKSString* address, const char* host, int* port, bool resolve_names, int* ip_version);
  // The best address of a host for a family (0 any) with the port, and its score (above
  // 0), or -1. Flags: 1 log the result, 2 log every candidate.
  static int GetAddrInfo(const char* host, int family, int port, SmIPaddr* out, int flags, CKSString* log_text);
  static void Blacklist(const char* address, int port);
  // Host text and port of a SIP transport target ("host:port", "[v6]:port", or a host).
  static void BlacklistPeer(const char* target);
  // Records (or, without an address, removes) the last good address of host and port.
  static void Whitelist(const char* host, int family, const char* address, int port);
  static void ClearWhitelist();
  // The resolver's answer for a node: records with their expiry (seconds since 1970).
  static void OnSRVResult(SRVnode* node, int result, const kdns_srv_record* records, int64_t expiry);
  // Set by the SIP account's setup: Resolve then resolves names for every caller.
  static void SetNamesResolved(bool on);
  static bool NamesResolved();
  // Forgets the tables, the slow-DNS time and the resolver client (shutdown, tests).
  static void Reset();
  // Whether the cache holds a query name, and its state (tests).
  static bool HasNode(const char* name, int* state);

  // The stack resolver's calls that SRV queries use; tests replace them (null entries
  // restore the stack's).
  struct Resolver {
    int (*register_client)(kdns_callback callback, int flags);
    int (*getsrv)(uint32_t handle, const char* name, kdns_srv_record** out, int64_t* expiry, void* context,
                  int flags);
  };
  static void SetResolver(const Resolver& resolver);

 private:
  static void Refresh(void* node);
};
