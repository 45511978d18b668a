// Connection creation through a real instance over the select provider.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "instance/ConnLib.h"
#include "api/ConnLibEntry.h"
#include "instance/ConnLibInstance.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "ports/ConnectionPort.h"
#include "options/conn_option_list.h"
#include "framing/conn_protocol.h"
#include "ports/conn_socket.h"
#include "api/conn_trace.h"
#include "fd_test_support.h"
#include "kdns_fake_resolver.h"
#include "platform/os/plat_clock.h"
#include "common2/src/base/xkvlist.h"

namespace {

struct Event {
  int kind;
  int handle;
  std::string data;
  int status;
};

struct Recorder {
  std::vector<Event> events;
  bool echo = false;
};

Recorder& server() {
  static Recorder r;
  return r;
}
Recorder& client() {
  static Recorder r;
  return r;
}

void note(Recorder& r, CONN_EVENT* e) {
  Event ev = {e->event, e->handle, "", 0};
  if (e->event == PORT_EVENT_INPUT && e->data) ev.data.assign(static_cast<char*>(e->data), static_cast<size_t>(e->size));
  if (e->event == PORT_EVENT_EXCEPTION && e->data) ev.status = static_cast<PORT_ERROR_INFO*>(e->data)->status;
  r.events.push_back(ev);
  if (r.echo && e->event == PORT_EVENT_INPUT && e->size > 0) ConnWrite(e->handle, e->data, e->size, nullptr);
}
int server_proc(CONN_EVENT* e) {
  note(server(), e);
  return 0;
}
int client_proc(CONN_EVENT* e) {
  note(client(), e);
  return 0;
}

bool has_kind(const Recorder& r, int kind) {
  for (const Event& e : r.events)
    if (e.kind == kind) return true;
  return false;
}
std::string input_of(const Recorder& r) {
  std::string s;
  for (const Event& e : r.events)
    if (e.kind == PORT_EVENT_INPUT) s += e.data;
  return s;
}
const Event* find_kind(const Recorder& r, int kind) {
  for (const Event& e : r.events)
    if (e.kind == kind) return &e;
  return nullptr;
}

class ConnLibCreateTest : public conn_support::OptionsTest {
 protected:
  void SetUp() override {
    conn_support::OptionsTest::SetUp();
    server() = Recorder();
    client() = Recorder();
    kdns_fake::reset_resolver();
  }
  void TearDown() override {
    if (lib) {
      ConnCleanup();
      ConnSetInstance(nullptr);
    }
    unsetenv("KCTI_CONN_USE_PROXY");
    kdns_fake::reset_resolver();
    conn_support::OptionsTest::TearDown();
  }
  void Start() {
    CONN_STARTUP_INFO info = {};
    info.flags = CONN_MODEL_MULTI;
    info.provider = CONN_PROVIDER_SELECT;
    ASSERT_EQ(ConnStartup(&info, nullptr, &lib), CONN_SUCCESS);
    ASSERT_NE(lib, nullptr);
  }
  bool Pump(const std::function<bool()>& done, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (done()) return true;
      int count = 0;
      ConnPollQueue(0x790, 10, &count);
    }
    return done();
  }
  ConnectionPort* Find(CONN_HANDLE h) {
    ConnLibConnection* c = lib->FindConnection(h);
    if (c) c->Release("test");  // the table keeps it
    return static_cast<ConnectionPort*>(c);
  }
  ConnLibStatistics Stats() {
    ConnLibStatistics s = {};
    ConnIoCtl(-1, CONNLIB_STATISTICS, &s, sizeof(s));
    return s;
  }
  CONN_HANDLE Listen(XKVList* options = nullptr, int protocol = CONN_PROTO_TCP, conn_event_proc_t proc = server_proc) {
    CONN_INFO info = {};
    info.protocol = protocol;
    info.options = options;
    CONN_ADDRESS local;
    ConnInitHostPortAddress(&local, "127.0.0.1", 0);
    CONN_HANDLE h = -1;
    EXPECT_EQ(ConnCreateServer(&info, proc, &local, 5, &h), CONN_SUCCESS);
    return h;
  }
  int PortOf(CONN_HANDLE h) {
    int port = 0;
    EXPECT_EQ(ConnControlGetSockPort(h, &port), 0);
    return port;
  }

  conn_support::LogCapture capture;
  ConnLib* lib = nullptr;
};

TEST_F(ConnLibCreateTest, ConnectWithoutRemoteAddressOrOptionsCreatesNothing) {
  Start();
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  CONN_HANDLE h = -1;
  uint64_t before = Stats().connCreated;
  EXPECT_EQ(ConnConnectEx(&info, client_proc, nullptr, nullptr, &h), CONN_ERR_ARG);
  EXPECT_NE(capture.text().find("Remote address is not specified\n"), std::string::npos) << capture.text();
  EXPECT_EQ(Stats().connCreated, before);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(ConnConnectEx(nullptr, client_proc, nullptr, nullptr, &h), CONN_ERR_ARG);
  EXPECT_EQ(ConnConnectEx(&info, client_proc, nullptr, nullptr, nullptr), CONN_ERR_ARG);
}

TEST_F(ConnLibCreateTest, RefusedProtocolIdsAndTransports) {
  Start();
  struct Case {
    const char* what;
    int protocol;
    int answer;
  };
  static const Case cases[] = {
      {"hello", CONN_PROTO_HELLO, CONN_ERR_INIT},
      {"stat", CONN_PROTO_STAT, CONN_ERR_INIT},
      {"socket", CONN_PROTO_SOCKET, CONN_ERR_INIT},
      {"fd outside a wrapped handle", CONN_PROTO_FD, CONN_ERR_INIT},
      {"out of range", 42, CONN_ERR_INIT},
  };
  uint64_t deleted = Stats().connDeleted;
  for (const Case& c : cases) {
    CONN_INFO info = {};
    info.protocol = c.protocol;
    ConnLibConnection* conn = nullptr;
    EXPECT_EQ(lib->CreatePort(&info, server_proc, "tcp", CONN_SERVER, &conn), c.answer) << c.what;
    EXPECT_EQ(conn, nullptr) << c.what;
  }
  EXPECT_EQ(Stats().connDeleted, deleted + 5) << "every refused stack is gone";
}

TEST_F(ConnLibCreateTest, UdpGetsNeitherTlsNorProxy) {
  setenv("KCTI_CONN_USE_PROXY", "address=127.0.0.1;port=1080", 1);
  Start();
  ASSERT_TRUE(lib->HasProxy());
  XKVList* options = xkvlist_new();
  xkvlist_add_string(conn_add_sublist(options, "transport"), "tls", "1");
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_UDP;
  info.options = options;
  ConnLibConnection* conn = nullptr;
  ASSERT_EQ(lib->CreatePort(&info, client_proc, "udp", CONN_SERVER_CLIENT, &conn), CONN_SUCCESS);
  ASSERT_NE(conn->next, nullptr);
  EXPECT_EQ(conn->next->next, nullptr) << conn->next->GetName();
  EXPECT_EQ(conn->next->GetPortType(), PORT_TYPE_UDP);
  EXPECT_EQ(conn->flags & PORT_FLAG_SECURE, 0u);
  conn->Release("create");
  xkvlist_free(options);
}

TEST_F(ConnLibCreateTest, ClientStacksCarryTheProxyBelowTlsAndListenersNone) {
  setenv("KCTI_CONN_USE_PROXY", "address=127.0.0.1;port=1080", 1);
  Start();
  XKVList* options = xkvlist_new();
  xkvlist_add_string(conn_add_sublist(options, "transport"), "tls", "1");
  struct Case {
    const char* what;
    XKVList* options;
    std::vector<std::string> names;  // the stack below the connection, top down
  } cases[] = {
      {"plain", nullptr, {"SockProxy", "tcp"}},
      {"TLS runs inside the tunnel", options, {"SChannel", "SockProxy", "tcp"}},
  };
  for (const Case& c : cases) {
    CONN_INFO info = {};
    info.protocol = CONN_PROTO_TCP;
    info.options = c.options;
    ConnLibConnection* conn = nullptr;
    ASSERT_EQ(lib->CreatePort(&info, client_proc, "tcp", CONN_SERVER_CLIENT, &conn), CONN_SUCCESS) << c.what;
    std::vector<std::string> names;
    for (ConnPort* p = conn->next; p; p = p->next) names.push_back(p->GetName());
    EXPECT_EQ(names, c.names) << c.what;
    conn->Release("create");
  }
  xkvlist_free(options);
  // Listeners have no proxy.
  CONN_HANDLE listener = Listen();
  ASSERT_GE(listener, 0);
  ConnectionPort* port = Find(listener);
  ASSERT_NE(port, nullptr);
  ASSERT_NE(port->next, nullptr);
  EXPECT_STREQ(port->next->GetName(), "tcp");
}

TEST_F(ConnLibCreateTest, ListenerOnAPortAloneBindsTheTransportAddress) {
  Start();
  XKVList* options = xkvlist_new();
  xkvlist_add_string(conn_add_sublist(options, "transport"), "address", "127.0.0.1");
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  info.options = options;
  CONN_ADDRESS local;
  ConnInitPortAddress(&local, 0);
  CONN_HANDLE h = -1;
  ASSERT_EQ(ConnCreateServer(&info, server_proc, &local, 5, &h), CONN_SUCCESS);
  sockaddr_in bound = {};
  socklen_t length = sizeof(bound);
  ASSERT_EQ(getsockname(h, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  xkvlist_free(options);
}

TEST_F(ConnLibCreateTest, IpTosIsAppliedToEveryNewConnection) {
  Start();
  XKVList* options = xkvlist_new();
  xkvlist_add_string(conn_add_sublist(options, "transport"), "ip-tos", "16");
  CONN_HANDLE listener = Listen(options);
  EXPECT_EQ(conn_get_tos(listener), 16);
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_UDP;
  info.options = options;
  CONN_ADDRESS remote = fd_test::host_port(PortOf(listener));
  CONN_HANDLE udp = -1;
  ASSERT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &udp), CONN_SUCCESS);
  EXPECT_EQ(conn_get_tos(udp), 16);
  xkvlist_free(options);
}

TEST_F(ConnLibCreateTest, IpVersionSixFourSetsResolutionModeOne) {
  Start();
  CONN_HANDLE listener = Listen();
  struct Case {
    const char* version;
    uint32_t mode;
  };
  static const Case cases[] = {{"6,4", 1}, {"4,6", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    XKVList* options = xkvlist_new();
    if (c.version) xkvlist_add_string(options, "ip-version", c.version);
    CONN_INFO info = {};
    info.protocol = CONN_PROTO_TCP;
    info.options = options;
    CONN_ADDRESS remote = fd_test::host_port(PortOf(listener));
    CONN_HANDLE h = -1;
    ASSERT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &h), CONN_SUCCESS);
    ConnectionPort* conn = Find(h);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(GET_RES_MODE_FROM_FLAGS(conn->GetTopFlags()), c.mode) << (c.version ? c.version : "none");
    ConnClose(h, 0);
    xkvlist_free(options);
  }
}

TEST_F(ConnLibCreateTest, EndToEndOnLoopback) {
  Start();
  server().echo = true;
  CONN_HANDLE listener = Listen();
  int port = PortOf(listener);
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  info.flags = 1;
  CONN_ADDRESS remote = fd_test::host_port(port);
  CONN_HANDLE h = -1;
  ASSERT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &h), CONN_SUCCESS);
  ASSERT_TRUE(Pump([] { return has_kind(client(), PORT_EVENT_CONNECTED) && has_kind(server(), PORT_EVENT_ACCEPTED); }));
  EXPECT_TRUE(has_kind(server(), PORT_EVENT_NEW));
  ASSERT_EQ(ConnWrite(h, "ping", 4, nullptr), CONN_SUCCESS);
  ASSERT_TRUE(Pump([] { return input_of(client()) == "ping"; })) << input_of(client());
  EXPECT_EQ(input_of(server()), "ping");
  const Event* accepted = find_kind(server(), PORT_EVENT_ACCEPTED);
  ASSERT_NE(accepted, nullptr);
  EXPECT_NE(accepted->handle, listener);

  // A peer of the outside world gets its line echoed.
  sp_test::PeerProcess nc(sp_test::shell("printf 'hello\\n' | timeout 10 nc -N 127.0.0.1 " + std::to_string(port) +
                                         " > " + std::string(TEST_BINARY_DIR) + "/nc_echo.txt"));
  ASSERT_TRUE(Pump([] { return input_of(server()).find("hello\n") != std::string::npos; }, 8000));
  std::string echoed;
  const std::string path = std::string(TEST_BINARY_DIR) + "/nc_echo.txt";
  ASSERT_TRUE(Pump(
      [&] {
        FILE* f = fopen(path.c_str(), "r");
        char line[64] = {};
        if (f && fgets(line, sizeof(line), f)) echoed = line;
        if (f) fclose(f);
        return echoed == "hello\n";
      },
      8000))
      << echoed;
  // The accepted connection knows its peer (nc's socket) and the listener's port.
  CONN_HANDLE ncSide = server().events.back().handle;
  CONN_ADDRESS mine, peer;
  ASSERT_EQ(ConnGetAddress(ncSide, &mine, &peer), CONN_SUCCESS);
  sockaddr_in ncAddress = {};
  socklen_t length = sizeof(ncAddress);
  ASSERT_EQ(getpeername(ncSide, reinterpret_cast<sockaddr*>(&ncAddress), &length), 0);
  char text[64];
  EXPECT_EQ(std::string(conn_sockaddr_text(peer.data, text, sizeof(text))),
            "127.0.0.1:" + std::to_string(ntohs(ncAddress.sin_port)));
  EXPECT_EQ(PortOf(ncSide), port);
  nc.Stop();
}

TEST_F(ConnLibCreateTest, ConnectToAFullAcceptQueueTimesOutWith1023) {
  plat::fake_clock_set(1700000000000, 1000000);
  Start();
  // A listener that accepts nothing, its queue filled: further connects stay pending.
  int full = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fd_test::loopback(0);
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(full, 0), 0);
  int port = fd_test::local_port(full);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to = fd_test::loopback(port);
    connect(f, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    fillers.push_back(f);
  }
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  info.flags = (2000u << 10) | 1u;
  CONN_ADDRESS remote = fd_test::host_port(port);
  CONN_HANDLE h = -1;
  ASSERT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &h), CONN_SUCCESS);
  ConnectionPort* conn = Find(h);
  ASSERT_NE(conn, nullptr);
  EXPECT_NE(conn->timerId, 0u);
  Pump([] { return false; }, 100);
  ASSERT_FALSE(has_kind(client(), PORT_EVENT_CONNECTED)) << "the queue was not full";
  plat::fake_clock_advance(1990);
  int count = 0;
  ConnPollQueue(0x80, 0, &count);
  EXPECT_FALSE(has_kind(client(), PORT_EVENT_EXCEPTION));
  plat::fake_clock_advance(10);
  ConnPollQueue(0x80, 0, &count);
  const Event* e = find_kind(client(), PORT_EVENT_EXCEPTION);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, CONN_ERR_TIMEOUT);
  EXPECT_EQ(conn->timerId, 0u) << "the $connect timer is gone";
  ConnClose(h, 0);
  for (int f : fillers) close(f);
  close(full);
  plat::fake_clock_clear();
}

TEST_F(ConnLibCreateTest, AsynchronousResolutionThroughTheResolver) {
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("-enable-async-dns"), const_cast<char*>("1")};
  conn_read_command_line_options(3, argv);
  Start();
  ASSERT_EQ(ConnIoCtl(0, CONNLIB_REGISTER_RESOLVER, nullptr, 0), CONN_SUCCESS);
  kdns_fake::resolver().mode = kdns_fake::kQueued;
  CONN_HANDLE listener = Listen();
  int port = PortOf(listener);

  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  info.flags = 1;
  CONN_ADDRESS remote;
  ConnInitHostPortAddress(&remote, "sip.example.test", port);
  CONN_HANDLE h = -1;
  ASSERT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &h), CONN_SUCCESS);
  EXPECT_EQ(kdns_fake::queued(), 1);
  EXPECT_EQ(kdns_fake::resolver().last_name, "sip.example.test");
  ConnectionPort* conn = Find(h);
  ASSERT_NE(conn, nullptr);
  EXPECT_GT(conn->resolveId, 0);

  // A result for another request changes nothing.
  CONN_ADDRINFO_EX stale = {};
  stale.request_id = conn->resolveId + 1;
  stale.status = CONN_ERR_RESOLVE;
  EXPECT_EQ(ConnIoCtl(h, CONNLIB_RESOLVED, &stale, sizeof(stale)), CONN_SUCCESS);
  EXPECT_FALSE(has_kind(client(), PORT_EVENT_EXCEPTION));

  EXPECT_EQ(kdns_fake::run_queued(), 1);
  ASSERT_TRUE(Pump([] { return has_kind(client(), PORT_EVENT_CONNECTED); }));
  EXPECT_STREQ(conn->hostName, "sip.example.test");
}

TEST_F(ConnLibCreateTest, FailedAsynchronousResolutionRaises1007) {
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("-enable-async-dns"), const_cast<char*>("1")};
  conn_read_command_line_options(3, argv);
  Start();
  ASSERT_EQ(ConnIoCtl(0, CONNLIB_REGISTER_RESOLVER, nullptr, 0), CONN_SUCCESS);
  kdns_fake::resolver().mode = kdns_fake::kQueued;
  kdns_fake::resolver().callback_status = -1;
  conn_set_trace_flags(conn_get_trace_flags() | PORT_TRACE_ALWAYS);
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  info.flags = 1;
  CONN_ADDRESS remote;
  ConnInitHostPortAddress(&remote, "nowhere.example.test", 5060);
  CONN_HANDLE h = -1;
  ASSERT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &h), CONN_SUCCESS);
  EXPECT_EQ(kdns_fake::run_queued(), 1);
  EXPECT_NE(capture.text().find("cannot-resolve(" + std::to_string(h) + ")\n"), std::string::npos);
  const Event* e = find_kind(client(), PORT_EVENT_EXCEPTION);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, CONN_ERR_RESOLVE);
}

TEST_F(ConnLibCreateTest, ImmediateAndRefusedResolverAnswers) {
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("-enable-async-dns"), const_cast<char*>("1")};
  conn_read_command_line_options(3, argv);
  Start();
  ASSERT_EQ(ConnIoCtl(0, CONNLIB_REGISTER_RESOLVER, nullptr, 0), CONN_SUCCESS);
  CONN_HANDLE listener = Listen();
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  info.flags = 1;
  CONN_ADDRESS remote;
  ConnInitHostPortAddress(&remote, "sip.example.test", PortOf(listener));
  CONN_HANDLE h = -1;
  ASSERT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &h), CONN_SUCCESS);
  EXPECT_EQ(kdns_fake::queued(), 0);
  ASSERT_TRUE(Pump([] { return has_kind(client(), PORT_EVENT_CONNECTED); }));

  kdns_fake::resolver().mode = kdns_fake::kRefused;
  uint64_t closed = Stats().connClosed;
  EXPECT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &h), CONN_ERR_RESOLVE);
  EXPECT_EQ(Stats().connClosed, closed + 1) << "the new connection is closed again";
}

TEST_F(ConnLibCreateTest, NumericAddressesNeverAskTheResolverEvenForTls) {
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("-enable-async-dns"), const_cast<char*>("1")};
  conn_read_command_line_options(3, argv);
  Start();
  ASSERT_EQ(ConnIoCtl(0, CONNLIB_REGISTER_RESOLVER, nullptr, 0), CONN_SUCCESS);
  kdns_fake::resolver().mode = kdns_fake::kRefused;
  CONN_HANDLE listener = Listen();
  XKVList* options = xkvlist_new();
  xkvlist_add_string(conn_add_sublist(options, "transport"), "tls", "1");
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_TCP;
  info.flags = 1;
  info.options = options;
  CONN_ADDRESS remote = fd_test::host_port(PortOf(listener));
  CONN_HANDLE h = -1;
  EXPECT_EQ(ConnConnectEx(&info, client_proc, &remote, nullptr, &h), CONN_SUCCESS);
  EXPECT_EQ(kdns_fake::resolver().addr_calls + kdns_fake::resolver().name_calls, 0);
  ConnectionPort* conn = Find(h);
  ASSERT_NE(conn, nullptr);
  EXPECT_NE(conn->flags & PORT_FLAG_SECURE, 0u);
  ASSERT_NE(conn->next, nullptr);
  EXPECT_STREQ(conn->next->GetName(), "SChannel") << "TLS sits between the connection and the transport";
  EXPECT_STREQ(conn->hostName, "127.0.0.1");
  xkvlist_free(options);
}

TEST_F(ConnLibCreateTest, OpenFileAnswersTheMissingTransport) {
  Start();
  CONN_INFO info = {};
  info.name = "/tmp/some.file";
  CONN_HANDLE h = -1;
  EXPECT_EQ(ConnOpenFile(&info, client_proc, &h), CONN_ERR_INIT);
  EXPECT_EQ(ConnOpenFile(&info, nullptr, &h), CONN_ERR_ARG);
  info.name = nullptr;
  EXPECT_EQ(ConnOpenFile(&info, client_proc, &h), CONN_ERR_ARG);
}

TEST_F(ConnLibCreateTest, ExternalHandleIsWrapped) {
  Start();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  CONN_INFO info = {};
  info.protocol = CONN_PROTO_FD;
  CONN_HANDLE h = -1;
  ASSERT_EQ(ConnCreateExternal(&info, client_proc, pair[0], 1, 0, &h), CONN_SUCCESS);
  EXPECT_EQ(h, pair[0]);
  ConnectionPort* conn = Find(h);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->record.type, CONN_TYPE_EXTERNAL);
  EXPECT_EQ(ConnCreateExternal(&info, client_proc, pair[0], 1, 0, nullptr), CONN_ERR_ARG);
  ConnClose(h, 0);
  close(pair[1]);
}

TEST(ConnReadTLSOptions, FillsTheRecordFromTheTransportOptions) {
  XKVList* options = xkvlist_new();
  XKVList* t = conn_add_sublist(options, "transport");
  xkvlist_add_string(t, "certificate", "cert.pem");
  xkvlist_add_string(t, "certificate-key", "-----BEGIN PRIVATE KEY----- secret");
  xkvlist_add_string(t, "key-password", "hunter2");
  xkvlist_add_string(t, "trusted-ca", "ca.pem");
  xkvlist_add_string(t, "sec-protocol", "tlsv12");
  xkvlist_add_string(t, "client-auth", "0");
  xkvlist_add_string(t, "cipher-list", "HIGH");
  xkvlist_add_string(t, "tls-target-name", "sip.example.test");
  xkvlist_add_string(t, "tls-mutual", "1");
  conn_support::LogCapture capture;
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  CONN_SC_CONFIG c;
  ASSERT_EQ(ConnLib::ReadTLSOptions(options, &c), CONN_SUCCESS);
  conn_set_trace_flags(CONN_TF_ERROR);
  EXPECT_STREQ(c.certificate, "cert.pem");
  EXPECT_STREQ(c.certificate_key, "-----BEGIN PRIVATE KEY----- secret");
  EXPECT_STREQ(c.trusted_ca, "ca.pem");
  EXPECT_EQ(c.crl, nullptr);
  EXPECT_EQ(c.protocol, SC_PROTOCOL_TLSV12);
  EXPECT_EQ(c.client_auth, 0);
  EXPECT_EQ(c.flags, static_cast<uint32_t>(SC_FLAG_MUTUAL_AUTH | SC_FLAG_TARGET_NAME_CHECK));
  ASSERT_EQ(c.pair_count, 2);
  EXPECT_STREQ(c.pairs[0].name, "cipher");
  EXPECT_STREQ(c.pairs[0].value, "HIGH");
  EXPECT_STREQ(c.pairs[1].name, "tls-target-name");
  EXPECT_STREQ(c.pairs[1].value, "sip.example.test");
  std::string log = capture.text();
  EXPECT_EQ(log.rfind("tls: (", 0), 0u) << log;
  EXPECT_NE(log.find("\"certificate-key\"=\"*****\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"key-password\"=\"*****\""), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("cert.pem"), std::string::npos);
  xkvlist_free(options);
}

TEST(ConnReadTLSOptions, DefaultsAndTheNameCheck) {
  struct Case {
    const char* what;
    const char* check;    // null: absent
    const char* mutual;
    const char* protocol;
    uint32_t flags;
    int32_t secProtocol;
  };
  static const Case cases[] = {
      {"nothing set: the name is checked", nullptr, nullptr, nullptr, SC_FLAG_TARGET_NAME_CHECK, 0},
      {"\"host\"", "host", nullptr, "SSLv3", SC_FLAG_TARGET_NAME_CHECK, SC_PROTOCOL_SSLV3},
      {"\"none\" turns it off", "none", "0", "TLSv1", SC_FLAG_NO_TARGET_NAME_CHECK, SC_PROTOCOL_TLSV1},
      {"\"None\" is not \"none\"", "None", "yes", "TLSv11", SC_FLAG_TARGET_NAME_CHECK, SC_PROTOCOL_TLSV11},
      {"unknown protocol", nullptr, nullptr, "TLSv13", SC_FLAG_TARGET_NAME_CHECK, 0},
      {"SSLv23", nullptr, nullptr, "sslv23", SC_FLAG_TARGET_NAME_CHECK, SC_PROTOCOL_SSLV23},
  };
  for (const Case& k : cases) {
    XKVList* options = xkvlist_new();
    XKVList* t = conn_add_sublist(options, "transport");
    if (k.check) xkvlist_add_string(t, "tls-target-name-check", k.check);
    if (k.mutual) xkvlist_add_string(t, "tls-mutual", k.mutual);
    if (k.protocol) xkvlist_add_string(t, "sec-protocol", k.protocol);
    CONN_SC_CONFIG c;
    ASSERT_EQ(ConnLib::ReadTLSOptions(options, &c), CONN_SUCCESS);
    EXPECT_EQ(c.flags, k.flags) << k.what;
    EXPECT_EQ(c.protocol, k.secProtocol) << k.what;
    EXPECT_EQ(c.client_auth, 1) << k.what;
    EXPECT_EQ(c.pair_count, 0) << k.what;
    xkvlist_free(options);
  }
  CONN_SC_CONFIG c;
  EXPECT_EQ(ConnLib::ReadTLSOptions(nullptr, &c), CONN_SUCCESS);
  EXPECT_EQ(c.certificate, nullptr);
}

}  // namespace
