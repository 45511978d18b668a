// Timer queue against libevent's timers: 100000 one-shot timers with spread timeouts
// added and every second one deleted (the rest deleted after, on both sides, so each
// round starts empty), and 100000 timers of timeout 0 added and fired.
#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <random>
#include <vector>

#include "common2/src/conn/instance/ConnTimerQueue.h"

namespace {

// Two workloads run on both timer implementations with the same timeouts and counts. The first
// arms the timers and cancels them without processing any, even positions first and then odd. The
// second arms timers that are due at once and drives the queue until g_fired reaches kTimers. Each
// round leaves nothing pending, so the next starts from the same state.
const int kTimers = 100000;

// Timeouts from 1 ms to 10 minutes, the same for both sides.
const std::vector<int>& spread() {
  // Filled once on first use from a fixed seed, so all rounds see the same list.
  static const std::vector<int> timeouts = [] {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(1, 600000);
    std::vector<int> t(kTimers);
    for (int& v : t) v = pick(rng);
    return t;
  }();
  return timeouts;
}

// Shared by both callbacks. A firing round must reset it first, because its wait loop ends on this
// count alone.
int g_fired = 0;
int count_proc(CONN_EVENT*) {
  ++g_fired;
  return 0;
}
void count_cb(evutil_socket_t, short, void*) { ++g_fired; }

void BM_AddDeleteHalf_ConnTimerQueue(benchmark::State& state) {
  ConnTimerQueue queue;
  std::vector<uint32_t> ids(kTimers);
  const std::vector<int>& timeouts = spread();
  auto round = [&] {
    // AddTimer stores the id that DeleteTimer needs later, in the slot of the same index.
    for (int i = 0; i < kTimers; ++i) queue.AddTimer(nullptr, &count_proc, timeouts[i], &ids[i]);
    for (int i = 0; i < kTimers; i += 2) queue.DeleteTimer(ids[i]);
    for (int i = 1; i < kTimers; i += 2) queue.DeleteTimer(ids[i]);
  };
  round();  // the records and the heap grow once, as libevent's events are made outside
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void BM_AddDeleteHalf_libevent(benchmark::State& state) {
  event_base* base = event_base_new();
  std::vector<event*> events(kTimers);
  // The events are made once and armed again each round, so their allocation stays out of the
  // timing.
  for (event*& e : events) e = evtimer_new(base, &count_cb, nullptr);
  const std::vector<int>& timeouts = spread();
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) {
      // Splits milliseconds into seconds and microseconds: 61234 becomes 61 and 234000.
      timeval tv = {timeouts[i] / 1000, (timeouts[i] % 1000) * 1000};
      evtimer_add(events[i], &tv);
    }
    for (int i = 0; i < kTimers; i += 2) evtimer_del(events[i]);
    for (int i = 1; i < kTimers; i += 2) evtimer_del(events[i]);
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
  // Events must go before the base they belong to.
  for (event* e : events) event_free(e);
  event_base_free(base);
}

void BM_AddFireZero_ConnTimerQueue(benchmark::State& state) {
  ConnTimerQueue queue;
  auto round = [&] {
    g_fired = 0;
    uint32_t id;
    for (int i = 0; i < kTimers; ++i) queue.AddTimer(nullptr, &count_proc, 0, &id);
    // Both outputs are ignored here; g_fired decides when the round is over.
    int count = 0, next = 0;
    while (g_fired < kTimers) queue.ProcessTimers(&count, &next);
  };
  // An untimed round first, so growth of the queue's storage is not measured.
  round();
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kTimers);
}

void BM_AddFireZero_libevent(benchmark::State& state) {
  event_base* base = event_base_new();
  std::vector<event*> events(kTimers);
  for (event*& e : events) e = evtimer_new(base, &count_cb, nullptr);
  for (auto _ : state) {
    g_fired = 0;
    timeval zero = {0, 0};
    // A zero timeout is due immediately, so the non-blocking loop calls below can fire it without
    // sleeping.
    for (int i = 0; i < kTimers; ++i) evtimer_add(events[i], &zero);
    while (g_fired < kTimers) event_base_loop(base, EVLOOP_NONBLOCK);
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
  for (event* e : events) event_free(e);
  event_base_free(base);
}

BENCHMARK(BM_AddDeleteHalf_ConnTimerQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddDeleteHalf_libevent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddFireZero_ConnTimerQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddFireZero_libevent)->Unit(benchmark::kMillisecond);

}  // namespace
