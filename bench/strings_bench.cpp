// Strings, printf engine and tree against the standard library: copy, append and format of
// a SIP-like header line, a log line formatted into a stack buffer, and 100000 integer keys
// through cmn_tree_* and std::map.
#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "common2/src/base/CKSString.h"
#include "common2/src/base/tbuf.h"
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>
#include "common2/src/base/cmn_tree.h"

namespace {

// Each project routine is paired with its standard counterpart on identical input. The first half
// copies, appends and formats one SIP header line, then formats a short log line through two
// variadic wrappers. The second half fills a cmn_tree and a std::map in the order of keys(0), then
// finds or deletes in the order of keys(1). Results go through DoNotOptimize so that the compiler
// cannot drop the work being measured.
const char kHeader[] =
    "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---a4f1c2d3e4f5a6b7;rport;"
    "received=203.0.113.77;alias;x-session-token=0123456789abcdef0123456789abcdef;"
    "x-route-set=proxy-east-1.example.net";
// sizeof counts the terminating zero, hence the minus one; the text itself is 198 characters.
static_assert(sizeof(kHeader) - 1 >= 190 && sizeof(kHeader) - 1 <= 210, "about 200 bytes");

// Joined in order, the twelve pieces give exactly kHeader, so the append and copy benchmarks end
// with the same string.
const char* const kPieces[] = {
    "Via: SIP/2.0/UDP ", "192.168.10.21:5060", ";branch=", "z9hG4bK-524287-1---a4f1c2d3e4f5a6b7",
    ";rport", ";received=", "203.0.113.77", ";alias", ";x-session-token=",
    "0123456789abcdef0123456789abcdef", ";x-route-set=", "proxy-east-1.example.net",
};

const char kHeaderFormat[] = "Via: SIP/2.0/%s %s:%d;branch=%s;rport;received=%s;alias;x-session-token=%s;x-route-set=%s";
// A macro lets Format and snprintf receive the same argument list. Order and types must match
// kHeaderFormat: 5060 goes to the %d, the others are strings.
#define HEADER_ARGS "UDP", "192.168.10.21", 5060, "z9hG4bK-524287-1---a4f1c2d3e4f5a6b7", "203.0.113.77", \
                    "0123456789abcdef0123456789abcdef", "proxy-east-1.example.net"

void BM_Copy_CKSString(benchmark::State& state) {
  CKSString line(kHeader);
  for (auto _ : state) {
    // The source is built outside the loop, so a pass costs one copy construction and one
    // destruction.
    CKSString copy(line);
    benchmark::DoNotOptimize(copy.GetString());
  }
}
BENCHMARK(BM_Copy_CKSString);

void BM_Copy_StdString(benchmark::State& state) {
  std::string line(kHeader);
  for (auto _ : state) {
    // At 198 characters the text exceeds the small-string buffer of the common standard libraries,
    // so each copy allocates.
    std::string copy(line);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Copy_StdString);

void BM_Append_CKSString(benchmark::State& state) {
  for (auto _ : state) {
    // A new empty string on each pass makes every pass pay for growth from nothing; the
    // std::string version likewise does without reserve().
    CKSString line;
    for (const char* piece : kPieces) line += piece;
    benchmark::DoNotOptimize(line.GetString());
  }
}
BENCHMARK(BM_Append_CKSString);

void BM_Append_StdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string line;
    for (const char* piece : kPieces) line += piece;
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_Append_StdString);

void BM_Format_CKSString(benchmark::State& state) {
  // Declared outside the loop, so each later pass formats over the previous result. The
  // std::string below is kept the same way.
  CKSString line;
  for (auto _ : state) {
    line.Format(kHeaderFormat, HEADER_ARGS);
    benchmark::DoNotOptimize(line.GetString());
  }
}
BENCHMARK(BM_Format_CKSString);

void BM_Format_StdStringSnprintf(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    char buffer[512];
    int n = snprintf(buffer, sizeof buffer, kHeaderFormat, HEADER_ARGS);
    // snprintf returns the full length it wanted to write. The 198 characters fit in 512 bytes, so
    // n is also the length present in the buffer.
    line.assign(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_Format_StdStringSnprintf);

// With the arguments used below this gives "12:00:01.250| 4711|sip-stack -42 beef 3.142"; %5u pads
// 4711 with one space.
const char kLogFormat[] = "%s|%5u|%s %d %x %.3f";

// Formats into the caller's memory through a tbuf_t that lives only for this call. It is variadic
// like libc_line(), so both engines carry the same va_list cost.
int engine_line(char* memory, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tbuf_t b;
  tbuf_init(&b, memory, size, 1);
  int n = tbuf_vformat(format, args, &b);
  tbuf_free(&b);
  va_end(args);
  return n;
}

int libc_line(char* memory, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(memory, static_cast<size_t>(size), format, args);
  va_end(args);
  return n;
}

void BM_LogLine_TbufVformat(benchmark::State& state) {
  for (auto _ : state) {
    char stack[1024];
    int n = engine_line(stack, sizeof stack, kLogFormat, "12:00:01.250", 4711u, "sip-stack", -42, 0xbeefu, 3.14159);
    benchmark::DoNotOptimize(n);
    // Passing the array itself, not just the length, makes the formatted bytes count as used.
    benchmark::DoNotOptimize(stack);
  }
}
BENCHMARK(BM_LogLine_TbufVformat);

void BM_LogLine_Vsnprintf(benchmark::State& state) {
  for (auto _ : state) {
    char stack[1024];
    int n = libc_line(stack, sizeof stack, kLogFormat, "12:00:01.250", 4711u, "sip-stack", -42, 0xbeefu, 3.14159);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(stack);
  }
}
BENCHMARK(BM_LogLine_Vsnprintf);

}  // namespace

// Insert, find and delete of 100000 integer keys: cmn_tree_* against std::map.


namespace {

constexpr int kKeys = 100000;

// The keys in one shuffled order for inserting and another for finding and deleting.
const std::vector<int>& keys(unsigned seed) {
  static std::vector<int> orders[2];
  // Only the low bit of the seed picks the slot, so seeds 0 and 2 would share one order, whichever
  // was asked for first. The callers use 0 and 1.
  std::vector<int>& v = orders[seed & 1];
  if (v.empty()) {
    v.resize(kKeys);
    std::iota(v.begin(), v.end(), 0);
    // A fixed seed repeats the same order on each run with a given standard library.
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  }
  return v;
}

// Adding 1 keeps key 0 from mapping to a null pointer: 0 becomes 1 and 99999 becomes 100000. The
// values are markers, not addresses of objects.
void* value_of(int k) { return reinterpret_cast<void*>(static_cast<intptr_t>(k) + 1); }

// The caller owns the tree and must release it with cmn_tree_free().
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
    // The clock stops for the teardown, so only the creation and the inserts are measured.
    state.PauseTiming();
    cmn_tree_free(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MapInsert(benchmark::State& state) {
  for (auto _ : state) {
    // On the heap so that the delete can sit in the paused section; a local map would be destroyed
    // at the end of the pass with the clock running. No nodes are copied, since the returned map
    // is a temporary.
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
    // There is no check against end() because build_map() inserted each key that keys(1) holds.
    for (int k : order) benchmark::DoNotOptimize(m.find(k)->second);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TreeDelete(benchmark::State& state) {
  const std::vector<int>& order = keys(1);
  for (auto _ : state) {
    state.PauseTiming();
    // The deletes below empty the tree, so each pass needs a full one, built off the clock.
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
    // The map is empty by the end of the pass, so its destructor, which runs on the clock, has no
    // nodes left to free.
    std::map<int, void*> m = build_map();
    state.ResumeTiming();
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
