/*
 * Drives the transport manager with fake transports and a recording handler, then inside the whole
 * test stack, and once with bytes read from a real TCP connection. Bytes enter through
 * OnStreamData, OnDatagram or a transport's OnData; the manager frames and parses them, and the
 * recorder keeps the messages and events that come out. The fake factory owns its transports until
 * the manager hands them back for destruction. The fakes raise no events themselves, so a test has
 * to call OnConnect, OnDisconnect or OnException. Trace text and statistics show what return
 * values do not.
 */
#include "transport/KSIPTransportManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message/CKSIPBufferManager.h"
#include "transport/CKSIPTransport.h"
#include "transport/CKSIPTransportFactory.h"
#include "message/CKSIPWMessageFactory.h"
#include "util/ksip_stats.h"
#include "ksip_test_messages.h"
#include "ksip_test_sink.h"
#include "util/ksip_trace.h"

namespace {

// A transport without socket: records its closes and what it sends.
class FakeTransport : public CKSIPTransport {
 public:
  FakeTransport(int type, const char* host, int port, int socket, int connectResult)
      : m_connectResult(connectResult) {
    m_type = type;
    SetPeerHost(host);
    m_peerPort = port;
    m_socket = socket;
  }
  // The result is fixed at construction, so a failed connect needs no network.
  int Connect() override { return m_connectResult; }
  // Closing is only counted and raises no disconnect event; the transport stays registered until a
  // test ends it with OnDisconnect or OnException.
  int Close() override {
    ++closes;
    return 0;
  }
  int Send(const char* data, int size) override {
    sent.append(data, static_cast<size_t>(size));
    return size;
  }
  int closes = 0;
  std::string sent;

 private:
  int m_connectResult;
};

// Keeps each transport it creates in live until DestroyTransport or its own destructor deletes it.
// A manager hands its transports back while it is destroyed, so the factory has to outlive the
// manager.
class FakeFactory : public CKSIPTransportFactory {
 public:
  ~FakeFactory() override {
    for (auto* t : live) delete t;
  }
  CKSIPTransport* CreateTransportForSocket(int type, int socket, void*) override {
    if (refuse) return nullptr;
    auto* t = new FakeTransport(type, "192.0.2.7", 40000 + socket, socket, 0);
    t->m_localPort = 5061;
    live.push_back(t);
    return t;
  }
  // Sockets are numbered from 10, so the first outgoing transport shows up as 1:10 in the traces,
  // its id followed by its socket. With failConnect set the transport is still created, and only
  // its Connect reports -1.
  CKSIPTransport* CreateTransport(int type, const char* host, int port) override {
    if (refuse) return nullptr;
    auto* t = new FakeTransport(type, host, port, nextSocket++, failConnect ? -1 : 0);
    live.push_back(t);
    return t;
  }
  void DestroyTransport(CKSIPTransport* t) override {
    // The id is noted before the delete, because tests look at it when the transport is already
    // gone.
    destroyed.push_back(t->m_id);
    for (auto it = live.begin(); it != live.end(); ++it)
      if (*it == t) {
        live.erase(it);
        break;
      }
    delete t;
  }
  // Makes both creation methods return null, which is a different failure from a transport that
  // exists but cannot connect.
  bool refuse = false;
  bool failConnect = false;
  int nextSocket = 10;
  std::vector<CKSIPTransport*> live;
  std::vector<uint32_t> destroyed;
};

// Message handler and transport listener in one, as the transaction manager is.
class Recorder : public CKSIPTransportHandler {
 public:
  // Holds copies rather than pointers, since the message and its transport may no longer exist
  // when a test checks them.
  struct Got {
    std::string text;
    std::string source;
    int localPort;
    uint32_t transport;
  };
  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& m, CKSIPTransport* t) override {
    messages.push_back(Got{std::string(m->MessageStart(), static_cast<size_t>(m->MessageLength())),
                           m->m_sourceAddress, m->m_localPort, t->m_id});
    // Runs after the message has been recorded, because the callback may destroy the transport and
    // t must not be used afterwards.
    if (onMessage) onMessage(t);
    return 0;
  }
  int HandleConnect(CKSIPTransport* t) override { return Note("connect", t); }
  int HandleException(CKSIPTransport* t) override { return Note("exception", t); }
  int HandleDisconnect(CKSIPTransport* t) override { return Note("disconnect", t); }
  int HandleData(const char*, int, CKSIPTransport*) override { return 0; }
  int HandleRemoved(CKSIPTransport* t) override { return Note("removed", t); }
  // The answer 7 differs from the manager's own 0 and -1, so a test that sees it knows the
  // listener's return value was passed through.
  int Note(const char* what, CKSIPTransport* t) {
    events.push_back(std::string(what) + ":" + std::to_string(t->m_id));
    return 7;
  }
  std::vector<Got> messages;
  std::vector<std::string> events;
  std::function<void(CKSIPTransport*)> onMessage;
};

// Builds a complete request with seven header lines. The number goes into the branch and the
// Call-ID to keep messages apart, and Content-Length is taken from the body so that the framing
// always matches.
std::string Options(int n, const std::string& body = "") {
  return "OPTIONS sip:b@example.com SIP/2.0\r\n"
         "Via: SIP/2.0/TCP h.example.com;branch=z9hG4bK" +
         std::to_string(n) +
         "\r\n"
         "Call-ID: c" +
         std::to_string(n) +
         "@h\r\n"
         "CSeq: 1 OPTIONS\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:a@example.com>;tag=t1\r\n"
         "To: <sip:b@example.com>\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The search moves on by a single character after a hit, so overlapping matches count as well.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stops before the error number, so the tests count parse errors without depending on which one
// was reported.
const char kParseError[] = "ksip:TRSPMAN: ERROR - Unable to parse SIP message: error ";

class TransportManagerTest : public testing::Test {
 protected:
  // Trace level 3 is needed for the lines about found, new and removed transports that many tests
  // search for. The destructor switches tracing off again for the tests that follow.
  TransportManagerTest() : messages(&buffers), manager(&messages, &factory, &buffers) {
    ksip_set_trace_level(1, 3);
    manager.SetMessageHandler(&recorder);
    manager.SetTransportListener(&recorder);
  }
  ~TransportManagerTest() override { ksip_set_trace_level(0, 0); }

  // A registered stream transport of an accepted socket.
  CKSIPTransport* Accepted(int type = 2, int socket = 33) { return manager.NewTransportForSocket(type, socket, nullptr); }
  int Feed(CKSIPTransport* t, const std::string& bytes) {
    std::string copy(bytes);  // the parser works in place on the receive buffer
    // An empty piece goes in as a null pointer with size 0, which the manager has to accept.
    return manager.OnStreamData(copy.empty() ? nullptr : &copy[0], static_cast<int>(copy.size()), t);
  }
  // Answers -1 when the transport has no descriptor, so a removed transport cannot be mistaken for
  // one with nothing left over.
  int Leftover(CKSIPTransport* t) {
    auto* d = manager.FindDescriptor(t->m_id);
    return d ? d->leftoverLength : -1;
  }

  KsipTestSink sink;
  CKSIPBufferManager buffers;
  CKSIPWMessageFactory messages;
  FakeFactory factory;
  Recorder recorder;
  // Declared last because it is built from the addresses of the members above. It is therefore
  // destroyed first, while the factory can still take back its transports.
  KSIPTransportManager manager;
};

TEST_F(TransportManagerTest, GetTransportFindsOrCreatesPerType) {
  CKSIPTransport* tcp = manager.GetTransport(2, "10.0.0.1", 5060);
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->m_id, 1u);
  EXPECT_STREQ(tcp->m_key, "10.0.0.1:5060");
  // The manager makes itself the handler of what it creates; that is how the transport's later
  // events reach it.
  EXPECT_EQ(tcp->m_handler, &manager);
  EXPECT_EQ(manager.GetTransport(2, "10.0.0.1", 5060), tcp);
  EXPECT_NE(sink.Text().find("ksip:TRSPMAN(1):TRANSPORT[1:10/10.0.0.1:5060] FOUND FOR {10.0.0.1:5060,TCP}\n"),
            std::string::npos)
      << sink.Text();
  // The type belongs to the lookup: the same host and port over UDP must not return the TCP
  // transport.
  CKSIPTransport* udp = manager.GetTransport(1, "10.0.0.1", 5060);
  ASSERT_NE(udp, nullptr);
  EXPECT_NE(udp, tcp);
  EXPECT_NE(sink.Text().find("ksip:TRSPMAN(2):NEW TRANSPORT[2:11/10.0.0.1:5060] ALLOCATED FOR {10.0.0.1:5060,UDP}\n"),
            std::string::npos);
  // A missing host is written into the key as the text null, and a lookup with a null pointer
  // finds the same entry.
  CKSIPTransport* none = manager.GetTransport(2, nullptr, 5060);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none->m_key, "null:5060");
  EXPECT_EQ(manager.Storage().FindId(2, nullptr, 5060), none->m_id);
  EXPECT_EQ(manager.TransportCount(), 3u);
  EXPECT_EQ(manager.FindTransport(udp->m_id), udp);
  EXPECT_EQ(manager.FindTransport(99), nullptr);
  EXPECT_EQ(manager.FindDescriptor(99), nullptr);
}

TEST_F(TransportManagerTest, FailedConnectDestroysAndUsesTheId) {
  factory.failConnect = true;
  EXPECT_EQ(manager.GetTransport(2, "10.0.0.2", 5060), nullptr);
  // The recorded id is 1, so the id is assigned before the connect is tried, and the failed
  // transport is destroyed without staying in the table or the storage.
  EXPECT_EQ(factory.destroyed, std::vector<uint32_t>{1});
  EXPECT_NE(sink.Text().find("ksip:TRSPMAN:ERROR - CONNECT FAILED {10.0.0.2:5060,TCP}\n"), std::string::npos);
  EXPECT_EQ(manager.TransportCount(), 0u);
  EXPECT_EQ(manager.Storage().FindId(2, "10.0.0.2", 5060), 0u);
  factory.failConnect = false;
  CKSIPTransport* t = manager.GetTransport(2, "10.0.0.2", 5060);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->m_id, 2u) << "one higher than the failed one";
  factory.refuse = true;
  EXPECT_EQ(manager.GetTransport(2, "10.0.0.3", 5060), nullptr);
  EXPECT_EQ(manager.NextTransportId(), 3u) << "a refused creation takes no id";
}

// Disconnect and exception both unstore, tell the listener, remove and destroy.
TEST_F(TransportManagerTest, DisconnectAndExceptionRemove) {
  for (bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "exception");
    recorder.events.clear();
    CKSIPTransport* t = manager.GetTransport(2, "10.0.0.1", 5060);
    ASSERT_NE(t, nullptr);
    uint32_t id = t->m_id;
    // The events are raised on the transport, as a socket layer would do it, and travel through
    // the manager to the listener.
    EXPECT_EQ(t->OnConnect(t->m_socket), 7) << "the listener's answer";
    EXPECT_TRUE(t->IsConnected());
    EXPECT_EQ(disconnect ? t->OnDisconnect(t->m_socket) : t->OnException(t->m_socket), 7);
    std::string what = disconnect ? "disconnect:" : "exception:";
    // The order matters to a listener: it hears the cause first and the removal second, and both
    // calls still get a transport with a readable id.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"connect:" + std::to_string(id), what + std::to_string(id),
                                                         "removed:" + std::to_string(id)}));
    EXPECT_EQ(factory.destroyed.back(), id);
    EXPECT_EQ(manager.FindTransport(id), nullptr);
    // The address must be free again, or the next GetTransport would return a destroyed transport.
    EXPECT_EQ(manager.Storage().FindId(2, "10.0.0.1", 5060), 0u);
    EXPECT_NE(sink.Text().find("ksip:TRSPMAN(0):TRANSPORT[" + std::to_string(id) + ":"), std::string::npos);
    CKSIPTransport* again = manager.GetTransport(2, "10.0.0.1", 5060);
    ASSERT_NE(again, nullptr);
    EXPECT_GT(again->m_id, id) << "a new transport with a new id";
    // Ends the second transport too; otherwise the next round would find it under the same address
    // instead of creating one.
    again->OnDisconnect(again->m_socket);
  }
}

TEST_F(TransportManagerTest, NullTransportEventsAssert) {
  // A null transport is reported through the assert trace and answered with -1, so the process
  // goes on.
  EXPECT_EQ(manager.HandleConnect(nullptr), -1);
  EXPECT_EQ(manager.HandleException(nullptr), -1);
  EXPECT_EQ(manager.HandleDisconnect(nullptr), -1);
  EXPECT_NE(sink.Text().find("kip assert: KSIPTransportManager,"), std::string::npos);
  EXPECT_NE(sink.Text().find(" - pTransport\n"), std::string::npos);
  // Removing null has no effect, while storing it answers -1 and HandleRemoved answers 0.
  manager.RemoveTransport(nullptr);
  EXPECT_EQ(manager.StoreTransport(nullptr), -1);
  EXPECT_EQ(manager.HandleRemoved(nullptr), 0);
}

TEST_F(TransportManagerTest, AcceptedSockets) {
  // Socket 0 is refused before an id is taken, as the next transport still gets id 1.
  EXPECT_EQ(manager.NewTransportForSocket(2, 0, nullptr), nullptr);
  CKSIPTransport* t = Accepted(2, 33);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->m_id, 1u);
  // An accepted transport starts without a key, so at first it can be found by its id but not by
  // its peer address.
  EXPECT_TRUE(t->m_key.IsEmpty());
  EXPECT_EQ(manager.FindTransport(1), t);
  EXPECT_NE(sink.Text().find("ksip:TRSPMAN[1,33]: New transport id=1 {192.0.2.7:40033,TCP} allocated for socket 33\n"),
            std::string::npos);
  // Asked to store accepted ones: a transport that carries a key is found by it.
  factory.m_flags = KSIP_TRANSPORT_FACTORY_STORE_ACCEPTED;
  CKSIPTransport* keyless = Accepted(2, 34);
  EXPECT_EQ(manager.Storage().FindId(2, "192.0.2.7", 40034), 0u) << "an empty key is refused";
  // Storing it directly makes the transport findable under its peer address, here port 40000 + 34.
  EXPECT_EQ(manager.StoreTransport(keyless), 0);
  EXPECT_EQ(manager.FindTransportFor(2, "192.0.2.7", 40034), keyless);
  factory.refuse = true;
  EXPECT_EQ(Accepted(2, 35), nullptr);
}

TEST_F(TransportManagerTest, ExternalTransports) {
  // This transport lives on the stack and the factory knows nothing of it, so the manager must
  // never pass it to DestroyTransport.
  FakeTransport listener(1, "", 0, 5, 0);
  manager.RegisterExternalTransport(&listener);
  // External transports draw their ids from the same sequence as the others, although they are not
  // entered in the table.
  EXPECT_EQ(listener.m_id, 1u);
  EXPECT_EQ(listener.m_handler, &manager);
  EXPECT_EQ(manager.FindTransport(1), nullptr) << "not in the table";
  EXPECT_NE(sink.Text().find("ksip:TRSPMAN[1,5]: External transport id=1 {:0,UDP} registered\n"), std::string::npos);
  // The listener still hears the exception and its answer comes back; only the removal that
  // normally follows is left out.
  EXPECT_EQ(listener.OnException(5), 7);
  EXPECT_TRUE(factory.destroyed.empty()) << "no event removes an external transport";
  manager.UnregisterExternalTransport(&listener);
  EXPECT_EQ(listener.m_handler, nullptr);
  EXPECT_NE(sink.Text().find("External transport id=1 {:0,UDP} unregistered\n"), std::string::npos);
  EXPECT_EQ(listener.OnData(5, "x", 1), -1) << "no handler any more";
  manager.RegisterExternalTransport(nullptr);
  // The listener took id 1 and registering null took none, so the next id is 2.
  EXPECT_EQ(manager.NextTransportId(), 2u);
}

TEST_F(TransportManagerTest, TlsConnectionLearnsItsKeyFromVia) {
  // The first Via names a port and the second does not, in which case the key is stored with port
  // 0.
  static const struct {
    const char* via;
    int port;
  } kCases[] = {
      {"Via: SIP/2.0/TLS 192.0.2.7:5061;branch=z9hG4bK1\r\n", 5061},
      {"Via: SIP/2.0/TLS client.example.com;branch=z9hG4bK2\r\n", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.via);
    CKSIPTransport* t = Accepted(3, 40);
    ASSERT_NE(t, nullptr);
    std::string request = ksip_test::Build("OPTIONS sip:b@example.com SIP/2.0",
                                           std::string(c.via) +
                                               "Call-ID: c1@h\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nFrom: <sip:a@example.com>;tag=1\r\n"
                                               "To: <sip:b@example.com>\r\nContent-Length: 0\r\n");
    EXPECT_EQ(Feed(t, request), 0);
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0].source, "192.0.2.7");
    EXPECT_EQ(recorder.messages[0].localPort, 5061);
    // The host of the key is the peer address of the connection and not the name in the Via: the
    // second case says client.example.com and is still found under 192.0.2.7.
    EXPECT_EQ(manager.FindTransportFor(3, "192.0.2.7", c.port), t);
    // The learned port replaces the 40040 that the accepted transport began with.
    EXPECT_EQ(t->m_peerPort, c.port);
    // A second connection from the same peer leaves the first one's key alone.
    CKSIPTransport* second = Accepted(3, 41);
    Feed(second, request);
    EXPECT_TRUE(second->m_key.IsEmpty());
    EXPECT_EQ(manager.FindTransportFor(3, "192.0.2.7", c.port), t);
    // Both connections end here so that the next case finds neither a stored key nor an old
    // transport.
    t->OnDisconnect(40);
    second->OnDisconnect(41);
    recorder.messages.clear();
  }
}

TEST_F(TransportManagerTest, BytesBeforeAHandlerAreDropped) {
  CKSIPTransport* t = Accepted();
  manager.SetMessageHandler(nullptr);
  std::string request = Options(1);
  // The statistics are running totals, so the test takes the difference between two readings.
  uint64_t before[KSIP_STATS_OBJECT_KINDS], after[KSIP_STATS_OBJECT_KINDS];
  ksip_stats_get_objects(before);
  EXPECT_EQ(t->OnData(t->m_socket, request.data(), static_cast<int>(request.size())), 0);
  ksip_stats_get_objects(after);
  EXPECT_EQ(after[KSIP_STATS_DATA_RECEIVED] - before[KSIP_STATS_DATA_RECEIVED], request.size()) << "still counted";
  // OnData answers 0 without a handler, while a direct Dispatch reports -1; in neither case are
  // the bytes kept for a handler that is set later.
  EXPECT_EQ(manager.Dispatch(request.data(), static_cast<int>(request.size()), t), -1);
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_EQ(Leftover(t), 0);
  EXPECT_NE(sink.Text().find("ksip:TRSPMAN[1:33] <<<< " + std::to_string(request.size()) + " bytes from 192.0.2.7 <<<<\n"),
            std::string::npos);
  manager.SetMessageHandler(&recorder);
  // Types 1, 2 and 3 are UDP, TCP and TLS here; Dispatch has no way to handle a 4.
  FakeTransport odd(4, "h", 1, 3, 0);
  EXPECT_EQ(manager.Dispatch("x", 1, &odd), -1) << "unknown type";
}

// Stream framing: pieces fed in order; the messages delivered, the leftover after each
// piece, the answers and the parse-error traces.
TEST_F(TransportManagerTest, StreamFraming) {
  const std::string m1 = Options(1), m2 = Options(2, "hello"), m3 = Options(3);
  // The entries of answers and leftovers belong to the pieces at the same index, while delivered
  // and parseErrors hold for the case as a whole.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<int> answers;
    std::vector<int> leftovers;
    std::vector<std::string> delivered;
    size_t parseErrors;
  };
  const size_t half = m2.size() / 2;
  // A leftover counts the whole unfinished message, not just the missing part. With the body hello
  // cut three bytes before its end, the size less 3 is kept, then the size less 2, then 0. CR LF
  // in front of a message is skipped, but a piece that ends in a lone CR LF after a message gives
  // -1 and one parse error, with nothing kept.
  const std::vector<Case> cases = {
      {"one and a half, then the rest",
       {m1 + m2.substr(0, half), m2.substr(half)},
       {0, 0},
       {static_cast<int>(half), 0},
       {m1, m2},
       0},
      {"ends at a message end", {m1 + m2}, {0}, {0}, {m1, m2}, 0},
      {"message then CR LF", {m1 + "\r\n"}, {-1}, {0}, {m1}, 1},
      {"garbage, then a valid piece", {"garbage without sense\r\n\r\n", m3}, {-1, 0}, {0, 0}, {m3}, 1},
      {"body split after the headers",
       {m2.substr(0, m2.size() - 3), m2.substr(m2.size() - 3, 1), m2.substr(m2.size() - 2)},
       {0, 0, 0},
       {static_cast<int>(m2.size()) - 3, static_cast<int>(m2.size()) - 2, 0},
       {m2},
       0},
      {"leading CR LF before a message", {"\r\n" + m1}, {0}, {0}, {m1}, 0},
      {"header line split before its end", {m1.substr(0, 40), m1.substr(40, 10), m1.substr(50)}, {0, 0, 0},
       {40, 50, 0}, {m1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.messages.clear();
    sink.ClearText();
    // Each case gets a fresh transport, so no leftover from the case before can join its first
    // piece.
    CKSIPTransport* t = Accepted();
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(Feed(t, c.pieces[i]), c.answers[i]) << "piece " << i;
      EXPECT_EQ(Leftover(t), c.leftovers[i]) << "piece " << i;
    }
    ASSERT_EQ(recorder.messages.size(), c.delivered.size());
    for (size_t i = 0; i < c.delivered.size(); ++i) {
      EXPECT_EQ(recorder.messages[i].text, c.delivered[i]);
      EXPECT_EQ(recorder.messages[i].source, "192.0.2.7");
      EXPECT_EQ(recorder.messages[i].transport, t->m_id);
    }
    EXPECT_EQ(Count(sink.Text(), kParseError), c.parseErrors);
    // Every parse error comes with exactly one dump of the bytes received.
    EXPECT_EQ(Count(sink.Text(), "ksip:TRSPMAN: Received[33,TCP] "), c.parseErrors);
    // An empty piece is no error, even right after a refused one.
    EXPECT_EQ(Feed(t, ""), 0);
    t->OnDisconnect(t->m_socket);
  }
}

TEST_F(TransportManagerTest, StreamByteByByte) {
  CKSIPTransport* t = Accepted();
  const std::string m = Options(1, std::string(300, 'b')) + Options(2);
  // One byte at a time puts a cut at every possible place: inside the start line, between CR and
  // LF, before the body and between the two messages.
  for (char c : m) ASSERT_EQ(Feed(t, std::string(1, c)), 0);
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[0].text + recorder.messages[1].text, m);
  EXPECT_EQ(Leftover(t), 0);
  EXPECT_EQ(Count(sink.Text(), kParseError), 0u);
}

TEST_F(TransportManagerTest, StreamLeftoverIsBounded) {
  static const struct {
    const char* name;
    bool declaredBody;
  } kCases[] = {{"endless header", false}, {"declared body past the bound", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sink.ClearText();
    auto* t = static_cast<FakeTransport*>(Accepted());
    std::string start = "OPTIONS sip:b@example.com SIP/2.0\r\nX-Long: ";
    if (c.declaredBody) {
      std::string head = Options(1);
      // The 17 characters replaced are the text Content-Length: 0. The declared 300000 bytes are
      // more than the 262144 a leftover may reach, so the headers alone are enough for a refusal.
      head.replace(head.find("Content-Length: 0"), 17, "Content-Length: 300000");
      EXPECT_EQ(Feed(t, head), -1) << "refused at once: it could never fit";
    } else {
      EXPECT_EQ(Feed(t, start), 0);
      std::string chunk(16384, 'a');
      int answer = 0, pieces = 0;
      // The start takes 43 bytes, so 15 chunks of 16384 bring the leftover to 245803, and the 16th
      // would make it 262187, past the bound. The limit of 40 ends the loop if the bound never
      // takes effect.
      while (answer == 0 && pieces < 40) {
        answer = Feed(t, chunk);
        ++pieces;
      }
      EXPECT_EQ(answer, -1);
      EXPECT_EQ(pieces, 16) << "the piece that would pass 262144 bytes";
    }
    // Going past the bound closes the connection once and throws the leftover away, unlike the
    // parse errors of a finished message.
    EXPECT_EQ(t->closes, 1);
    EXPECT_EQ(Leftover(t), 0);
    EXPECT_EQ(Count(sink.Text(), kParseError), 1u);
    EXPECT_EQ(Count(sink.Text(), "ksip:TRSPMAN: Received[33,TCP] "), 1u);
    // The fake Close raised no event, so the transport is still registered and has to be ended by
    // hand.
    t->OnDisconnect(33);
  }
}

TEST_F(TransportManagerTest, HandlerClosingTheTransportStopsFraming) {
  CKSIPTransport* t = Accepted();
  // The handler destroys the transport in the middle of the framing loop. The manager has to
  // notice that after the callback and stop, without touching the transport or its leftover again.
  recorder.onMessage = [](CKSIPTransport* tr) { tr->OnDisconnect(tr->m_socket); };
  EXPECT_EQ(Feed(t, Options(1) + Options(2) + Options(3).substr(0, 20)), 0);
  // The pointer t is no longer valid here, so the checks rely on the recorder and the factory.
  EXPECT_EQ(recorder.messages.size(), 1u) << "the rest went with the transport";
  EXPECT_EQ(factory.destroyed, std::vector<uint32_t>{1});
}

TEST_F(TransportManagerTest, Datagrams) {
  FakeTransport udp(1, "198.51.100.9", 5070, 5, 0);
  udp.m_localPort = 5060;
  manager.RegisterExternalTransport(&udp);
  // An empty datagram is dropped with its own trace line before it gets to the parser, so no parse
  // error is counted.
  EXPECT_EQ(manager.HandleData(nullptr, 0, &udp), 0);
  EXPECT_NE(sink.Text().find("ksip:TRSPMAN : Zero length packet received[5,UDP] from 198.51.100.9:5060, dropped"),
            std::string::npos);
  EXPECT_EQ(Count(sink.Text(), kParseError), 0u);

  std::string two = Options(1) + Options(2);
  // Anything behind the first message of a datagram is ignored, and the answer is still 0.
  EXPECT_EQ(udp.OnData(5, &two[0], static_cast<int>(two.size())), 0);
  ASSERT_EQ(recorder.messages.size(), 1u) << "one message per datagram";
  EXPECT_EQ(recorder.messages[0].text, Options(1));
  EXPECT_EQ(recorder.messages[0].source, "198.51.100.9");
  EXPECT_EQ(recorder.messages[0].localPort, 5060);

  std::string crlf = "\r\n\r\n";
  // A datagram that does not parse is traced and dropped with answer 0, where a stream answers -1.
  EXPECT_EQ(manager.OnDatagram(&crlf[0], 4, &udp), 0);
  EXPECT_EQ(Count(sink.Text(), kParseError), 1u);
  EXPECT_NE(sink.Text().find("ksip:TRSPMAN: Received[5,UDP] 4 bytes from 198.51.100.9:5060 <<<<<\n\r\n\r\n\n"),
            std::string::npos);
  EXPECT_EQ(crlf, "\r\n\r\n") << "the dump leaves the buffer alone";

  // Datagrams have no leftover: the next one is no continuation, so 30 bytes of a request can
  // never be completed.
  std::string half = Options(3).substr(0, 30);
  EXPECT_EQ(manager.OnDatagram(&half[0], static_cast<int>(half.size()), &udp), 0);
  EXPECT_EQ(recorder.messages.size(), 1u) << "a part of a message is dropped";

  // The alternate source host wins over the peer host; a long one is not copied.
  strcpy(udp.m_altSourceHost, "alt.example");
  std::string one = Options(4);
  manager.OnDatagram(&one[0], static_cast<int>(one.size()), &udp);
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[1].source, "alt.example");
  udp.m_altSourceHost[0] = '\0';
  // The 60 characters do not fit the message's source address, which stays empty instead of
  // holding a shortened host.
  udp.SetPeerHost(std::string(60, 'h').c_str());
  manager.OnDatagram(&one[0], static_cast<int>(one.size()), &udp);
  ASSERT_EQ(recorder.messages.size(), 3u);
  EXPECT_EQ(recorder.messages[2].source, "");
}

TEST_F(TransportManagerTest, ParseErrorDumpsMaskSecrets) {
  // At level 2 the dump of a refused message still appears, but the level 3 line for each received
  // piece does not, as the last check confirms.
  ksip_set_trace_level(1, 2);
  CKSIPTransport* t = Accepted();
  // The line without a colon makes the parse fail and so causes the dump. The credentials sit in a
  // header, in its folded continuation line, in a second header and in a crypto line of the body,
  // because each of these needs masking of its own.
  std::string bad =
      "INVITE sip:b@example.com SIP/2.0\r\n"
      "Via: SIP/2.0/TCP h;branch=z9hG4bK1\r\n"
      "Proxy-Authorization: Digest username=\"alice\", response=\"6629fae49393a05397450978507c4ef1\"\r\n"
      " , nonce=\"abc\"\r\n"
      "Authorization: Bearer secret-token\r\n"
      "Bad header line without colon\r\n\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n";
  EXPECT_EQ(Feed(t, bad), -1);
  const std::string& log = sink.Text();
  EXPECT_EQ(log.find("6629fae4"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice"), std::string::npos);
  EXPECT_EQ(log.find("nonce"), std::string::npos);
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  EXPECT_EQ(log.find("WVNfX19z"), std::string::npos);
  // The continuation line keeps its leading space and loses the rest, so the dump still shows that
  // the header was folded.
  EXPECT_NE(log.find("Proxy-Authorization: ****\r\n ****\r\n"), std::string::npos);
  EXPECT_NE(log.find("Authorization: ****\r\n"), std::string::npos);
  // Only the key between inline: and the first bar is replaced; the parameters after it stay
  // readable.
  EXPECT_NE(log.find("inline:****|2^20|1:32"), std::string::npos);
  EXPECT_NE(log.find("Bad header line without colon"), std::string::npos);
  EXPECT_EQ(log.find("ksip:TRSPMAN[1:33] <<<<"), std::string::npos) << "level 3 lines stay out";
}

TEST_F(TransportManagerTest, CloseAllAndDestructor) {
  auto* tcp = static_cast<FakeTransport*>(manager.GetTransport(2, "10.0.0.1", 5060));
  auto* udp = static_cast<FakeTransport*>(manager.GetTransport(1, "10.0.0.1", 5060));
  auto* tls = static_cast<FakeTransport*>(manager.GetTransport(3, "10.0.0.1", 5061));
  // Closes the TCP and TLS transports and leaves the UDP one open. None of them is destroyed, and
  // the UDP one can still be found below.
  manager.CloseAll();
  EXPECT_EQ(tcp->closes, 1);
  EXPECT_EQ(udp->closes, 0);
  EXPECT_EQ(tls->closes, 1);
  manager.ReleaseTransportById(udp->m_id);
  // An id that no transport has is ignored.
  manager.ReleaseTransportById(77);
  EXPECT_EQ(manager.FindTransport(udp->m_id), udp) << "release keeps transports open";
  {
    // Each manager numbers its transports from 1, so the ids 1 and 2 checked below belong to this
    // one although the factory is shared.
    KSIPTransportManager other(&messages, &factory, &buffers);
    other.GetTransport(2, "10.0.0.9", 5060);
    other.GetTransport(1, "10.0.0.9", 5060);
    Accepted();  // of the fixture's manager
    // Cleared just before the inner manager goes out of scope, which leaves only the transports
    // its destructor hands back.
    factory.destroyed.clear();
  }
  EXPECT_EQ(factory.destroyed, (std::vector<uint32_t>{1, 2})) << "a stopping manager hands back its transports";
}

}  // namespace

namespace {

// The same framing over a real TCP connection: the writer sends in small pieces with
// Nagle off, so the reader sees the kernel's own cuts.
TEST_F(TransportManagerTest, StreamFramingOverTcp) {
  // Binding to port 0 of the loopback address lets the system choose a free port; getsockname then
  // reads it back for the writer to connect to.
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  const std::string stream = Options(1) + Options(2, std::string(700, 'x')) + "\r\n" + Options(3);
  // The stream is captured by reference, so it has to live until the join below; the address is
  // copied.
  std::thread writer([addr, &stream] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      for (size_t at = 0; at < stream.size(); at += 13) {
        size_t n = std::min<size_t>(13, stream.size() - at);
        // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of a
        // signal that would end the test process. A short or failed send stops the writer.
        if (send(s, stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        // The pause gives the reader time to take pieces before the whole stream has piled up in
        // the socket buffer.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
    close(s);
  });
  pollfd p{server, POLLIN, 0};
  // Waiting is bounded to 20 seconds, so a writer that never connects fails the test instead of
  // hanging it.
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  int conn = accept(server, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // The fake transport has no link to the real socket; it only gives the manager a place for the
  // leftover, and the received bytes are passed in by hand.
  CKSIPTransport* t = Accepted();
  int chunks = 0;
  char buffer[4096];
  while (true) {
    pollfd q{conn, POLLIN, 0};
    if (poll(&q, 1, 20000) != 1) break;
    ssize_t n = recv(conn, buffer, sizeof buffer, 0);
    // A result of 0 means that the writer has closed its end, which is the normal way out of this
    // loop.
    if (n <= 0) break;
    ++chunks;
    manager.OnStreamData(buffer, static_cast<int>(n), t);
  }
  writer.join();
  close(conn);
  close(server);
  // If everything had arrived in one piece, the framing across cuts would not have been tested at
  // all.
  EXPECT_GT(chunks, 1);
  ASSERT_EQ(recorder.messages.size(), 3u);
  EXPECT_EQ(recorder.messages[1].text, Options(2, std::string(700, 'x')));
  EXPECT_EQ(recorder.messages[2].text, Options(3)) << "the CR LF before it is skipped";
  EXPECT_EQ(Leftover(t), 0);
}

}  // namespace

namespace {

// Counts the headers the receive parser scans, to see how often a range is parsed again.
struct HeaderCounter : CKSIPWHeaderHandler {
  // Counts without keeping anything and returns 0, with which the parse runs on to the remaining
  // headers.
  int OnHeader(int, const TKSpan&, const TKSpan&, const TKSpan&) override {
    ++seen;
    return 0;
  }
  int seen = 0;
};

// Deriving from the manager gives the test access to its parser, where the counter is hooked in.
struct CountingManager : KSIPTransportManager {
  using KSIPTransportManager::KSIPTransportManager;
  void Watch(HeaderCounter* c) { m_parser.m_pHeaderHandler = c; }
};

TEST_F(TransportManagerTest, UnfinishedRangesAreParsedOnlyWhenTheyCanComplete) {
  // The fixture's manager cannot be watched, so the test builds its own on the same factories and
  // buffers.
  CountingManager counting(&messages, &factory, &buffers);
  counting.SetMessageHandler(&recorder);
  HeaderCounter counter;
  counting.Watch(&counter);
  CKSIPTransport* t = counting.NewTransportForSocket(2, 50, nullptr);
  const std::string m = Options(1, std::string(2000, 'b'));
  for (char c : m) {
    std::string one(1, c);
    ASSERT_EQ(counting.OnStreamData(&one[0], 1, t), 0);
  }
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0].text, m);
  // Seven header lines: a parse per line end (and the byte after it) and one for the
  // whole body, instead of one per byte (over 14000 header scans).
  EXPECT_GE(counter.seen, 7) << "the final parse sees every header";
  // Partial parses see 1, then 2, up to 7 headers, and two of them for each header line come to 2
  // * 28 = 56 scans. The bound leaves room for the blank line and the final parse but is far below
  // the 2000 * 7 that parsing at every body byte would cost.
  EXPECT_LT(counter.seen, 120) << counter.seen;
}

}  // namespace

#include "ksip_conformance_cases.h"
#include "ksip_fake_timers.h"
#include "ksip_test_stack.h"

namespace {

using ksip_conformance::Request;

// The whole test stack on fake transports: what goes back for refused messages.
class TransportManagerAnswers : public ::testing::Test {
 protected:
  TransportManagerAnswers() { ksip_set_trace_level(1, 3); }
  ~TransportManagerAnswers() override { ksip_set_trace_level(0, 0); }

  // The first line of every text the stack sent, transport by transport.
  static std::vector<std::string> FirstLines(const ksip_stack_test::Stack& s) {
    std::vector<std::string> lines;
    for (const auto* t : s.transport_factory.created)
      if (t)
        for (const auto& text : t->sent) lines.push_back(text.substr(0, text.find("\r\n")));
    return lines;
  }
  // Adds one kind of counter over all method and status records, so a check need not know which
  // record a message was counted in.
  static uint64_t Total(int kind) {
    TKSIPStatsMessage methods[KSIP_STATS_METHOD_RECORDS], statuses[KSIP_STATS_STATUS_RECORDS];
    ksip_stats_get_methods(methods);
    ksip_stats_get_statuses(statuses);
    uint64_t n = 0;
    for (const auto& r : methods) n += r.count[kind];
    for (const auto& r : statuses) n += r.count[kind];
    return n;
  }
  static uint64_t Object(int kind) {
    uint64_t objects[KSIP_STATS_OBJECT_KINDS];
    ksip_stats_get_objects(objects);
    return objects[kind];
  }
  bool Traced(const std::string& text) const { return sink.Text().find(text) != std::string::npos; }

  // As fixture members, the sink and the timers exist before the stacks built in the test bodies
  // and outlive them.
  KsipTestSink sink;
  KsipFakeTimers timers;
};

// Each hand-written message as a datagram from 127.0.0.2: a refused request is answered
// once, straight from the transport manager (no server transaction, nothing reaches the
// transaction layer), to its Via's sent-by; every refusal counts as Invalid.
TEST_F(TransportManagerAnswers, EveryRuleCaseAsADatagram) {
  for (const auto& c : ksip_conformance::Cases()) {
    SCOPED_TRACE(c.name);
    // A new stack for every case keeps transports and transactions of one message from influencing
    // the next.
    std::unique_ptr<ksip_stack_test::Stack> s(new ksip_stack_test::Stack);
    // The counters carry on from case to case, so the checks compare with the readings taken just
    // before the datagram.
    uint64_t invalid = Total(KSIP_STATS_INVALID), received = Total(KSIP_STATS_RECEIVED), sent = Total(KSIP_STATS_SENT);
    uint64_t transactions = Object(KSIP_STATS_ST_CREATED);
    s->Datagram(c.text);
    std::vector<std::string> lines = FirstLines(*s);
    // An empty expected answer means that the stack must stay silent.
    if (*c.answer) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], c.answer);
      EXPECT_EQ(lines.size(), 1u) << "one answer";
    } else {
      // The text after << is evaluated only when the check fails, and then lines has at least one
      // entry.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
    if (c.state == KSIP_STATE_ERROR) {
      EXPECT_EQ(Total(KSIP_STATS_INVALID), invalid + 1);
      EXPECT_EQ(Total(KSIP_STATS_RECEIVED), received) << "no transaction saw it";
      EXPECT_EQ(Object(KSIP_STATS_ST_CREATED), transactions);
      EXPECT_EQ(Total(KSIP_STATS_SENT), sent + (*c.answer ? 1 : 0));
      if (*c.answer) {
        // The first transport created is the one opened for the answer. Its port 5070 comes from
        // the Via.
        const auto* out = s->transport_factory.created[0];
        EXPECT_STREQ(out->m_peerHost, "127.0.0.2");
        EXPECT_EQ(out->m_peerPort, 5070);
      }
    } else {
      EXPECT_EQ(Total(KSIP_STATS_INVALID), invalid);
    }
    // Moves the fake clock on so that transactions of accepted messages can run out; after that
    // the tables must be empty.
    timers.Advance(40000);
    EXPECT_TRUE(s->TablesEmpty());
  }
  // The sink is not cleared between cases, so these lines may come from any of them.
  EXPECT_TRUE(Traced("]: >> 400 Missing Call-ID >> 127.0.0.2:5070 for a refused OPTIONS\n"));
  EXPECT_TRUE(Traced("]: refused message from 127.0.0.2 dropped unanswered\n"));
}

// The answer goes to the Via's maddr when it names one, and a UDP request whose body is
// cut short by its datagram is answered, where a stream waits for the rest.
TEST_F(TransportManagerAnswers, MaddrAndShortBodies) {
  ksip_stack_test::Stack s;
  s.Datagram(Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0",
                     {{"Via", "Via: SIP/2.0/UDP 127.0.0.2:5072;maddr=127.0.0.9;branch=z9hG4bK-m\r\n"},
                      {"Call-ID", ""}}));
  ASSERT_EQ(s.transport_factory.created.size(), 1u);
  EXPECT_STREQ(s.transport_factory.created[0]->m_peerHost, "127.0.0.9");
  EXPECT_EQ(s.transport_factory.created[0]->m_peerPort, 5072);

  CKSIPTransport* t = s.transports.NewTransportForSocket(2, 9, nullptr);
  ASSERT_NE(t, nullptr);
  auto* stream = static_cast<ksip_stack_test::FakeTransport*>(t);
  // Ten bytes are declared and only the five of hello are sent; world brings the body to ten, and
  // only then is the request answered.
  std::string shortened = Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0",
                                  {{"Via", "Via: SIP/2.0/TCP 127.0.0.2:5070;branch=z9hG4bK-s\r\n"},
                                   {"Content-Length", "Content-Length: 10\r\n"}},
                                  "Content-Type: text/plain\r\n", "hello");
  s.Stream(t, shortened);
  EXPECT_TRUE(stream->sent.empty()) << "a stream waits for the rest";
  s.Stream(t, "world");
  ASSERT_EQ(stream->sent.size(), 1u);
  EXPECT_EQ(stream->Count("SIP/2.0 200 OK\r\n"), 1);
  timers.Advance(40000);
}

// On a stream a refused message whose length is known is answered and skipped, and the
// next message is served; after a refused Content-Length the rest cannot be framed.
TEST_F(TransportManagerAnswers, StreamsGoOnAfterAFramedRefusal) {
  ksip_stack_test::Stack s;
  CKSIPTransport* t = s.transports.NewTransportForSocket(2, 9, nullptr);
  ASSERT_NE(t, nullptr);
  auto* stream = static_cast<ksip_stack_test::FakeTransport*>(t);
  // Takes the changes by value because it adds a Via of its own, with a separate branch for each
  // request.
  auto over_tcp = [](const std::string& branch, std::vector<ksip_conformance::Line> changes) {
    changes.push_back({"Via", "Via: SIP/2.0/TCP 127.0.0.2:5070;branch=" + branch + "\r\n"});
    return Request("OPTIONS sip:bob@127.0.0.1 SIP/2.0", changes);
  };
  // All three requests arrive in one piece: one without a Call-ID, a valid one, and one whose CSeq
  // names INFO in an OPTIONS request. Three answers in that order show that a refusal does not
  // disturb the framing of what follows.
  s.Stream(t, over_tcp("z9hG4bK-1", {{"Call-ID", ""}}) + over_tcp("z9hG4bK-2", {}) +
                  over_tcp("z9hG4bK-3", {{"CSeq", "CSeq: 3 INFO\r\n"}}));
  ASSERT_EQ(stream->sent.size(), 3u);
  EXPECT_EQ(stream->sent[0].substr(0, 29), "SIP/2.0 400 Missing Call-ID\r\n");
  EXPECT_EQ(stream->sent[1].substr(0, 16), "SIP/2.0 200 OK\r\n");
  EXPECT_EQ(stream->sent[2].substr(0, 50), "SIP/2.0 400 CSeq method differs from the request's");
  // The answer copies the request's lines, adds "received" and a To tag.
  EXPECT_NE(stream->sent[0].find("Via: SIP/2.0/TCP 127.0.0.2:5070;branch=z9hG4bK-1;received=127.0.0.2\r\n"),
            std::string::npos);
  EXPECT_NE(stream->sent[0].find("To: <sip:bob@127.0.0.1>;tag="), std::string::npos);
  // The request had no Call-ID line to copy, and the answer does not make one up.
  EXPECT_EQ(stream->sent[0].find("\r\nCall-ID"), std::string::npos);

  // The length 2x is not a number, so the end of this message is unknown. The valid request behind
  // it in the same piece is given up with it, and only one more answer is sent.
  s.Stream(t, over_tcp("z9hG4bK-4", {{"Content-Length", "Content-Length: 2x\r\n"}}) + over_tcp("z9hG4bK-5", {}));
  ASSERT_EQ(stream->sent.size(), 4u);
  EXPECT_EQ(stream->sent[3].substr(0, 31), "SIP/2.0 400 Bad Content-Length\r");
  EXPECT_EQ(stream->closes, 0) << "the connection stays";
  timers.Advance(40000);
  EXPECT_TRUE(s.TablesEmpty());
}

}  // namespace
