// ICE data path on loopback, after negotiation: 20000 packets of 172 bytes (an SRTP audio
// packet) each way through two adapter transports drained by plat_ice_poll, against the
// same through two bare libnice agents iterated by a plain GMainLoop. Packets go in bursts
// of 50 each way, each burst drained before the next (a loopback socket buffer holds a few
// hundred such packets).
//
// Instructions per packet: run under callgrind with collection off at start, e.g.
//   valgrind --tool=callgrind --instr-atstart=no build/release/bench/ice_bench
//     --benchmark_filter=Adapter --benchmark_min_time=0   (one command line)
// Only the measured loops switch collection on; the total Ir divided by the packets
// (the counter "packets") is the figure.
#include <benchmark/benchmark.h>
#include <nice/agent.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ice/plat_ice.h"

namespace {

// Has to stay a multiple of kBurst: the send loops step by whole bursts, 20000 / 50 = 400 of them.
// With 20010 they would run a 401st burst and send 20050 each way, while the "packets" counter
// still reported 20010.
constexpr int kPackets = 20000;
constexpr int kBurst = 50;
constexpr size_t kSize = 172;

// ---- adapter --------------------------------------------------------------------------

struct Side {
  // One transport's progress. Its address goes into pj_ice_strans_create as user data, so it must
  // outlive the transport.
  pj_ice_strans* st = nullptr;
  int gathered = 0, negotiated = 0;
  long received = 0;
};

// Counts packets, not bytes. The count only grows; the measured loop works with differences from a
// snapshot.
void on_rx(pj_ice_strans* st, unsigned, void*, size_t, const sockaddr*, unsigned) {
  ++static_cast<Side*>(pj_ice_strans_get_user_data(st))->received;
}
// One callback serves both phases, told apart by op. A failed phase leaves its flag at 0, so it
// shows up as poll_until running into its time limit.
void on_complete(pj_ice_strans* st, pj_ice_strans_op op, pj_status_t status) {
  Side* s = static_cast<Side*>(pj_ice_strans_get_user_data(st));
  if (status != PJ_SUCCESS) return;
  if (op == PJ_ICE_STRANS_OP_INIT) s->gathered = 1;
  if (op == PJ_ICE_STRANS_OP_NEGOTIATION) s->negotiated = 1;
}

// Tests the condition before the clock, so a condition that already holds succeeds without a poll,
// even with no time left. The limit is looked at only between polls and can be overrun by the
// length of one.
template <typename F>
bool poll_until(F done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    plat_ice_poll(nullptr);
  }
  return true;
}

// Stands in for the signalling exchange: the peer's credentials and candidates go straight into
// self. It has to be called once in each direction, after the peer has gathered.
bool start_against(pj_ice_strans* self, pj_ice_strans* peer) {
  std::string ufrag, pwd;
  if (pj_ice_strans_get_ufrag_pwd(peer, &ufrag, &pwd, nullptr, nullptr) != PJ_SUCCESS) return false;
  pj_ice_sess_cand c[PJ_ICE_MAX_LOCAL_CAND];
  // Holds the array's capacity going in and the number of candidates coming out; the clamp below
  // keeps that number within what a remote list may hold.
  unsigned n = PJ_ICE_MAX_LOCAL_CAND;
  if (pj_ice_strans_enum_cands(peer, 1, &n, c) != PJ_SUCCESS) return false;
  if (n > PJ_ICE_MAX_REMOTE_CAND) n = PJ_ICE_MAX_REMOTE_CAND;
  return pj_ice_strans_start_ice(self, ufrag.c_str(), pwd.c_str(), n, c) == PJ_SUCCESS;
}

void BM_AdapterTransports(benchmark::State& state) {
  plat_ice_init_result r;
  if (plat_ice_init(&r) != PJ_SUCCESS) {
    state.SkipWithError("plat_ice_init failed");
    return;
  }
  pj_ice_strans_cfg cfg;
  pj_ice_strans_cfg_default(&cfg);
  cfg.stun.cfg.addr = "127.0.0.1";
  pj_ice_strans_cb cb;
  cb.on_rx_data = on_rx;
  cb.on_ice_complete = on_complete;
  Side a, b;
  // The short-circuit chain fixes the order: create both, wait until both have gathered, give them
  // opposite roles, exchange candidates, wait for both negotiations. Any failing step skips the
  // rest.
  if (pj_ice_strans_create(nullptr, &cfg, 1, &a, &cb, &a.st) != PJ_SUCCESS ||
      pj_ice_strans_create(nullptr, &cfg, 1, &b, &cb, &b.st) != PJ_SUCCESS ||
      !poll_until([&] { return a.gathered && b.gathered; }, 5000) ||
      pj_ice_strans_init_ice(a.st, PJ_ICE_SESS_ROLE_CONTROLLING, nullptr, nullptr) != PJ_SUCCESS ||
      pj_ice_strans_init_ice(b.st, PJ_ICE_SESS_ROLE_CONTROLLED, nullptr, nullptr) != PJ_SUCCESS ||
      !start_against(a.st, b.st) || !start_against(b.st, a.st) ||
      !poll_until([&] { return a.negotiated && b.negotiated; }, 10000)) {
    state.SkipWithError("negotiation failed");
    return;
  }
  char packet[kSize];
  memset(packet, 0x5a, sizeof packet);
  long lost = 0;
  for (auto _ : state) {
    // Switched on inside the iteration, so that gathering and negotiation stay out of the
    // instruction count.
    CALLGRIND_START_INSTRUMENTATION;
    const long a0 = a.received, b0 = b.received;
    for (int sent = 0; sent < kPackets; sent += kBurst) {
      for (int i = 0; i < kBurst; ++i) {
        pj_ice_strans_sendto(a.st, 1, packet, sizeof packet, nullptr, 0);
        pj_ice_strans_sendto(b.st, 1, packet, sizeof packet, nullptr, 0);
      }
      // Targets are running totals from the snapshot: with a0 = 0 the third burst (sent = 100)
      // waits for 150. A burst that misses its target within a second adds one to lost, however
      // many packets are absent.
      const long want_a = a0 + sent + kBurst, want_b = b0 + sent + kBurst;
      if (!poll_until([&] { return a.received >= want_a && b.received >= want_b; }, 1000)) ++lost;
    }
    CALLGRIND_STOP_INSTRUMENTATION;
  }
  // Both directions count: 2 * 20000 = 40000 packets, the divisor for callgrind's total.
  state.counters["packets"] = 2.0 * kPackets;  // per iteration
  state.counters["packets/s"] =
      benchmark::Counter(2.0 * kPackets * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["lost_bursts"] = static_cast<double>(lost);
  pj_ice_strans_destroy(a.st);
  pj_ice_strans_destroy(b.st);
  plat_ice_poll(nullptr);
}
// Wall time, as a burst's cost includes waiting for loopback delivery; the packets/s rate is then
// per real second too.
BENCHMARK(BM_AdapterTransports)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- bare libnice ---------------------------------------------------------------------

struct Bare {
  NiceAgent* agent = nullptr;
  guint stream = 0;
  bool gathered = false, ready = false;
  long received = 0;
  // The total that received must reach for the current burst; set before the burst is sent,
  // because bare_recv compares against it.
  long want = 0;
  GMainLoop* loop = nullptr;
};

struct BarePair {
  Bare a, b;
  GMainLoop* loop = nullptr;
  bool Done() const { return a.received >= a.want && b.received >= b.want; }
};
// Each callback's user data is only its own side; this gives it the other side and the loop to
// quit. Null outside a run.
BarePair* g_pair = nullptr;

// Quits the loop only when both sides have their burst, so whichever side finishes last ends the
// wait.
void bare_recv(NiceAgent*, guint, guint, guint, gchar*, gpointer data) {
  Bare* s = static_cast<Bare*>(data);
  ++s->received;
  if (g_pair && g_pair->Done()) g_main_loop_quit(g_pair->loop);
}
void bare_gathered(NiceAgent*, guint, gpointer data) {
  static_cast<Bare*>(data)->gathered = true;
  if (g_pair && g_pair->a.gathered && g_pair->b.gathered) g_main_loop_quit(g_pair->loop);
}
// ready is set once and never taken back; the loop ends when the second agent gets there.
void bare_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  if (state == NICE_COMPONENT_STATE_READY) static_cast<Bare*>(data)->ready = true;
  if (g_pair && g_pair->a.ready && g_pair->b.ready) g_main_loop_quit(g_pair->loop);
}

gboolean give_up(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Runs the loop until a callback quits it, bounded.
void run_loop(GMainLoop* loop, GMainContext* ctx, guint ms) {
  // The timer is attached to ctx by hand because g_timeout_add would put it on the default
  // context, which this loop does not iterate.
  GSource* t = g_timeout_source_new(ms);
  g_source_set_callback(t, give_up, loop, nullptr);
  g_source_attach(t, ctx);
  g_main_loop_run(loop);
  // Needed when a callback ended the loop first: a timer left attached would cut a later run
  // short. Nothing here tells the caller which of the two happened, so callers test the flags or
  // Done() again.
  g_source_destroy(t);
  g_source_unref(t);
}

// Signal handlers and the receive callback are in place before gathering starts, so that no event
// is missed. libnice also needs the receive callback attached to process incoming connectivity
// checks.
bool bare_setup(Bare& s, GMainContext* ctx, bool controlling) {
  s.agent = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
  g_object_set(s.agent, "upnp", FALSE, "ice-tcp", FALSE, "controlling-mode", controlling, NULL);
  NiceAddress local;
  nice_address_init(&local);
  nice_address_set_from_string(&local, "127.0.0.1");
  // With an address given explicitly libnice gathers on that one alone, which keeps the traffic on
  // loopback.
  nice_agent_add_local_address(s.agent, &local);
  g_signal_connect(s.agent, "candidate-gathering-done", G_CALLBACK(bare_gathered), &s);
  g_signal_connect(s.agent, "component-state-changed", G_CALLBACK(bare_state), &s);
  s.stream = nice_agent_add_stream(s.agent, 1);
  nice_agent_attach_recv(s.agent, s.stream, 1, ctx, bare_recv, &s);
  return nice_agent_gather_candidates(s.agent, s.stream);
}

bool bare_start(Bare& self, Bare& peer) {
  gchar *ufrag = nullptr, *pwd = nullptr;
  // libnice hands out copies of the credentials and a candidate list that the caller owns, hence
  // the frees below.
  nice_agent_get_local_credentials(peer.agent, peer.stream, &ufrag, &pwd);
  nice_agent_set_remote_credentials(self.agent, self.stream, ufrag, pwd);
  g_free(ufrag);
  g_free(pwd);
  GSList* cands = nice_agent_get_local_candidates(peer.agent, peer.stream, 1);
  const int n = nice_agent_set_remote_candidates(self.agent, self.stream, 1, cands);
  g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  // The call returns how many candidates were added, negative on error; none added also counts as
  // failure, since there would be nothing to check.
  return n > 0;
}

void BM_BareLibniceAgents(benchmark::State& state) {
  GMainContext* ctx = g_main_context_new();
  BarePair pair;
  pair.loop = g_main_loop_new(ctx, FALSE);
  g_pair = &pair;
  // If the first setup fails the second is skipped and its agent stays null, which the cleanup
  // loop allows for.
  bool ok = bare_setup(pair.a, ctx, true) && bare_setup(pair.b, ctx, false);
  if (ok) run_loop(pair.loop, ctx, 5000);
  ok = ok && pair.a.gathered && pair.b.gathered && bare_start(pair.a, pair.b) && bare_start(pair.b, pair.a);
  if (ok) run_loop(pair.loop, ctx, 10000);
  if (!ok || !pair.a.ready || !pair.b.ready) {
    state.SkipWithError("negotiation failed");
  } else {
    char packet[kSize];
    memset(packet, 0x5a, sizeof packet);
    long lost = 0;
    for (auto _ : state) {
      CALLGRIND_START_INSTRUMENTATION;
      const long a0 = pair.a.received, b0 = pair.b.received;
      for (int sent = 0; sent < kPackets; sent += kBurst) {
        // Both targets are set before the first send, otherwise Done() would still hold from the
        // previous burst and the wait would be skipped.
        pair.a.want = a0 + sent + kBurst;
        pair.b.want = b0 + sent + kBurst;
        for (int i = 0; i < kBurst; ++i) {
          nice_agent_send(pair.a.agent, pair.a.stream, 1, sizeof packet, packet);
          nice_agent_send(pair.b.agent, pair.b.stream, 1, sizeof packet, packet);
        }
        if (!pair.Done()) run_loop(pair.loop, ctx, 1000);
        if (!pair.Done()) ++lost;
      }
      CALLGRIND_STOP_INSTRUMENTATION;
    }
    state.counters["packets"] = 2.0 * kPackets;  // per iteration
    state.counters["packets/s"] =
        benchmark::Counter(2.0 * kPackets * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["lost_bursts"] = static_cast<double>(lost);
  }
  // Cleared before the teardown, so that callbacks dispatched while the context is drained leave
  // the loop alone.
  g_pair = nullptr;
  for (Bare* s : {&pair.a, &pair.b}) {
    if (!s->agent) continue;
    nice_agent_remove_stream(s->agent, s->stream);
    g_object_unref(s->agent);
  }
  // Dispatches what the teardown left pending, without blocking, until nothing is ready; only then
  // are the loop and context released.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_loop_unref(pair.loop);
  g_main_context_unref(ctx);
}
BENCHMARK(BM_BareLibniceAgents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
