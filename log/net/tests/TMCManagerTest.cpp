// The management client against a server stand-in of the test's own on 127.0.0.1: the
// hello and the setup answer, the protocol switch, the requests, lost and closed
// connections, bad messages, the argument checks and the registry's rules. Every wait
// is bounded.
#include "TMCManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "common2/src/base/msg.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "tmc_test_server.h"

namespace {

using tmc_test::Clock;
using tmc_test::pump_until;
using tmc_test::record_bytes;

// The callback hands over ownership of each record, so whatever lands here is freed by Clear() and
// nowhere else.
std::vector<TMCRecord*> g_records;

// A plain function pointer carries no context, which is why the records go to a global list.
void on_record(TMCRecord* record) { g_records.push_back(record); }

// The predicate is never true, so the pump runs out its whole time. This gives an event that
// should not happen the chance to show itself before a test checks that it is absent.
void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// A record as the server read it; null when it does not read.
TMCRecord* read_record(const std::string& bytes) {
  msg_t* m = unpack_message(bytes.data(), int(bytes.size()));
  if (!m) return nullptr;
  TMCRecord* r = tmc_record_new();
  if (tmc_record_from_kvlist(m, r) != 0) {
    tmc_record_free(r);
    r = nullptr;
  }
  // The message goes before the record is returned, so the record must hold its own copies. The
  // caller frees the record.
  msg_free(m);
  return r;
}

// Starts the connection library for each test and takes everything down afterwards, so no handle,
// proxy or record passes from one test to the next.
class TMCManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(conn_startup(), 0); }
  // The order matters: records that the manager delivers while it is deleted still reach
  // g_records, Clear() then frees them, and the connection library stops last because the proxies
  // use it.
  void TearDown() override {
    tmc_manager_delete();
    Clear();
    EXPECT_EQ(conn_cleanup(), 0);
  }
  static void Clear() {
    for (TMCRecord* r : g_records) tmc_record_free(r);
    g_records.clear();
  }
  // Searches from the newest record back. The pointer is borrowed from g_records and dangles after
  // Clear().
  static const TMCRecord* Last(int32_t type) {
    for (auto it = g_records.rbegin(); it != g_records.rend(); ++it)
      if ((*it)->type == type) return *it;
    return nullptr;
  }
  static bool Got(int32_t type) { return Last(type) != nullptr; }

  // Opens in the mode and waits for the hello at the server.
  int Open(tmc_test::Server& server, int mode, XKVList* params = nullptr) {
    // The checks here are EXPECT and not ASSERT, because a function that returns a value cannot
    // use ASSERT. Waiting for the first message also fixes the numbering: the hello is
    // Messages()[0], and whatever a test sends itself starts at index 1.
    const int h = tmc_open_server("127.0.0.1", server.port(), &on_record, mode, params);
    EXPECT_GE(h, 0);
    EXPECT_TRUE(pump_until([&] { return server.Count() >= 1; })) << "no hello";
    return h;
  }
};

TEST_F(TMCManagerTest, HelloThenSetupAnswerReachTheCallbackStamped) {
  // Port 6000 may not be available on the machine. The second server then takes over, and the
  // checks compare with s.port() so that either one will do.
  tmc_test::Server server(6000);
  tmc_test::Server any;
  tmc_test::Server& s = server.ok() ? server : any;
  ASSERT_TRUE(s.ok());
  const int h = Open(s, TMC_MODE_ASYNC);
  TMCRecord* hello = read_record(s.Messages()[0]);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->type, 101);
  EXPECT_EQ(hello->subtype, 2);
  EXPECT_EQ(hello->flags, 5);
  EXPECT_EQ(hello->value1, s.port());
  EXPECT_STREQ(hello->text, "127.0.0.1");
  EXPECT_EQ(hello->payload_length, 0);
  tmc_record_free(hello);
  EXPECT_EQ(tmc_manager_instance()->FindServer(h)->State(), 1);

  // Flag bit 0 marks value 1 as present, so the 5 comes back below as the setup value.
  s.Send(record_bytes(102, 1, 5));
  ASSERT_TRUE(pump_until([] { return Got(102); }));
  const TMCRecord* setup = Last(102);
  EXPECT_EQ(setup->connection, h);
  // The receive time is never part of the wire form, so a value other than 0 must have been set on
  // the client's side.
  EXPECT_NE(setup->received, 0);
  EXPECT_EQ(tmc_record_setup_value(setup), 5);
}

TEST_F(TMCManagerTest, ModeZeroConnectsAndSendsTheHelloBeforeReturning) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  const int h = tmc_open_server("127.0.0.1", s.port(), &on_record, TMC_MODE_SYNC, nullptr);
  ASSERT_GE(h, 0);
  // Nothing is pumped between the open and this check, so state 1 can only come from work done
  // inside the call.
  TMCServerProxy* proxy = tmc_manager_instance()->FindServer(h);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->State(), 1) << "hello sent inside the call";
  ASSERT_TRUE(pump_until([&] { return s.Count() >= 1; }));
  TMCRecord* hello = read_record(s.Messages()[0]);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->type, 101);
  tmc_record_free(hello);
  s.Send(record_bytes(102, 1, 1));
  ASSERT_TRUE(pump_until([] { return Got(102); })) << "the input callback is installed";
}

// The connect used simple framing; a setup answer above 65535 applies the protocol that
// the client's settings name then (the stream protocol here, which the server's next
// record, sent unframed, shows).
TEST_F(TMCManagerTest, SetupValueAbove65535SwitchesOnlyWithAParameterList) {
  struct Case {
    const char* what;
    int32_t setup;
    bool params;
    bool switched;
  };
  // The first two rows sit on both sides of the limit: 65535 must not switch, 65536 must. The
  // third has the larger value but no list, and must keep the framing.
  const Case cases[] = {{"65535 with a list", 65535, true, false},
                        {"65536 with a list", 65536, true, true},
                        {"65536 without a list", 65536, false, false}};
  for (const Case& c : cases) {
    tmc_test::Server s;
    ASSERT_TRUE(s.ok());
    XKVList* params = nullptr;
    if (c.params) {
      params = xkvlist_new();
      xkvlist_add_string(params, "protocol", "simple");
    }
    const int h = Open(s, TMC_MODE_ASYNC, params);
    // The list is freed while the proxy lives on, so the Settings() changed on the next line has
    // to be a list of the proxy's own.
    if (params) xkvlist_free(params);
    if (c.params) xkvlist_set_string(tmc_manager_instance()->FindServer(h)->Settings(), "protocol", "stream");
    s.Send(record_bytes(102, 1, c.setup));
    ASSERT_TRUE(pump_until([] { return Got(102); })) << c.what;
    // Got(102) proves only that the callback ran. The extra time lets the client finish with the
    // setup answer before the next bytes arrive, which it must read under the right protocol.
    pump_for(50);
    const std::string next = record_bytes(203, 4, 0, "after setup");
    if (c.switched) s.SendRaw(next);
    else s.Send(next);
    ASSERT_TRUE(pump_until([] { return Got(203); })) << c.what;
    EXPECT_STREQ(Last(203)->text, "after setup") << c.what;
    // Closing delivers a 103 of its own, so Clear() comes after it. Without the clearing, the next
    // case would find this round's 102 and 203 and stop waiting too early.
    tmc_close_server(h);
    Clear();
  }
}

TEST_F(TMCManagerTest, RecordsAndRequestsArriveWithTheirFields) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  const int h = Open(s, TMC_MODE_ASYNC);
  // Flags 7 sets the bits for value 1, value 2 and the text, so all three fields of the block
  // travel.
  const TMCRequestBlock block = {7, 31, 32, "block text"};
  EXPECT_GT(tmc_send(h, 1101, 2, 3, 17, 4500, nullptr, "packed", 6), 0);
  EXPECT_GT(tmc_request_201(h), 0);
  EXPECT_GT(tmc_request_202(h, 2020), 0);
  EXPECT_GT(tmc_request_203(h, 2030, &block), 0);
  EXPECT_GT(tmc_request_250(h), 0);
  EXPECT_GT(tmc_request_251(h, 2510), 0);
  EXPECT_GT(tmc_request_252(h, 2520, &block), 0);
  // A null block is refused before anything is sent. The exact count of 8 messages further down
  // would show it if one slipped out.
  EXPECT_EQ(tmc_request_203(h, 1, nullptr), -1);
  EXPECT_EQ(tmc_request_252(h, 1, nullptr), -1);
  // One hello and seven successful sends make eight.
  ASSERT_TRUE(pump_until([&] { return s.Count() >= 8; }));
  struct Want {
    int32_t type, subtype, flags, value1, value2, argument;
    const char* text;
    int32_t payload_length;
  };
  // The rows stand in sending order, since one connection keeps the order. A text is expected as
  // null where flag bit 2 is not set; the 1101 record has flags 3, so it carries the two values
  // and no text.
  const Want want[] = {{101, 2, 5, s.port(), 0, 0, "127.0.0.1", 0},
                       {1101, 2, 3, 17, 4500, 0, nullptr, 6},
                       {201, 1, 0, 0, 0, 0, nullptr, 0},
                       {202, 1, 0, 0, 0, 2020, nullptr, 0},
                       {203, 1, 7, 31, 32, 2030, "block text", 0},
                       {250, 1, 0, 0, 0, 0, nullptr, 0},
                       {251, 1, 0, 0, 0, 2510, nullptr, 0},
                       {252, 1, 7, 31, 32, 2520, "block text", 0}};
  const std::vector<std::string> got = s.Messages();
  // This has to be an ASSERT, as the loop indexes want by the position in got.
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < got.size(); ++i) {
    TMCRecord* r = read_record(got[i]);
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->type, want[i].type) << i;
    EXPECT_EQ(r->subtype, want[i].subtype) << i;
    EXPECT_EQ(r->flags, want[i].flags) << i;
    EXPECT_EQ(r->value1, want[i].value1) << i;
    EXPECT_EQ(r->value2, want[i].value2) << i;
    EXPECT_EQ(r->argument, want[i].argument) << i;
    EXPECT_STREQ(r->text, want[i].text) << i;
    EXPECT_EQ(r->payload_length, want[i].payload_length) << i;
    tmc_record_free(r);
  }
  EXPECT_EQ(tmc_send(-1, 1101, 2, 0, 0, 0, nullptr, nullptr, 0), -1);
  // No connection was opened under h + 100, so the registry lookup has to refuse it.
  EXPECT_EQ(tmc_send(h + 100, 1101, 2, 0, 0, 0, nullptr, nullptr, 0), -1) << "unregistered";
  EXPECT_EQ(tmc_send_record(h, nullptr), -1);
}

TEST_F(TMCManagerTest, ARecordAboveTheBufferGoesFromTheHeapAndArrivesWhole) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  const int h = Open(s, TMC_MODE_ASYNC);
  TMCRecord* r = tmc_record_new();
  r->type = 1101;
  r->payload_length = 70000;
  // Allocated with malloc because tmc_record_free releases the payload along with the record.
  r->payload = malloc(70000);
  // A period of 251 does not divide 256 or 65536, so a block copied to the wrong place changes the
  // bytes: offset 256 holds 5, not 0.
  for (int i = 0; i < 70000; ++i) static_cast<unsigned char*>(r->payload)[i] = uint8_t(i % 251);
  const int sent = tmc_send_record(h, r);
  EXPECT_GT(sent, 65536);
  ASSERT_TRUE(pump_until([&] { return s.Count() >= 2; }));
  // The return value counts the packed message alone, without the framing around it, and so equals
  // what the server unwrapped.
  EXPECT_EQ(int(s.Messages()[1].size()), sent);
  TMCRecord* back = read_record(s.Messages()[1]);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->payload_length, 70000);
  EXPECT_EQ(memcmp(back->payload, r->payload, 70000), 0);
  tmc_record_free(back);
  tmc_record_free(r);
}

TEST_F(TMCManagerTest, ALostConnectionGivesALocal104AndAClosedOneA103) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  const int lost = Open(s, TMC_MODE_ASYNC);
  // The server ends the connection here, so the client learns of it only while pumping and reports
  // a 104.
  s.CloseClient();
  ASSERT_TRUE(pump_until([] { return Got(104); }));
  EXPECT_EQ(Last(104)->connection, lost);
  EXPECT_EQ(tmc_manager_instance()->IsRegistered(lost), 1) << "the consumer decides";
  EXPECT_EQ(tmc_close_server(lost), 0);
  EXPECT_EQ(tmc_manager_instance()->IsRegistered(lost), 0);
  // The close above left a 103 behind. It must go, or the check below could find it instead of the
  // second connection's.
  Clear();

  tmc_test::Server t;
  ASSERT_TRUE(t.ok());
  const int h = Open(t, TMC_MODE_ASYNC);
  EXPECT_EQ(tmc_close_server(h), 0);
  // There is no pumping after the close, so the 103 must be delivered before tmc_close_server
  // returns. It names the server as the hello does: flags 5 for value 1 and text, with the port
  // and the host in them.
  const TMCRecord* closed = Last(103);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->connection, h);
  EXPECT_EQ(closed->flags, 5);
  EXPECT_EQ(closed->value1, t.port());
  EXPECT_STREQ(closed->text, "127.0.0.1");
  EXPECT_TRUE(pump_until([&] { return t.PeerClosed(); })) << "the server sees the close";
  pump_for(50);
  EXPECT_FALSE(Got(104)) << "no lost report for our own close";
}

TEST_F(TMCManagerTest, BadMessagesAreLostAloneAndTheClientRunsOn) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  const int h = Open(s, TMC_MODE_ASYNC);
  std::string bad = record_bytes(102, 1, 1);
  bad.resize(bad.size() - 3);  // its newest attribute runs past the end
  s.Send(bad);
  s.Send(std::string(10 * 1024 * 1024, '\x7f'));  // within the framing's bound, unreadable
  s.Send(record_bytes(102, 1, 2));
  // The good message queues behind 10 MiB of data on the same connection, hence the longer bound.
  ASSERT_TRUE(pump_until([] { return Got(102); }, 20000));
  pump_for(50);
  ASSERT_EQ(g_records.size(), 1u) << "only the good message arrives";
  EXPECT_EQ(tmc_record_setup_value(g_records[0]), 2);
  EXPECT_FALSE(Got(104));

  // An extended length above the framing's bound ends the connection, not the process.
  std::string head;
  // 28 covers the 24 characters of the marker and the 4 bytes of the extended length after it.
  tmc_test::put_be32(&head, 28);
  head += "$PACKET EXTENSION V1.00$";
  tmc_test::put_be32(&head, 200u * 1024u * 1024u);
  // No body follows, so the client has to give up on the length alone instead of waiting for 200
  // MiB.
  s.SendRaw(head);
  ASSERT_TRUE(pump_until([] { return Got(104); }));
  EXPECT_EQ(Last(104)->connection, h);
}

TEST_F(TMCManagerTest, BadArgumentsOpenNothing) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  struct Case {
    const char* what;
    const char* host;
    int port;
    tmc_record_callback_t callback;
  };
  const Case cases[] = {{"empty host", "", s.port(), &on_record},
                        {"no host", nullptr, s.port(), &on_record},
                        {"port 0", "127.0.0.1", 0, &on_record},
                        {"negative port", "127.0.0.1", -5, &on_record},
                        {"no callback", "127.0.0.1", s.port(), nullptr}};
  for (const Case& c : cases) {
    // Both modes must refuse in the call itself. Mode 1 otherwise reports a failed connect later,
    // as a 104.
    for (int mode : {0, 1}) EXPECT_EQ(tmc_open_server(c.host, c.port, c.callback, mode, nullptr), -1) << c.what;
  }
  // Time for a connection begun by mistake to reach the server before Accepted() is read.
  pump_for(100);
  EXPECT_EQ(s.Accepted(), 0);
  EXPECT_EQ(tmc_manager_instance()->Count(), 0);
  EXPECT_EQ(tmc_manager_instance()->RemoveServer(12345), 0) << "an unknown handle";
  TMCSimpleConsumer* none = nullptr;
  EXPECT_EQ(tmc_manager_instance()->AddServer("127.0.0.1", s.port(), none, 1, nullptr), -1);
}

TEST_F(TMCManagerTest, AClosedPortFailsModeZeroAndReportsLostInModeOne) {
  int port = 0;
  {
    tmc_test::Server gone;
    // The port is noted while the server lives. Leaving the block destroys it, so the port is one
    // that was free a moment ago and now has no listener.
    port = gone.port();
  }
  EXPECT_EQ(tmc_open_server("127.0.0.1", port, &on_record, TMC_MODE_SYNC, nullptr), -1);
  EXPECT_EQ(tmc_manager_instance()->Count(), 0);
  // In this mode the call only starts the connect, so it returns a valid handle and the failure
  // follows as a 104 for that handle.
  const int h = tmc_open_server("127.0.0.1", port, &on_record, TMC_MODE_ASYNC, nullptr);
  ASSERT_GE(h, 0);
  ASSERT_TRUE(pump_until([] { return Got(104); }));
  EXPECT_EQ(Last(104)->connection, h);
  EXPECT_FALSE(Got(101));
}

// A proxy whose connection was lost stays registered; when the connection library
// hands its handle out again, the new proxy is closed and refused. The library's next
// handle cannot be told in advance, so the probe holds the next hundred.
class ProbeManager : public TMCManager {
 public:
  // Fills the keys from up to from + count - 1 with placeholder proxies that have neither consumer
  // nor settings. A key for which Insert gives no node is skipped.
  void Hold(int from, int count) {
    for (int k = from; k < from + count; ++k)
      if (ProxyMap::Node* n = m_proxies.Insert(k)) n->value = new TMCServerProxy(this, nullptr, nullptr);
  }
};

TEST_F(TMCManagerTest, AHandleStillRegisteredRefusesTheNewProxy) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  // A manager of the test's own, destroyed at the end of the test body and so before TearDown()
  // stops the connection library.
  ProbeManager probe;
  const int first = probe.AddServer("127.0.0.1", s.port(), new TMCSimpleConsumer(&on_record), TMC_MODE_SYNC, nullptr);
  ASSERT_GE(first, 0);
  probe.Hold(first + 1, 100);
  // Read back instead of assumed, because Hold() may skip a key.
  const int held = probe.Count();
  tmc_test::Server t;
  ASSERT_TRUE(t.ok());
  TMCSimpleConsumer* consumer = new TMCSimpleConsumer(&on_record);  // the proxy's
  EXPECT_EQ(probe.AddServer("127.0.0.1", t.port(), consumer, TMC_MODE_SYNC, nullptr), -1);
  EXPECT_EQ(probe.Count(), held);
  EXPECT_TRUE(pump_until([&] { return t.Accepted() == 1 && t.PeerClosed(); })) << "the new connection was closed";
  ASSERT_TRUE(Got(103)) << "its consumer heard of the close";
  // A handle above the first shows that the 103 belongs to the refused connection and that the
  // first proxy was left alone.
  EXPECT_GT(Last(103)->connection, first);
}

TEST_F(TMCManagerTest, SixServersGrowTheRegistryAndAllAreFound) {
  std::vector<std::unique_ptr<tmc_test::Server>> servers;
  std::vector<int> handles;
  for (int i = 0; i < 6; ++i) {
    servers.emplace_back(new tmc_test::Server());
    ASSERT_TRUE(servers.back()->ok());
    handles.push_back(tmc_open_server("127.0.0.1", servers.back()->port(), &on_record, TMC_MODE_SYNC, nullptr));
    ASSERT_GE(handles.back(), 0);
  }
  const TMCManager::ProxyMap& map = tmc_manager_instance()->Proxies();
  // With six entries the registry stands at a total of 10 and has as many buckets. Each handle
  // must still be found after the growth.
  EXPECT_EQ(map.Total(), 10);
  EXPECT_EQ(map.Buckets(), 10);
  for (int h : handles) EXPECT_NE(tmc_manager_instance()->FindServer(h), nullptr) << h;
  tmc_close_server(handles[1]);
  std::vector<int> left;
  // The walk must give the remaining handles in the order they were opened, with the second one
  // gone and no gap or repeat in its place.
  for (TMCManager::ProxyMap::Node* n = map.First(); n; n = TMCManager::ProxyMap::Next(n)) left.push_back(n->key);
  std::vector<int> want = handles;
  want.erase(want.begin() + 1);
  EXPECT_EQ(left, want);
}

TEST_F(TMCManagerTest, ThePollingPathDrainsTheQueueItself) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  const int h = Open(s, TMC_MODE_SYNC);
  // Removed only after Open() has seen the hello, so the opening is not disturbed.
  conn_set_request_handler(h, nullptr);  // messages stay queued for Receive
  std::string bad = record_bytes(102, 1, 1);
  bad.resize(bad.size() - 2);
  s.Send(record_bytes(102, 1, 9));
  // The wait looks at the connection's own queue, since nothing reaches g_records until
  // ReceiveAll() is called.
  ASSERT_TRUE(pump_until([&] {
    connection* c = conn_get_connection(h);
    return c && c->queue && !conn_queue_is_empty(c->queue);
  }));
  EXPECT_EQ(tmc_manager_instance()->ReceiveAll(), 0);
  ASSERT_TRUE(Got(102));
  EXPECT_EQ(tmc_record_setup_value(Last(102)), 9);
  EXPECT_EQ(Last(102)->connection, h);
  // Capturing starts after the good message is done, so the output compared below comes from the
  // bad one alone.
  testing::internal::CaptureStdout();
  s.Send(bad);
  pump_until([&] {
    connection* c = conn_get_connection(h);
    return c && c->queue && !conn_queue_is_empty(c->queue);
  });
  EXPECT_EQ(tmc_manager_instance()->FindServer(h)->Receive(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error unpack\n");
}

}  // namespace
