// One stream transport = one NiceAgent with one stream of one component on the process's
// context. Completion events are posted to the context as idle sources, so that they
// always run from a poll (never inside the call that caused them); received data runs
// from libnice's socket source on the same context.
#include <arpa/inet.h>
#include <nice/agent.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "plat_ice_context.h"

using namespace plat_ice_detail;

namespace {

// Declared ahead because pj_ice_strans keeps pointers to it; the definition further down sits in
// the same unnamed namespace and is therefore the same type.
struct PendingEvent;

}  // namespace

// Lifetime goes by refs: the transport's own reference from creation, one for each posted event
// and one around each user callback, so a callback may destroy the transport it is called with.
// refs, pending and handlers are plain fields without a lock and must not be touched from two
// threads at once; pj_ice_strans_sendto keeps to the atomics, the locked pair, agent and stream.
struct pj_ice_strans {
  int refs = 1;
  std::atomic<bool> destroyed{false};  // read by senders on other threads
  NiceAgent* agent = nullptr;
  guint stream = 0;
  void* user_data = nullptr;
  pj_ice_strans_cb cb;
  std::atomic<int> state{PJ_ICE_STRANS_STATE_NULL};
  bool turn = false;
  std::string turn_password;
  // What pool_charge was given, kept so that destroy gives back the same amount.
  size_t charged = 0;
  std::vector<gulong> handlers;
  // Events posted but not yet run, listed so that destroy and stop_ice can cancel them. The list
  // owns nothing: free_event deletes the events.
  std::vector<PendingEvent*> pending;
  std::string rem_ufrag, rem_pwd;
  // The selected pair's remote address: written on the polling thread, read by senders.
  std::mutex pair_lock;
  sockaddr_storage peer = {};
  // 0 means no pair is known; peer may then still hold an old address, so the length has to be
  // checked first.
  socklen_t peer_len = 0;
  std::atomic<unsigned> foreign{0};
};

namespace {

// Holds a reference on st and one on source, both dropped in free_event.
struct PendingEvent {
  pj_ice_strans* st;
  pj_ice_strans_op op;
  pj_status_t status;
  GSource* source;
};

void release(pj_ice_strans* st) {
  if (--st->refs > 0) return;
  delete st;
}

// Accepts literal addresses only, so no name lookup can block; family is left alone on failure.
bool numeric(const std::string& text, int* family) {
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

pj_status_t check_server(const std::string& server, int af) {
  if (server.empty()) return PJ_SUCCESS;
  int family = 0;
  if (!numeric(server, &family)) return PJ_ICE_EHOSTNAME;
  if (af != PJ_ICE_AF_INET && af != PJ_ICE_AF_INET6) return PJ_ICE_EAFNOTSUP;
  // Comparing "IPv4 or not" on both sides is enough, since the checks above leave just two
  // families.
  if ((af == PJ_ICE_AF_INET) != (family == AF_INET)) return PJ_ICE_EAFNOTSUP;
  return PJ_SUCCESS;
}

// Takes the event off pending before the user hears of it, so a destroy or stop_ice from inside
// the callback does not cancel the very source that is running. GLib calls free_event once the
// source is removed, which also happens for a source cancelled before it ran.
gboolean fire_event(gpointer data) {
  PendingEvent* e = static_cast<PendingEvent*>(data);
  pj_ice_strans* st = e->st;
  for (auto it = st->pending.begin(); it != st->pending.end(); ++it)
    if (*it == e) {
      st->pending.erase(it);
      break;
    }
  if (!st->destroyed && st->cb.on_ice_complete) {
    ++st->refs;
    st->cb.on_ice_complete(st, e->op, e->status);
    release(st);
  }
  return G_SOURCE_REMOVE;
}

void free_event(gpointer data) {
  PendingEvent* e = static_cast<PendingEvent*>(data);
  g_source_unref(e->source);
  release(e->st);
  delete e;
}

void post_event(pj_ice_strans* st, pj_ice_strans_op op, pj_status_t status) {
  PendingEvent* e = new PendingEvent{st, op, status, g_idle_source_new()};
  ++st->refs;
  // Listed before the source is attached, as fire_event and the cancelling loops look for it
  // there.
  st->pending.push_back(e);
  g_source_set_callback(e->source, fire_event, e, free_event);
  g_source_attach(e->source, context());
}

// Asks the agent for the pair instead of waiting for its signal; without a selected pair the
// stored peer stays as it is. Callers must not hold pair_lock. The address is converted before the
// lock is taken, so the lock covers the copy alone.
void remember_pair(pj_ice_strans* st) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(st->agent, st->stream, 1, &local, &remote) || !remote) return;
  sockaddr_storage a = {};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&a));
  std::lock_guard<std::mutex> lock(st->pair_lock);
  st->peer = a;
  st->peer_len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Decides the result of gathering: no candidate at all fails, and so does a configured TURN server
// that gave no relayed candidate, even when host candidates exist. The new state can be read at
// once, the callback follows from a later poll.
void on_gathering_done(NiceAgent* agent, guint stream, gpointer data) {
  pj_ice_strans* st = static_cast<pj_ice_strans*>(data);
  if (st->destroyed || stream != st->stream || st->state.load() != PJ_ICE_STRANS_STATE_INIT) return;
  GSList* cands = nice_agent_get_local_candidates(agent, stream, 1);
  int count = 0;
  bool relay = false;
  for (GSList* i = cands; i; i = i->next) {
    const NiceCandidate* c = static_cast<const NiceCandidate*>(i->data);
    ++count;
    relay = relay || c->type == NICE_CANDIDATE_TYPE_RELAYED;
  }
  g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  pj_status_t status = PJ_SUCCESS;
  if (count == 0)
    status = PJ_ICE_ENOLOCALCAND;
  else if (st->turn && !relay)
    status = PJ_ICE_ERELAY;
  st->state = status == PJ_SUCCESS ? PJ_ICE_STRANS_STATE_READY : PJ_ICE_STRANS_STATE_FAILED;
  post_event(st, PJ_ICE_STRANS_OP_INIT, status);
}

// What a component state means depends on the transport's own state: FAILED ends a negotiation,
// but in RUNNING it is only a keep-alive error. Other combinations are dropped, so a late report
// after stop_ice, which goes back to READY, changes nothing.
void on_component_state(NiceAgent*, guint stream, guint component, guint state, gpointer data) {
  pj_ice_strans* st = static_cast<pj_ice_strans*>(data);
  if (st->destroyed || stream != st->stream || component != 1) return;
  const int now = st->state.load();
  if (state == NICE_COMPONENT_STATE_READY && now == PJ_ICE_STRANS_STATE_NEGO) {
    // Before the state changes, so that a sender that sees RUNNING has the peer to compare with.
    remember_pair(st);
    st->state = PJ_ICE_STRANS_STATE_RUNNING;
    post_event(st, PJ_ICE_STRANS_OP_NEGOTIATION, PJ_SUCCESS);
  } else if (state == NICE_COMPONENT_STATE_FAILED && now == PJ_ICE_STRANS_STATE_NEGO) {
    st->state = PJ_ICE_STRANS_STATE_FAILED;
    post_event(st, PJ_ICE_STRANS_OP_NEGOTIATION, PJ_ICE_EFAILED);
  } else if (state == NICE_COMPONENT_STATE_FAILED && now == PJ_ICE_STRANS_STATE_RUNNING) {
    // The pair stopped answering: reported, the transport stays running.
    post_event(st, PJ_ICE_STRANS_OP_KEEP_ALIVE, PJ_ICE_EKEEPALIVE);
  }
}

// Follows the pair when the agent picks another one, also after negotiation is over. The candidate
// comes with the signal, so the agent need not be asked.
void on_selected_pair(NiceAgent*, guint stream, guint component, NiceCandidate*, NiceCandidate* remote, gpointer data) {
  pj_ice_strans* st = static_cast<pj_ice_strans*>(data);
  if (st->destroyed || stream != st->stream || component != 1 || !remote) return;
  sockaddr_storage a = {};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&a));
  std::lock_guard<std::mutex> lock(st->pair_lock);
  st->peer = a;
  st->peer_len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Reports the selected pair's address as the source, since libnice's receive callback does not
// name the sender. If no pair is known even after asking the agent, the user gets address length
// 0.
void on_recv(NiceAgent*, guint stream, guint component, guint len, gchar* buf, gpointer data) {
  pj_ice_strans* st = static_cast<pj_ice_strans*>(data);
  if (st->destroyed || !st->cb.on_rx_data) return;
  sockaddr_storage src;
  socklen_t src_len;
  {
    std::lock_guard<std::mutex> lock(st->pair_lock);
    src = st->peer;
    src_len = st->peer_len;
  }
  // The lock was given up above because remember_pair takes it too, and std::mutex cannot be
  // locked twice by one thread.
  if (src_len == 0) {
    remember_pair(st);
    std::lock_guard<std::mutex> lock(st->pair_lock);
    src = st->peer;
    src_len = st->peer_len;
  }
  ++st->refs;
  st->cb.on_rx_data(st, component, buf, len, reinterpret_cast<const sockaddr*>(&src), src_len);
  release(st);
}

// The agent goes outside any dispatch: libnice may be inside one of its own sources.
struct Remains {
  NiceAgent* agent;
  guint stream;
  pj_ice_strans* st;
};

// The last step of destroy, run through defer. The stream goes before the agent, and the reference
// on st is dropped after the agent's, since the agent was given st as callback data. stream is 0
// when creation failed before there was one.
void bury(void* data) {
  Remains* r = static_cast<Remains*>(data);
  if (r->stream) nice_agent_remove_stream(r->agent, r->stream);
  g_object_unref(r->agent);
  release(r->st);
  transport_gone();
  delete r;
}

// Destroy copes with a half-built transport, so failures after the allocation can all end here:
// agent, stream, handlers and turn tell it what there is to undo.
pj_status_t fail_create(pj_ice_strans* st, pj_status_t status) {
  pj_ice_strans_destroy(st);
  return status;
}

}  // namespace

void pj_ice_strans_cfg_default(pj_ice_strans_cfg* cfg) {
  if (cfg) *cfg = pj_ice_strans_cfg();
}

// Checks the settings before anything is allocated, then builds agent, stream, relay and receive
// callback and starts gathering. Success means only that gathering has begun; its result comes as
// the INIT event. On failure the caller's pointer stays null.
pj_status_t pj_ice_strans_create(const char*, const pj_ice_strans_cfg* cfg, unsigned comp_cnt, void* user_data,
                                 const pj_ice_strans_cb* cb, pj_ice_strans** p_ice_st) {
  if (p_ice_st) *p_ice_st = nullptr;
  if (!cfg || !cb || !p_ice_st || comp_cnt != 1) return PJ_ICE_EINVAL;
  if (!context()) return PJ_ICE_ENOTINIT;
  pj_status_t status = check_server(cfg->stun.server, cfg->stun.af);
  if (status == PJ_SUCCESS) status = check_server(cfg->turn.server, cfg->turn.af);
  if (status != PJ_SUCCESS) return status;
  if (cfg->turn.conn_type != PJ_TURN_TP_UDP && cfg->turn.conn_type != PJ_TURN_TP_TCP) return PJ_ICE_EINVAL;
  // The port counts only together with a server; without one it may be 0.
  if (!cfg->turn.server.empty() && (cfg->turn.port == 0 || cfg->turn.port > 65535)) return PJ_ICE_EINVAL;
  if (!cfg->stun.server.empty() && (cfg->stun.port == 0 || cfg->stun.port > 65535)) return PJ_ICE_EINVAL;
  const pj_ice_strans_bound& bound = cfg->stun.cfg;
  const bool any = bound.addr.empty() || bound.addr == "0.0.0.0" || bound.addr == "::";
  int bound_family = 0;
  if (!any && !numeric(bound.addr, &bound_family)) return PJ_ICE_EHOSTNAME;
  // The range includes the first port, so 5000 with a range of 10 ends at 5009, while 65530 with
  // 10 would end at 65539 and is refused. 0 and 1 both mean a single port.
  if (bound.port > 65535 || bound.port + (bound.port_range ? bound.port_range - 1 : 0) > 65535) return PJ_ICE_EINVAL;

  pj_ice_strans* st = new pj_ice_strans;
  st->user_data = user_data;
  st->cb = *cb;
  st->charged = sizeof(pj_ice_strans) + cfg->stun.server.size() + cfg->turn.server.size() +
                cfg->turn.username.size() + cfg->turn.password.size() + 1024;  // the agent's share
  // Charge and birth come before the first step that can fail, because the destroy behind
  // fail_create takes both back.
  pool_charge(st->charged);
  transport_born();
  st->agent = nice_agent_new_full(context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
  if (!st->agent) return fail_create(st, PJ_ICE_ECREATE);
  apply_debug_level();
  g_object_set(st->agent, "upnp", FALSE, "ice-tcp", FALSE, "force-relay", cfg->force_relay ? TRUE : FALSE, NULL);
  // 0 leaves the agent's own default in place, here and for the retransmissions.
  if (cfg->check_initial_timeout_ms) g_object_set(st->agent, "stun-initial-timeout", cfg->check_initial_timeout_ms, NULL);
  if (cfg->check_max_retransmissions)
    g_object_set(st->agent, "stun-max-retransmissions", cfg->check_max_retransmissions, NULL);
  if (!cfg->stun.server.empty())
    g_object_set(st->agent, "stun-server", cfg->stun.server.c_str(), "stun-server-port", cfg->stun.port, NULL);
  // With no local address added, libnice gathers on the interfaces it finds itself.
  if (!any) {
    NiceAddress local;
    nice_address_init(&local);
    if (!nice_address_set_from_string(&local, bound.addr.c_str()) || !nice_agent_add_local_address(st->agent, &local))
      return fail_create(st, PJ_ICE_ECREATE);
  }
  // The ids are kept for destroy: the signals carry a bare st without a reference, so they must be
  // disconnected before it goes.
  st->handlers.push_back(g_signal_connect(st->agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), st));
  st->handlers.push_back(g_signal_connect(st->agent, "component-state-changed", G_CALLBACK(on_component_state), st));
  st->handlers.push_back(g_signal_connect(st->agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), st));
  st->stream = nice_agent_add_stream(st->agent, 1);
  if (st->stream == 0) return fail_create(st, PJ_ICE_ECREATE);
  if (bound.port != 0) {
    const guint last = bound.port + (bound.port_range ? bound.port_range - 1 : 0);
    nice_agent_set_port_range(st->agent, st->stream, 1, bound.port, last);
  }
  if (!cfg->turn.server.empty()) {
    st->turn = true;
    // Kept because destroy must hand secret_remove the same text; turn is already set, so a
    // failure from here on undoes secret_add too.
    st->turn_password = cfg->turn.password;
    secret_add(st->turn_password);
    const NiceRelayType type = cfg->turn.conn_type == PJ_TURN_TP_TCP ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
    if (!nice_agent_set_relay_info(st->agent, st->stream, 1, cfg->turn.server.c_str(), cfg->turn.port,
                                   cfg->turn.username.c_str(), cfg->turn.password.c_str(), type))
      return fail_create(st, PJ_ICE_EINVAL);
  }
  if (cfg->comp[0].so_rcvbuf_size > 0 || cfg->comp[0].so_sndbuf_size > 0)
    log_line(4, "ice: socket buffers rcv=%d snd=%d not applied (libnice keeps its sockets)",
             cfg->comp[0].so_rcvbuf_size, cfg->comp[0].so_sndbuf_size);
  if (!nice_agent_attach_recv(st->agent, st->stream, 1, context(), on_recv, st)) return fail_create(st, PJ_ICE_ECREATE);
  // on_gathering_done drops the signal in any other state, so this has to stand before gathering
  // starts.
  st->state = PJ_ICE_STRANS_STATE_INIT;
  // Fails when no host socket could be bound: every port of the range is taken.
  if (!nice_agent_gather_candidates(st->agent, st->stream)) return fail_create(st, PJ_ICE_EPORTS);
  *p_ice_st = st;
  return PJ_SUCCESS;
}

void* pj_ice_strans_get_user_data(pj_ice_strans* st) { return st ? st->user_data : nullptr; }

int pj_ice_strans_get_state(pj_ice_strans* st) { return st ? st->state.load() : PJ_ICE_STRANS_STATE_NULL; }

// Sets the role and, if given, the local credentials. Refused credentials leave the state at
// READY, so the call can be made again.
pj_status_t pj_ice_strans_init_ice(pj_ice_strans* st, int role, const char* ufrag, const char* pwd) {
  if (!st || st->destroyed) return PJ_ICE_EINVAL;
  if (role != PJ_ICE_SESS_ROLE_CONTROLLED && role != PJ_ICE_SESS_ROLE_CONTROLLING) return PJ_ICE_EINVAL;
  if (st->state.load() != PJ_ICE_STRANS_STATE_READY) return PJ_ICE_ESTATE;
  // Both or neither: without them the credentials the agent generated itself remain in use.
  if ((ufrag && *ufrag) != (pwd && *pwd)) return PJ_ICE_EINVAL;
  g_object_set(st->agent, "controlling-mode", role == PJ_ICE_SESS_ROLE_CONTROLLING ? TRUE : FALSE, NULL);
  if (ufrag && *ufrag && !nice_agent_set_local_credentials(st->agent, st->stream, ufrag, pwd)) return PJ_ICE_ECRED;
  st->state = PJ_ICE_STRANS_STATE_SESS_READY;
  return PJ_SUCCESS;
}

pj_status_t pj_ice_strans_get_ufrag_pwd(pj_ice_strans* st, std::string* loc_ufrag, std::string* loc_pwd,
                                        std::string* rem_ufrag, std::string* rem_pwd) {
  if (!st || st->destroyed || !st->agent) return PJ_ICE_EINVAL;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(st->agent, st->stream, &ufrag, &pwd)) return PJ_ICE_ESTATE;
  if (loc_ufrag) *loc_ufrag = ufrag ? ufrag : "";
  if (loc_pwd) *loc_pwd = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  // Empty until start_ice has set them and again after stop_ice.
  if (rem_ufrag) *rem_ufrag = st->rem_ufrag;
  if (rem_pwd) *rem_pwd = st->rem_pwd;
  return PJ_SUCCESS;
}

// count goes in as the room in cand and comes out as the number filled in. Candidates beyond that
// room or PJ_ICE_MAX_LOCAL_CAND are left out without an error.
pj_status_t pj_ice_strans_enum_cands(pj_ice_strans* st, unsigned comp_id, unsigned* count, pj_ice_sess_cand cand[]) {
  if (!st || st->destroyed || !count || (*count && !cand)) return PJ_ICE_EINVAL;
  if (comp_id != 1) {
    *count = 0;
    return PJ_ICE_EINVAL;
  }
  const unsigned limit = PJ_ICE_MAX_LOCAL_CAND;
  const unsigned room = *count < limit ? *count : limit;
  *count = 0;
  GSList* cands = nice_agent_get_local_candidates(st->agent, st->stream, 1);
  for (GSList* i = cands; i && *count < room; i = i->next) {
    const NiceCandidate* c = static_cast<const NiceCandidate*>(i->data);
    // Skipped before the count moves, so the output has no gaps.
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    pj_ice_sess_cand& out = cand[*count];
    out = pj_ice_sess_cand();
    switch (c->type) {
      case NICE_CANDIDATE_TYPE_HOST: out.type = PJ_ICE_CAND_TYPE_HOST; break;
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: out.type = PJ_ICE_CAND_TYPE_SRFLX; break;
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: out.type = PJ_ICE_CAND_TYPE_PRFLX; break;
      case NICE_CANDIDATE_TYPE_RELAYED: out.type = PJ_ICE_CAND_TYPE_RELAYED; break;
    }
    snprintf(out.foundation, sizeof out.foundation, "%s", c->foundation);
    out.comp_id = c->component_id;
    out.prio = c->priority;
    // Takes no size, so out.addr needs at least NICE_ADDRESS_STRING_LEN bytes.
    nice_address_to_string(&c->addr, out.addr);
    out.port = nice_address_get_port(&c->addr);
    ++*count;
  }
  g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return PJ_SUCCESS;
}

// Moves a transport from SESS_READY to NEGO. Unusable remote candidates are skipped one by one,
// which fails the call only when none is left.
pj_status_t pj_ice_strans_start_ice(pj_ice_strans* st, const char* rem_ufrag, const char* rem_pwd, unsigned rcand_cnt,
                                    const pj_ice_sess_cand rcand[]) {
  if (!st || st->destroyed || !rem_ufrag || !*rem_ufrag || !rem_pwd || !*rem_pwd) return PJ_ICE_EINVAL;
  if (st->state.load() != PJ_ICE_STRANS_STATE_SESS_READY) return PJ_ICE_ESTATE;
  if (rcand_cnt == 0 || !rcand) return PJ_ICE_ENOREMOTECAND;
  if (rcand_cnt > PJ_ICE_MAX_REMOTE_CAND) return PJ_ICE_ETOOMANY;
  GSList* list = nullptr;
  for (unsigned i = 0; i < rcand_cnt; ++i) {
    const pj_ice_sess_cand& r = rcand[i];
    NiceCandidateType type;
    switch (r.type) {
      case PJ_ICE_CAND_TYPE_HOST: type = NICE_CANDIDATE_TYPE_HOST; break;
      case PJ_ICE_CAND_TYPE_SRFLX: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
      case PJ_ICE_CAND_TYPE_PRFLX: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
      case PJ_ICE_CAND_TYPE_RELAYED: type = NICE_CANDIDATE_TYPE_RELAYED; break;
      default: continue;
    }
    // memchr looks for the terminating zero inside each array, because both are read as strings
    // below.
    if (r.comp_id != 1 || r.port == 0 || r.port > 65535 || memchr(r.addr, 0, sizeof r.addr) == nullptr ||
        memchr(r.foundation, 0, sizeof r.foundation) == nullptr)
      continue;
    NiceCandidate* c = nice_candidate_new(type);
    c->component_id = 1;
    c->stream_id = st->stream;
    c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    c->priority = r.prio;
    snprintf(c->foundation, sizeof c->foundation, "%s", r.foundation);
    if (!nice_address_set_from_string(&c->addr, r.addr)) {
      nice_candidate_free(c);
      continue;
    }
    nice_address_set_port(&c->addr, r.port);
    list = g_slist_append(list, c);
  }
  if (!list) return PJ_ICE_ENOREMOTECAND;
  if (!nice_agent_set_remote_credentials(st->agent, st->stream, rem_ufrag, rem_pwd)) {
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return PJ_ICE_EINVAL;
  }
  st->rem_ufrag = rem_ufrag;
  st->rem_pwd = rem_pwd;
  // State first: the agent may already report a state change inside the next call.
  st->state = PJ_ICE_STRANS_STATE_NEGO;
  const int added = nice_agent_set_remote_candidates(st->agent, st->stream, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  // The agent took none: back to SESS_READY, so that the caller can try other candidates.
  if (added <= 0) {
    st->state = PJ_ICE_STRANS_STATE_SESS_READY;
    return PJ_ICE_ENOREMOTECAND;
  }
  return PJ_SUCCESS;
}

// The data goes over the agent's selected pair. dst does not route it: it is only compared with
// the pair and counted in foreign when it differs, and a null dst stands for the pair itself.
pj_status_t pj_ice_strans_sendto(pj_ice_strans* st, unsigned comp_id, const void* data, size_t len,
                                 const sockaddr* dst, int dst_len) {
  if (!st || st->destroyed || comp_id != 1 || !data || len == 0 || len > 65535) return PJ_ICE_EINVAL;
  const int state = st->state.load();
  if (state != PJ_ICE_STRANS_STATE_NEGO && state != PJ_ICE_STRANS_STATE_RUNNING) return PJ_ICE_ENOTREADY;
  bool paired = false;
  {
    std::lock_guard<std::mutex> lock(st->pair_lock);
    paired = st->peer_len != 0;
    bool same = !dst || dst_len <= 0;
    if (!same && paired && dst->sa_family == st->peer.ss_family) {
      if (dst->sa_family == AF_INET && dst_len >= static_cast<int>(sizeof(sockaddr_in))) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(dst);
        const sockaddr_in* b = reinterpret_cast<const sockaddr_in*>(&st->peer);
        // Compared field by field, since the bytes around port and address may differ between
        // equal destinations.
        same = a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
      } else if (dst->sa_family == AF_INET6 && dst_len >= static_cast<int>(sizeof(sockaddr_in6))) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(dst);
        const sockaddr_in6* b = reinterpret_cast<const sockaddr_in6*>(&st->peer);
        same = a->sin6_port == b->sin6_port && memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
      }
    }
    if (!same && paired) ++st->foreign;
  }
  const gint sent = nice_agent_send(st->agent, st->stream, 1, static_cast<guint>(len), static_cast<const gchar*>(data));
  // A failed send without a pair means that negotiation has not got far enough, so it is reported
  // as not ready.
  if (sent < 0) return paired ? PJ_ICE_ESEND : PJ_ICE_ENOTREADY;
  return PJ_SUCCESS;
}

// Ends the session but keeps agent and stream, so that init_ice can begin a new one from READY. It
// relies on the numeric order of the states: one below SESS_READY has no session to stop and
// counts as success.
pj_status_t pj_ice_strans_stop_ice(pj_ice_strans* st) {
  if (!st || st->destroyed) return PJ_ICE_EINVAL;
  const int state = st->state.load();
  if (state < PJ_ICE_STRANS_STATE_SESS_READY) return PJ_SUCCESS;
  // Pending negotiation results belong to the session that ends here.
  st->state = PJ_ICE_STRANS_STATE_READY;
  // Walks a copy, because the loop erases from the original. Erasing comes before
  // g_source_destroy, since that runs free_event and e is gone afterwards. INIT events stay, as
  // gathering is not part of the session.
  for (PendingEvent* e : std::vector<PendingEvent*>(st->pending))
    if (e->op != PJ_ICE_STRANS_OP_INIT) {
      st->pending.erase(std::find(st->pending.begin(), st->pending.end(), e));
      g_source_destroy(e->source);
    }
  {
    std::lock_guard<std::mutex> lock(st->pair_lock);
    st->peer_len = 0;
  }
  st->rem_ufrag.clear();
  st->rem_pwd.clear();
  // The restart gives the stream new local credentials, so those read earlier have to be fetched
  // again.
  if (!nice_agent_restart_stream(st->agent, st->stream)) return PJ_ICE_ESTATE;
  return PJ_SUCCESS;
}

// Shuts the transport off at once and leaves the agent's end to bury. destroyed is set first: from
// then on callbacks and calls turn away, and a second destroy gets PJ_ICE_EINVAL while some
// reference still keeps st in memory.
pj_status_t pj_ice_strans_destroy(pj_ice_strans* st) {
  if (!st || st->destroyed) return PJ_ICE_EINVAL;
  st->destroyed = true;
  st->state = PJ_ICE_STRANS_STATE_NULL;
  // Each g_source_destroy runs free_event, which deletes the event and drops its reference; the
  // transport's own reference keeps st alive through the loop. The pointers in pending are dead
  // from here until the clear.
  for (PendingEvent* e : std::vector<PendingEvent*>(st->pending)) g_source_destroy(e->source);
  st->pending.clear();
  pool_release(st->charged);
  st->charged = 0;
  if (st->turn) secret_remove(st->turn_password);
  // Without an agent bury has nothing to take apart, so its closing steps happen right here.
  if (!st->agent) {
    transport_gone();
    release(st);
    return PJ_SUCCESS;
  }
  for (gulong id : st->handlers) g_signal_handler_disconnect(st->agent, id);
  st->handlers.clear();
  // A null callback detaches on_recv, so no data reaches st while bury is waiting.
  if (st->stream) nice_agent_attach_recv(st->agent, st->stream, 1, context(), nullptr, nullptr);
  // The transport's own reference passes to the remains.
  defer(bury, new Remains{st->agent, st->stream, st});
  return PJ_SUCCESS;
}

unsigned pj_ice_strans_foreign_destinations(pj_ice_strans* st) { return st ? st->foreign.load() : 0; }
