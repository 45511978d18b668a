// Call set-up and tear-down over loopback, in one run: 200 calls one after another from the
// endpoint (the harness with one SIP account, no registration) to a baresip that answers
// by itself, each dialled, connected, hung up and closed at the far end before the next; against
// the same 200 calls from a second baresip to the same answering baresip. Counters: calls
// connected, seconds, calls per second and the mean dial-to-connected time of each, and
// the ratio of the endpoint's rate to baresip's.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testsupport/peer_process.h"

#ifndef KS_ENDPOINT_HARNESS
#define KS_ENDPOINT_HARNESS "ks_endpoint_harness"
#endif

namespace {

constexpr int kCalls = 200;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A UDP port the system hands out and that is free again, with the next one (baresip's
// TLS listener) free as well.
int free_pair() {
  for (;;) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    const int port = ntohs(a.sin_port);
    if (port < 65000 && !sp_test::loopback_port_taken(port + 1, false) && !sp_test::loopback_port_taken(port + 1, true))
      return port;
  }
}

// The output of a process past an offset: waits up to ms for the text, moves the offset
// behind it.
bool wait_from(sp_test::PeerProcess& p, const std::string& text, size_t* from, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const std::string out = p.Output();
    const size_t at = out.find(text, *from);
    if (at != std::string::npos) {
      *from = at + text.size();
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(200);
  }
}

// baresip with its own configuration folder, commands on stdin; the answering one
// answers every call by itself.
void start_baresip(sp_test::PeerProcess& p, const std::string& folder, int port, const std::string& user,
                   const std::string& params) {
  sp_test::command_output("mkdir -p '" + folder + "'");
  std::ofstream(folder + "/config") << "poll_method epoll\nsip_listen 127.0.0.1:" << port
                                    << "\nnet_interface 127.0.0.1\naudio_player aubridge,nil\naudio_alert aubridge,nil\n"
                                       "audio_source ausine,440\nausrc_srate 48000\nausrc_channels 2\n"
                                       "module_path /usr/lib/baresip/modules\nmodule stdio.so\nmodule g711.so\n"
                                       "module account.so\nmodule menu.so\nmodule ausine.so\nmodule aubridge.so\n";
  std::ofstream(folder + "/accounts") << "<sip:" << user << "@127.0.0.1>;regint=0;audio_codecs=PCMU" << params
                                      << "\n";
  sp_test::PeerOptions o;
  o.pipes = true;
  o.limit = 600;
  o.stopSignal = SIGTERM;
  o.stopGraceMs = 2000;
  p.Start({"baresip", "-f", folder}, o);
}

std::string endpoint_config(int sip_port, int far_port, const std::string& log) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">"
         "<Container name=\"Basic\"><Connectivity user=\"1001\" server=\"127.0.0.1:" + std::to_string(far_port) +
         "\" protocol=\"UDP\"/></Container><Container name=\"Korvane\"><settings>"
         "<domain name=\"policy\"><section name=\"endpoint\"><setting name=\"public_address\" value=\"127.0.0.1\"/>"
         "<setting name=\"sip_port_min\" value=\"" + std::to_string(sip_port) + "\"/><setting name=\"sip_port_max\" value=\"" +
         std::to_string(sip_port) + "\"/></section><section name=\"session\"><setting name=\"dtmf_method\" value=\"rfc2833\"/>"
         "</section></domain><domain name=\"proxies\"><section name=\"proxy0\"><setting name=\"reg_timeout\" value=\"0\"/>"
         "</section></domain><domain name=\"codecs\"><section name=\"enabled\"><setting name=\"audio\" value=\"pcmu\"/>"
         "</section></domain><domain name=\"system\"><section name=\"security\"><setting name=\"use_srtp\" value=\"disabled\"/>"
         "</section><section name=\"diagnostics\"><setting name=\"log_level\" value=\"1\"/>"
         "<setting name=\"log_file\" value=\"" + log + "\"/></section></domain></settings></Container></SipEndpoint>\n";
}

void BM_Calls200(benchmark::State& state) {
  const std::string dir = "/tmp/call_setup_" + std::to_string(getpid());
  sp_test::command_output("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  for (auto _ : state) {
    const int far_port = free_pair();
    sp_test::PeerProcess far;
    start_baresip(far, dir + "/far", far_port, "2002", ";answermode=auto");
    if (!far.WaitForOutput("baresip is ready.", 10000)) {
      state.SkipWithError("the answering baresip did not start");
      break;
    }

    // The endpoint: one account whose server is the answering baresip; the first SIP
    // account of the harness has id 1.
    const int sip_port = free_pair();
    std::ofstream(dir + "/endpoint.config") << endpoint_config(sip_port, far_port, dir + "/endpoint.log");
    sp_test::PeerOptions o;
    o.pipes = true;
    o.limit = 600;
    sp_test::PeerProcess harness({KS_ENDPOINT_HARNESS, "-sip", dir + "/endpoint.config"}, o);
    size_t seen = 0, far_at = 0;
    if (!wait_from(harness, "event 0 200", &seen, 20000)) {
      state.SkipWithError("the endpoint's account did not come up");
      break;
    }
    int ours = 0;
    double ours_setup = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = std::to_string(1000 + i);
      const auto dialled = std::chrono::steady_clock::now();
      harness.Send("post N:1,2002,dlgID=" + id + "\n");
      if (!wait_from(harness, "session " + id + " 2 ", &seen, 10000)) break;
      ours_setup += since(dialled);
      harness.Send("hangup " + id + "\n");
      if (!wait_from(harness, "session " + id + " 3 ", &seen, 10000)) break;
      // The BYE reached the far end (waiting drains its pipe: a full one would stop it).
      if (!wait_from(far, "session closed", &far_at, 10000)) break;
      ++ours;
    }
    const double ours_s = since(start);
    std::ofstream(dir + "/harness.out") << harness.Output();
    harness.Send("quit\n");
    harness.WaitForOutput("stopped", 30000);
    harness.Wait(10000);

    // baresip to baresip: the same calls from a second baresip.
    sp_test::PeerProcess near;
    start_baresip(near, dir + "/near", free_pair(), "3003", "");
    size_t at = 0;
    if (!wait_from(near, "baresip is ready.", &at, 10000)) {
      state.SkipWithError("the calling baresip did not start");
      break;
    }
    int theirs = 0;
    double theirs_setup = 0;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const auto dialled = std::chrono::steady_clock::now();
      near.Send("/dial sip:2002@127.0.0.1:" + std::to_string(far_port) + "\n");
      if (!wait_from(near, "Call established", &at, 10000)) break;
      theirs_setup += since(dialled);
      near.Send("/hangup\n");
      if (!wait_from(far, "session closed", &far_at, 10000)) break;
      ++theirs;
    }
    const double theirs_s = since(start);
    std::ofstream(dir + "/near.out") << near.Output();
    std::ofstream(dir + "/far.out") << far.Output();
    near.Send("/quit\n");
    near.Wait(5000);
    far.Send("/quit\n");
    far.Wait(5000);

    state.counters["endpoint_calls"] = ours;
    state.counters["endpoint_s"] = ours_s;
    state.counters["endpoint_calls_per_s"] = ours / ours_s;
    state.counters["endpoint_setup_ms"] = ours ? 1000 * ours_setup / ours : 0;
    state.counters["baresip_calls"] = theirs;
    state.counters["baresip_s"] = theirs_s;
    state.counters["baresip_calls_per_s"] = theirs / theirs_s;
    state.counters["baresip_setup_ms"] = theirs ? 1000 * theirs_setup / theirs : 0;
    state.counters["ratio_endpoint_to_baresip"] = theirs && theirs_s > 0 ? (ours / ours_s) / (theirs / theirs_s) : 0;
  }
}
BENCHMARK(BM_Calls200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
