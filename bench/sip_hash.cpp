// The stack's hash tables against the standard containers: tables that start at
// (50, 0.5, 1) and grow to 100000 entries, with every entry inserted, found and
// removed; integer ids into CKHashEx<uint32_t, void*> against std::unordered_map, and
// branch-like texts into CKMultiHashEx<CKSString, void*> against
// std::unordered_multimap<std::string, void*>. Each round builds its table anew, so
// the growth is measured on both sides.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "common2/src/base/CKHashEx.h"
#include "common2/src/base/CKSString.h"

namespace {

const int kEntries = 100000;

// The list is built on the first call and then kept, and callers fetch it before their loop, so
// making the keys is not timed.
const std::vector<uint32_t>& ids() {
  static const std::vector<uint32_t> v = [] {
    std::vector<uint32_t> out(kEntries);
    // Multiplying by an odd number modulo 2^32 maps different inputs to different outputs, so no
    // id repeats: 0 gives 0, 1 gives 2654435761 and 2 wraps to 1013904226.
    for (int i = 0; i < kEntries; ++i) out[i] = static_cast<uint32_t>(i) * 2654435761u;  // spread, unique
    return out;
  }();
  return v;
}

const std::vector<std::string>& branches() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out(kEntries);
    // Starting at 1000000 keeps the number at seven digits, so all texts have 32 characters and
    // differ only in the middle. Comparing two of them has to pass the common prefix first.
    for (int i = 0; i < kEntries; ++i) out[i] = "z9hG4bKksip-" + std::to_string(1000000 + i) + "-a84b4c76e667";
    return out;
  }();
  return v;
}

// Three full passes instead of one mixed one: the finds run against the table at its full size,
// and the removals take it back to empty before it is destroyed.
void BM_Ids_CKHashEx(benchmark::State& state) {
  const auto& keys = ids();
  for (auto _ : state) {
    CKHashEx<uint32_t, void*> table(50, 0.5f, 1.0f);
    // The table's own address serves as the value, which costs no allocation per entry.
    for (uint32_t k : keys) table.Insert(k)->value = &table;
    for (uint32_t k : keys) benchmark::DoNotOptimize(table.Find(k));
    for (uint32_t k : keys) table.Remove(k);
  }
  // One item is one key through all three passes.
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Ids_CKHashEx)->Unit(benchmark::kMillisecond);

void BM_Ids_unordered_map(benchmark::State& state) {
  const auto& keys = ids();
  for (auto _ : state) {
    // Starts about as small as the 50 of CKHashEx, so this table has to rehash its way up as well.
    std::unordered_map<uint32_t, void*> table(53);
    for (uint32_t k : keys) table.emplace(k, &table);
    for (uint32_t k : keys) benchmark::DoNotOptimize(table.find(k));
    for (uint32_t k : keys) table.erase(k);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Ids_unordered_map)->Unit(benchmark::kMillisecond);

void BM_Branches_CKMultiHashEx(benchmark::State& state) {
  // The texts are converted ahead of the loop, so building the key objects is left out of the
  // time.
  std::vector<CKSString> keys;
  for (const auto& b : branches()) keys.emplace_back(b.c_str());
  for (auto _ : state) {
    CKMultiHashEx<CKSString, void*> table(50, 0.5f, 1.0f);
    for (const auto& k : keys) table.Insert(k)->value = &table;
    for (const auto& k : keys) benchmark::DoNotOptimize(table.Find(k));
    for (const auto& k : keys) table.Remove(k);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Branches_CKMultiHashEx)->Unit(benchmark::kMillisecond);

void BM_Branches_unordered_multimap(benchmark::State& state) {
  const auto& keys = branches();
  for (auto _ : state) {
    std::unordered_multimap<std::string, void*> table(53);
    for (const auto& k : keys) table.emplace(k, &table);
    for (const auto& k : keys) benchmark::DoNotOptimize(table.find(k));
    // Erases through an iterator, which removes one entry, where erase(k) would remove all equal
    // ones. Each key was inserted once and is removed once, so find does not return end(), which
    // erase must not be given.
    for (const auto& k : keys) table.erase(table.find(k));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Branches_unordered_multimap)->Unit(benchmark::kMillisecond);

}  // namespace
