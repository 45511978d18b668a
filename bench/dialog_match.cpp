// The dialog manager's lookups against the standard containers: 1000 and 100000
// registered dialogs, one in ten sharing its Call-ID with another, found for in-dialog
// BYE requests (FindDialogForRequest: Call-ID, then the From and To tags without
// regard to case) and by Call-ID and tags (FindDialog, tags compared exactly), against
// std::unordered_multimap<std::string, Dialog*> walked with the same tag comparisons
// for the same requests. Registration is measured too, with its heap allocations per
// dialog: the manager fills its id and Call-ID indexes, the standard side an
// unordered_map of ids and the multimap.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_counter.h"
#include "sip/dialog/CKSIPDialog.h"
#include "sip/dialog/CKSIPDialogManager.h"
#include "sip/dialog/ksip_dialog_util.h"
#include "sip/stack/message/CKSIPBufferManager.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// A dialog with a given identity.
class Dialog : public CKSIPDialog {
 public:
  // The identity is written straight into the fields, so no SIP exchange is needed to get a dialog
  // with known tags.
  Dialog(CKSIPDialogManager* manager, const std::string& call_id, const std::string& local, const std::string& remote)
      : CKSIPDialog(nullptr, nullptr, manager) {
    m_callId = call_id.c_str();
    m_localTag = local.c_str();
    m_remoteTag = remote.c_str();
  }
};

const int kRequests = 1000;

// Everything one table size needs, built once.
struct World {
  explicit World(int count) : messages(&buffers), manager(nullptr, nullptr) {
    ksip_set_trace_level(0, 0);
    for (int i = 0; i < count; ++i) {
      // Every tenth dialog shares the Call-ID of the one before it (a forked call).
      int call = i % 10 == 9 ? i - 1 : i;
      // Dialogs 8 and 9 both get number 100000008, and only their tags, which end in their own
      // index, tell them apart. The large base keeps the Call-IDs equally long in both table
      // sizes.
      call_ids.push_back("F244C398-1481-4AC5-8382-" + std::to_string(100000000 + call) + "@10.0.0.1");
      local_tags.push_back("L7C1D0AE-" + std::to_string(i));
      remote_tags.push_back("r-" + std::to_string(i) + "-as2b");
      dialogs.emplace_back(new Dialog(&manager, call_ids.back(), local_tags.back(), remote_tags.back()));
    }
    for (auto& d : dialogs) d->Register();
    // The standard containers get the same dialog pointers as the manager, so both sides can be
    // checked against one expected pointer.
    for (auto& d : dialogs) {
      by_call_id.emplace(d->GetCallId().GetString(), d.Get());
      by_id.emplace(d->GetDialogId(), d.Get());
    }
    // The BYEs of dialogs spread over the table, tags in upper case for every other one.
    for (int r = 0; r < kRequests; ++r) {
      // 7919 has no factor in common with 1000 or 100000, so the 1000 requests hit 1000 different
      // dialogs in scattered order: request 1 takes dialog 919 of the small table and 7919 of the
      // large one.
      int i = static_cast<int>((static_cast<int64_t>(r) * 7919) % count);
      // The BYE comes from the peer, so its From tag is the dialog's remote tag and its To tag the
      // local one.
      std::string from = remote_tags[i], to = local_tags[i];
      // In the small table request 1 carries R-919-AS2B for the stored r-919-as2b, which only a
      // comparison without regard to case finds.
      if (r % 2)
        for (char& c : from) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      std::string text = "BYE sip:a@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK-" +
                         std::to_string(r) + "\r\nFrom: <sip:b@10.0.0.1>;tag=" + from +
                         "\r\nTo: <sip:a@10.0.0.2>;tag=" + to + "\r\nCall-ID: " + call_ids[i] +
                         "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
      CKXPtrCOM<CKSIPWMessage> m;
      messages.NewMessage(m);
      CKXPtr<char> buffer;
      // One byte more than the text, for the terminating zero that the copy brings along; the
      // length given to the parser leaves it out.
      messages.AllocBuffer(buffer, static_cast<int>(text.size()) + 1);
      memcpy(buffer.Get(), text.c_str(), text.size() + 1);
      m->ParseShared(buffer, static_cast<int>(text.size()));
      // requests, wanted and keys grow together, so one index means the same dialog in all three.
      // The keys keep the original case, as the exact lookup needs.
      requests.push_back(m);
      wanted.push_back(dialogs[i].Get());
      keys.push_back({CKSString(call_ids[i].c_str()), CKSString(local_tags[i].c_str()), CKSString(remote_tags[i].c_str())});
    }
  }
  // Runs before any member is destroyed, so the manager's indexes are emptied while the dialogs
  // still exist.
  ~World() { manager.UnregisterAllDialogs(); }

  // The order of the members matters: the factory takes the address of the buffer manager, so that
  // comes first. Destruction goes the other way, and the requests and dialogs are released before
  // the factory, the buffers and the manager.
  CKSIPBufferManager buffers;
  CKSIPWMessageFactory messages;
  CKSIPDialogManager manager;
  std::vector<std::string> call_ids, local_tags, remote_tags;
  std::vector<CKXPtrCOM<CKSIPDialog>> dialogs;
  // This table, by_id and wanted hold plain pointers, which stay valid because dialogs keeps its
  // references as long as the World lives.
  std::unordered_multimap<std::string, CKSIPDialog*> by_call_id;
  std::unordered_map<uint32_t, CKSIPDialog*> by_id;
  std::vector<CKXPtrCOM<CKSIPWMessage>> requests;
  std::vector<CKSIPDialog*> wanted;
  struct Key {
    CKSString call_id, local, remote;
  };
  std::vector<Key> keys;
};

// Each table is built on first use and shared by the benchmarks that follow. There are just two
// slots, and the first count to reach a slot fixes its size: 500 asked for after 1000 would get
// the table of 1000.
World& world(int count) {
  static std::unique_ptr<World> small, large;
  std::unique_ptr<World>& w = count <= 1000 ? small : large;
  if (!w) w.reset(new World(count));
  return *w;
}

bool same_nocase(const TKSpan& span, const CKSString& text) { return ksip_dialog_same_nocase(span, text); }

// The multimap side of a request match: the same key text and tag comparisons.
CKSIPDialog* find_in_multimap(const std::unordered_multimap<std::string, CKSIPDialog*>& table, CKSIPWMessage* r) {
  TKSpan call_id = ksip_dialog_trim(r->m_callId.Value());
  // The multimap can only be searched with a std::string, so building one is part of the measured
  // cost of each lookup.
  auto range = table.equal_range(std::string(call_id.ptr, static_cast<size_t>(call_id.len)));
  // For a shared Call-ID the range holds two dialogs, and the tags decide between them.
  for (auto it = range.first; it != range.second; ++it) {
    CKSIPDialog* d = it->second;
    if (same_nocase(r->m_fromValue.m_paramList.m_tag, d->GetRemoteTag()) &&
        same_nocase(r->m_toValue.m_paramList.m_tag, d->GetLocalTag()))
      return d;
  }
  return nullptr;
}

// The table is fetched before the loop, so building it is not timed. The result check stands
// inside the loop here and in the multimap version, so both pay for it alike.
void BM_FindDialogForRequest_Manager(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    CKSIPDialog* d = w.manager.FindDialogForRequest(w.requests[i].Get());
    if (d != w.wanted[i]) state.SkipWithError("wrong dialog");
    benchmark::DoNotOptimize(d);
    if (++i == w.requests.size()) i = 0;
  }
  // One lookup per iteration, so the items per second are lookups per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindDialogForRequest_Manager)->Arg(1000)->Arg(100000);

void BM_FindDialogForRequest_Multimap(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    CKSIPDialog* d = find_in_multimap(w.by_call_id, w.requests[i].Get());
    if (d != w.wanted[i]) state.SkipWithError("wrong dialog");
    benchmark::DoNotOptimize(d);
    if (++i == w.requests.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindDialogForRequest_Multimap)->Arg(1000)->Arg(100000);

void BM_FindDialog_Manager(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const World::Key& k = w.keys[i];
    // The keys were made as CKSString beforehand, so no conversion is timed on this side.
    CKSIPDialog* d = w.manager.FindDialog(k.call_id, k.local, k.remote);
    if (d != w.wanted[i]) state.SkipWithError("wrong dialog");
    benchmark::DoNotOptimize(d);
    if (++i == w.keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindDialog_Manager)->Arg(1000)->Arg(100000);

void BM_FindDialog_Multimap(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const World::Key& k = w.keys[i];
    CKSIPDialog* found = nullptr;
    auto range = w.by_call_id.equal_range(std::string(k.call_id.GetString(), static_cast<size_t>(k.call_id.GetLength())));
    for (auto it = range.first; it != range.second; ++it) {
      CKSIPDialog* d = it->second;
      // An exact comparison, unlike the one for requests, to match what FindDialog is measured on.
      if (d->GetLocalTag().Compare(k.local) == 0 && d->GetRemoteTag().Compare(k.remote) == 0) {
        found = d;
        break;
      }
    }
    if (found != w.wanted[i]) state.SkipWithError("wrong dialog");
    benchmark::DoNotOptimize(found);
    if (++i == w.keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindDialog_Multimap)->Arg(1000)->Arg(100000);

// Registration of every dialog of the table into empty indexes; the dialogs are made
// once, outside the measurement, and leave the indexes after each round.
void BM_Register_Manager(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  // Static, because the library may call this function several times while it looks for an
  // iteration count, and the dialogs should be made only once.
  static std::vector<std::unique_ptr<Dialog>> small, large;
  std::vector<std::unique_ptr<Dialog>>& fresh = w.dialogs.size() <= 1000 ? small : large;
  if (fresh.empty()) {
    for (size_t i = 0; i < w.dialogs.size(); ++i) {
      // Made without a manager, since every round registers them with a new one.
      fresh.emplace_back(new Dialog(nullptr, w.call_ids[i], w.local_tags[i], w.remote_tags[i]));
      fresh.back()->AddRef();  // the vector's own reference
    }
  }
  long allocations = 0;
  int64_t registered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<CKSIPDialogManager> manager(new CKSIPDialogManager(nullptr, nullptr));
    // Read after the manager is built and again before it is emptied, so only allocations made
    // while registering are counted.
    long before = g_allocations;
    state.ResumeTiming();
    for (auto& d : fresh) manager->RegisterDialog(d.get());
    state.PauseTiming();
    allocations += g_allocations - before;
    registered += static_cast<int64_t>(fresh.size());
    manager->UnregisterAllDialogs();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["allocs/registration"] = registered ? static_cast<double>(allocations) / registered : 0;
  state.SetItemsProcessed(registered);
}
BENCHMARK(BM_Register_Manager)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Register_StdMaps(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  long allocations = 0;
  int64_t registered = 0;
  // The ids run on from round to round and do not repeat within one map, where emplace would drop
  // a duplicate.
  uint32_t next_id = 3;
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the maps can be destroyed while the clock is paused; plain locals
    // would go at the end of the loop body, after timing has resumed.
    std::unique_ptr<std::unordered_multimap<std::string, CKSIPDialog*>> by_call_id_holder(
        new std::unordered_multimap<std::string, CKSIPDialog*>);
    std::unique_ptr<std::unordered_map<uint32_t, CKSIPDialog*>> by_id_holder(new std::unordered_map<uint32_t, CKSIPDialog*>);
    auto& by_call_id = *by_call_id_holder;
    auto& by_id = *by_id_holder;
    long before = g_allocations;
    state.ResumeTiming();
    for (auto& d : w.dialogs) {
      by_id.emplace(next_id++, d.Get());
      // The 42 characters of a Call-ID do not fit the buffer inside a std::string, so the key
      // needs an allocation besides the one for the node.
      by_call_id.emplace(d->GetCallId().GetString(), d.Get());
    }
    state.PauseTiming();
    allocations += g_allocations - before;
    registered += static_cast<int64_t>(w.dialogs.size());
    by_call_id_holder.reset();
    by_id_holder.reset();
    state.ResumeTiming();
  }
  state.counters["allocs/registration"] = registered ? static_cast<double>(allocations) / registered : 0;
  // Counts dialogs, not rounds: three rounds over the small table make 3000 items.
  state.SetItemsProcessed(registered);
}
BENCHMARK(BM_Register_StdMaps)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
