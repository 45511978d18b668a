// Insert, find and delete of 100000 integer keys: cmn_tree_* against std::map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "cmn_tree.h"

namespace {

// The integers from 0 to 99999 go into a cmn_tree and a std::map, each with a distinct non-null
// pointer as its value. Both containers are filled in the order of keys(0) and searched or emptied
// in the order of keys(1), so visits follow neither key order nor insertion order. The find runs
// reuse one container for all passes, while the insert and delete runs build a new one on each
// pass.
constexpr int kKeys = 100000;

// The keys in one shuffled order for inserting and another for finding and deleting.
const std::vector<int>& keys(unsigned seed) {
  static std::vector<int> orders[2];
  std::vector<int>& v = orders[seed & 1];
  // Shuffled on the first request and kept, so later calls only return the stored vector.
  if (v.empty()) {
    v.resize(kKeys);
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  }
  return v;
}

// The offset of 1 gives key 0 a non-null value.
void* value_of(int k) { return reinterpret_cast<void*>(static_cast<intptr_t>(k) + 1); }

// Ownership passes to the caller, who ends with cmn_tree_free().
cmn_tree_t* build_tree() {
  cmn_tree_t* t = cmn_tree_new_int(nullptr);
  for (int k : keys(0)) cmn_tree_insert(t, CMN_TREE_INT_KEY(k), value_of(k));
  return t;
}

std::map<int, void*> build_map() {
  std::map<int, void*> m;
  for (int k : keys(0)) m.emplace(k, value_of(k));
  return m;
}

void BM_TreeInsert(benchmark::State& state) {
  for (auto _ : state) {
    cmn_tree_t* t = build_tree();
    benchmark::DoNotOptimize(t->head.link[0]);
    state.PauseTiming();
    // Freed with the clock stopped, so an insert pass does not include teardown.
    cmn_tree_free(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapInsert(benchmark::State& state) {
  for (auto _ : state) {
    // Allocated with new so that its destruction can be placed between the pause and the resume.
    auto* m = new std::map<int, void*>(build_map());
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TreeFind(benchmark::State& state) {
  cmn_tree_t* t = build_tree();
  const std::vector<int>& order = keys(1);
  for (auto _ : state) {
    for (int k : order) benchmark::DoNotOptimize(cmn_tree_find(t, CMN_TREE_INT_KEY(k)));
  }
  cmn_tree_free(t);
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapFind(benchmark::State& state) {
  std::map<int, void*> m = build_map();
  const std::vector<int>& order = keys(1);
  for (auto _ : state) {
    // The result is dereferenced unchecked, which holds because both orders contain the same keys.
    for (int k : order) benchmark::DoNotOptimize(m.find(k)->second);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TreeDelete(benchmark::State& state) {
  const std::vector<int>& order = keys(1);
  for (auto _ : state) {
    state.PauseTiming();
    // Rebuilt untimed, because the previous pass deleted each key.
    cmn_tree_t* t = build_tree();
    state.ResumeTiming();
    for (int k : order) benchmark::DoNotOptimize(cmn_tree_delete(t, CMN_TREE_INT_KEY(k)));
    state.PauseTiming();
    cmn_tree_free(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapDelete(benchmark::State& state) {
  const std::vector<int>& order = keys(1);
  for (auto _ : state) {
    state.PauseTiming();
    std::map<int, void*> m = build_map();
    state.ResumeTiming();
    // Erasing by key includes the search, as cmn_tree_delete by key does.
    for (int k : order) benchmark::DoNotOptimize(m.erase(k));
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

}  // namespace

BENCHMARK(BM_TreeInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeDelete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapDelete)->Unit(benchmark::kMillisecond);
