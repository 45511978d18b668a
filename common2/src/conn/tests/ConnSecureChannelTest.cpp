/*
 * Tests the TLS layer by placing it between a `Top`, which records what the application would see,
 * and a `Wire`, which plays the transport. Encrypted output collects in the wire's `out` string,
 * and `pump` carries it between two stacks until both are quiet. A server stack needs a listener
 * that is configured and listening first, because accepted connections are clones of its channel.
 * The handshake begins when the wire's state is set to connected and the matching event is raised.
 * One test replaces the second stack with an `openssl` server process and a real socket.
 */
#include "tls/ConnSecureChannel.h"

#include <gtest/gtest.h>

#include <functional>

#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "tls/SChannelNT.h"
#include "api/conn_trace.h"
#include "platform/os/plat_clock.h"
#include "platform/tls/plat_certstore.h"
#include "tls_test_support.h"

using namespace tls_support;

namespace {

// The bottom of a test stack: keeps what is sent, answers waits through a hook.
class Wire : public ConnPort {
 public:
  explicit Wire(int h) : handle(h) {}
  const char* GetName() override { return "wire"; }
  int GetPortHandle() override { return handle; }
  int GetState() override { return wire_state; }
  int Listen(const CONN_ADDRESS*, int, int) override {
    wire_state = PORT_STATE_LISTEN;
    return 0;
  }
  // Bit 0 of `mode` asks for an asynchronous connect. Without it the wire counts as connected as
  // soon as the call returns; with it the test must set the state and raise the event itself.
  int Connect(const CONN_ADDRESS* remote, const CONN_ADDRESS*, int mode) override {
    ConnAddressCopy(remote, &connected_to);
    connect_mode = mode;
    if (!(mode & 1)) wire_state = PORT_STATE_CONNECTED;
    return connect_answer;
  }
  int Connect2(const CONN_ADDRINFO_EX*, int mode) override {
    connect_mode = mode;
    if (!(mode & 1)) wire_state = PORT_STATE_CONNECTED;
    return connect_answer;
  }
  int Control(int command, void*, int) override {
    controls.push_back(command);
    return 0;
  }
  // The buffers are joined into one string that stays here until a test takes it, so nothing
  // reaches the other side during the send.
  int Send(const conn_iobuf_t* buffers, int count, void*, const CONN_ADDRESS*) override {
    for (int i = 0; i < count; ++i) out.append(static_cast<const char*>(buffers[i].data), buffers[i].length);
    return 0;
  }
  int Close(int, int) override {
    ++closes;
    return 0;
  }
  // The request is read as an array of 32-bit integers whose second element is the timeout.
  // Without a hook each wait simply times out.
  int WaitEvents(void* request) override {
    ++waits;
    last_timeout = static_cast<int32_t*>(request)[1];
    return wait_hook ? wait_hook() : CONN_WAIT_TIMEOUT;
  }
  // Bytes from the network climb from here.
  int receive(const std::string& bytes) {
    // `HandleInput` takes memory that is not const, so it is given a private copy. The call goes
    // straight to `prev`, so the wire must already be bound below a channel.
    std::string copy = bytes;
    return prev->HandleInput(&copy[0], static_cast<int>(copy.size()), nullptr, 0);
  }

  int handle;
  int wire_state = PORT_STATE_NULL;
  int connect_answer = 0;
  int connect_mode = -1;
  CONN_ADDRESS connected_to{};
  std::vector<int> controls;
  std::string out;
  int closes = 0;
  int waits = 0;
  int last_timeout = 0;
  std::function<int()> wait_hook;
};

// The top of a test stack: what reaches the application.
class Top : public ConnPort {
 public:
  const char* GetName() override { return "top"; }
  // The error and the peer's subject are copied out during the call, so tests can read them later
  // without relying on the event's data still existing. A missing peer certificate gives an empty
  // subject.
  int RaiseEvent(int kind, void* data, int, CONN_ADDRESS*) override {
    kinds.push_back(kind);
    if (kind == PORT_EVENT_EXCEPTION && data) error = *static_cast<PORT_ERROR_INFO*>(data);
    if ((kind == SC_EVENT_CLIENT_DONE || kind == SC_EVENT_SERVER_DONE || kind == PORT_EVENT_TLS_READY) && data) {
      SC_CERT_PAIR* pair = static_cast<SC_CERT_PAIR*>(data);
      peer_subject = pair->peer ? pair->peer->subject : "";
    }
    return 0;
  }
  int HandleInput(void* data, int length, CONN_ADDRESS*, int) override {
    input.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return 0;
  }
  int Close(int, int) override {
    ++closes;
    return 0;
  }
  // The text is split over two buffers so that the channel has to gather them. With 9 characters
  // the halves are 4 and 5.
  int send(const std::string& text) {
    conn_iobuf_t b[2] = {{text.data(), static_cast<int>(text.size() / 2)},
                         {text.data() + text.size() / 2, static_cast<int>(text.size() - text.size() / 2)}};
    return Send(b, 2, nullptr, nullptr);
  }
  std::vector<int> kinds;
  PORT_ERROR_INFO error{};
  std::string input;
  std::string peer_subject;
  int closes = 0;
};

// top -> channel -> wire, destroyed together.
struct Stack {
  Top* top = new Top;
  ConnSecureChannel* channel;
  Wire* wire;
  // A channel passed in, such as a clone from `Clone`, becomes part of this stack and is deleted
  // with it; otherwise a new one is made.
  Stack(int handle, ConnSecureChannel* ch = nullptr) : channel(ch ? ch : new ConnSecureChannel), wire(new Wire(handle)) {
    top->Bind(channel);
    channel->Bind(wire);
  }
  // Destroying the top deletes the channel and the wire as well, so a test must not keep using
  // either once its `Stack` is gone.
  ~Stack() { top->Destroy(); }
  int configure(Config& c) { return channel->Control(CONN_SC_CONFIGURE, c.get(), sizeof(CONN_SC_CONFIG)); }
};

// The conversion takes two steps: the text and port first fill a host address, and the socket
// address is then derived from it.
CONN_ADDRESS socket_address(const char* ip, int port) {
  CONN_ADDRESS host, out;
  ConnInitHostPortAddress(&host, ip, port);
  ConnAddressGetSockAddr(&host, &out);
  return out;
}

// Moves bytes between two stacks until both wires are quiet.
void pump(Stack& a, Stack& b, int rounds = 20) {
  for (int i = 0; i < rounds && (!a.wire->out.empty() || !b.wire->out.empty()); ++i) {
    std::string ab, ba;
    ab.swap(a.wire->out);
    if (!ab.empty()) b.wire->receive(ab);
    ba.swap(b.wire->out);
    if (!ba.empty()) a.wire->receive(ba);
  }
}

class ConnSecureChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    material();
    conn_test::options_reset();
    // Both certificate stores are pointed at folders inside the test's temporary directory, so
    // results do not depend on certificates installed on the machine.
    plat::tls::store_set_folder(plat::tls::kStoreUser, stores.sub("user").c_str());
    plat::tls::store_set_folder(plat::tls::kStoreMachine, stores.sub("machine").c_str());
    // The first engine sets the engine's trace level from the options; do it now.
    CONN_SC_CONFIG empty = {};
    ISChannel* first = nullptr;
    ASSERT_EQ(ISChannel_Create(nullptr, &empty, &first), 0);
    // The engine was created just for its side effect on the trace level, so it is released at
    // once. Setting level 1 afterwards then holds for the test.
    first->Release();
    SChannelNT_SetTraceLevel(1);
  }
  // The store folders, the clock and the options outlive a single test, so each is put back here
  // even if the test did not change it.
  void TearDown() override {
    plat::tls::store_set_folder(plat::tls::kStoreUser, nullptr);
    plat::tls::store_set_folder(plat::tls::kStoreMachine, nullptr);
    plat::fake_clock_clear();
    conn_test::options_reset();
    SChannelNT_SetTraceLevel(1);
  }

  // A listening stack on 127.0.0.1:5061 and one connection accepted on it.
  void listen(Stack& listener, Config& sc) {
    // The fatal `ASSERT_` macros can be used here because the helper returns nothing. `accept`,
    // which returns a stack, has to use `EXPECT_` instead.
    ASSERT_EQ(listener.configure(sc), 0);
    CONN_ADDRESS local = socket_address("127.0.0.1", 5061);
    ASSERT_EQ(listener.channel->Listen(&local, 5, 0), 0);
    ASSERT_NE(listener.channel->engine(), nullptr);
  }
  // Follows the path of a real accept: the listener's channel is cloned, placed on a new wire and
  // told of the connection. The address pair holds the local end first and the peer second, and
  // the peer's port is derived from the handle, so handle 11 gives 40011. The caller owns the
  // returned stack.
  Stack* accept(Stack& listener, int handle) {
    ConnPort* clone = nullptr;
    EXPECT_EQ(listener.channel->Clone(&clone), 0);
    Stack* s = new Stack(handle, static_cast<ConnSecureChannel*>(clone));
    CONN_ADDRESS pair[2] = {socket_address("127.0.0.1", 5061), socket_address("127.0.0.1", 40000 + handle)};
    s->wire->wire_state = PORT_STATE_CONNECTED;
    EXPECT_EQ(s->channel->RaiseEvent(PORT_EVENT_ACCEPTED, nullptr, 0, pair), 0);
    return s;
  }
  // An asynchronous connect to 127.0.0.1:5061 whose transport then reports success.
  void connect(Stack& client, Config& cc) {
    ASSERT_EQ(client.configure(cc), 0);
    CONN_ADDRESS remote = socket_address("127.0.0.1", 5061);
    // Mode 1 returns before the transport is connected, so the channel is already in its client
    // phase while no handshake data can flow yet.
    ASSERT_EQ(client.channel->Connect(&remote, nullptr, 1), 0);
    EXPECT_EQ(client.channel->phase(), SC_PHASE_CLIENT);
    client.wire->wire_state = PORT_STATE_CONNECTED;
    EXPECT_EQ(client.channel->RaiseEvent(PORT_EVENT_CONNECTED, nullptr, 0, nullptr), 0);
  }
  TempDir stores;
};

TEST_F(ConnSecureChannelTest, ClientAndServerHandshakeThenData) {
  Config sc = Config::server(), cc = Config::client();
  Stack listener(10);
  listen(listener, sc);
  std::unique_ptr<Stack> server(accept(listener, 11));
  EXPECT_EQ(server->top->kinds, std::vector<int>{SC_EVENT_ACCEPTED});
  // No target name was configured, so the name comes from the peer's address.
  EXPECT_EQ(server->channel->target_host(), std::string("127.0.0.1"));

  Stack client(12);
  LogCapture log;
  connect(client, cc);
  EXPECT_EQ(client.top->kinds, std::vector<int>{SC_EVENT_CONNECTED});
  EXPECT_EQ(client.channel->GetState(), PORT_STATE_CONNECTING);  // transport connected, handshake running
  // Application data is refused until the handshake is finished, even though the transport below
  // is already connected.
  EXPECT_EQ(client.top->send("too early"), CONN_ERR_STATE);

  pump(client, *server);
  EXPECT_EQ(client.top->kinds, (std::vector<int>{SC_EVENT_CONNECTED, SC_EVENT_CLIENT_DONE}));
  EXPECT_EQ(server->top->kinds, (std::vector<int>{SC_EVENT_ACCEPTED, SC_EVENT_SERVER_DONE}));
  EXPECT_EQ(client.channel->GetState(), PORT_STATE_CONNECTED);
  EXPECT_EQ(client.top->peer_subject, "CN=sip.test");
  // The info part of the message joins the wire's handle, 12, with the remote address.
  EXPECT_EQ(log.at_level(8103),
            "Secure connection is established. type 'client', info '12-127.0.0.1:5061', issuer 'CN=Test CA', "
            "subject 'CN=sip.test'\n");

  ASSERT_EQ(client.top->send("from the client"), 0);
  // A TLS record carries at most 16384 bytes of plaintext, so 20000 bytes need at least two
  // records, and the receiver must deliver them in order.
  ASSERT_EQ(server->top->send(std::string(20000, 'x')), 0);  // past the gathering area
  pump(client, *server);
  EXPECT_EQ(server->top->input, "from the client");
  EXPECT_EQ(client.top->input, std::string(20000, 'x'));
}

TEST_F(ConnSecureChannelTest, AcceptedConnectionsShareTheListenerEngine) {
  Config sc = Config::server();
  // The listener is allocated with `new` so that it can be deleted halfway, before the accepted
  // connections have done their handshakes.
  Stack* listener = new Stack(20);
  listen(*listener, sc);
  ISChannel* parent = listener->channel->engine();
  std::unique_ptr<Stack> a(accept(*listener, 21)), b(accept(*listener, 22));
  // The clones refer to the listener's engine as a template but run engines of their own, so one
  // connection's handshake does not mix with another's.
  EXPECT_EQ(a->channel->template_engine(), parent);
  EXPECT_EQ(b->channel->template_engine(), parent);
  EXPECT_NE(a->channel->engine(), b->channel->engine());
  // From here the accepted stacks must work without the listener, so whatever they use of its
  // engine has to stay alive for them.
  delete listener;
  for (Stack* s : {a.get(), b.get()}) {
    Config cc = Config::client();
    Stack client(30);
    connect(client, cc);
    pump(client, *s);
    EXPECT_EQ(s->top->kinds.back(), SC_EVENT_SERVER_DONE);
    EXPECT_EQ(client.top->kinds.back(), SC_EVENT_CLIENT_DONE);
  }
}

TEST_F(ConnSecureChannelTest, FailedServerHandshakeClosesQuietly) {
  Config sc = Config::server();
  Stack listener(40);
  listen(listener, sc);
  std::unique_ptr<Stack> server(accept(listener, 41));
  LogCapture log;
  // The length is given explicitly because the text contains a zero byte that would otherwise end
  // it. The first 5 bytes form a valid TLS record header: handshake type, version 3.1 and a length
  // of 4. The 4 bytes that follow are no handshake message.
  server->wire->receive(std::string("\x16\x03\x01\x00\x04junk", 9));
  EXPECT_EQ(server->top->kinds, std::vector<int>{SC_EVENT_ACCEPTED});  // no exception climbed
  // A failed server handshake reaches the top as a close and not as an exception, and it must do
  // so once.
  EXPECT_EQ(server->top->closes, 1);
  EXPECT_EQ(server->channel->phase(), SC_PHASE_FAILED);
}

TEST_F(ConnSecureChannelTest, ClientFailuresRaiseSecurityExceptions) {
  struct Case {
    const char* what;
    const char* server_cert;
    int protocol;
    int os_error;
  };
  // The two cases fail at different moments. The expired certificate is found while the handshake
  // is being pumped, whereas an engine that cannot start fails inside the connected event itself,
  // so there `RaiseEvent` also answers with the error.
  const Case cases[] = {
      {"expired server certificate", "expired-full.pem", 0, CONN_ERR_IO},
      {"engine cannot start", "srv-full.pem", SC_PROTOCOL_SSLV3, CONN_ERR_CONNECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config sc;
    sc.certificate = path(c.server_cert);
    Stack listener(50);
    listen(listener, sc);
    std::unique_ptr<Stack> server(accept(listener, 51));
    Config cc = Config::client();
    cc.protocol = c.protocol;
    Stack client(52);
    ASSERT_EQ(client.configure(cc), 0);
    CONN_ADDRESS remote = socket_address("127.0.0.1", 5061);
    ASSERT_EQ(client.channel->Connect(&remote, nullptr, 1), 0);
    client.wire->wire_state = PORT_STATE_CONNECTED;
    int answer = client.channel->RaiseEvent(PORT_EVENT_CONNECTED, nullptr, 0, nullptr);
    pump(client, *server);
    // The list must not be empty before `back()` is called on it.
    ASSERT_FALSE(client.top->kinds.empty());
    EXPECT_EQ(client.top->kinds.back(), PORT_EVENT_EXCEPTION);
    EXPECT_EQ(client.top->error.status, CONN_ERR_SECURITY);
    EXPECT_EQ(client.top->error.os_error, c.os_error);
    EXPECT_EQ(client.channel->phase(), SC_PHASE_FAILED);
    if (c.os_error == CONN_ERR_CONNECT) {
      EXPECT_EQ(answer, CONN_ERR_CONNECT);
    }
  }
}

TEST_F(ConnSecureChannelTest, UpgradeSendsEarlyDataAndRaises17) {
  Config sc = Config::server(), cc = Config::client();
  Stack server(60), client(61);
  // An upgrade starts TLS on a connection that already exists, so both wires are marked connected
  // by hand and no connect or accept event is raised.
  server.wire->wire_state = client.wire->wire_state = PORT_STATE_CONNECTED;
  CONN_ADDRESS peer = socket_address("127.0.0.1", 5061);
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  cc.key = path("cli.key");
  LogCapture log;
  ASSERT_EQ(server.channel->Upgrade(sc.get(), 1, nullptr, 0, &peer, nullptr), 0);
  // The third and fourth arguments are data to send along with the upgrade and its length, 11 for
  // "early words". It comes out at the server as ordinary decrypted input. The host name passed
  // here is used in place of the peer's address.
  ASSERT_EQ(client.channel->Upgrade(cc.get(), 0, "early words", 11, &peer, "sip.test"), 0);
  EXPECT_EQ(client.channel->target_host(), std::string("sip.test"));
  pump(client, server);
  // An upgraded channel reports one ready event on both sides, not the client or server done
  // events of a normal connect.
  EXPECT_EQ(client.top->kinds, std::vector<int>{PORT_EVENT_TLS_READY});
  EXPECT_EQ(server.top->kinds, std::vector<int>{PORT_EVENT_TLS_READY});
  EXPECT_EQ(server.top->input, "early words");
  // The trace names the certificate and authority files but prints asterisks for the key, so not
  // even the key file's path may appear.
  EXPECT_TRUE(log.has("upgrade: null,*****," + path("ca.pem") + "\n")) << log.text();
  EXPECT_FALSE(log.has(path("cli.key"))) << log.text();
}

TEST_F(ConnSecureChannelTest, SynchronousConnects) {
  for (int use_connect2 = 0; use_connect2 < 2; ++use_connect2) {
    SCOPED_TRACE(use_connect2 ? "Connect2" : "Connect");
    Config sc = Config::server(), cc = Config::client();
    Stack listener(70);
    listen(listener, sc);
    std::unique_ptr<Stack> server(accept(listener, 71));
    Stack client(72);
    ASSERT_EQ(client.configure(cc), 0);
    // Each wait moves what is on the wires, as the transport's completions would.
    client.wire->wait_hook = [&] {
      // One round per wait forces the connect to wait more than once. The timeout returned here
      // means that one slice has passed, not that the connect has failed, so the channel keeps
      // waiting.
      pump(client, *server, 1);
      return CONN_WAIT_TIMEOUT;
    };
    int r;
    if (use_connect2) {
      // `Connect2` receives a host name and not a socket address, so both ways of naming the
      // server are covered by the loop.
      CONN_ADDRINFO_EX info = {};
      snprintf(info.host, sizeof(info.host), "sip.test");
      r = client.channel->Connect2(&info, 0);
    } else {
      CONN_ADDRESS remote = socket_address("127.0.0.1", 5061);
      r = client.channel->Connect(&remote, nullptr, 0);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(client.channel->phase(), SC_PHASE_ESTABLISHED);
    EXPECT_TRUE(client.top->kinds.empty());  // the caller learns it from the answer
    // The channel waits in slices of 100, which lets it look at the handshake and at the overall
    // time limit between them.
    EXPECT_EQ(client.wire->last_timeout, 100);
    EXPECT_EQ(client.top->send("after sync"), 0);
    pump(client, *server);
    EXPECT_EQ(server->top->input, "after sync");
  }
}

TEST_F(ConnSecureChannelTest, SynchronousConnectTimesOut) {
  // With a fake clock the time limit is reached at once in real time, and the number of waits can
  // be predicted.
  plat::fake_clock_set(1000000, 5000);
  Config cc = Config::client();
  Stack client(80);
  ASSERT_EQ(client.configure(cc), 0);
  client.wire->wait_hook = [] {
    plat::fake_clock_advance(100);
    return CONN_WAIT_TIMEOUT;
  };
  CONN_ADDRINFO_EX info = {};
  snprintf(info.host, sizeof(info.host), "sip.test");
  EXPECT_EQ(client.channel->Connect2(&info, 0), CONN_ERR_TIMEOUT);
  // Each wait moves the clock by 100, so 300 waits make up the limit of 30000. The upper bound
  // leaves room for two further waits around the moment the limit is reached.
  EXPECT_GE(client.wire->waits, 300);
  EXPECT_LE(client.wire->waits, 302);

  // A poll failure ends the wait with its status.
  Stack other(81);
  ASSERT_EQ(other.configure(cc), 0);
  other.wire->wait_hook = [] { return CONN_ERR_HANDLE; };
  EXPECT_EQ(other.channel->Connect2(&info, 0), CONN_ERR_HANDLE);
}

TEST_F(ConnSecureChannelTest, ControlCloneAndInputWithoutEngine) {
  Stack s(90);
  EXPECT_STREQ(s.channel->GetName(), "SChannel");
  Config cc = Config::client();
  cc.target = "named.test";
  EXPECT_EQ(s.channel->Control(CONN_SC_CONFIGURE, nullptr, sizeof(CONN_SC_CONFIG)), CONN_ERR_ARG);
  // The size must match the configuration structure, so a different one is refused before any
  // setting is taken over.
  EXPECT_EQ(s.channel->Control(CONN_SC_CONFIGURE, cc.get(), 120), CONN_ERR_ARG);
  EXPECT_EQ(s.configure(cc), 0);
  EXPECT_EQ(s.channel->target_host(), std::string("named.test"));
  // A command the channel does not handle is passed down, and the wire records it.
  EXPECT_EQ(s.channel->Control(3001, nullptr, 0), 0);
  EXPECT_EQ(s.wire->controls, std::vector<int>{3001});
  char bytes[] = "x";
  // Being configured does not create an engine; that waits for a connect, listen or upgrade. Input
  // arriving before then is refused and does not reach the top.
  EXPECT_EQ(s.channel->HandleInput(bytes, 1, nullptr, 0), 2001);

  ConnPort* clone = nullptr;
  ASSERT_EQ(s.channel->Clone(&clone), 0);
  // The target host belongs to one connection, so a clone starts without it.
  EXPECT_STREQ(static_cast<ConnSecureChannel*>(clone)->target_host(), "");
  clone->Destroy();
}

TEST_F(ConnSecureChannelTest, ClientStackAgainstOpensslServer) {
  int port = free_port();
  // With `-naccept 1` the server takes a single connection and then exits. The test therefore
  // waits for the printed "ACCEPT" and does not probe the port, which would use up that
  // connection.
  sp_test::PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                               path("srv.pem"), "-key", path("srv.key"), "-naccept", "1"},
                              tool_options());
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", 15000)) << server.Output();
  Config cc = Config::client();
  cc.target = "sip.test";
  // The real descriptor is not known yet, so 0 holds its place until the socket is connected.
  Stack client(0);
  ASSERT_EQ(client.configure(cc), 0);
  CONN_ADDRESS remote = socket_address("127.0.0.1", port);
  ASSERT_EQ(client.channel->Connect(&remote, nullptr, 1), 0);
  // The stack's own connect above opened nothing, because the wire merely records it. This call
  // makes the real connection.
  int fd = connect_loopback(port, 15000);
  ASSERT_GE(fd, 0);
  // The descriptor must be in place before the connected event, since the handshake's log message
  // is built from it.
  client.wire->handle = fd;
  client.wire->wire_state = PORT_STATE_CONNECTED;
  EXPECT_EQ(client.top->send("too early"), CONN_ERR_STATE);
  LogCapture log;
  ASSERT_EQ(client.channel->RaiseEvent(PORT_EVENT_CONNECTED, nullptr, 0, nullptr), 0);
  // The wire's output goes to the socket, the socket's input climbs the stack.
  auto run = [&](const std::function<bool()>& done) {
    char buf[16384];
    // The loop is bounded: 300 passes with a poll of 50 ms each give about 15 seconds of idle
    // waiting. `done` is tested first, so a condition that already holds does no input or output.
    for (int i = 0; i < 300 && !done(); ++i) {
      if (!client.wire->out.empty()) {
        (void)!send(fd, client.wire->out.data(), client.wire->out.size(), MSG_NOSIGNAL);
        client.wire->out.clear();
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero means the server closed the connection and a negative value means an error; in both
        // cases no more input will come.
        if (n <= 0) break;
        client.wire->receive(std::string(buf, static_cast<size_t>(n)));
      }
    }
    // The condition is evaluated once more, because the loop can also end on its pass limit or on
    // a closed socket.
    return done();
  };
  ASSERT_TRUE(run([&] { return client.top->kinds.size() >= 2; })) << server.Output();
  EXPECT_EQ(client.top->kinds, (std::vector<int>{SC_EVENT_CONNECTED, SC_EVENT_CLIENT_DONE}));
  EXPECT_EQ(log.at_level(8103), "Secure connection is established. type 'client', info '" + std::to_string(fd) +
                                    "-127.0.0.1:" + std::to_string(port) +
                                    "', issuer 'CN=Test CA', subject 'CN=sip.test'\n");
  ASSERT_EQ(client.top->send("ping over the stack\n"), 0);
  // The message so far lies in the wire's buffer; this runs the loop until it has been written to
  // the socket.
  run([&] { return client.wire->out.empty(); });
  EXPECT_TRUE(server.WaitForOutput("ping over the stack", 15000)) << server.Output();
  server.Send("pong over the stack\n");
  EXPECT_TRUE(run([&] { return client.top->input.find("pong over the stack") != std::string::npos; }));
  close(fd);
}

TEST_F(ConnSecureChannelTest, NoSecretInAnyTrace) {
  const std::string key = read_file(path("srv.key"));
  // The first line of a PEM file is its header, so the sample starts after the first newline and
  // takes 40 characters of the key itself. It is found even if a trace drops the header.
  const std::string body = key.substr(key.find('\n') + 1, 40);
  const std::string client_key = read_file(path("cli.key"));
  const std::string client_body = client_key.substr(client_key.find('\n') + 1, 40);
  // Both the general trace and the engine's own trace are raised, so that as much as possible is
  // written before the text is searched. The block below ends before the log is read, which
  // includes the traces written while the stacks are destroyed.
  conn_set_trace_flags(static_cast<int>(CONN_TF_EVERYTHING));
  SChannelNT_SetTraceLevel(8);
  LogCapture log;
  {
    Config sc;
    sc.certificate = path("srv.pem");
    // The key is given as PEM text here and not as a file name, so its contents pass through the
    // configuration and could end up in a trace.
    sc.key = key;
    Stack listener(95);
    listen(listener, sc);
    std::unique_ptr<Stack> server(accept(listener, 96));
    Config cc = Config::client();
    // Certificate and key as one PEM text, key also given alone.
    cc.key = read_file(path("cli.key"));
    cc.certificate = read_file(path("cli.pem")) + cc.key;
    Stack client(97);
    connect(client, cc);
    pump(client, *server);
    EXPECT_EQ(client.top->kinds.back(), SC_EVENT_CLIENT_DONE);
    Stack upgraded(98);
    CONN_ADDRESS peer = socket_address("127.0.0.1", 5061);
    // This call is made for the trace line it writes, which is looked for below.
    upgraded.channel->Upgrade(cc.get(), 0, nullptr, 0, &peer, nullptr);
  }
  const std::string text = log.text();
  // Finding this line proves that tracing was on; with an empty log the searches after it would
  // succeed without showing anything.
  EXPECT_NE(text.find("upgrade: (PEM text),*****,"), std::string::npos);
  EXPECT_EQ(text.find(body), std::string::npos);
  EXPECT_EQ(text.find(client_body), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
