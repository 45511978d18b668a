// Client connections through SOCKS5 proxies: dante-server and microsocks as real
// proxies in front of a socat echo target, and a fake proxy of the test's own that
// records the bytes it gets and answers as each case tells it.
#include "ports/ConnSocksProxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "api/conn_trace.h"
#include "common2/src/base/xkvlist.h"
#include "fd_test_support.h"
#include "framing/conn_protocol.h"
#include "instance/ConnLib.h"
#include "instance/ConnLibInstance.h"
#include "ports/conn_socket.h"
#include "names/ConnNS.h"
#include "options/conn_option_list.h"
#include "testsupport/peer_process.h"
#include "tls_test_support.h"

namespace {

struct Event {
  int kind;
  std::string data;
  int status;
};

// What the client connection's procedure saw.
struct Client {
  std::mutex lock;
  std::vector<Event> events;
  std::string input;
};
Client& client() {
  static Client c;
  return c;
}

int client_proc(CONN_EVENT* e) {
  Client& c = client();
  std::lock_guard<std::mutex> held(c.lock);
  Event ev = {e->event, "", 0};
  if (e->event == PORT_EVENT_INPUT && e->data) {
    ev.data.assign(static_cast<char*>(e->data), static_cast<size_t>(e->size));
    c.input += ev.data;
  }
  if (e->event == PORT_EVENT_EXCEPTION && e->data) ev.status = static_cast<PORT_ERROR_INFO*>(e->data)->status;
  c.events.push_back(ev);
  return 0;
}

// Another connection of the instance (accepted by a listener of it, no proxy): what it got.
std::string& other_input() {
  static std::string s;
  return s;
}
int other_proc(CONN_EVENT* e) {
  if (e->event == PORT_EVENT_INPUT && e->data) other_input().append(static_cast<char*>(e->data), static_cast<size_t>(e->size));
  return 0;
}

const Event* find_kind(int kind) {
  for (const Event& e : client().events)
    if (e.kind == kind) return &e;
  return nullptr;
}
int index_of(int kind) {
  for (size_t i = 0; i < client().events.size(); ++i)
    if (client().events[i].kind == kind) return static_cast<int>(i);
  return -1;
}

// The fake proxy: accepts one connection on a loopback port and runs its script, a list
// of steps each reading a number of bytes and then writing bytes (one write per chunk).
struct Step {
  size_t read;
  std::vector<std::string> writes;  // each a separate write, a short pause between
};

class FakeProxy {
 public:
  explicit FakeProxy(std::vector<Step> script) : steps(std::move(script)) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = fd_test::loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 4);
    port = fd_test::local_port(listener);
    worker = std::thread([this] { Run(); });
  }
  ~FakeProxy() {
    stop = true;
    shutdown(listener, SHUT_RDWR);
    if (peer >= 0) shutdown(peer, SHUT_RDWR);
    worker.join();
    close(listener);
    if (peer >= 0) close(peer);
  }
  std::string Received() {
    std::lock_guard<std::mutex> held(lock);
    return received;
  }
  int port = 0;

 private:
  void Run() {
    peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    for (const Step& s : steps) {
      size_t wanted = s.read;
      while (wanted > 0 && !stop) {
        char b[4096];
        ssize_t n = recv(peer, b, wanted < sizeof(b) ? wanted : sizeof(b), 0);
        if (n <= 0) return;
        std::lock_guard<std::mutex> held(lock);
        received.append(b, static_cast<size_t>(n));
        wanted -= static_cast<size_t>(n);
      }
      for (const std::string& w : s.writes) {
        send(peer, w.data(), w.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Then echo (or keep silent when the script ends on a read of nothing).
    char b[4096];
    ssize_t n;
    while (!stop && (n = recv(peer, b, sizeof(b), 0)) > 0) {
      {
        std::lock_guard<std::mutex> held(lock);
        received.append(b, static_cast<size_t>(n));
      }
      send(peer, b, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }
  std::vector<Step> steps;
  int listener = -1;
  int peer = -1;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::string received;
  std::thread worker;
};

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}
const std::string kMethodRequest = bytes({5, 1, 0});
const std::string kMethodOk = bytes({5, 0});
std::string connect_ok() { return bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}); }

// An instance on the provider of the case, with the proxy setting.
class SocksTest : public conn_support::OptionsTest {
 public:
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    std::lock_guard<std::mutex> held(client().lock);
    client().events.clear();
    client().input.clear();
    other_input().clear();
  }
  void TearDown() override {
    Stop();
    unsetenv("KCTI_CONN_USE_PROXY");
    conn_support::OptionsTest::TearDown();
  }
  // Ends the instance and forgets what the client saw, for the next case.
  void Stop() {
    if (lib) {
      ConnCleanup();
      ConnSetInstance(nullptr);
    }
    lib = nullptr;
    capture.clear();
    std::lock_guard<std::mutex> held(client().lock);
    client().events.clear();
    client().input.clear();
  }
  void Start(int proxyPort, int provider = CONN_PROVIDER_SELECT, const std::string& host = "127.0.0.1") {
    std::string setting = "address=" + host + ";port=" + std::to_string(proxyPort);
    setenv("KCTI_CONN_USE_PROXY", setting.c_str(), 1);
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_OPEN);
    CONN_STARTUP_INFO info = {};
    info.flags = CONN_MODEL_MULTI;
    info.provider = provider;
    ASSERT_EQ(ConnStartup(&info, nullptr, &lib), CONN_SUCCESS);
    ASSERT_TRUE(lib->HasProxy());
  }
  bool Pump(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      int count = 0;
      ConnPollQueue(0x790, 10, &count);
    }
    return true;
  }
  // A TCP client connection to the target: flags bit 0 asynchronous, bits 10.. a time-out.
  int Connect(const std::string& host, int port, uint32_t flags, CONN_HANDLE* h, XKVList* options = nullptr) {
    CONN_ADDRESS remote;
    ConnInitHostPortAddress(&remote, host.c_str(), port);
    return ConnectTo(&remote, flags, h, options);
  }
  int ConnectTo(const CONN_ADDRESS* remote, uint32_t flags, CONN_HANDLE* h, XKVList* options = nullptr) {
    CONN_INFO info = {};
    info.protocol = CONN_PROTO_TCP;
    info.flags = flags;
    info.options = options;
    return ConnConnectEx(&info, client_proc, remote, nullptr, h);
  }
  bool Connected() { return find_kind(PORT_EVENT_CONNECTED) != nullptr; }
  bool Failed() { return find_kind(PORT_EVENT_EXCEPTION) != nullptr; }
  std::string Input() {
    std::lock_guard<std::mutex> held(client().lock);
    return client().input;
  }
  size_t Count(const std::string& what) {
    std::string text = capture.text();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  conn_support::LogCapture capture;
  ConnLib* lib = nullptr;
};

// ---- a fake proxy ------------------------------------------------------------------

TEST_F(SocksTest, TheRequestsOnTheWireAndTheRepliesAsTCPDeliversThem) {
  struct Case {
    const char* what;
    std::vector<std::string> methodReply;  // the writes of the method reply
    std::vector<std::string> connectReply;
    std::string tail;  // application data after the connect reply, in its write
  };
  std::string name = "proxy.example";
  std::string nameReply = bytes({5, 0, 0, 3, static_cast<int>(name.size())}) + name + bytes({0x13, 0xC4});
  std::string v6Reply = bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0x13, 0xC4});
  const std::string ok = connect_ok();
  const Case kCases[] = {
      {"whole replies", {kMethodOk}, {ok}, ""},
      {"one byte per read", {kMethodOk.substr(0, 1), kMethodOk.substr(1)},
       {ok.substr(0, 1), ok.substr(1, 3), ok.substr(4, 1), ok.substr(5)}, ""},
      {"data after the reply in the same read", {kMethodOk}, {}, "early"},
      {"an IPv6 bound address", {kMethodOk}, {v6Reply}, ""},
      {"a name as bound address", {kMethodOk}, {nameReply.substr(0, 6), nameReply.substr(6)}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    std::vector<std::string> connectWrites = c.connectReply;
    if (!c.tail.empty()) connectWrites = {ok + c.tail};
    FakeProxy proxy({{3, c.methodReply}, {10, connectWrites}});
    Start(proxy.port);
    CONN_HANDLE h = -1;
    ASSERT_EQ(Connect("192.0.2.10", 5060, 1, &h), CONN_SUCCESS);
    ASSERT_TRUE(Pump([&] { return Connected() || Failed(); }));
    ASSERT_TRUE(Connected());
    EXPECT_EQ(proxy.Received(), kMethodRequest + bytes({5, 1, 0, 1, 0xC0, 0, 2, 0x0A, 0x13, 0xC4}));
    if (!c.tail.empty()) {
      ASSERT_TRUE(Pump([&] { return Input() == c.tail; }, 2000)) << Input();
      EXPECT_LT(index_of(PORT_EVENT_CONNECTED), index_of(PORT_EVENT_INPUT)) << "connected first, then the data";
    }
    ASSERT_EQ(ConnWrite(h, "ping", 4, nullptr), CONN_SUCCESS);
    ASSERT_TRUE(Pump([&] { return Input() == c.tail + "ping"; }, 3000)) << Input();
    EXPECT_EQ(Count("SOCKS("), 1u) << capture.text();
    ConnClose(h, 0);
    Stop();
  }
}

TEST_F(SocksTest, RefusedReplyFailsInBothModes) {
  struct Case {
    const char* what;
    std::string methodReply;
    std::string connectReply;
    const char* trace;
  };
  const Case kCases[] = {
      {"no acceptable method", bytes({5, 0xFF}), "", "Incorrect handshake response"},
      {"connect refused", kMethodOk, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "Incorrect connect response"},
  };
  for (const Case& c : kCases) {
    for (uint32_t flags : {1u, 0u}) {
      SCOPED_TRACE(std::string(c.what) + (flags ? " async" : " sync"));
      std::vector<Step> script = {{3, {c.methodReply}}};
      if (!c.connectReply.empty()) script.push_back({10, {c.connectReply}});
      FakeProxy proxy(script);
      Start(proxy.port);
      CONN_HANDLE h = -1;
      int r = Connect("192.0.2.10", 5060, flags, &h);
      if (flags) {
        ASSERT_EQ(r, CONN_SUCCESS);
        ASSERT_TRUE(Pump([&] { return Failed(); }));
        EXPECT_EQ(find_kind(PORT_EVENT_EXCEPTION)->status, CONN_ERR_PROXY);
        EXPECT_FALSE(Connected());
      } else {
        EXPECT_EQ(r, CONN_ERR_CONNECT);
      }
      EXPECT_NE(capture.text().find(c.trace), std::string::npos) << capture.text();
      Stop();
    }
  }
}

TEST_F(SocksTest, ConnectsRefusedBeforeTheHandshake) {
  FakeProxy proxy({{3, {kMethodOk}}});
  Start(proxy.port);
  CONN_HANDLE h = -1;
  // An IPv6 target: refused before a byte goes out.
  sockaddr_in6 six = {};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(5060);
  six.sin6_addr = in6addr_loopback;
  CONN_ADDRESS v6;
  ConnInitSocketAddress(&v6, &six, sizeof(six));
  EXPECT_EQ(ConnectTo(&v6, 0, &h), CONN_ERR_INTERNAL);
  EXPECT_EQ(ConnectTo(&v6, 1, &h), CONN_ERR_INTERNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(proxy.Received(), "");
  Stop();

  // A closed proxy port: the transport's answer.
  int closed = fd_test::free_port();
  Start(closed);
  EXPECT_EQ(Connect("192.0.2.10", 5060, 0, &h), CONN_ERR_CONNECT);
  Stop();

  // A proxy name that does not resolve: the resolver's answer.
  Start(1080, CONN_PROVIDER_SELECT, "no-such-proxy.invalid");
  CONN_ADDRESS name;
  ConnInitHostPortAddress(&name, "no-such-proxy.invalid", 1080);
  CONN_ADDRINFO_EX unused;
  int resolver = ConnGetAddressInfo(&name, 0, &unused, RES_IPV4_V6);
  ASSERT_GE(resolver, 1000);
  EXPECT_EQ(Connect("192.0.2.10", 5060, 0, &h), resolver);
}

TEST_F(SocksTest, SendBeforeTheTunnelIsOpenAnswersState) {
  FakeProxy proxy(std::vector<Step>{{3, {}}});  // takes the method request and never answers
  Start(proxy.port);
  CONN_HANDLE h = -1;
  ASSERT_EQ(Connect("192.0.2.10", 5060, 1, &h), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return proxy.Received().size() == 3; }));
  EXPECT_EQ(ConnWrite(h, "x", 1, nullptr), CONN_ERR_STATE);
  EXPECT_FALSE(Connected());
  ConnClose(h, 0);
}

TEST_F(SocksTest, ASilentProxyTimesOutWhileOtherConnectionsGetTheirData) {
  FakeProxy proxy(std::vector<Step>{{3, {}}});
  Start(proxy.port);
  // Another connection of the instance: an accepted peer that receives while we wait.
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  CONN_ADDRESS local;
  ConnInitHostPortAddress(&local, "127.0.0.1", 0);
  CONN_HANDLE server = -1;
  ASSERT_EQ(ConnCreateServer(&info, other_proc, &local, 5, &server), CONN_SUCCESS);
  int serverPort = 0;
  ASSERT_EQ(ConnControlGetSockPort(server, &serverPort), 0);
  int sender = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = fd_test::loopback(serverPort);
  ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  std::thread talker([sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(sender, "meanwhile", 9, MSG_NOSIGNAL);
  });
  CONN_HANDLE h = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect("192.0.2.10", 5060, (2000u << 10), &h), CONN_ERR_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - start;
  talker.join();
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  EXPECT_EQ(other_input(), "meanwhile") << "the wait polls the whole instance";
  close(sender);

  // Asynchronous: the connection's "$connect" timer ends it with 1023.
  ASSERT_EQ(Connect("192.0.2.10", 5060, (300u << 10) | 1u, &h), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return Failed(); }, 3000));
  EXPECT_EQ(find_kind(PORT_EVENT_EXCEPTION)->status, CONN_ERR_TIMEOUT);
  EXPECT_FALSE(Connected());
}

// ---- real proxies --------------------------------------------------------------------

struct ProxyKind {
  const char* name;
  bool dante;
  bool authentication;
};

// A real proxy on a free loopback port, started under timeout 60 and ended with SIGTERM.
class RealProxy {
 public:
  RealProxy(const ProxyKind& kind, const std::string& folder) {
    port = fd_test::free_port();
    sp_test::PeerOptions options;
    options.limit = 60;
    options.stopSignal = SIGTERM;
    options.stopGraceMs = 2000;
    options.output = folder + "/" + kind.name + ".out";
    if (kind.dante) {
      log = folder + "/danted.log";
      std::string conf = folder + "/danted.conf";
      std::ofstream f(conf);
      f << "logoutput: " << log << "\n"
        << "internal: 127.0.0.1 port = " << port << "\n"
        << "external: 127.0.0.1\n"
        << "socksmethod: " << (kind.authentication ? "username" : "none") << "\n"
        << "clientmethod: none\n"
        << "user.privileged: root\n"
        << "user.unprivileged: nobody\n"
        << "client pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n}\n"
        << "socks pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n  command: connect\n  log: connect disconnect\n}\n";
      f.close();
      std::remove(log.c_str());
      process.Start({"danted", "-f", conf}, options);
    } else {
      std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
      if (kind.authentication) argv.insert(argv.end(), {"-u", "user", "-P", "pass"});
      process.Start(argv, options);
    }
    ready = fd_test::wait_listening(port, 10000);
  }
  std::string Log() {
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  int port = 0;
  bool ready = false;
  std::string log;
  sp_test::PeerProcess process;
};

std::string scratch(const std::string& name) {
  std::string dir = std::string(TEST_BINARY_DIR) + "/socks-" + name;
  std::string command = "mkdir -p '" + dir + "'";
  if (system(command.c_str()) != 0) return TEST_BINARY_DIR;
  return dir;
}

// An echo target of socat on a free loopback port.
struct EchoTarget {
  EchoTarget() {
    port = fd_test::free_port();
    process.Start(sp_test::shell("timeout 60 socat TCP4-LISTEN:" + std::to_string(port) +
                                 ",bind=127.0.0.1,reuseaddr,fork PIPE"));
    ready = fd_test::wait_listening(port, 10000);
  }
  int port = 0;
  bool ready = false;
  sp_test::PeerProcess process;
};

struct RealCase {
  const char* provider;
  int id;
  ProxyKind proxy;
};

class RealProxyTest : public SocksTest, public ::testing::WithParamInterface<RealCase> {};

std::string name_of(const ::testing::TestParamInfo<RealCase>& info) {
  return std::string(info.param.proxy.name) + "_" + info.param.provider;
}

INSTANTIATE_TEST_SUITE_P(
    Providers, RealProxyTest,
    ::testing::Values(RealCase{"select", CONN_PROVIDER_SELECT, {"dante", true, false}},
                      RealCase{"iocp", CONN_PROVIDER_QUEUE, {"dante", true, false}},
                      RealCase{"asyncselect", CONN_PROVIDER_ASYNCSELECT, {"dante", true, false}},
                      RealCase{"select", CONN_PROVIDER_SELECT, {"microsocks", false, false}},
                      RealCase{"iocp", CONN_PROVIDER_QUEUE, {"microsocks", false, false}},
                      RealCase{"asyncselect", CONN_PROVIDER_ASYNCSELECT, {"microsocks", false, false}}),
    name_of);

TEST_P(RealProxyTest, AsyncAndSyncConnectsReachTheEchoTargetThroughTheProxy) {
  const RealCase& c = GetParam();
  EchoTarget target;
  ASSERT_TRUE(target.ready);
  RealProxy proxy(c.proxy, scratch(std::string(c.proxy.name) + c.provider));
  ASSERT_TRUE(proxy.ready) << c.proxy.name;
  Start(proxy.port, c.id);

  // Asynchronous, with a mebibyte through the tunnel and back.
  CONN_HANDLE h = -1;
  ASSERT_EQ(Connect("127.0.0.1", target.port, 1, &h), CONN_SUCCESS);
  EXPECT_FALSE(Connected()) << "nothing before the proxy's replies";
  ASSERT_TRUE(Pump([&] { return Connected() || Failed(); }));
  ASSERT_TRUE(Connected());
  CONN_ADDRESS self;
  int selfPort = 0;
  ASSERT_EQ(ConnGetAddress(h, &self, nullptr), CONN_SUCCESS);
  ConnAddressGetPort(&self, &selfPort);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131u + i / 4096u) & 0xFF);
  ASSERT_EQ(ConnWrite(h, block.data(), static_cast<int>(block.size()), nullptr), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return Input().size() >= block.size(); }, 20000)) << Input().size();
  EXPECT_TRUE(Input() == block) << "the mebibyte comes back byte for byte";
  ConnClose(h, 0);
  {
    std::lock_guard<std::mutex> held(client().lock);
    client().events.clear();
    client().input.clear();
  }

  // Synchronous: the connect returns with the tunnel open.
  CONN_HANDLE s = -1;
  ASSERT_EQ(Connect("127.0.0.1", target.port, 0, &s), CONN_SUCCESS);
  ASSERT_EQ(ConnWrite(s, "sync hello", 10, nullptr), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return Input() == "sync hello"; })) << Input();
  ConnClose(s, 0);
  if (c.proxy.dante) {
    // The proxy writes its line when it has seen the close, later on a loaded machine.
    ASSERT_TRUE(Pump([&] { return proxy.Log().find("127.0.0.1." + std::to_string(target.port)) != std::string::npos; },
                     10000))
        << proxy.Log();
    EXPECT_NE(proxy.Log().find("tcp/connect"), std::string::npos);
    EXPECT_NE(proxy.Log().find("127.0.0.1." + std::to_string(selfPort)), std::string::npos)
        << "the log names the client " << selfPort << ": " << proxy.Log();
  }
}

// Proxies that want a user name and password answer our offer with 05 FF.
TEST_F(SocksTest, ProxiesWantingAPasswordRefuseTheHandshake) {
  const ProxyKind kKinds[] = {{"dante-auth", true, true}, {"microsocks-auth", false, true}};
  for (const ProxyKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // The target: a plain listener, which must see no connection.
    int target = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in at = fd_test::loopback(0);
    ASSERT_EQ(bind(target, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(listen(target, 4), 0);
    int targetPort = fd_test::local_port(target);
    RealProxy proxy(kind, scratch(kind.name));
    ASSERT_TRUE(proxy.ready);
    Start(proxy.port);
    CONN_HANDLE h = -1;
    EXPECT_EQ(Connect("127.0.0.1", targetPort, 0, &h), CONN_ERR_CONNECT);
    ASSERT_EQ(Connect("127.0.0.1", targetPort, 1, &h), CONN_SUCCESS);
    ASSERT_TRUE(Pump([&] { return Failed(); }));
    EXPECT_EQ(find_kind(PORT_EVENT_EXCEPTION)->status, CONN_ERR_PROXY);
    EXPECT_EQ(Count("Incorrect handshake response\n"), 2u) << capture.text();
    EXPECT_LT(accept(target, nullptr, nullptr), 0) << "nothing reached the target";
    close(target);
    Stop();
  }
}

// TLS runs inside the tunnel: the handshake with openssl s_server behind the proxy,
// then data both ways. A client always checks the server's chain: the test's CA.
TEST_F(SocksTest, ATlsClientInsideTheTunnelReachesItsServer) {
  int serverPort = fd_test::free_port();
  sp_test::PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(serverPort), "-cert",
                               tls_support::path("srv.pem"), "-key", tls_support::path("srv.key"), "-naccept", "1"},
                              tls_support::tool_options());
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", 15000)) << server.Output();
  RealProxy proxy({"microsocks", false, false}, scratch("tls"));
  ASSERT_TRUE(proxy.ready);
  Start(proxy.port);
  XKVList* options = xkvlist_new();
  XKVList* t = conn_add_sublist(options, "transport");
  xkvlist_add_string(t, "tls", "1");
  xkvlist_add_string(t, "trusted-ca", tls_support::path("ca.pem").c_str());
  CONN_HANDLE h = -1;
  ASSERT_EQ(Connect("127.0.0.1", serverPort, 1, &h, options), CONN_SUCCESS);
  ASSERT_TRUE(Pump([&] { return Connected() || Failed(); }, 15000)) << capture.text();
  ASSERT_TRUE(Connected()) << capture.text();
  ASSERT_EQ(ConnWrite(h, "ping in the tunnel\n", 19, nullptr), CONN_SUCCESS);
  Pump([&] { return server.Output().find("ping in the tunnel") != std::string::npos; }, 10000);
  EXPECT_NE(server.Output().find("ping in the tunnel"), std::string::npos) << server.Output();
  server.Send("pong in the tunnel\n");
  EXPECT_TRUE(Pump([&] { return Input() == "pong in the tunnel\n"; }, 10000)) << Input();
  ConnClose(h, 0);
  xkvlist_free(options);
}

}  // namespace
