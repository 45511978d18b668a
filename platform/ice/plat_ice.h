// ICE, STUN and TURN stream transports shaped like pjnath's, over libnice and GLib.
//
// Process-wide part: one GMainContext owned by the main-loop thread (plat_ice_init on that
// thread; a restarted loop calls it again from its new thread, which takes the context
// over), iterated without blocking by plat_ice_poll on every tick. Every transport's agent
// lives on that context, so every callback below (received data and completion) runs on
// the polling thread inside plat_ice_poll. pj_ice_strans_sendto may be called from any
// thread. Everything else runs on the polling thread.
//
// libnice's log lines reach the writer that the layer above installs, each with a
// "HH:MM:SS.mmm " stamp in front; nothing goes to stderr. TURN passwords never appear in a
// line ("*****" in their place).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>

typedef int pj_status_t;

enum {
  PJ_SUCCESS = 0,
  // Status codes of this layer (texts from pj_strerror).
  PJ_ICE_ERRNO_START = 370000,
  PJ_ICE_EINVAL = 370001,        // invalid argument
  PJ_ICE_ENOTINIT = 370002,      // plat_ice_init has not run
  PJ_ICE_EHOSTNAME = 370003,     // a server or bound address is not numeric
  PJ_ICE_EAFNOTSUP = 370004,     // address family does not match the address
  PJ_ICE_ECREATE = 370005,       // the agent or its stream could not be made
  PJ_ICE_EPORTS = 370006,        // no local port free in the range
  PJ_ICE_ENOLOCALCAND = 370007,  // gathering ended without a candidate
  PJ_ICE_ERELAY = 370008,        // TURN configured, no relay candidate (allocation refused or no answer)
  PJ_ICE_ESTATE = 370009,        // operation not allowed in the transport's state
  PJ_ICE_ENOREMOTECAND = 370010, // start without a usable remote candidate
  PJ_ICE_ETOOMANY = 370011,      // more remote candidates than allowed
  PJ_ICE_EFAILED = 370012,       // connectivity checks failed
  PJ_ICE_EKEEPALIVE = 370013,    // the running pair stopped answering
  PJ_ICE_ENOTREADY = 370014,     // nothing to send on yet (no selected pair)
  PJ_ICE_ESEND = 370015,         // the agent refused the packet
  PJ_ICE_ECRED = 370016,         // local credentials refused
};

// Address families as the configuration carries them (the values of the other platform).
enum { PJ_ICE_AF_INET = 2, PJ_ICE_AF_INET6 = 23 };
// TURN connection types (IP protocol numbers, as pjnath takes them).
enum pj_turn_tp_type { PJ_TURN_TP_UDP = 17, PJ_TURN_TP_TCP = 6 };
enum pj_ice_sess_role { PJ_ICE_SESS_ROLE_CONTROLLED = 1, PJ_ICE_SESS_ROLE_CONTROLLING = 2 };
enum pj_ice_cand_type {
  PJ_ICE_CAND_TYPE_HOST = 0,
  PJ_ICE_CAND_TYPE_SRFLX = 1,
  PJ_ICE_CAND_TYPE_PRFLX = 2,
  PJ_ICE_CAND_TYPE_RELAYED = 3,
};
enum pj_ice_strans_op {
  PJ_ICE_STRANS_OP_INIT = 0,         // candidate gathering
  PJ_ICE_STRANS_OP_NEGOTIATION = 1,  // connectivity checks
  PJ_ICE_STRANS_OP_KEEP_ALIVE = 2,
  PJ_ICE_STRANS_OP_ADDR_CHANGE = 3,
};
enum pj_ice_strans_state {
  PJ_ICE_STRANS_STATE_NULL = 0,
  PJ_ICE_STRANS_STATE_INIT = 1,        // gathering
  PJ_ICE_STRANS_STATE_READY = 2,       // gathered, no session
  PJ_ICE_STRANS_STATE_SESS_READY = 3,  // session with role and local credentials
  PJ_ICE_STRANS_STATE_NEGO = 4,        // checks running
  PJ_ICE_STRANS_STATE_RUNNING = 5,
  PJ_ICE_STRANS_STATE_FAILED = 6,
};

// Remote candidates given to start at most, local candidates answered at most.
enum { PJ_ICE_MAX_REMOTE_CAND = 16, PJ_ICE_MAX_LOCAL_CAND = 64 };

struct pj_ice_strans;
struct pj_pool_t;

// One candidate: local ones from pj_ice_strans_enum_cands, remote ones for start.
struct pj_ice_sess_cand {
  int type = PJ_ICE_CAND_TYPE_HOST;
  char foundation[33] = {};
  unsigned comp_id = 1;
  uint32_t prio = 0;
  char addr[46] = {};  // numeric, without port
  unsigned port = 0;
};

struct pj_ice_strans_cb {
  // Data received on the selected pair; src is the peer's address.
  void (*on_rx_data)(pj_ice_strans* ice_st, unsigned comp_id, void* pkt, size_t size, const sockaddr* src_addr,
                     unsigned src_addr_len) = nullptr;
  void (*on_ice_complete)(pj_ice_strans* ice_st, pj_ice_strans_op op, pj_status_t status) = nullptr;
};

// Where the transport's sockets bind: a numeric address (empty or "0.0.0.0": every
// interface), a first port (0: any) and the number of ports from it (0: that port only).
struct pj_ice_strans_bound {
  std::string addr;
  unsigned port = 0;
  unsigned port_range = 0;
};

struct pj_ice_strans_cfg {
  struct {
    int af = PJ_ICE_AF_INET;
    std::string server;  // numeric; empty: no STUN
    unsigned port = 3478;
    pj_ice_strans_bound cfg;
  } stun;
  struct {
    int af = PJ_ICE_AF_INET;
    std::string server;  // numeric; empty: no TURN
    unsigned port = 3478;
    int conn_type = PJ_TURN_TP_UDP;
    std::string username;  // static plain credentials
    std::string password;
    // Kept for the callers' symmetry: libnice binds its TURN sockets like the others, so
    // stun.cfg's address and range hold for both.
    pj_ice_strans_bound cfg;
  } turn;
  // Socket buffer sizes per component (0: the system's). libnice does not expose its
  // sockets, so these are logged and not applied.
  struct {
    int so_rcvbuf_size = 0;
    int so_sndbuf_size = 0;
  } comp[1];
  // Test settings of this adapter: relay candidates only (libnice's "force-relay"); the
  // first STUN retransmission time and the retransmission count of the checks (0:
  // libnice's own, 200 ms and 7).
  bool force_relay = false;
  unsigned check_initial_timeout_ms = 0;
  unsigned check_max_retransmissions = 0;
};

// ---- process-wide part ---------------------------------------------------------------

struct plat_ice_init_result {
  bool reinit = false;  // the context existed already; the calling thread took it over
  // The first start's result line, "(pj:ok,util:ok,nath:ok,timer:ok,ioqueue:ok,done)",
  // or the first failing step with its status ("(pj:ok,util:370005)"); empty on reinit.
  std::string line;
};
// On the main-loop thread, on its first tick. 0 or the first failing status.
pj_status_t plat_ice_init(plat_ice_init_result* out);
// True once plat_ice_init has succeeded and the calling thread owns the context.
bool plat_ice_is_owner();

struct plat_ice_timings {
  int ioqueue_ms = 0;  // iterating the context until nothing was pending (I/O and timers)
  int timer_ms = 0;    // always 0: GLib runs timers inside the same iteration
  int flush_ms = 0;    // the send-queue flush hook
};
// Iterates the context without blocking until nothing is pending (bounded), then runs the
// flush hook. With timings, each step is timed in ms. Does nothing off the owner thread.
void plat_ice_poll(plat_ice_timings* timings);

// Run at the end of every poll (the legs' ICE send queues).
void plat_ice_set_flush_hook(void (*hook)(void* arg), void* arg);

// The writer of libnice's lines: level 1 error, 2 warning, 3 message, 4 info, 5 debug;
// text starts with "HH:MM:SS.mmm ". Lines above max_level (0..5) are dropped; level 5 also
// switches on libnice's debug output. A null writer drops every line.
typedef void (*plat_ice_log_writer)(int level, const char* text, int length);
void plat_ice_set_log_writer(plat_ice_log_writer writer, int max_level);

// The pool "smsipst" (512 initial, 512 increment): capacity and used size follow the live
// transports.
pj_pool_t* plat_ice_pool();
size_t pj_pool_get_capacity(pj_pool_t* pool);
size_t pj_pool_get_used_size(pj_pool_t* pool);

// Frees what destroyed transports left behind and, with no transport alive, the context.
// For the process's end and for tests; plat_ice_init starts afresh after it.
void plat_ice_shutdown();

// ---- stream transports -----------------------------------------------------------------

void pj_ice_strans_cfg_default(pj_ice_strans_cfg* cfg);
// Creates the agent and starts gathering; on_ice_complete(INIT, status) follows from a
// poll. name is unused. comp_cnt must be 1.
pj_status_t pj_ice_strans_create(const char* name, const pj_ice_strans_cfg* cfg, unsigned comp_cnt, void* user_data,
                                 const pj_ice_strans_cb* cb, pj_ice_strans** p_ice_st);
void* pj_ice_strans_get_user_data(pj_ice_strans* ice_st);
// A session with a role (1 controlled, 2 controlling) and local credentials (both null:
// the agent's own).
pj_status_t pj_ice_strans_init_ice(pj_ice_strans* ice_st, int role, const char* local_ufrag, const char* local_pwd);
// Any of the outputs may be null; the remote pair is empty before start.
pj_status_t pj_ice_strans_get_ufrag_pwd(pj_ice_strans* ice_st, std::string* loc_ufrag, std::string* loc_pwd,
                                        std::string* rem_ufrag, std::string* rem_pwd);
// Local candidates of the component; *count is the room in cand on entry (at most 64 are
// answered) and the number written on return.
pj_status_t pj_ice_strans_enum_cands(pj_ice_strans* ice_st, unsigned comp_id, unsigned* count,
                                     pj_ice_sess_cand cand[]);
// Starts the checks against at most 16 remote candidates.
pj_status_t pj_ice_strans_start_ice(pj_ice_strans* ice_st, const char* rem_ufrag, const char* rem_pwd,
                                    unsigned rcand_cnt, const pj_ice_sess_cand rcand[]);
// Sends on the selected pair (any thread). The destination is compared with the pair and
// otherwise ignored: libnice has no per-packet destination.
pj_status_t pj_ice_strans_sendto(pj_ice_strans* ice_st, unsigned comp_id, const void* data, size_t data_len,
                                 const sockaddr* dst_addr, int dst_addr_len);
// Ends the session; candidates stay, the next session gets new local credentials unless
// they are given to init again. State 2.
pj_status_t pj_ice_strans_stop_ice(pj_ice_strans* ice_st);
// No callback of the transport runs after this (also when called inside one).
pj_status_t pj_ice_strans_destroy(pj_ice_strans* ice_st);
int pj_ice_strans_get_state(pj_ice_strans* ice_st);
// "null", "gathering", "gathered", "session-ready", "negotiating", "running", "failed".
const char* pj_ice_strans_state_name(int state);
// The status's text into buf (always terminated); answers buf.
const char* pj_strerror(pj_status_t status, char* buf, size_t size);
// How many destinations given to sendto differed from the selected pair (for tests).
unsigned pj_ice_strans_foreign_destinations(pj_ice_strans* ice_st);
