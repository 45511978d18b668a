/*
 * Tests a protocol layer that leaves framing to a table of callbacks. Input injected at the lower
 * port passes through scan and extract, and complete packets appear as input events at the upper
 * port, while an incomplete one waits in the remainder. Data sent from the upper port passes
 * through the encoders to the lower port. The callbacks record their calls in static members, so
 * these are reset before each test, and a layer still initialised is closed before teardown so
 * that dispose runs.
 */
#include <string>
#include <vector>

#include "framing/ConnExternalProtocol.h"
#include "framing_test_support.h"

namespace {

using framing_test::bytes;
using framing_test::LowerPort;
using framing_test::UpperPort;

// A test framing: a 2-byte big-endian length, then the packet. Encoding wraps the data
// in angle brackets.
struct Handlers {
  // The members are static because the callbacks are plain functions, and the record they receive
  // belongs to the port, not to this struct.
  static int inits, disposes, initAnswer, scanOverride, encodedSize;
  static std::vector<void*> records;
  static std::string configured;
  // A nonzero initAnswer makes the start of a connection fail. The record is noted so that tests
  // can see whose record was passed.
  static int initialise(void* record) {
    ++inits;
    records.push_back(record);
    return initAnswer;
  }
  static void dispose(void* record) {
    ++disposes;
    records.push_back(record);
  }
  // The answer is the full packet length with its header, even when that many bytes have not
  // arrived yet. 0 asks for more input and a negative value is an error.
  static int scan(void*, const char* data, int length) {
    if (scanOverride != 0) return scanOverride;
    if (length < 2) return 0;
    // The casts keep a byte of 0x80 or more from turning negative. Header bytes 00 08 give 2 + 8 =
    // 10.
    return 2 + ((static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]));
  }
  // The packet points into the scanned input and is not a copy, so it is good just as long as that
  // input is.
  static int extract(void*, const char* data, int n, char** packet, int* length) {
    *packet = const_cast<char*>(data) + 2;
    *length = n - 2;
    return 0;
  }
  static int encode(void*, const char* data, int length, char** out, int* outLength) {
    // Static, because the caller receives a pointer into it after the return. The next call
    // overwrites it, so the result has to be used before another buffer is encoded.
    static std::string buffer;
    if (length > 0 && data[0] == '!') return -1;
    buffer = "<" + std::string(data, static_cast<size_t>(length)) + ">";
    *out = &buffer[0];
    *outLength = static_cast<int>(buffer.size());
    return 0;
  }
  static void configure(void*, XKVList*) { configured = "yes"; }
  // encode_into receives this number as its size and puts the closing bracket on the last byte: 4
  // bytes of data give 6, with the bracket at index 5. An override of 0 or more replaces it.
  static int size(void*, const char*, int length) { return encodedSize >= 0 ? encodedSize : length + 2; }
  static void encode_into(void*, const char* data, int length, char* buffer, int, int size) {
    buffer[0] = '[';
    memcpy(buffer + 1, data, static_cast<size_t>(length));
    buffer[size - 1] = ']';
  }
  static void reset() {
    inits = disposes = scanOverride = 0;
    initAnswer = 0;
    // The neutral value is -1 here, since 0 would count as a size to report.
    encodedSize = -1;
    records.clear();
    configured.clear();
  }
};
int Handlers::inits = 0;
int Handlers::disposes = 0;
int Handlers::initAnswer = 0;
int Handlers::scanOverride = 0;
int Handlers::encodedSize = -1;
std::vector<void*> Handlers::records;
std::string Handlers::configured;

protocol kFull = {&Handlers::initialise, &Handlers::dispose,   &Handlers::scan, &Handlers::extract,
                  &Handlers::encode,     &Handlers::configure, nullptr,         nullptr};
// This table sizes the result first and then encodes into a given buffer, where kFull returns a
// buffer of its own. kScanOnly has neither way to encode.
protocol kSized = {nullptr, nullptr, &Handlers::scan, &Handlers::extract,
                   nullptr, nullptr, &Handlers::size, &Handlers::encode_into};
protocol kScanOnly = {nullptr, nullptr, &Handlers::scan, &Handlers::extract, nullptr, nullptr, nullptr, nullptr};

// Writes the length high byte first, as scan reads it; a body of 8 bytes gives 00 08 and then the
// body.
std::string packet(const std::string& body) {
  return bytes({static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) + body;
}

class ExternalProtocolTest : public framing_test::FramingTest {
 protected:
  void SetUp() override {
    FramingTest::SetUp();
    Handlers::reset();
  }
  // A test that sets proto to null opts out of the closing event.
  void TearDown() override {
    // Closing disposes, as the connection's close would.
    if (proto && proto->initialised) lower->RaiseEvent(PORT_EVENT_CLOSED, nullptr, 0, nullptr);
    FramingTest::TearDown();
  }
  // Stacks the upper port, the layer under test and the lower port, and fills in the pointers to
  // both ends.
  void Make(protocol* descriptor) { proto = Build<ConnExternalProtocol>(&upper, &lower, descriptor); }
  std::vector<std::string> Inputs() const {
    std::vector<std::string> in;
    for (const fd_test::Seen& s : upper->seen)
      if (s.kind == PORT_EVENT_INPUT) in.push_back(s.data);
    return in;
  }
  ConnExternalProtocol* proto = nullptr;
  UpperPort* upper = nullptr;
  LowerPort* lower = nullptr;
};

TEST_F(ExternalProtocolTest, PacketSplitOverThreeInputs) {
  Make(&kScanOnly);
  std::string whole = packet("12345678");
  ASSERT_EQ(lower->Inject(whole.substr(0, 3)), CONN_SUCCESS);
  ASSERT_NE(proto->remainder, nullptr);
  // The header says 8, so 2 + 8 = 10 bytes are reserved at once and the second input, which brings
  // the total to 3 + 4 = 7, needs no new buffer.
  EXPECT_EQ(proto->remainderCapacity, 10) << "as long as the scan announced";
  EXPECT_EQ(proto->remainderLength, 3);
  ASSERT_EQ(lower->Inject(whole.substr(3, 4)), CONN_SUCCESS);
  EXPECT_EQ(proto->remainderCapacity, 10);
  EXPECT_EQ(proto->remainderLength, 7);
  EXPECT_TRUE(Inputs().empty());
  ASSERT_EQ(lower->Inject(whole.substr(7)), CONN_SUCCESS);
  EXPECT_EQ(Inputs(), std::vector<std::string>{"12345678"});
  EXPECT_EQ(proto->remainder, nullptr);
  EXPECT_EQ(proto->remainderLength, 0);
}

TEST_F(ExternalProtocolTest, ScanAskingForMoreKeepsEverything) {
  Make(&kScanOnly);
  ASSERT_EQ(lower->Inject("\x00"), CONN_SUCCESS);  // an empty string: nothing at all
  EXPECT_EQ(proto->remainder, nullptr);
  // One byte is less than a header, so scan answers 0 and no final length is known yet.
  ASSERT_EQ(lower->Inject(std::string(1, '\0')), CONN_SUCCESS);
  EXPECT_EQ(proto->remainderCapacity, 1) << "the scan could not tell: all input is kept";
  ASSERT_EQ(lower->Inject(bytes({3}) + "ab"), CONN_SUCCESS);
  EXPECT_EQ(proto->remainderLength, 4);
  EXPECT_EQ(proto->remainderCapacity, 4) << "grown to exactly what is kept";
  // The "c" completes the first packet, a whole second one follows, and the last zero byte is half
  // a header that must be kept for later input.
  ASSERT_EQ(lower->Inject("c" + packet("next") + std::string(1, '\0')), CONN_SUCCESS);
  EXPECT_EQ(Inputs(), (std::vector<std::string>{"abc", "next"}));
  EXPECT_EQ(proto->remainderLength, 1);
}

TEST_F(ExternalProtocolTest, TwoPacketsInOneInputGoUpInTurn) {
  Make(&kScanOnly);
  ASSERT_EQ(lower->Inject(packet("one") + packet("second")), CONN_SUCCESS);
  EXPECT_EQ(Inputs(), (std::vector<std::string>{"one", "second"}));
  EXPECT_EQ(proto->remainder, nullptr);
}

TEST_F(ExternalProtocolTest, ScanErrorsAndBounds) {
  struct Case {
    int scan;
    uint32_t limit;
  };
  // A limit of 0 leaves the default maximum in force. In the last row the announced length of 101
  // is just over the limit of 100.
  const Case cases[] = {
      {-1, 0},
      {16 * 1024 * 1024 + 1, 0},  // more than the library's maximum message size
      {0x7FFFFFFF, 0},
      {101, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan);
    // Each row needs a new layer and empty event lists, as the error and the limit of the row
    // before would otherwise carry over.
    TearDown();
    SetUp();
    if (c.limit) conn_set_max_message_size(c.limit);
    Make(&kScanOnly);
    Handlers::scanOverride = c.scan;
    EXPECT_EQ(lower->Inject("data"), CONN_ERR_PROTOCOL);
    EXPECT_EQ(upper->ExceptionStatus(), CONN_ERR_PROTOCOL);
    EXPECT_EQ(proto->remainder, nullptr) << "nothing was allocated for it";
  }
  // Input kept while the scan cannot tell is bounded the same way.
  TearDown();
  SetUp();
  conn_set_max_message_size(8);
  Make(&kScanOnly);
  ASSERT_EQ(lower->Inject(std::string(1, '\0')), CONN_SUCCESS);
  Handlers::scanOverride = 0;
  // 0x00 0x00 announces an empty packet; use a scan that keeps waiting instead.
  protocol waiting = kScanOnly;
  // This scan never learns a length, so the limit has to act on the bytes kept and not on an
  // announced size.
  waiting.scan = [](void*, const char*, int) { return 0; };
  proto->descriptor = &waiting;
  // 1 byte kept and 7 new ones make exactly 8, which the limit still allows; the next byte makes 9
  // and the kept input is released.
  ASSERT_EQ(lower->Inject("1234567"), CONN_SUCCESS);
  EXPECT_EQ(proto->remainderLength, 8);
  EXPECT_EQ(lower->Inject("9"), CONN_ERR_PROTOCOL);
  EXPECT_EQ(proto->remainder, nullptr);
}

TEST_F(ExternalProtocolTest, Encoding) {
  Make(&kFull);
  conn_iobuf_t two[2] = {{"ab", 2}, {"c", 1}};
  ASSERT_EQ(upper->Send(two, 2, nullptr, nullptr), CONN_SUCCESS);
  // Without a cookie each buffer is encoded and sent by itself, so two buffers give two sends.
  EXPECT_EQ(lower->sends, (std::vector<std::string>{"<ab>", "<c>"}));
  conn_iobuf_t bad = {"!x", 2};
  EXPECT_EQ(upper->Send(&bad, 1, nullptr, nullptr), CONN_ERR_PROTOCOL);
  // With a cookie the data goes down as it is.
  int cookie = 0;
  lower->sends.clear();
  ASSERT_EQ(upper->Send(two, 2, &cookie, nullptr), CONN_SUCCESS);
  EXPECT_EQ(lower->sends, std::vector<std::string>{"abc"});
  // A failing send down is answered.
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  // Encoding succeeds here, so the error comes from the port below; it must reach the caller
  // unchanged and be logged with its number.
  lower->sendAnswer = CONN_ERR_SEND;
  EXPECT_EQ(upper->Send(two, 2, nullptr, nullptr), CONN_ERR_SEND);
  EXPECT_TRUE(logged("ConnProtocol::Send(&temp,1,0,addr)= 1008\n")) << log();
}

TEST_F(ExternalProtocolTest, EncodingIntoTheCallsBuffer) {
  Make(&kSized);
  conn_iobuf_t b = {"data", 4};
  ASSERT_EQ(upper->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  EXPECT_EQ(lower->Sent(), "[data]");
  // A size beyond the buffer is refused and nothing goes out.
  lower->sends.clear();
  // 16384 is the largest encoded size accepted, so one more is refused. The next send reaches it
  // exactly with 16382 bytes and two brackets.
  Handlers::encodedSize = 16385;
  EXPECT_EQ(upper->Send(&b, 1, nullptr, nullptr), CONN_ERR_PROTOCOL);
  Handlers::encodedSize = 16384;
  std::string big(16382, 'x');
  conn_iobuf_t full = {big.data(), 16382};
  ASSERT_EQ(upper->Send(&full, 1, nullptr, nullptr), CONN_SUCCESS);
  ASSERT_EQ(lower->sends.size(), 1u);
  EXPECT_EQ(lower->sends[0].size(), 16384u);
}

TEST_F(ExternalProtocolTest, WithoutEncodersNothingIsSent) {
  Make(&kScanOnly);
  conn_iobuf_t b = {"data", 4};
  // The data is dropped and the send still counts as successful; only the form with a cookie goes
  // around the missing encoders.
  EXPECT_EQ(upper->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  EXPECT_TRUE(lower->sends.empty());
  int cookie = 0;
  EXPECT_EQ(upper->Send(&b, 1, &cookie, nullptr), CONN_SUCCESS);
  EXPECT_EQ(lower->Sent(), "data");
}

TEST_F(ExternalProtocolTest, ListenerInitialisesOnceEachAcceptedCloneAtItsEvent) {
  Make(&kFull);
  lower->state = PORT_STATE_NULL;
  ASSERT_EQ(upper->Listen(nullptr, 5, 0), CONN_SUCCESS);
  // Listening again must not initialise the same record a second time.
  ASSERT_EQ(upper->Listen(nullptr, 5, 0), CONN_SUCCESS);
  EXPECT_EQ(Handlers::inits, 1);
  EXPECT_EQ(Handlers::records[0], &upper->record);

  ConnPort* copy = nullptr;
  // The clone starts uninitialised although its listener is not, and works with the record of the
  // port bound above it.
  ASSERT_EQ(proto->Clone(&copy), CONN_SUCCESS);
  UpperPort* accepted = new UpperPort();
  LowerPort* below = new LowerPort(11);
  accepted->Bind(copy);
  copy->Bind(below);
  EXPECT_EQ(Handlers::inits, 1) << "not before its accepted event";
  below->RaiseEvent(PORT_EVENT_ACCEPTED, nullptr, 0, nullptr);
  EXPECT_EQ(Handlers::inits, 2);
  EXPECT_EQ(Handlers::records[1], &accepted->record);
  EXPECT_EQ(accepted->Count(PORT_EVENT_ACCEPTED), 1);
  below->RaiseEvent(PORT_EVENT_CLOSED, nullptr, 0, nullptr);
  // Just the accepted connection is disposed; the listener keeps its own initialised record.
  EXPECT_EQ(Handlers::disposes, 1);
  EXPECT_EQ(accepted->Count(PORT_EVENT_CLOSED), 1);
}

TEST_F(ExternalProtocolTest, FailedInitialiseClosesTheNewConnection) {
  Make(&kFull);
  Handlers::initAnswer = 1;
  // The callback's nonzero answer becomes CONN_ERR_INIT, and the lower port is closed because the
  // layer above never hears of this connection.
  EXPECT_EQ(lower->RaiseEvent(PORT_EVENT_ACCEPTED, nullptr, 0, nullptr), CONN_ERR_INIT);
  EXPECT_TRUE(logged("ext proto: 9 cannot init inbound connection\n")) << log();
  EXPECT_EQ(lower->closes, 1);
  EXPECT_EQ(lower->closeMode, 0);
  EXPECT_EQ(upper->Count(PORT_EVENT_ACCEPTED), 0) << "the event stops here";
  // The outbound path initialises at its connected event and fails in the same way, with its own
  // log text.
  EXPECT_EQ(lower->RaiseEvent(PORT_EVENT_CONNECTED, nullptr, 0, nullptr), CONN_ERR_INIT);
  EXPECT_TRUE(logged("ext proto: 9 cannot init outbound connection\n")) << log();
  EXPECT_FALSE(proto->initialised);
}

TEST_F(ExternalProtocolTest, AttachDetachAndConfigure) {
  Make(&kFull);
  EXPECT_EQ(proto->Attach(), CONN_SUCCESS);  // already open: initialised at once
  EXPECT_EQ(Handlers::inits, 1);
  EXPECT_EQ(proto->Detach(), CONN_SUCCESS);
  EXPECT_EQ(Handlers::disposes, 1);
  EXPECT_FALSE(proto->initialised);
  XKVList* params = nullptr;
  EXPECT_EQ(upper->Control(PROTOCOL_CONFIGURE, &params, sizeof(params)), CONN_SUCCESS);
  EXPECT_EQ(Handlers::configured, "yes");
  // Attaching initialises just when the port below is already open. While it is still connecting,
  // the count stays at 1 from the first attach.
  lower->state = PORT_STATE_CONNECTING;
  EXPECT_EQ(proto->Attach(), CONN_SUCCESS);
  EXPECT_EQ(Handlers::inits, 1) << "not open yet";
}

TEST_F(ExternalProtocolTest, DestroyedWhileInitialisedIsReported) {
  Make(&kFull);
  proto->Attach();
  ConnPort* top = upper;
  proto = nullptr;  // the fixture does not close it
  // The port is destroyed by hand in the next step, so the list of top ports is emptied first.
  fd_test::TopPort::all().clear();
  top->Destroy();
  EXPECT_TRUE(logged("Internal error, external protocol is not disposed\n")) << log();
}

}  // namespace
