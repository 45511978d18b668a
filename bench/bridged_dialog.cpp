// 1000 calls of sipp's built-in caller (`-sn uac -r 50 -m 1000 -t u1`) to sipp's built-in
// callee on loopback, three ways: relayed through a linked pair of bridged INVITE
// dialogs (one pair a call, on the connection library's UDP listener), straight from
// caller to callee, and relayed by kamailio (stateful t_relay, bench/kamailio). The
// counters are the caller's median time from INVITE to 200 (from a capture of its
// port) and the ratios ours/straight and ours/kamailio.
#define TEST_SOURCE_DIR "."
#define TEST_BINARY_DIR "/tmp"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sip/dialog/CKSIPAsDialogInvite.h"
#include "sip/dialog/tests/bridged_test_link.h"
#include "sip/dialog/tests/dialog_net_support.h"

#ifndef SP_BENCH_DIR
// Relative fallback: kamailio() reads its configuration through this path, so without a build
// definition the program has to be started from the folder that holds bench.
#define SP_BENCH_DIR "bench"
#endif

namespace {

using namespace dialog_test;

// Both the caller and the callee get this count as -m. At kRate calls a second, placing them takes
// about 1000 / 50 = 20 s, well inside the time limits of the processes below.
const int kCalls = 1000;
const int kRate = 50;

// The process id keeps runs that overlap in time out of each other's folders.
std::string scratch(const std::string& name) { return "/tmp/bridged_dialog_" + std::to_string(getpid()) + "_" + name; }

// The caller, writing its per-call response times into dir.
std::string caller(const std::string& dir, int own_port, int target_port) {
  // exec replaces the shell, so a stop signal reaches timeout instead of a shell in front of it.
  // The limits are staggered: sipp gives up after 120 s, timeout ends it after 150 s, and the
  // functions below wait 160 s. The local port is fixed with -p because the capture has to know it
  // before the caller starts.
  return "cd '" + dir + "' && exec timeout 150 sipp -sn uac -r " + std::to_string(kRate) + " -m " +
         std::to_string(kCalls) + " -t u1 -timeout 120 -nostdin -i 127.0.0.1 -p " + std::to_string(own_port) +
         " 127.0.0.1:" + std::to_string(target_port) + " > /dev/null 2>&1";
}

// sipp's own response times are whole milliseconds, which loopback calls stay under: a
// capture of the caller's port times each call's INVITE to its 200 in microseconds.
class CallerCapture {
 public:
  // Has to be constructed before the caller is started, or the first INVITEs are missing from the
  // file.
  CallerCapture(const std::string& dir, int port) : file_(dir + "/caller.pcapng"), port_(port) {
    tshark_ = start_port_capture(file_, port, 180, &ready_);
  }
  bool Ready() const { return ready_; }
  // The median INVITE-to-200 time (ms) over the calls, and how many calls it saw.
  double MedianMs(int* count) {
    // Leaves the capture time to pick up the last packets. The file is read only after tshark has
    // been stopped.
    usleep(500000);
    tshark_->Stop();
    std::string p = std::to_string(port_);
    // The port is a free one, not SIP's usual port, so -d tells tshark to decode it as SIP.
    // Filtering on the CSeq method keeps INVITEs and their responses but drops the 200 that
    // answers a BYE, which would otherwise look like an answer to the call.
    std::istringstream lines(sp_test::command_output(
        "timeout 60 tshark -r '" + file_ + "' -d udp.port==" + p + ",sip -Y 'sip.CSeq.method == \"INVITE\"' " +
        "-T fields -E separator=';' -e frame.time_epoch -e sip.Call-ID -e sip.Method -e sip.Status-Code 2>/dev/null"));
    // Both maps go from Call-ID to a time in seconds since the epoch.
    std::map<std::string, double> sent;
    std::map<std::string, double> answered;
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fs(line);
      // A request such as "12.5;abc;INVITE;" splits into three fields, as getline yields nothing
      // after the last separator. A response such as "12.6;abc;;200" gives four, with an empty
      // method.
      for (std::string x; std::getline(fs, x, ';');) f.push_back(x);
      if (f.size() < 3) continue;
      double t = atof(f[0].c_str());
      // Only the first INVITE and the first 200 of a call count, so a retransmission cannot
      // shorten or lengthen its time.
      if (f[2] == "INVITE" && !sent.count(f[1])) sent[f[1]] = t;
      if (f.size() > 3 && f[3] == "200" && !answered.count(f[1])) answered[f[1]] = t;
    }
    std::vector<double> ms;
    // A call lacking either end is left out, so *count can be below kCalls. An INVITE at 10.000200
    // answered at 10.000950 gives 0.75 ms.
    for (const auto& [call, t] : answered)
      if (sent.count(call)) ms.push_back((t - sent[call]) * 1000.0);
    *count = static_cast<int>(ms.size());
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    // The upper median for an even number of calls: with 1000 values this is index 500, the 501st
    // smallest.
    return ms[ms.size() / 2];
  }

 private:
  std::string file_;
  int port_;
  bool ready_ = false;
  std::unique_ptr<sp_test::PeerProcess> tshark_;
};

std::unique_ptr<sp_test::PeerProcess> callee(int port) {
  auto p = std::make_unique<sp_test::PeerProcess>(
      sp_test::shell("exec timeout 160 sipp -sn uas -t u1 -nostdin -i 127.0.0.1 -p " + std::to_string(port) +
                     " -m " + std::to_string(kCalls) + " > /dev/null 2>&1"));
  // Waits on the port first, so that the callers' INVITEs are sent to a callee that has had time
  // to bind it.
  wait_for_port(*p, port, true);
  return p;
}

std::string fresh_dir(const std::string& name) {
  std::string dir = scratch(name);
  sp_test::command_output("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  return dir;
}

// One call's two legs.
struct Pair {
  // The leg towards the caller, which accepts the incoming INVITE; far is the leg that
  // link_bridged_call directs at the callee.
  CKXPtrCOM<CKSIPAsDialogInvite> near;
  CKXPtrCOM<CKSIPAsDialogInvite> far;
};

// The calls relayed through linked pairs; the median, or -1.
double relayed(int* count) {
  std::string dir = fresh_dir("relay");
  int uas_port = fd_test::free_port(SOCK_DGRAM);
  auto uas = callee(uas_port);
  // Declared before live, so the dialogs in live are released first; they were constructed with
  // pointers to members of net.
  NetDialogStack net;
  if (!net.ready) return -1;
  std::vector<Pair> live;
  const std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(net.UdpPort());
  // Both legs name the relay's own port as their contact, so later requests of the call, such as
  // the BYE, come back through the relay instead of going directly between caller and callee.
  const std::string contact = "<sip:relay@127.0.0.1:" + std::to_string(net.UdpPort()) + ">";
  CKSIPWURI target = Parsed<CKSIPWURI>(net.messages, "sip:service@127.0.0.1:" + std::to_string(uas_port));
  net.transaction_factory.make_dialog = [&](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
    const TKSpan& to_tag = r->m_toValue.m_paramList.m_tag;
    // Only an INVITE without a To tag opens a new call; one with a tag belongs to a dialog that
    // already exists, and gets no new pair.
    if (r->GetMethodId() != KSIP_METHOD_INVITE || (to_tag.ptr && to_tag.len > 0)) return nullptr;
    Pair p;
    p.near.Assign(new CKSIPAsDialogInvite(&net.messages, &net.manager, &net.dialogs));
    p.far.Assign(new CKSIPAsDialogInvite(&net.messages, &net.manager, &net.dialogs));
    p.near->SetLocalContactText(contact.c_str());
    p.far->SetLocalContactText(contact.c_str());
    // live keeps the pair beyond this callback. It is stored before Accept, so a pair whose Accept
    // fails is also destroyed, by the sweep below or by the loop after the pump.
    live.push_back(p);
    if (p.near->Accept(t, r, via.c_str()) != 0) return nullptr;
    TKSIPTransactionDescriptor info;
    link_bridged_call(p.near.Get(), p.far.Get(), t, r, net.messages, target, via.c_str(), uas_port, info);
    return p.near.Get();
  };
  int own = fd_test::free_port(SOCK_DGRAM);
  CallerCapture capture(dir, own);
  if (!capture.Ready()) return -1;
  sp_test::PeerProcess uac(sp_test::shell(caller(dir, own, net.UdpPort())));
  net.Pump(
      [&] {
        // Ended calls leave: both legs are destroyed and released.
        for (auto it = live.begin(); it != live.end();) {
          // One leg can end before the other, so the pair stays until both have reached
          // kDestroyed.
          if (it->near->GetState() == CKSIPDialogInvite::kDestroyed &&
              it->far->GetState() == CKSIPDialogInvite::kDestroyed) {
            it->near->DESTROY();
            it->far->DESTROY();
            it = live.erase(it);
          } else {
            ++it;
          }
        }
        return uac.Ended();
      },
      160000);
  // Pairs left when the caller ended or the time ran out are destroyed here, while net still
  // exists.
  for (auto& p : live) {
    p.near->DESTROY();
    p.far->DESTROY();
  }
  uas->Stop();
  return capture.MedianMs(count);
}

// The baseline: the same caller and callee as in relayed(), but with the caller aimed at the
// callee's port.
double straight(int* count) {
  std::string dir = fresh_dir("straight");
  int uas_port = fd_test::free_port(SOCK_DGRAM);
  auto uas = callee(uas_port);
  int own = fd_test::free_port(SOCK_DGRAM);
  CallerCapture capture(dir, own);
  if (!capture.Ready()) return -1;
  sp_test::PeerProcess uac(sp_test::shell(caller(dir, own, uas_port)));
  uac.Wait(160000);
  uas->Stop();
  return capture.MedianMs(count);
}

double kamailio(int* count) {
  std::string dir = fresh_dir("kamailio");
  int uas_port = fd_test::free_port(SOCK_DGRAM);
  int port = fd_test::free_port(SOCK_DGRAM);
  std::string config = read_text(std::string(SP_BENCH_DIR) + "/kamailio/bridged_relay.cfg");
  // Each search starts from the beginning again and ends when the key is gone; this terminates
  // because the replacement consists of digits and cannot contain the key.
  for (auto [key, value] : {std::pair<std::string, std::string>{"@PORT@", std::to_string(port)},
                            {"@UAS@", std::to_string(uas_port)}})
    for (size_t at; (at = config.find(key)) != std::string::npos;) config.replace(at, key.size(), value);
  // The temporary stream is closed at the end of this statement, so kamailio finds a complete file
  // when it starts.
  std::ofstream(dir + "/relay.cfg") << config;
  sp_test::PeerProcess proxy(sp_test::shell("exec timeout 200 kamailio -f '" + dir + "/relay.cfg' -DD -E -Y '" + dir +
                                            "' -P '" + dir + "/pid' > '" + dir + "/kamailio.log' 2>&1"));
  if (!wait_for_port(proxy, port, true, 15000)) return -1;
  auto uas = callee(uas_port);
  int own = fd_test::free_port(SOCK_DGRAM);
  CallerCapture capture(dir, own);
  if (!capture.Ready()) return -1;
  sp_test::PeerProcess uac(sp_test::shell(caller(dir, own, port)));
  uac.Wait(160000);
  uas->Stop();
  proxy.Stop();
  return capture.MedianMs(count);
}

void BM_BridgedRelayAgainstStraightAndKamailio(benchmark::State& state) {
  for (auto _ : state) {
    // A way that gives up early leaves its count at 0 and returns -1, which tells it apart from a
    // measured time.
    int ours_n = 0, straight_n = 0, kamailio_n = 0;
    double ours = relayed(&ours_n);
    double direct = straight(&straight_n);
    double proxy = kamailio(&kamailio_n);
    state.counters["relay_median_ms"] = ours;
    state.counters["straight_median_ms"] = direct;
    state.counters["kamailio_median_ms"] = proxy;
    state.counters["relay_calls"] = ours_n;
    state.counters["straight_calls"] = straight_n;
    state.counters["kamailio_calls"] = kamailio_n;
    // A ratio of 0 means that the baseline gave no median. With 1.5 ms relayed and 0.5 ms straight
    // it is 3.
    state.counters["ratio_relay_straight"] = direct > 0 ? ours / direct : 0;
    state.counters["ratio_relay_kamailio"] = proxy > 0 ? ours / proxy : 0;
  }
}
// One iteration already holds three runs of about 20 s or more, so the library must not choose the
// repetition count itself.
BENCHMARK(BM_BridgedRelayAgainstStraightAndKamailio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
