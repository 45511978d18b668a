#include <string>

#include "framing/ConnSimpleProtocol.h"
#include "framing_test_support.h"

namespace {

using framing_test::be32;
using framing_test::bytes;
using framing_test::frame;
using framing_test::LowerPort;
using framing_test::UpperPort;

const std::string kMarker = "$PACKET EXTENSION V1.00$";

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string extension(uint32_t total) { return be32(28) + kMarker + be32(total); }

class SimpleTest : public framing_test::FramingTest {
 protected:
  void SetUp() override {
    FramingTest::SetUp();
    proto = Build<ConnSimpleProtocol>(&upper, &lower);
  }
  int Send(const std::string& data, void* cookie = nullptr) {
    conn_iobuf_t b = {data.data(), static_cast<int>(data.size())};
    return proto->Send(&b, 1, cookie, nullptr);
  }
  ConnSimpleProtocol* proto = nullptr;
  UpperPort* upper = nullptr;
  LowerPort* lower = nullptr;
};

// What one Send puts on the wire, and in how many sends down of how many buffers.
TEST_F(SimpleTest, FramesOnTheWire) {
  struct Case {
    size_t size;
    std::vector<int> counts;
  };
  const Case cases[] = {
      {0, {2}},  // a lone zero length
      {1, {2}},
      {16380, {2}},            // the largest single frame
      {16381, {5}},            // extension header, a chunk of 16380 and one of 1
      {1048576, {63, 62, 6}},  // 65 chunks: header and 31, then 31, then 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    lower->sends.clear();
    lower->counts.clear();
    std::string data = pattern(c.size);
    ASSERT_EQ(Send(data), CONN_SUCCESS);
    EXPECT_EQ(lower->counts, c.counts);
    std::string expected;
    if (c.size <= 16380) {
      expected = frame(data);
    } else {
      expected = extension(static_cast<uint32_t>(c.size));
      for (size_t at = 0; at < c.size; at += 16380) expected += frame(data.substr(at, 16380));
    }
    EXPECT_TRUE(lower->Sent() == expected);
  }
  // The bytes of the 16380 and 16381 cases, spelled out.
  lower->sends.clear();
  Send(pattern(16380));
  EXPECT_EQ(lower->sends[0].substr(0, 4), bytes({0, 0, 0x3F, 0xFC}));
  lower->sends.clear();
  Send(pattern(16381));
  EXPECT_EQ(lower->sends[0].substr(0, 32), bytes({0, 0, 0, 0x1C}) + kMarker + bytes({0, 0, 0x3F, 0xFD}));
  EXPECT_EQ(lower->sends[0].substr(32, 4), bytes({0, 0, 0x3F, 0xFC}));
  EXPECT_EQ(lower->sends[0].substr(32 + 4 + 16380, 4), bytes({0, 0, 0, 1}));
}

TEST_F(SimpleTest, ChunksNeverSpanTwoBuffers) {
  std::string a = pattern(10000), b = pattern(7000);
  conn_iobuf_t list[3] = {{a.data(), 10000}, {nullptr, 0}, {b.data(), 7000}};
  ASSERT_EQ(proto->Send(list, 3, nullptr, nullptr), CONN_SUCCESS);
  EXPECT_EQ(lower->counts, std::vector<int>{5}) << "the empty buffer makes no chunk";
  EXPECT_TRUE(lower->Sent() == extension(17000) + frame(a) + frame(b));

  // Small messages go as one frame of all the buffers, in order.
  lower->sends.clear();
  conn_iobuf_t two[2] = {{"ab", 2}, {"cde", 3}};
  ASSERT_EQ(proto->Send(two, 2, nullptr, nullptr), CONN_SUCCESS);
  EXPECT_EQ(lower->Sent(), frame("abcde"));
}

TEST_F(SimpleTest, SendRefusalsAndCookies) {
  EXPECT_EQ(proto->Send(nullptr, 1, nullptr, nullptr), CONN_ERR_ARG);
  EXPECT_TRUE(logged("Invalid argument 'buffer' == null\n")) << log();
  conn_iobuf_t many[9] = {};
  EXPECT_EQ(proto->Send(many, 9, nullptr, nullptr), CONN_ERR_ARG);
  conn_iobuf_t negative = {"x", -1};
  EXPECT_EQ(proto->Send(&negative, 1, nullptr, nullptr), CONN_ERR_ARG);
  EXPECT_TRUE(lower->sends.empty());

  // With a completion cookie the buffers go down as they are.
  int cookie = 0;
  ASSERT_EQ(Send("raw", &cookie), CONN_SUCCESS);
  EXPECT_EQ(lower->Sent(), "raw");
  EXPECT_EQ(lower->cookies[0], &cookie);

  // A failing send down ends an extended message there.
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  lower->sends.clear();
  lower->sendAnswer = CONN_ERR_SEND;
  EXPECT_EQ(Send(pattern(1048576)), CONN_ERR_SEND);
  EXPECT_EQ(lower->sends.size(), 1u);
  EXPECT_TRUE(logged("Port::Send(temp,bufCount,0,addr)= 1008\n")) << log();
}

// Input cut into pieces of any size gives the same messages, each dispatched once per input.
TEST_F(SimpleTest, AssemblesMessagesFromAnyPieces) {
  std::string big = pattern(40000);
  std::string stream = frame("first") + be32(0) + frame("second") + extension(40000);
  for (size_t at = 0; at < big.size(); at += 16380) stream += frame(big.substr(at, 16380));
  stream += frame(pattern(16383));  // the longest frame accepted
  const std::vector<std::string> expected = {"first", "second", big, pattern(16383)};

  for (size_t piece : {stream.size(), size_t(1), size_t(3), size_t(4093)}) {
    SCOPED_TRACE(piece);
    upper->requests.clear();
    upper->dispatches = 0;
    int inputs = 0;
    for (size_t at = 0; at < stream.size(); at += piece, ++inputs)
      ASSERT_EQ(lower->Inject(stream.substr(at, piece)), CONN_SUCCESS);
    EXPECT_TRUE(upper->requests == expected) << upper->requests.size();
    EXPECT_EQ(upper->dispatches, inputs);
  }
}

TEST_F(SimpleTest, TwoMessagesInOneInputOneDispatch) {
  std::string input = frame("one") + frame("two");
  upper->lastRequest = &input;
  // The flags of a transport's input are a poll request cut to 32 bits: never passed on.
  ASSERT_EQ(proto->HandleInput(&input[0], static_cast<int>(input.size()), nullptr, 0x5A5A5A5A), CONN_SUCCESS);
  EXPECT_EQ(upper->requests, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(upper->dispatches, 1);
  EXPECT_EQ(upper->lastRequest, nullptr);
}

// What the sender makes, the receiver takes back whole.
TEST_F(SimpleTest, RoundTripOfALargeMessage) {
  std::string data = pattern(1048576);
  ASSERT_EQ(Send(data), CONN_SUCCESS);
  for (const std::string& piece : lower->sends) ASSERT_EQ(lower->Inject(piece), CONN_SUCCESS);
  ASSERT_EQ(upper->requests.size(), 1u);
  EXPECT_TRUE(upper->requests[0] == data);
}

TEST_F(SimpleTest, FramingErrors) {
  struct Case {
    std::string header;
    const char* trace;
  };
  const Case cases[] = {
      {bytes({0, 0, 0x40, 0x00}), "conn:sp: wrong protocol\nheader 4\n"},
      {bytes({'p', '2', 0, 0}), "conn:sp: wrong protocol configured, addp detected\nheader 4\n"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF}), "conn:sp: wrong protocol\nheader 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TearDown();
    SetUp();
    capture.clear();
    // A message completed before the error in the same input stays queued.
    EXPECT_EQ(lower->Inject(frame("kept") + c.header + "tail"), CONN_ERR_PROTOCOL);
    EXPECT_EQ(proto->ReceiveState(), ConnSimpleProtocol::RX_FAILED);
    EXPECT_EQ(upper->requests, std::vector<std::string>{"kept"});
    EXPECT_EQ(upper->dispatches, 0);
    EXPECT_EQ(upper->ExceptionStatus(), CONN_ERR_PROTOCOL);
    EXPECT_EQ(log().find(c.trace), 0u) << log();
    // Nothing later is read.
    EXPECT_EQ(lower->Inject(frame("late")), CONN_ERR_PROTOCOL);
    EXPECT_EQ(upper->requests.size(), 1u);
    EXPECT_EQ(upper->Count(PORT_EVENT_EXCEPTION), 1);
  }
}

// The announced total of an extended message is bounded before anything is allocated.
TEST_F(SimpleTest, ExtendedTotalAboveTheMaximumCloses) {
  for (uint32_t total : {0xFFFFFFFFu, 16u * 1024u * 1024u + 1u, 0u}) {
    SCOPED_TRACE(total);
    TearDown();
    SetUp();
    EXPECT_EQ(lower->Inject(extension(total) + frame("x")), CONN_ERR_PROTOCOL);
    EXPECT_EQ(upper->ExceptionStatus(), CONN_ERR_PROTOCOL);
    EXPECT_EQ(lower->closes, 1);
    EXPECT_TRUE(upper->requests.empty());
  }
  // The bound is the library's tunable; a total right at it is carried.
  TearDown();
  SetUp();
  conn_set_max_message_size(20000);
  std::string data = pattern(20000);
  ASSERT_EQ(Send(data), CONN_SUCCESS);
  ASSERT_EQ(lower->Inject(lower->Sent()), CONN_SUCCESS);
  EXPECT_TRUE(upper->requests.size() == 1 && upper->requests[0] == data);
  EXPECT_EQ(lower->Inject(extension(20001)), CONN_ERR_PROTOCOL);
  EXPECT_EQ(lower->closes, 1);
}

TEST_F(SimpleTest, ChunkBeyondTheAnnouncedTotalIsMalformed) {
  EXPECT_EQ(lower->Inject(extension(16390) + frame(pattern(16380)) + frame(pattern(11))), CONN_ERR_PROTOCOL);
  EXPECT_TRUE(logged("conn:sp: detected malformed message.  bodySize = 16390, bodyPtr = 16380, size = 11\n")) << log();
  EXPECT_TRUE(upper->requests.empty());
}

TEST_F(SimpleTest, RefusedRequestFailsTheInput) {
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  upper->addAnswer = CONN_ERR_NOMEM;
  EXPECT_EQ(lower->Inject(frame("one")), CONN_ERR_PROTOCOL);
  EXPECT_TRUE(logged("Error handle request\n")) << log();
  EXPECT_EQ(lower->Inject(frame("two")), CONN_ERR_PROTOCOL);
}

TEST_F(SimpleTest, CloneStartsAfresh) {
  lower->Inject(be32(10) + "half");
  ConnPort* copy = nullptr;
  ASSERT_EQ(proto->Clone(&copy), CONN_SUCCESS);
  EXPECT_STREQ(copy->GetName(), "simple");
  UpperPort* other = new UpperPort();
  LowerPort* below = new LowerPort(10);
  other->Bind(copy);
  copy->Bind(below);
  ASSERT_EQ(below->Inject(frame("whole")), CONN_SUCCESS);
  EXPECT_EQ(other->requests, std::vector<std::string>{"whole"});
}

}  // namespace

namespace {

// The framing over a real TCP transport, read and written by the test's own socket.
class SimpleWireTest : public fd_test::SelectTest {
 protected:
  void SetUp() override {
    fd_test::SelectTest::SetUp();
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = fd_test::loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    top = new UpperPort();
    ConnSimpleProtocol* proto = new ConnSimpleProtocol(top);
    FDTCPPort* transport = new FDTCPPort(&queue, -1);
    top->Bind(proto);
    proto->Bind(transport);
    CONN_ADDRESS remote = fd_test::host_port(fd_test::local_port(listener));
    ASSERT_EQ(transport->Connect(&remote, nullptr, 1), CONN_SUCCESS);
    ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CONNECTED) != nullptr; }));
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    close(listener);
    fd_test::SelectTest::TearDown();
  }
  // Pumps the queue while the peer reads what arrives.
  std::string Read(size_t n) {
    std::string got;
    Pump(
        [&] {
          char buffer[65536];
          ssize_t r;
          while ((r = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) got.append(buffer, static_cast<size_t>(r));
          return got.size() >= n;
        },
        10000);
    return got;
  }
  framing_test::Hooks hooks{false};
  int listener = -1;
  int peer = -1;
  UpperPort* top = nullptr;
};

TEST_F(SimpleWireTest, BytesOnTheWire) {
  for (size_t size : {size_t(16380), size_t(16381), size_t(1048576)}) {
    SCOPED_TRACE(size);
    std::string data = pattern(size);
    conn_iobuf_t b = {data.data(), static_cast<int>(size)};
    ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
    std::string expected;
    if (size <= 16380) {
      expected = bytes({0, 0, 0x3F, 0xFC}) + data;
    } else {
      expected = extension(static_cast<uint32_t>(size));
      for (size_t at = 0; at < size; at += 16380) expected += frame(data.substr(at, 16380));
    }
    std::string got = Read(expected.size());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

TEST_F(SimpleWireTest, InputInOneBytePieces) {
  std::string stream =
      frame("alpha") + be32(0) + frame("beta") + extension(16390) + frame(pattern(16380)) + frame(pattern(10));
  for (size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(send(peer, &stream[i], 1, 0), 1);
    CONN_POLL_REQUEST r = {};
    r.timeout = 5;
    queue.WaitEvents(&r);
  }
  ASSERT_EQ(send(peer, stream.data() + 64, stream.size() - 64, 0), static_cast<ssize_t>(stream.size() - 64));
  ASSERT_TRUE(Pump([&] { return top->requests.size() == 3; }));
  EXPECT_EQ(top->requests[0], "alpha");
  EXPECT_EQ(top->requests[1], "beta");
  EXPECT_TRUE(top->requests[2] == pattern(16380) + pattern(10));
}

}  // namespace
