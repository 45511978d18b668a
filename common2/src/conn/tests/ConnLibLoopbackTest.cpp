// End to end on loopback through the C entries: a listener and a client of one
// instance, and a client started by the test (nc), all driven by ConnPollQueue, on the
// select provider and on the completion-port provider.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "options/ConnOptions.h"
#include "ports/conn_socket.h"
#include "conn_test_support.h"
#include "connlib_test_support.h"

namespace {

struct Seen {
  std::vector<int> kinds;
  std::map<int, std::string> data;  // by handle
  std::vector<int> accepted;
};
Seen g_server;
Seen g_client;

void note(Seen* seen, CONN_EVENT* e) {
  seen->kinds.push_back(e->event);
  if (e->event == 3 && e->data) seen->data[e->handle].append(static_cast<const char*>(e->data), e->size);
  if (e->event == 1) seen->accepted.push_back(e->handle);
}

int server_proc(CONN_EVENT* e) {
  note(&g_server, e);
  if (e->event == 3 && e->data) {
    ConnWrite(e->handle, e->data, e->size, nullptr);  // echo
  }
  if (e->event == 10) ConnClose(e->handle, 0);
  return 0;
}

int client_proc(CONN_EVENT* e) {
  note(&g_client, e);
  return 0;
}

bool has(const std::vector<int>& v, int x) {
  for (int k : v)
    if (k == x) return true;
  return false;
}

// Polls until the condition holds (at most about 8 s).
bool poll_until(const std::function<bool()>& done) {
  int count = 0;
  for (int i = 0; i < 800 && !done(); ++i) ConnPollQueue(0x80, 10, &count);
  return done();
}

// A TCP listener of the instance on 127.0.0.1 (port 0: any); the status of its creation.
int listen_loopback(int port, CONN_HANDLE* listener) {
  CONN_INFO info = {};
  info.protocol = conn_protocol_kind("tcp");
  CONN_ADDRESS local;
  ConnInitHostPortAddress(&local, "127.0.0.1", port);
  return ConnCreateServer(&info, &server_proc, &local, 5, listener);
}

// An asynchronous TCP client of the instance to 127.0.0.1 at the port.
int connect_loopback(int port, CONN_HANDLE* client) {
  CONN_INFO cinfo = {};
  cinfo.protocol = conn_protocol_kind("tcp");
  cinfo.flags = CONN_FLAG_ASYNC;
  CONN_ADDRESS remote;
  ConnInitHostPortAddress(&remote, "127.0.0.1", port);
  return ConnConnectEx(&cinfo, &client_proc, &remote, nullptr, client);
}

class ConnLibLoopback : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Providers, ConnLibLoopback, ::testing::Values(CONN_PROVIDER_SELECT, CONN_PROVIDER_QUEUE),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == CONN_PROVIDER_QUEUE ? "iocp" : "select");
                         });

TEST_P(ConnLibLoopback, ListenerAndClientOfOneInstance) {
  g_server = Seen();
  g_client = Seen();
  connlib_test::Started instance(0, nullptr, GetParam());
  ASSERT_EQ(instance.status, CONN_SUCCESS);

  CONN_HANDLE listener = -1;
  ASSERT_EQ(listen_loopback(0, &listener), CONN_SUCCESS);
  int port = 0;
  ASSERT_EQ(ConnControlGetSockPort(listener, &port), 0);
  ASSERT_GT(port, 0);

  CONN_HANDLE client = -1;
  ASSERT_EQ(connect_loopback(port, &client), CONN_SUCCESS);
  ASSERT_TRUE(poll_until([] { return has(g_server.kinds, 1) && has(g_client.kinds, 2); }))
      << ::testing::PrintToString(g_server.kinds) << " " << ::testing::PrintToString(g_client.kinds);
  EXPECT_TRUE(has(g_server.kinds, 0)) << "the listener's creation";
  EXPECT_TRUE(has(g_client.kinds, 0));

  ASSERT_EQ(ConnWrite(client, "ping", 4, nullptr), CONN_SUCCESS);
  ASSERT_TRUE(poll_until([&] { return g_client.data[client] == "ping"; })) << "echoed back";
  ASSERT_EQ(g_server.accepted.size(), 1u);
  EXPECT_EQ(g_server.data[g_server.accepted[0]], "ping");

  // A client of the test's own: its line comes back, the accepted handle knows it.
  std::string answer;
  std::atomic<bool> nc_done{false};
  std::thread nc([&] {
    char command[128];
    snprintf(command, sizeof command, "printf 'hello\\n' | timeout 10 nc -N -q 3 127.0.0.1 %d", port);
    FILE* p = popen(command, "r");
    if (!p) return;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) answer.append(buffer, n);
    pclose(p);
    nc_done = true;
  });
  ASSERT_TRUE(poll_until([] { return g_server.accepted.size() == 2; }));
  CONN_HANDLE accepted = g_server.accepted[1];
  CONN_ADDRESS peer = {};
  ASSERT_EQ(ConnGetAddress(accepted, nullptr, &peer), CONN_SUCCESS);
  char text[128];
  std::string peer_text = conn_address_text(&peer, text, sizeof text);
  EXPECT_EQ(peer_text.rfind("127.0.0.1:", 0), 0u) << peer_text;
  EXPECT_NE(peer_text, "127.0.0.1:" + std::to_string(port)) << "nc's own port";
  int accepted_port = 0;
  EXPECT_EQ(ConnControlGetSockPort(accepted, &accepted_port), 0);
  EXPECT_EQ(accepted_port, port) << "the listener's port";
  ASSERT_TRUE(poll_until([&] { return g_server.data[accepted] == "hello\n"; }));
  // nc leaves three seconds after its end of input; the echo is back long before.
  poll_until([&] { return nc_done.load(); });
  nc.join();
  EXPECT_EQ(answer, "hello\n");

  // The statistics.
  conn_support::LogCapture log;
  EXPECT_EQ(ConnIoCtl(-1, CONNLIB_PRINT_STATISTICS, nullptr, 0), CONN_SUCCESS);
  uint64_t c[12] = {};
  EXPECT_EQ(ConnIoCtl(-1, CONNLIB_STATISTICS, c, 95), CONN_ERR_ARG);
  ASSERT_EQ(ConnIoCtl(-1, CONNLIB_STATISTICS, c, 96), CONN_SUCCESS);
  EXPECT_EQ(c[6], 2u) << "accepted";
  EXPECT_EQ(c[7], 1u) << "connected";
  std::string expected_tail = "Conn balance   \t" + std::to_string(static_cast<int>(c[5] - c[10])) + "\n" +
                              "Errors         \t" + std::to_string(static_cast<int>(c[11])) + "\n";
  std::string printed = log.text();
  ASSERT_GE(printed.size(), expected_tail.size());
  EXPECT_EQ(printed.substr(printed.size() - expected_tail.size()), expected_tail) << printed;
  EXPECT_NE(printed.find("fd="), std::string::npos) << "a line per connection";
}

// A listener closed while a connection it accepted stays open listens again on its port
// at once (the accepted socket holds the port), and a port another socket listens on
// is still refused: the bind reports the failure (rebind disabled).
TEST_P(ConnLibLoopback, ListenAgainWhileAnAcceptedConnectionHoldsThePort) {
  g_server = Seen();
  g_client = Seen();
  connlib_test::Started instance(0, nullptr, GetParam());
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  conn_set_rebind_delay(0);

  CONN_HANDLE listener = -1;
  ASSERT_EQ(listen_loopback(0, &listener), CONN_SUCCESS);
  int port = 0;
  ASSERT_EQ(ConnControlGetSockPort(listener, &port), 0);
  CONN_HANDLE client = -1;
  ASSERT_EQ(connect_loopback(port, &client), CONN_SUCCESS);
  ASSERT_TRUE(poll_until([] { return g_server.accepted.size() == 1 && has(g_client.kinds, 2); }));

  // Another listener on the port while this one listens: refused (the system lets both
  // bind with SO_REUSEADDR and refuses the second listen), no port stolen.
  CONN_HANDLE thief = -1;
  const int refused = listen_loopback(port, &thief);
  EXPECT_TRUE(refused == CONN_ERR_BIND || refused == CONN_ERR_LISTEN) << refused;

  // The completion-port provider finishes the close on a later turn (an answer below
  // 1000 is a success).
  ASSERT_LT(ConnClose(listener, 0), 1000);
  for (int i = 0; i < 30; ++i) {
    int count = 0;
    ConnPollQueue(0x80, 10, &count);
  }
  CONN_HANDLE again = -1;
  ASSERT_EQ(listen_loopback(port, &again), CONN_SUCCESS);
  int again_port = 0;
  ASSERT_EQ(ConnControlGetSockPort(again, &again_port), 0);
  EXPECT_EQ(again_port, port);
  // It accepts, and the old connection still carries data.
  CONN_HANDLE second = -1;
  ASSERT_EQ(connect_loopback(port, &second), CONN_SUCCESS);
  ASSERT_TRUE(poll_until([] { return g_server.accepted.size() == 2; }));
  ASSERT_EQ(ConnWrite(client, "old", 3, nullptr), CONN_SUCCESS);
  EXPECT_TRUE(poll_until([&] { return g_client.data[client] == "old"; }));
  conn_set_rebind_delay(10);
}

}  // namespace
