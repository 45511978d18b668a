// The connector's HTTP answers under load on loopback, in one run: wrk (-t2 -c32 -d10s)
// on GET /Ping and GET /GetSIPEndpointParameters of the connector (the real core and HTTP
// channel, as the front end starts them), then on nginx serving fixed bodies of the same
// sizes. Counters: requests per second, latency percentiles (ms) and the ratio of the
// connector's rate to nginx's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app/httpapi/KsConnector.h"
#include "app/httpapi/KsHTTPChannel.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

namespace {

// Seconds of load in one wrk run; the process limits and waits further on are derived from it. One
// iteration of the benchmark makes four such runs in a row.
constexpr int kSeconds = 10;

// A file that cannot be opened gives an empty string, so a wrk run that wrote nothing ends in zero
// figures instead of an error here.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A figure whose line is not found in wrk's text stays 0, and the benchmark reads a zero rate as a
// failed run.
struct WrkResult {
  double rps = 0;
  double p50 = 0, p90 = 0, p99 = 0;
  std::string text;
};

// wrk picks a unit for each latency by itself, so all are brought to milliseconds: 850us becomes
// 0.85, 1.20s becomes 1200, and a value in ms passes unchanged.
double to_ms(const std::string& value, const std::string& unit) {
  const double v = atof(value.c_str());
  if (unit == "us") return v / 1000.0;
  if (unit == "s") return v * 1000.0;
  return v;
}

WrkResult wrk(int port, const std::string& path, const std::string& dir) {
  const std::string out = dir + "/wrk.txt";
  sp_test::PeerOptions o;
  o.limit = kSeconds + 20;
  o.output = out;
  o.nullInput = true;
  sp_test::PeerProcess p({"wrk", "-t2", "-c32", "-d" + std::to_string(kSeconds) + "s", "--latency",
                          "http://127.0.0.1:" + std::to_string(port) + path},
                         o);
  // The wait is 35 seconds, five more than the limit of 30 set above, so that the limit runs out
  // first.
  p.Wait((kSeconds + 25) * 1000);
  WrkResult r;
  r.text = read_text(out);
  std::smatch m;
  if (std::regex_search(r.text, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) r.rps = atof(m[1].str().c_str());
  // With --latency wrk prints rows such as "99%    1.20ms", which split here into 99, 1.20 and ms.
  // The 75% row is not in the pattern and is passed over.
  const std::regex row("\\s(50|90|99)%\\s+([0-9.]+)(us|ms|s)");
  for (auto it = std::sregex_iterator(r.text.begin(), r.text.end(), row); it != std::sregex_iterator(); ++it) {
    const double ms = to_ms((*it)[2].str(), (*it)[3].str());
    // The pattern lets through only 50, 90 and 99, so whatever is neither 50 nor 90 belongs in
    // p99.
    const std::string pct = (*it)[1].str();
    (pct == "50" ? r.p50 : pct == "90" ? r.p90 : r.p99) = ms;
  }
  return r;
}

// One answer's body through curl.
std::string body_of(int port, const std::string& path) {
  return sp_test::command_output("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + path);
}

void report(benchmark::State& state, const char* name, const WrkResult& r) {
  state.counters[std::string(name) + "_rps"] = r.rps;
  state.counters[std::string(name) + "_p50_ms"] = r.p50;
  state.counters[std::string(name) + "_p90_ms"] = r.p90;
  state.counters[std::string(name) + "_p99_ms"] = r.p99;
}

void BM_ConnectorVsNginx(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time out of each other's files.
  const std::string dir = "/tmp/connector_bench_" + std::to_string(getpid());
  (void)system(("rm -rf " + dir + " && mkdir -p " + dir + "/nginx").c_str());
  const int port = sp_test::free_loopback_port_pair();
  const int sip = sp_test::free_loopback_port_pair();
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">"
      "<Container name=\"Basic\"/><Container name=\"Korvane\"><settings><domain name=\"policy\">"
      "<section name=\"endpoint\"><setting name=\"public_address\" value=\"127.0.0.1\"/>"
      "<setting name=\"sip_port_min\" value=\"" +
      std::to_string(sip) + "\"/><setting name=\"sip_port_max\" value=\"" + std::to_string(sip + 5) +
      "\"/></section><section name=\"connector\"><setting name=\"port\" value=\"" + std::to_string(port) +
      "\"/></section></domain></settings></Container></SipEndpoint>\n";
  KsEpConfig* config = new KsEpConfig(nullptr, "Softphone", "7.1.2");
  config->Parse(text.data(), static_cast<int>(text.size()));
  // No log file: the figures are the HTTP path's, not the disk's.
  KsLogger* logger = new KsLogger(nullptr);
  KsConnector* connector = new KsConnector(logger);
  connector->Initialize(config, new KsHTTPChannel(config));
  if (connector->StartChannel(false, nullptr) != 0) {
    state.SkipWithError("the connector did not start");
    return;
  }
  // The bodies are fetched before nginx is configured, because its configuration carries them as
  // literal text.
  const std::string ping_body = body_of(port, "/Ping");
  const std::string params_body = body_of(port, "/GetSIPEndpointParameters");

  // Chosen only now that the connector holds its own port, so the two servers cannot be given the
  // same one.
  const int nginx_port = sp_test::free_loopback_port_pair();
  const std::string ndir = dir + "/nginx";
  // Makes a single-quoted nginx string: a quote or backslash inside gets a backslash before it, so
  // it's becomes 'it\'s'.
  auto quoted = [](const std::string& s) {
    std::string q;
    for (char c : s) {
      if (c == '\'' || c == '\\') q += '\\';
      q += c;
    }
    return "'" + q + "'";
  };
  // With no daemon and no master process, nginx stays the one process started below and gets the
  // stop signal itself. The pid file, the error log and the temporary paths lie in the bench's
  // directory, away from the system's. The stream is a temporary, so the file is flushed and
  // closed at the end of this statement.
  std::ofstream(ndir + "/nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << ndir << "/nginx.pid;\n"
      << "error_log " << ndir << "/error.log;\nevents { worker_connections 1024; }\n"
      << "http {\n  access_log off;\n  client_body_temp_path " << ndir << "/body;\n  proxy_temp_path " << ndir
      << "/proxy;\n  fastcgi_temp_path " << ndir << "/fastcgi;\n  uwsgi_temp_path " << ndir << "/uwsgi;\n"
      << "  scgi_temp_path " << ndir << "/scgi;\n  default_type application/json;\n"
      << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n"
      << "    location = /Ping { return 200 " << quoted(ping_body) << "; }\n"
      << "    location = /GetSIPEndpointParameters { return 200 " << quoted(params_body) << "; }\n  }\n}\n";

  for (auto _ : state) {
    const WrkResult ping = wrk(port, "/Ping", dir);
    const WrkResult params = wrk(port, "/GetSIPEndpointParameters", dir);
    sp_test::PeerOptions o;
    // 70 seconds: nginx has to outlive two wrk runs, each waited for up to 35.
    o.limit = 4 * kSeconds + 30;
    o.output = ndir + "/out.txt";
    o.nullInput = true;
    // nginx takes SIGQUIT as a request for a graceful shutdown.
    o.stopSignal = SIGQUIT;
    sp_test::PeerProcess nginx({"nginx", "-p", ndir, "-c", ndir + "/nginx.conf"}, o);
    // Polls every 20 ms for at most 5 seconds until nginx listens; wrk started earlier would find
    // its connections refused.
    for (int i = 0; i < 250 && !sp_test::loopback_port_taken(nginx_port, false); ++i) usleep(20000);
    const WrkResult nping = wrk(nginx_port, "/Ping", dir);
    const WrkResult nparams = wrk(nginx_port, "/GetSIPEndpointParameters", dir);
    nginx.Stop();
    report(state, "ping", ping);
    report(state, "params", params);
    report(state, "nginx_ping", nping);
    report(state, "nginx_params", nparams);
    // A failed nginx run has rate 0, and the ratio is then reported as 0 instead of dividing by
    // it.
    state.counters["ratio_ping"] = nping.rps > 0 ? ping.rps / nping.rps : 0;
    state.counters["ratio_params"] = nparams.rps > 0 ? params.rps / nparams.rps : 0;
    state.counters["body_bytes_ping"] = static_cast<double>(ping_body.size());
    state.counters["body_bytes_params"] = static_cast<double>(params_body.size());
    if (ping.rps == 0 || nping.rps == 0) fprintf(stderr, "%s\n%s\n", ping.text.c_str(), nping.text.c_str());
  }
  connector->StopChannel();
  delete connector;
  (void)system(("rm -rf " + dir).c_str());
}
// The count is fixed because this thread mostly waits for child processes: going by its CPU time,
// the library would keep adding iterations of some 40 seconds each.
BENCHMARK(BM_ConnectorVsNginx)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
