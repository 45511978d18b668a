// One loopback run of sipp's built-in caller (`-sn uac -r 100 -m 5000 -t u1`) against
// the INVITE dialog's test agent (answering 200 at once, on the connection library's
// UDP listener), and the same run against sipp's built-in callee (`-sn uas`): sipp's
// average response time and call length of each, and their ratios.
#define TEST_SOURCE_DIR "."
#define TEST_BINARY_DIR "/tmp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sip/dialog/tests/dialog_net_support.h"
#include "sip/dialog/tests/invite_test_agent.h"

namespace {

using namespace dialog_test;

// At 100 calls a second the 5000 calls take about 50 s to start, well inside the 120 s and 150 s
// limits in caller().
const int kCalls = 5000;
const int kRate = 100;

// Milliseconds of a sipp statistics time "HH:MM:SS:uuuuuu".
double stat_ms(const std::string& t) {
  // "00:00:01:250000" gives 1 * 1000 + 250000 / 1000 = 1250 ms. Text without all four numbers
  // gives -1.
  int h = 0, m = 0, s = 0;
  long us = 0;
  if (sscanf(t.c_str(), "%d:%d:%d:%ld", &h, &m, &s, &us) != 4) return -1;
  return ((h * 60.0 + m) * 60.0 + s) * 1000.0 + us / 1000.0;
}

// The cumulative column of the last line of sipp's statistics file.
double last_stat(const std::string& path, const std::string& column) {
  // sipp adds a line per reporting period, so the last non-empty one holds the totals of the whole
  // run. A missing file, an unknown column or an unreadable time gives -1.
  std::ifstream f(path);
  std::string header, line, last;
  std::getline(f, header);
  while (std::getline(f, line))
    if (!line.empty()) last = line;
  std::vector<std::string> names, values;
  // Empty fields are kept, the one after the last separator included, so that a name and its value
  // share an index.
  auto split = [](const std::string& text, std::vector<std::string>& out) {
    size_t at = 0;
    for (size_t next; (next = text.find(';', at)) != std::string::npos; at = next + 1)
      out.push_back(text.substr(at, next - at));
    out.push_back(text.substr(at));
  };
  split(header, names);
  split(last, values);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (names[i] == column) return stat_ms(values[i]);
  return -1;
}

// exec replaces the shell, so a signal to the started process reaches timeout and not a shell in
// between. sipp's own limit of 120 s comes before the outer 150 s, giving it the chance to end by
// itself.
std::string caller(int own_port, int target_port, const std::string& stat_file) {
  return "exec timeout 150 sipp -sn uac -r " + std::to_string(kRate) + " -m " + std::to_string(kCalls) +
         " -t u1 -timeout 120 -nostdin -i 127.0.0.1 -p " + std::to_string(own_port) + " 127.0.0.1:" +
         std::to_string(target_port) + " -trace_stat -stf '" + stat_file + "' -fd 1 > /dev/null 2>&1";
}

void BM_CallsAgainstAgentAndSippCallee(benchmark::State& state) {
  for (auto _ : state) {
    std::string agent_stats = scratch_path("bench_agent_stat.csv");
    std::string uas_stats = scratch_path("bench_uas_stat.csv");
    // Files of an earlier run go first; otherwise a sipp that failed to start would be reported
    // with old figures.
    unlink(agent_stats.c_str());
    unlink(uas_stats.c_str());
    {
      // The block ends the agent's stack before the second run starts, so that the two do not
      // share the machine. live is declared after net and is therefore released before it.
      NetDialogStack net;
      if (!net.ready) {
        state.SkipWithError("no stack");
        return;
      }
      std::vector<CKXPtrCOM<CKSIPDialog>> live;
      std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(net.UdpPort());
      std::string contact = "<sip:stack@127.0.0.1:" + std::to_string(net.UdpPort()) + ">";
      net.transaction_factory.make_dialog = [&](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
        const TKSpan& to_tag = r->m_toValue.m_paramList.m_tag;
        // Only an INVITE without a To tag opens a call; a tag means the request belongs to an
        // existing dialog.
        if (r->GetMethodId() != KSIP_METHOD_INVITE || (to_tag.ptr && to_tag.len > 0)) return nullptr;
        auto* a = new InviteAgent(&net.messages, &net.manager, &net.dialogs);
        // Entered before Accept, so an agent whose Accept fails is also in live and gets its
        // DESTROY at the end at the latest.
        live.push_back(CKXPtrCOM<CKSIPDialog>(a));
        a->SetLocalContactText(contact.c_str());
        a->answer = true;
        a->ring_status = 0;
        return a->Accept(t, r, via.c_str()) == 0 ? a : nullptr;
      };
      sp_test::PeerProcess sipp(sp_test::shell(caller(fd_test::free_port(SOCK_DGRAM), net.UdpPort(), agent_stats)));
      net.Pump(
          [&] {
            // Ended calls leave: their dialogs are destroyed and released.
            for (auto it = live.begin(); it != live.end();) {
              auto* a = static_cast<InviteAgent*>(it->Get());
              if (a->GetState() == CKSIPDialogInvite::kDestroyed) {
                a->DESTROY();
                // a was taken from the entry before this, and erase returns the next position, so
                // the loop must not advance as well.
                it = live.erase(it);
              } else {
                ++it;
              }
            }
            BuiltMessages::Instance().Forget();
            return sipp.Ended();
          },
          160000);
      // Calls still open when the pump stops are ended while the stack they use exists.
      for (auto& d : live) d->DESTROY();
    }
    int uas_port = fd_test::free_port(SOCK_DGRAM);
    sp_test::PeerProcess uas(sp_test::shell("exec timeout 160 sipp -sn uas -t u1 -nostdin -i 127.0.0.1 -p " +
                                            std::to_string(uas_port) + " -m " + std::to_string(kCalls) +
                                            " > /dev/null 2>&1"));
    // Gives the callee half a second to open its port; calls sent earlier would be lost and
    // distort its response time.
    usleep(500000);
    sp_test::PeerProcess uac(sp_test::shell(caller(fd_test::free_port(SOCK_DGRAM), uas_port, uas_stats)));
    uac.Wait(160000);
    uas.Stop();
    // Read only after both callers are done, when the last line is final.
    double agent_rt = last_stat(agent_stats, "ResponseTime1(C)");
    double uas_rt = last_stat(uas_stats, "ResponseTime1(C)");
    double agent_len = last_stat(agent_stats, "CallLength(C)");
    double uas_len = last_stat(uas_stats, "CallLength(C)");
    state.counters["agent_response_ms"] = agent_rt;
    state.counters["sipp_uas_response_ms"] = uas_rt;
    state.counters["agent_call_length_ms"] = agent_len;
    state.counters["sipp_uas_call_length_ms"] = uas_len;
    // Above 1 the agent is slower: 3 ms against 2 ms gives 1.5. A callee figure of zero or -1
    // gives 0 in place of a division.
    state.counters["response_ratio"] = uas_rt > 0 ? agent_rt / uas_rt : 0;
    state.counters["call_length_ratio"] = uas_len > 0 ? agent_len / uas_len : 0;
  }
}
// One iteration is enough: it already averages over 5000 calls per side and lasts well over a
// minute.
BENCHMARK(BM_CallsAgainstAgentAndSippCallee)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
