/*
 * Tests the pipe transport, which carries pipes over Unix sockets, as client and as server against
 * socat, raw sockets and the library itself. A runtime folder set through XDG_RUNTIME_DIR keeps
 * the sockets apart from those of other programs, and pipe names are turned into socket paths to
 * reach the same pipe from outside. The fixture's tests drive ports directly with Pump. The
 * instance test uses the public calls, whose callbacks leave their results in globals while
 * ConnPollQueue runs.
 */
#include "iocp/WIOCPPipePort.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <sstream>

#include "api/conn_connection.h"
#include "ports/conn_queue.h"
#include "iocp/WIOCPQueue.h"
#include "connlib_test_support.h"
#include "transport_test_support.h"
#include "common2/src/base/xkvlist.h"

namespace {

using transport_test::TopPort;

// Pipes live in a runtime folder of the test's own.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    char folder[] = "/tmp/wiocp_run_XXXXXX";
    if (mkdtemp(folder)) path_ = folder;
    const char* old = getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (old) saved_ = old;
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (had_)
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    // The folder goes with whatever sockets are still in it, which a plain rmdir would refuse.
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << command;
  }
  // The socket of a pipe name.
  static std::string Socket(const char* pipeName) {
    char path[128] = {};
    EXPECT_EQ(plat::iocp::pipe_path(pipeName, path, sizeof(path)), 0) << pipeName;
    return path;
  }

 private:
  std::string path_, saved_;
  // Kept apart from saved_, so that a variable set to the empty string comes back as empty and an
  // unset one is unset again.
  bool had_ = false;
};

// True once a socket bound to the path listens (the kernel's table of Unix sockets shows
// the accepting flag): a server binds before it listens, and a connect in between is
// refused.
bool unix_listening(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    // Sockets without a name have no eighth field, so reading their line fails and they are
    // skipped. A path containing a blank would be cut at the blank and not match.
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    // The flags are printed in hexadecimal: 00010000 has the accepting bit and passes, 00000000
    // does not.
    if (name == path && (std::stoul(flags, nullptr, 16) & 0x10000u) != 0) return true;
  }
  return false;
}

bool wait_socket(const std::string& path, int ms = 5000) {
  // The default of 5000 gives 500 tries 10 ms apart. Less than 10 gives no try at all and answers
  // false.
  for (int i = 0; i < ms / 10; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && unix_listening(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string read_all(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WIOCPPipePortTest : public transport_test::IocpTest {
 protected:
  void SetUp() override {
    IocpTest::SetUp();
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_OPEN | CONN_TF_WRITE);
  }
  static CONN_ADDRESS Address(const char* text) {
    CONN_ADDRESS a;
    ConnInitPipeAddress(&a, text, 0);
    return a;
  }
  // Counts the instances still waiting for a client by following the listener's chain of
  // nextWaiting links.
  static int Waiting(WIOCPPipePort* listener) {
    int n = 0;
    for (WIOCPPipePort* i = listener->waiting; i; i = i->nextWaiting) ++n;
    return n;
  }
  // A member of the fixture object, so the folder and the variable are in place from before SetUp
  // until after TearDown.
  RuntimeFolder runtime;
};

TEST_F(WIOCPPipePortTest, AClientOpensThePipeOfThePrefixedNameAndTalksToItsServer) {
  struct Case {
    const char* text;      // the address text
    const char* pipeName;  // the pipe it names
  };
  // A bare name is put behind the fixed prefix seen in the first row. Text that is already a full
  // pipe path, here with "pipe" in lower case, is used unchanged.
  static const Case kCases[] = {
      {"abc", "\\\\.\\PIPE\\Korvane_abc"},
      {"\\\\.\\pipe\\direct", "\\\\.\\pipe\\direct"},
  };
  for (const Case& c : kCases) {
    std::string socket = RuntimeFolder::Socket(c.pipeName);
    // socat hands its one connection to cat, which sends back what it gets. The timeout ends the
    // process if the test stalls.
    sp_test::PeerProcess socat(sp_test::shell("timeout 10 socat UNIX-LISTEN:'" + socket + "' EXEC:cat"));
    ASSERT_TRUE(wait_socket(socket)) << socket;
    TopPort* top = nullptr;
    WIOCPPipePort* p = StackOf<WIOCPPipePort>("pipe", &top);
    EXPECT_EQ(p->GetPortType(), PORT_TYPE_PIPE);
    CONN_ADDRESS remote = Address(c.text);
    capture.clear();
    ASSERT_EQ(p->Connect(&remote, nullptr, 0), CONN_SUCCESS) << c.text << "\n" << capture.text();
    EXPECT_STREQ(p->name, c.pipeName);
    EXPECT_EQ(p->state, PORT_STATE_CONNECTING) << "until the posted completion";
    ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CONNECTED) != nullptr; }));
    EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
    conn_iobuf_t b = {"line\n", 5};
    ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
    ASSERT_TRUE(Pump([&] { return top->input == "line\n"; })) << top->input;
    EXPECT_EQ(p->Close(0, 0), CONN_PENDING) << "its read is out";
    ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CLOSED) != nullptr; }));
  }
  TopPort* top = nullptr;
  WIOCPPipePort* p = StackOf<WIOCPPipePort>("pipe", &top);
  CONN_ADDRESS nobody = Address("nobody");
  capture.clear();
  EXPECT_EQ(p->Connect(&nobody, nullptr, 0), CONN_ERR_CONNECT);
  EXPECT_NE(capture.text().find("ConnectNP(\\\\.\\PIPE\\Korvane_nobody) failed 2\n"), std::string::npos)
      << capture.text();
  // On Linux a Unix socket path has room for 108 bytes, so a name of 120 cannot fit and the
  // connect fails. The port that was refused just before is used again for this attempt.
  CONN_ADDRESS tooLong = Address(std::string(120, 'n').c_str());
  EXPECT_EQ(p->Connect(&tooLong, nullptr, 0), CONN_ERR_CONNECT);
}

TEST_F(WIOCPPipePortTest, AServerWithTwoInstancesServesTwoClientsAndANewInstanceTakesOver) {
  TopPort* listenerTop = nullptr;
  WIOCPPipePort* listener = StackOf<WIOCPPipePort>("pipe", &listenerTop);
  // Echo is switched on at the listener's top, while the clients' answers below come through the
  // accepted ports.
  listenerTop->echo = true;
  CONN_ADDRESS local = Address("srv");
  ASSERT_EQ(listener->ListenPipe(&local, 2), CONN_SUCCESS);
  EXPECT_EQ(listener->state, PORT_STATE_LISTEN);
  EXPECT_EQ(Waiting(listener), 2);
  // Another server of the name is refused.
  WIOCPPipePort* second = StackOf<WIOCPPipePort>("pipe");
  EXPECT_EQ(second->ListenPipe(&local, 1), CONN_ERR_LISTEN);
  std::string socket = RuntimeFolder::Socket("\\\\.\\PIPE\\Korvane_srv");
  // Two clients, each echoed its own line: one outside program, one of the test's.
  std::string answer = "/tmp/wiocp_pipe_answer_" + std::to_string(getpid());
  // printf ends at once, so socat meets the end of its input right after the line. The -t 3 keeps
  // it up to three seconds longer for the echo to arrive.
  sp_test::PeerProcess client(sp_test::shell("printf 'one\\n' | timeout 10 socat -t 3 - UNIX-CONNECT:'" + socket + "' > " + answer));
  int own = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to = {};
  to.sun_family = AF_UNIX;
  snprintf(to.sun_path, sizeof(to.sun_path), "%s", socket.c_str());
  // The kernel completes this connect as soon as there is room in the listener's backlog, so it
  // does not block although nothing pumps the queue yet.
  ASSERT_EQ(connect(own, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_EQ(write(own, "two\n", 4), 4);
  std::string ownAnswer;
  ASSERT_TRUE(Pump(
      [&] {
        char got[16];
        // Must not block: this same thread pumps the server, so waiting here would hold up the
        // very echo it waits for.
        ssize_t n = recv(own, got, sizeof(got), MSG_DONTWAIT);
        if (n > 0) ownAnswer.append(got, static_cast<size_t>(n));
        return ownAnswer == "two\n" && read_all(answer) == "one\n";
      },
      8000))
      << ownAnswer << "|" << read_all(answer);
  EXPECT_EQ(Waiting(listener), 2) << "new instances took over the waiting";
  int accepted = 0;
  // Null entries and the listener's own top are passed over. What remains with an accepted event
  // is one top for each client, two in all at this point.
  for (TopPort* t : TopPort::all())
    if (t && t != listenerTop && t->find(PORT_EVENT_ACCEPTED)) {
      ++accepted;
      EXPECT_EQ(t->next->GetPortType(), PORT_TYPE_PIPE);
    }
  EXPECT_EQ(accepted, 2);
  // A third client is served by one of them.
  int third = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(third, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_EQ(write(third, "3\n", 2), 2);
  std::string thirdAnswer;
  ASSERT_TRUE(Pump([&] {
    char got[8];
    ssize_t n = recv(third, got, sizeof(got), MSG_DONTWAIT);
    if (n > 0) thirdAnswer.append(got, static_cast<size_t>(n));
    return thirdAnswer == "3\n";
  }));
  close(own);
  close(third);
  // The shell writes into the answer file, so the client is waited for before the file is removed.
  client.Wait(5000);
  unlink(answer.c_str());
  // The listener's close ends its waiting instances with it.
  EXPECT_EQ(listener->Close(0, 0), CONN_SUCCESS);
  EXPECT_EQ(Waiting(listener), 0);
  EXPECT_NE(access(socket.c_str(), F_OK), 0) << "the server's entry is gone";
}

int g_server_handle = -1;
std::string g_server_input, g_client_input;
int g_client_connected = 0;

// The framed connections hand their messages over as requests of the input queue.
std::string take_requests(CONN_EVENT* e, bool echo) {
  std::string taken;
  // The handlers pass in whatever event they get, so one that carries no request queue yields an
  // empty string.
  if (e->event != PORT_EVENT_REQUESTS || !e->data) return taken;
  conn_queue* queue = static_cast<conn_queue*>(e->data);
  while (conn_queue_node* node = conn_queue_get(queue)) {
    taken.append(node->data, static_cast<size_t>(node->length));
    if (echo) ConnWrite(e->handle, node->data, node->length, nullptr);
    // The echo reads node->data, so the node is freed after ConnWrite has returned.
    conn_queue_free_node(node);
  }
  return taken;
}

int server_events(CONN_EVENT* e) {
  g_server_input += take_requests(e, true);
  if (e->event == PORT_EVENT_ACCEPTED) g_server_handle = e->handle;
  return 0;
}

int client_events(CONN_EVENT* e) {
  if (e->event == PORT_EVENT_CONNECTED) ++g_client_connected;
  g_client_input += take_requests(e, false);
  return 0;
}

void ServeAndEcho() {
  CONN_INFO sinfo = {};
  CONN_ADDRESS local;
  ConnInitPipeAddress(&local, "inst", 0);
  CONN_HANDLE server = -1;
  // The 2 asks for two instances, as ListenPipe does above. Both ends will live in this one
  // library instance.
  ASSERT_EQ(ConnCreateServer(&sinfo, &server_events, &local, 2, &server), CONN_SUCCESS);
  CONN_INFO cinfo = {};
  CONN_HANDLE client = -1;
  ASSERT_EQ(ConnConnectEx(&cinfo, &client_events, &local, nullptr, &client), CONN_SUCCESS);
  int count = 0;
  // One poll loop moves both ends, and it has to go on until both have reported, as either event
  // may come first. After 200 rounds it gives up and the checks below fail.
  for (int i = 0; i < 200 && (!g_client_connected || g_server_handle < 0); ++i) ConnPollQueue(0x80, 10, &count);
  ASSERT_EQ(g_client_connected, 1);
  ASSERT_GT(g_server_handle, 0);
  ASSERT_EQ(ConnWrite(client, "hello", 5, nullptr), CONN_SUCCESS);
  // Waiting for the client's text is enough: it can arrive only after server_events has taken the
  // message and written it back.
  for (int i = 0; i < 200 && g_client_input != "hello"; ++i) ConnPollQueue(0x80, 10, &count);
  EXPECT_EQ(g_server_input, "hello");
  EXPECT_EQ(g_client_input, "hello") << "echoed through both framings";
  uint64_t counters[12] = {};
  ConnIoCtl(-1, CONNLIB_STATISTICS, counters, sizeof counters);
  EXPECT_EQ(counters[11], 0u) << "no errors on the way";
}

// The older calls on the process instance of the completion-port provider.
void OlderCalls() {
  // Set for the length of conn_startup alone, so that later start-ups in this process do not see
  // it.
  setenv("KCTI_CONN_IOCP", "1", 1);
  ASSERT_EQ(conn_startup(), 0);
  unsetenv("KCTI_CONN_IOCP");
  XKVList* params = xkvlist_new();
  xkvlist_add_string(params, "path", "legacy");
  CONN_HANDLE legacy = conn_create_server(CONN_MODE_PIPE, params, nullptr, nullptr, nullptr);
  // The list still belongs to the caller after the server is made and is freed here.
  xkvlist_free(params);
  EXPECT_GT(legacy, 0);
  EXPECT_GT(conn_connect_pipe("legacy", nullptr, nullptr), 0);
  // The older call reports a pipe without a server as -1 in place of a handle, not as a status
  // code.
  EXPECT_EQ(conn_connect_pipe("nobody", nullptr, nullptr), -1);
  EXPECT_EQ(conn_cleanup(), 0);
}

TEST(WIOCPPipeInstance, ServerAndClientOfTheInstanceTalkOverAPipeAndTheOlderCallsReachIt) {
  conn_test::options_reset();
  RuntimeFolder runtime;
  // The globals outlive a test run, so a repeated run would otherwise start with the old handle
  // and text.
  g_server_handle = -1;
  g_server_input.clear();
  g_client_input.clear();
  g_client_connected = 0;
  {
    // Its scope ends before OlderCalls, which starts an instance of its own.
    connlib_test::Started instance(0, nullptr, CONN_PROVIDER_QUEUE);
    ASSERT_EQ(instance.status, CONN_SUCCESS);
    ServeAndEcho();
  }
  OlderCalls();
  conn_test::options_reset();
}

}  // namespace
