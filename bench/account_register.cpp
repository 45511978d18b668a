// Registration at scale over loopback, in one run: the time until all 340 accounts of one
// endpoint (the harness with SIP accounts on 5060..5399) report ready with kamailio
// (digest, qop auth), against a sipp REGISTER scenario with 340 users (-inf CSV, the
// digest answered by sipp as one user) at an unlimited rate against the same kamailio. Counters:
// seconds and registrations per second for each, and their ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/peer_process.h"

#ifndef SP_BENCH_DIR
#define SP_BENCH_DIR "bench"
#endif
#ifndef KS_ENDPOINT_HARNESS
#define KS_ENDPOINT_HARNESS "ks_endpoint_harness"
#endif
#ifndef KS_KAMAILIO_CONFIG
#define KS_KAMAILIO_CONFIG "endpoint/signalling/tests/kamailio/account_registrar.cfg"
#endif

namespace {

constexpr int kAccounts = 340;
constexpr const char* kPassword = "secret-1001";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fill(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string endpoint_config(int kamailio_port, const std::string& log) {
  std::string sets;
  for (int i = 0; i < kAccounts; ++i)
    sets += "<Connectivity user=\"" + std::to_string(20000 + i) + "\" server=\"127.0.0.1:" +
            std::to_string(kamailio_port) + "\" protocol=\"UDP\"/>";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">"
         "<Container name=\"Basic\">" + sets + "</Container><Container name=\"Korvane\"><settings>"
         "<domain name=\"policy\"><section name=\"endpoint\"><setting name=\"public_address\" value=\"127.0.0.1\"/>"
         "<setting name=\"sip_port_min\" value=\"5060\"/><setting name=\"sip_port_max\" value=\"5399\"/></section>"
         "</domain><domain name=\"proxies\"><section name=\"proxy0\"><setting name=\"password\" value=\"" +
         std::string(kPassword) + "\"/><setting name=\"reg_timeout\" value=\"300\"/></section></domain>"
         "<domain name=\"system\"><section name=\"diagnostics\"><setting name=\"log_level\" value=\"1\"/>"
         "<setting name=\"log_file\" value=\"" + log + "\"/></section></domain></settings></Container></SipEndpoint>\n";
}

void BM_Register340(benchmark::State& state) {
  const std::string dir = "/tmp/account_register_" + std::to_string(getpid());
  sp_test::command_output("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  const int port = 45000 + getpid() % 5000;
  for (auto _ : state) {
    const std::string ctl = dir + "/ctl.sock";
    std::string cfg = read_text(KS_KAMAILIO_CONFIG);
    cfg = fill(fill(fill(fill(cfg, "@ADDR@", "127.0.0.1"), "@PORT@", std::to_string(port)), "@CTL@", ctl), "@PASSWORD@",
               kPassword);
    // sipp answers every digest as one user (-au): the registrar does not compare it with From.
    cfg = fill(cfg, "\"0\", \"1\")", "\"0\", \"0\")");
    std::ofstream(dir + "/kamailio.cfg") << cfg;
    sp_test::PeerProcess kamailio(sp_test::shell("exec timeout 300 kamailio -f '" + dir + "/kamailio.cfg' -DD -E -Y '" +
                                                 dir + "' -P '" + dir + "/pid' > '" + dir + "/kamailio.log' 2>&1"));
    for (int i = 0; i < 500 && !sp_test::loopback_port_taken(port, true); ++i) usleep(20000);
    usleep(300 * 1000);

    // The endpoint: from the harness's start to the last ready event.
    std::ofstream(dir + "/endpoint.config") << endpoint_config(port, dir + "/endpoint.log");
    sp_test::PeerOptions o;
    o.pipes = true;
    o.limit = 120;
    auto start = std::chrono::steady_clock::now();
    sp_test::PeerProcess harness({KS_ENDPOINT_HARNESS, "-sip", dir + "/endpoint.config"}, o);
    int ready = 0, failed = 0;
    // A port of the range that another program holds fails its account (650).
    while (since(start) < 100) {
      const std::string out = harness.Output();
      ready = count(out, "event 0 200 5 Ok");
      failed = count(out, "event 0 650 ");
      if (ready + failed >= kAccounts) break;
      usleep(2000);
    }
    const double endpoint_s = since(start);
    const std::string endpoint_out = harness.Output();
    state.counters["endpoint_events"] = count(endpoint_out, "event 0 ");
    std::ofstream(dir + "/harness.out") << endpoint_out;
    harness.Send("quit\n");
    harness.WaitForOutput("stopped", 30000);
    harness.Wait(10000);

    // sipp: 340 users from the CSV, as fast as kamailio answers.
    std::ofstream users(dir + "/users.csv");
    users << "SEQUENTIAL\n";
    for (int i = 0; i < kAccounts; ++i) users << (30000 + i) << ";" << kPassword << "\n";
    users.close();
    start = std::chrono::steady_clock::now();
    int status = 0;
    sp_test::command_output("timeout 100 sipp -sf '" + std::string(SP_BENCH_DIR) + "/sipp/register_users.xml' -inf '" +
                                dir + "/users.csv' -i 127.0.0.1 -p " + std::to_string(port + 1) + " -r 100000 -l " +
                                std::to_string(kAccounts) + " -m " + std::to_string(kAccounts) +
                                " -au 30000 -ap " + kPassword + " -nostdin -trace_stat -stf '" + dir + "/stat.csv' 127.0.0.1:" + std::to_string(port) +
                                " > '" + dir + "/sipp.out' 2>&1",
                            &status);
    const double sipp_s = since(start);
    kamailio.Stop();
    state.counters["endpoint_ready"] = ready;
    state.counters["endpoint_no_port"] = failed;
    state.counters["endpoint_s"] = endpoint_s;
    state.counters["endpoint_reg_per_s"] = ready / endpoint_s;
    state.counters["sipp_status"] = status;
    state.counters["sipp_s"] = sipp_s;
    state.counters["sipp_reg_per_s"] = kAccounts / sipp_s;
    state.counters["ratio_endpoint_to_sipp"] = (ready / endpoint_s) / (kAccounts / sipp_s);
  }
}
BENCHMARK(BM_Register340)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
