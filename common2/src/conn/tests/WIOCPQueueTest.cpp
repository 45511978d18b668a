/*
 * Tests the completion queue by itself, with its port factories, waits, posted records and buffer
 * pool, and then under a whole library instance. A completion starts with an operation begun on a
 * port and a record posted for it; WaitEvents takes it up and the port handles it by the record's
 * kind. The instance tests poll through ConnPollQueue in bounded loops until a global written by a
 * callback changes. One of them uses the threaded model, where the close is finished by the
 * library's own thread.
 */
#include "iocp/WIOCPQueue.h"

#include <atomic>
#include <thread>

#include "iocp/WIOCPEventPort.h"
#include "iocp/WIOCPPortFactory.h"
#include "iocp/WIOCPTCPPort.h"
#include "ports/conn_socket.h"
#include "connlib_test_support.h"
#include "transport_test_support.h"

namespace {

using transport_test::TopPort;

class WIOCPQueueTest : public transport_test::IocpTest {};

long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(WIOCPQueueTest, InitRegistersFiveFactoriesThatMakeUnconnectedPorts) {
  EXPECT_STREQ(q()->GetName(), "iocp");
  EXPECT_GE(q()->GetPortHandle(), 0);
  // Starts as a value that is neither null nor a real port, so finding null afterwards proves that
  // the failing call cleared it.
  ConnPort* clone = reinterpret_cast<ConnPort*>(1);
  EXPECT_EQ(q()->Clone(&clone), CONN_ERR_INIT);
  EXPECT_EQ(clone, nullptr);
  static const char* const kNames[] = {"tcp", "udp", "pipe", "file", "fd"};
  for (const char* name : kNames) {
    ConnPort* port = reinterpret_cast<ConnPort*>(1);
    // Makes just the next allocation fail: the first CreatePort runs out of memory and the second,
    // with the same name, succeeds.
    conn_test::wiocp_fail_next_port_allocation();
    EXPECT_EQ(q()->CreatePort(name, name, &port), CONN_ERR_NOMEM) << name;
    EXPECT_EQ(port, nullptr);
    ASSERT_EQ(q()->CreatePort(name, name, &port), CONN_SUCCESS) << name;
    EXPECT_STREQ(port->GetName(), name);
    EXPECT_EQ(port->GetPortHandle(), -1);
    // The port was never bound into a stack, so the test has to destroy it itself.
    port->Destroy();
  }
}

TEST_F(WIOCPQueueTest, AnIdleWaitTimesOutAfterItsTimeOrAtOnceInTheThreadedModel) {
  struct Case {
    uint32_t model;
    long low, high;
  };
  // Both rows ask for 100 ms. Model 0 has to wait for it, with 90 leaving room for timer error,
  // while model 4 must return in under 60 and so cannot have waited.
  static const Case kCases[] = {{0, 90, 600}, {4, 0, 60}};
  for (const Case& c : kCases) {
    WIOCPQueue* queue2 = new WIOCPQueue(&model);
    // The queue is counted by reference: the Release below gives this reference back, and there is
    // no delete.
    queue2->Retain("test");
    ASSERT_EQ(queue2->Init(&c.model), CONN_SUCCESS);
    EXPECT_EQ(queue2->threadModelNumber, static_cast<int>(c.model));
    CONN_POLL_REQUEST r = {};
    r.timeout = 100;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue2->WaitEvents(&r), CONN_WAIT_TIMEOUT) << c.model;
    EXPECT_GE(ElapsedMs(start), c.low) << c.model;
    EXPECT_LT(ElapsedMs(start), c.high) << c.model;
    queue2->Release("test");
  }
  CONN_POLL_REQUEST listed = {};
  int32_t handles[2] = {1, 5};
  // This queue does not wait for a chosen list of handles, so a request naming some gets an error
  // code of its own.
  listed.handles = handles;
  EXPECT_EQ(q()->WaitEvents(&listed), CONN_ERR_NO_HANDLE_WAIT);
}

TEST_F(WIOCPQueueTest, UpdateRefusesAMissingPortOrHandle) {
  capture.clear();
  EXPECT_EQ(q()->Update(nullptr), CONN_ERR_ARG);
  EXPECT_NE(capture.text().find("Invalid argument 'context' == null\n"), std::string::npos) << capture.text();
  WIOCPTCPPort* p = StackOf<WIOCPTCPPort>("tcp");
  EXPECT_EQ(q()->Update(p), CONN_ERR_INIT) << "no socket yet";
  // 6 is the Windows code for an invalid handle, kept in the trace although the test runs on
  // Linux.
  EXPECT_NE(capture.text().find("CreateIoCompletionPort failed: -1,6\n"), std::string::npos) << capture.text();
}

// A port whose completion records are of the test's making.
class RecordingPort : public WIOCPTCPPort {
 public:
  using WIOCPTCPPort::WIOCPTCPPort;
  // Replaces the real read handling, so no socket is needed. It must still call EndOp to balance
  // the BeginOp made by the test, or the port would go on counting a read as out.
  int HandleRead(uint32_t bytes, void*) override {
    reads.push_back(static_cast<int>(bytes));
    EndOp(WIOCP_OP_READ);
    return CONN_SUCCESS;
  }
  std::vector<int> reads;
};

TEST_F(WIOCPQueueTest, CompletionsGoToTheirPortByKindAndAnUnknownKindIsRefused) {
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  TopPort* top = new TopPort();
  RecordingPort* p = new RecordingPort(q());
  top->Bind(p);
  // Posted by address from the stack, so the wait below has to take it up before this function
  // ends.
  WIOCPRecord record = {};
  record.kind = WIOCP_OP_READ;
  p->BeginOp(WIOCP_OP_READ);
  ASSERT_EQ(q()->Post(p, &record), CONN_SUCCESS);
  // Compared with the count from before, as the queue may already have handled completions.
  uint64_t before = q()->completions;
  CONN_POLL_REQUEST r = {};
  r.timeout = 100;
  EXPECT_EQ(q()->WaitEvents(&r), CONN_SUCCESS);
  EXPECT_EQ(q()->completions, before + 1);
  ASSERT_EQ(p->reads.size(), 1u);
  EXPECT_EQ(p->reads[0], 1) << "a posted completion carries one byte";
  capture.clear();
  // Given to the port directly, without the queue, since 7 is no kind the port knows.
  record.kind = 7;
  EXPECT_EQ(p->HandleCompletion(&record, 0, nullptr), CONN_ERR_INTERNAL);
  EXPECT_NE(capture.text().find("Invalid event 7\n"), std::string::npos) << capture.text();
  // Without a record the connection hears of an I/O failure.
  p->SetState(PORT_STATE_CONNECTED);
  EXPECT_EQ(p->HandleCompletion(nullptr, 0, nullptr), CONN_ERR_IO);
  ASSERT_NE(top->find(PORT_EVENT_EXCEPTION), nullptr);
  EXPECT_EQ(top->find(PORT_EVENT_EXCEPTION)->error.status, CONN_ERR_IO);
}

TEST_F(WIOCPQueueTest, CloseWithoutTimeWaitsNotAtAllAndFreesThePooledBuffers) {
  void* a = q()->GetReadBuffer();
  void* b = q()->GetReadBuffer();
  ASSERT_TRUE(a && b);
  q()->PutReadBuffer(a);
  q()->PutReadBuffer(b);
  // Buffers that are handed back stay in the pool for reuse, which is why two are counted as free.
  EXPECT_EQ(q()->readBufferPool.free, 2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q()->Close(5000, 0), CONN_SUCCESS);
  // The limit of 50 ms shows that the 5000 passed to Close does not become a wait of that length.
  EXPECT_LT(ElapsedMs(start), 50);
  EXPECT_EQ(q()->readBufferPool.free, 0);
  // The list head is checked besides the count, so that a pool merely counted as empty does not
  // pass.
  EXPECT_EQ(q()->readBufferPool.free_list, nullptr);
  EXPECT_EQ(q()->state, PORT_STATE_CLOSED);
}

int g_event_kind = -1;
void* g_event_data = nullptr;
int g_event_size = -1;
// Records where the callback ran, which is what tells the posting thread from the polling one.
std::thread::id g_event_thread;

int library_events(CONN_EVENT* e) {
  g_event_kind = e->event;
  g_event_data = e->data;
  g_event_size = e->size;
  g_event_thread = std::this_thread::get_id();
  return 0;
}

TEST(WIOCPQueueInstance, AnEventPostedFromAnotherThreadIsRaisedOnTheWaitingThread) {
  conn_test::options_reset();
  g_event_kind = -1;
  connlib_test::Started instance(0, &library_events, CONN_PROVIDER_QUEUE);
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  IOQueue* queue = nullptr;
  ASSERT_EQ(instance.lib->GetQueue(&queue), CONN_SUCCESS);
  ASSERT_STREQ(queue->GetName(), "iocp");
  int marker = 0;
  std::thread poster([&] { EXPECT_EQ(queue->PostEvent(4, &marker, 77), CONN_SUCCESS); });
  // The poster has ended before the first poll, so the event can be raised only by a thread that
  // takes it off the queue.
  poster.join();
  int count = 0;
  for (int i = 0; i < 100 && g_event_kind != 4; ++i) ConnPollQueue(0x80, 20, &count);
  EXPECT_EQ(g_event_kind, 4);
  // The data pointer and the size must come through the queue unchanged.
  EXPECT_EQ(g_event_data, &marker);
  EXPECT_EQ(g_event_size, 77);
  EXPECT_EQ(g_event_thread, std::this_thread::get_id());
  // A record no completion carried is not left behind at clean-up.
  EXPECT_EQ(queue->PostEvent(4, &marker, 1), CONN_SUCCESS);
  int32_t list[2] = {1, 0};
  // The public call passes on the same refusal that WaitEvents gives for a list of handles.
  EXPECT_EQ(ConnPollHandle(list, 0x80, 10, &count), CONN_ERR_NO_HANDLE_WAIT);
}

// Atomic because in the threaded model the callback may run on another thread than the one reading
// the value. -1 means that nothing has been accepted yet.
std::atomic<int> g_accepted{-1};

int threaded_server(CONN_EVENT* e) {
  if (e->event == PORT_EVENT_ACCEPTED) g_accepted = e->handle;
  return 0;
}

TEST(WIOCPQueueInstance, TheThreadedLibraryClosesThroughItsIOThread) {
  conn_test::options_reset();
  g_accepted = -1;
  connlib_test::Started instance(CONN_MODEL_THREADED, nullptr, CONN_PROVIDER_QUEUE);
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  CONN_INFO sinfo = {};
  sinfo.protocol = 1;
  CONN_ADDRESS local;
  // Port 0 lets the system pick a free port, which is then asked back from the server.
  ConnInitHostPortAddress(&local, "127.0.0.1", 0);
  CONN_HANDLE server = -1;
  ASSERT_EQ(ConnCreateServer(&sinfo, &threaded_server, &local, 5, &server), CONN_SUCCESS);
  int port = 0;
  ASSERT_EQ(ConnControlGetSockPort(server, &port), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = fd_test::loopback(port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  int count = 0;
  for (int i = 0; i < 300 && g_accepted < 0; ++i) ConnPollQueue(0x790, 10, &count);
  ASSERT_GT(g_accepted.load(), 0);
  // The read outstanding makes the close pending; the I/O thread finishes it.
  EXPECT_EQ(ConnClose(g_accepted, 0), CONN_PENDING);
  pollfd r = {client, POLLIN, 0};
  // Waits at most three seconds for the end of the stream, where a bare recv would hang if the
  // close never finished.
  ASSERT_EQ(poll(&r, 1, 3000), 1);
  char c;
  EXPECT_EQ(recv(client, &c, 1, 0), 0) << "the accepted socket was closed";
  // The peer can see its end before the library gives up the handle, so polling goes on until the
  // handle is no longer known.
  for (int i = 0; i < 300 && ConnCheckHandle(g_accepted) == CONN_SUCCESS; ++i) ConnPollQueue(0x790, 10, &count);
  EXPECT_EQ(ConnCheckHandle(g_accepted), CONN_ERR_HANDLE);
  close(client);
}

}  // namespace
