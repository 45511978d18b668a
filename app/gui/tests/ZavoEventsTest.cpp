// The core's changes on their way to the GUI thread: events posted from another thread
// whose records are gone right after posting, the connector-mode callbacks with and
// without a frame, and the exit callback's rules.
#include "ZavoEvents.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "app/httpapi/KsHTTPChannel.h"
#include "endpoint/core/KsEpConfig.h"
#include "gui_test_env.h"

namespace {

// Calls the core's event callbacks from a second thread and checks what handlers bound on a test
// frame see once the main thread pumps its loop. The fixture's handlers copy each record into
// vectors while its event is alive, and text_of keeps a null text apart from an empty one. In the
// fixture's tests the posting thread is joined before the loop is pumped, so nothing the poster
// owned exists when the handlers run. The last two tests do without the fixture, because they need
// control over when the frame goes and when it first appears.
std::optional<std::string> text_of(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

// What a handler on the GUI thread saw of one event.
struct SeenConn {
  ZavoConnSlot* slot;
  // Copying the record copies its text pointers, not the texts. Later checks read numbers from
  // here and texts from the optionals below.
  ks_connection_event record;
  std::optional<std::string> text, waiting, account, voice;
  bool gui_thread;
};
struct SeenSession {
  ZavoConnection* connection;
  ks_session_event record;
  // Copied by value because the record holds only a pointer to its flags. The handler dereferences
  // that pointer without a null test, so session events posted under this fixture must carry
  // flags.
  ks_call_flags flags;
  std::optional<std::string> call_id, remote;
  bool gui_thread;
};

// A text on the heap that is scribbled over and freed once posted.
char* heap_text(const char* text) { return strdup(text); }
// Overwrites before freeing, so an event that kept the poster's pointer would show X's instead of
// text that happens to survive in freed memory.
void scribble_and_free(char* text) {
  memset(text, 'X', strlen(text));
  free(text);
}

// The bound handlers capture this, so the vectors must outlive the frame. TearDown destroys the
// frame while the other members still exist.
class ZavoEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs on the thread that later pumps the loop, so its id is what the handlers compare
    // with.
    m_gui = std::this_thread::get_id();
    m_frame.reset(new gui_test::TestFrame);
    ZavoFrame* f = m_frame->frame;
    f->Bind(ZAVO_EVT_CONNECTION, [this](ZavoConnEvent& e) {
      const ks_connection_event& r = e.Record();
      conns.push_back({e.Slot(), r, text_of(r.text), text_of(r.messages_waiting), text_of(r.message_account),
                       text_of(r.voice_message), std::this_thread::get_id() == m_gui});
    });
    f->Bind(ZAVO_EVT_SESSION, [this](ZavoSessionEvent& e) {
      const ks_session_event& r = e.Record();
      sessions.push_back({e.Connection(), r, *r.flags, text_of(r.sip_call_id), text_of(r.remote_party),
                          std::this_thread::get_id() == m_gui});
    });
    f->Bind(ZAVO_EVT_CONNECTOR, [this](ZavoConnectorEvent& e) { connectors.push_back(e.Record()); });
    // Bound without an id, so it records every menu command that reaches it. A handler added with
    // Bind runs before the frame's static event table, and without Skip() the event stops here, so
    // a recorded ZAVO_CMD_QUIT doesn't close the test frame.
    f->Bind(wxEVT_MENU, [this](wxCommandEvent& e) { commands.push_back(e.GetId()); });
  }
  void TearDown() override { m_frame.reset(); }

  std::vector<SeenConn> conns;
  std::vector<SeenSession> sessions;
  std::vector<ks_connector_event> connectors;
  std::vector<int> commands;
  gui_test::LogCapture log;

 private:
  std::thread::id m_gui;
  std::unique_ptr<gui_test::TestFrame> m_frame;
};

TEST_F(ZavoEventsTest, PostedFromAnotherThreadTheyArriveIntact) {
  // Must live until both session events are handled, as the first one carries this pointer.
  ZavoConnection* connection = new ZavoConnection;
  std::thread core([connection] {
    char* text = heap_text("Forbidden");
    char* waiting = heap_text("yes");
    char* account = heap_text("sip:5001@example.org");
    char* voice = heap_text("2/1 (0/0)");
    ks_connection_event conn = {KS_OP_REGISTER, 403, 7, 1001, text, 0, waiting, account, voice, KS_CONNECTION_FAILED};
    ConnectionEventHandler(&conn, 0);
    scribble_and_free(text);
    scribble_and_free(waiting);
    scribble_and_free(account);
    scribble_and_free(voice);

    char* call_id = heap_text("a84b4c76e66710@pc33");
    char* remote = heap_text("Bob <sip:bob@example.org>");
    ks_call_flags* flags = new ks_call_flags{1, 0, 1};
    ks_session_event session = {7, 1001, 12, call_id, remote, KS_SESSION_ALERTING, flags};
    // Raised on the connection itself, so the event names it. The bare record further down goes
    // through the free callback and arrives with a null connection.
    connection->on_session_event(&session);
    scribble_and_free(call_id);
    scribble_and_free(remote);
    *flags = ks_call_flags{-9, -9, -9};
    // The flags were set to -9 just before, so an event still pointing at them would fail the
    // checks for 1, 0 and 1.
    delete flags;

    // An absent remote party stays absent; the flags record is the poster's stack one.
    ks_call_flags held = {0, 1, 0};
    ks_session_event bare = {7, 1001, 13, nullptr, nullptr, KS_SESSION_HELD, &held};
    SessionEventHandler(&bare, 0);
  });
  // After the join both stack records and all heap texts are gone, so the events must stand on
  // their own copies.
  core.join();
  ASSERT_TRUE(gui_test::pump_until([&] { return conns.size() == 1 && sessions.size() == 2; }, 3000));

  const SeenConn& c = conns[0];
  EXPECT_TRUE(c.gui_thread);
  EXPECT_EQ(c.slot, nullptr);
  EXPECT_EQ(c.record.operation, KS_OP_REGISTER);
  EXPECT_EQ(c.record.code, 403);
  EXPECT_EQ(c.record.account_id, 7);
  EXPECT_EQ(c.record.connection_id, 1001);
  EXPECT_EQ(c.record.state, KS_CONNECTION_FAILED);
  // Comparing an optional with a C string is false when the optional is empty, so this also fails
  // on a lost text.
  EXPECT_EQ(c.text, "Forbidden");
  EXPECT_EQ(c.waiting, "yes");
  EXPECT_EQ(c.account, "sip:5001@example.org");
  EXPECT_EQ(c.voice, "2/1 (0/0)");

  const SeenSession& s = sessions[0];
  EXPECT_TRUE(s.gui_thread);
  EXPECT_EQ(s.connection, connection);
  EXPECT_EQ(s.record.call_id, 12);
  EXPECT_EQ(s.record.state, KS_SESSION_ALERTING);
  EXPECT_EQ(s.call_id, "a84b4c76e66710@pc33");
  EXPECT_EQ(s.remote, "Bob <sip:bob@example.org>");
  EXPECT_EQ(s.flags.has_video, 1);
  EXPECT_EQ(s.flags.local_hold, 0);
  EXPECT_EQ(s.flags.play_ring, 1);

  const SeenSession& b = sessions[1];
  EXPECT_EQ(b.connection, nullptr);
  // A null text has to arrive as null; an empty string would fail here.
  EXPECT_EQ(b.call_id, std::nullopt);
  EXPECT_EQ(b.remote, std::nullopt);
  EXPECT_EQ(b.flags.local_hold, 1);
  EXPECT_EQ(log.Count("ConnectionEventHandler()", KS_LOG_DEBUG), 1);
  // One line for two session events: the event raised through on_session_event doesn't log this
  // name.
  EXPECT_EQ(log.Count("SessionEventHandler()", KS_LOG_DEBUG), 1);
  delete connection;
}

TEST_F(ZavoEventsTest, ConnectorEventCarriesTypeAndValue) {
  std::thread core([] {
    ks_connector_event e = {3, 7};
    ConnectorEventHandler(&e, 0);
  });
  core.join();
  ASSERT_TRUE(gui_test::pump_until([&] { return connectors.size() == 1; }, 3000));
  EXPECT_EQ(connectors[0].type, 3);
  EXPECT_EQ(connectors[0].value, 7);
  EXPECT_EQ(log.Count("ConnectorEventHandler()", KS_LOG_DEBUG), 1);
}

TEST_F(ZavoEventsTest, ExitRequestsFollowTheRules) {
  struct Case {
    const char* what;
    int code;
    int auto_restart;
    // Compared as a whole list, so an additional or repeated command fails the case too.
    std::vector<int> posted;
    bool relaunch;
    int refreshes;
  } const cases[] = {
      {"exit timer, auto_restart 0: stays, tray refreshed", KS_EXIT_QUIT, 0, {}, false, 1},
      {"exit timer, auto_restart 1: relaunch and quit", KS_EXIT_QUIT, 1, {ZAVO_CMD_QUIT}, true, 0},
      {"exit timer, auto_restart 2: quit", KS_EXIT_QUIT, 2, {ZAVO_CMD_QUIT}, false, 0},
      {"registration: core restart", KS_EXIT_RESTART_CORE, 0, {ZAVO_CMD_RESTART_CORE}, false, 0},
      {"registration with auto_restart 1", KS_EXIT_RESTART_CORE, 1, {ZAVO_CMD_RESTART_CORE}, false, 0},
      {"unknown code", 7, 1, {}, false, 0},
  };
  // Static, so that the refresh_tray lambda can reach them without captures.
  static int refreshes = 0;
  static bool refreshed_on_gui_thread = true;
  static std::thread::id gui;
  gui = std::this_thread::get_id();
  zavo_app().refresh_tray = [] {
    ++refreshes;
    // Combined with the earlier result, so one call on the wrong thread in whichever case stays
    // visible at the end.
    refreshed_on_gui_thread = refreshed_on_gui_thread && std::this_thread::get_id() == gui;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commands.clear();
    log.Clear();
    refreshes = 0;
    zavo_app().auto_restart = c.auto_restart;
    // Cleared for each case, since the auto_restart 1 case leaves it true.
    zavo_app().relaunch_requested = false;
    std::thread loop([&] {
      int code = c.code;
      ExitApplicationEventHandler(&code, 0);
    });
    loop.join();
    // A fixed time rather than a condition: two cases expect no command, and a stray one needs
    // time to show up.
    gui_test::pump(50);
    EXPECT_EQ(commands, c.posted);
    EXPECT_EQ(zavo_app().relaunch_requested.load(), c.relaunch);
    EXPECT_EQ(refreshes, c.refreshes);
    EXPECT_EQ(log.Count("ExitApplicationEventHandler()", KS_LOG_DEBUG), 1);
  }
  EXPECT_TRUE(refreshed_on_gui_thread);
  // zavo_app() is shared by all tests in the process, so the hook and the flags are put back.
  zavo_app().refresh_tray = nullptr;
  zavo_app().auto_restart = 1;
  zavo_app().relaunch_requested = false;
}

// The core keeps posting while the frame quits: posts before its end are deleted with it,
// later ones find no frame.
TEST(ZavoCallbacks, PostsWhileTheFrameGoesAreSafe) {
  gui_test::LogCapture log;
  std::atomic<bool> stop{false};
  std::atomic<int> posts{0};
  auto* t = new gui_test::TestFrame;
  std::thread core([&] {
    while (!stop) {
      // The counter doubles as the event's value. It rises once per pass, though each pass posts
      // two events.
      ks_connector_event e = {3, posts++};
      ConnectorEventHandler(&e, 0);
      char* text = strdup("Forbidden");
      ks_connection_event c = {};
      c.text = text;
      ConnectionEventHandler(&c, 0);
      free(text);
    }
  });
  gui_test::pump_until([&] { return posts > 200; }, 3000);
  delete t;
  // Taken after the frame is gone. Waiting for another 200 passes makes the callbacks run well
  // beyond its end, which the last check confirms.
  const int at_end = posts;
  gui_test::pump_until([&] { return posts > at_end + 200; }, 3000);
  stop = true;
  core.join();
  EXPECT_EQ(zavo_app().frame.load(), nullptr);
  EXPECT_GT(posts.load(), at_end);
}

// Start-up order: the connector raises its first event from Initialize, before the frame.
TEST(ZavoCallbacks, BeforeTheFrameTheyLogAndDropTheEvent) {
  // The connector owns both from here: its shutdown deletes them.
  gui_test::LogCapture* log = new gui_test::LogCapture;
  ASSERT_EQ(zavo_app().frame.load(), nullptr);
  KsEpConfig* config = gui_test::make_config(gui_test::config_text(
      {{"policy/connector", gui_test::setting("port", "8000")}}));
  KsConnector* connector = new KsConnector(log);
  KsHTTPChannel* channel = new KsHTTPChannel(config);
  // Registered before Initialize, which raises the connector's first event.
  ks_set_exit_application_handler(ExitApplicationEventHandler, 0);
  ks_set_connection_event_handler(ConnectionEventHandler, 0);
  ks_set_session_event_handler(SessionEventHandler, 0);
  ks_set_connector_event_handler(ConnectorEventHandler, 0);
  EXPECT_EQ(0, connector->Initialize(config, channel));
  EXPECT_EQ(log->Count("ConnectorEventHandler()", KS_LOG_DEBUG), 1);
  ks_connection_event conn = {};
  ConnectionEventHandler(&conn, 0);
  ks_call_flags flags = {0, 0, -1};
  ks_session_event session = {};
  // A zeroed record has a null flags pointer, so the event is given real flags.
  session.flags = &flags;
  SessionEventHandler(&session, 0);
  int code = KS_EXIT_RESTART_CORE;
  ExitApplicationEventHandler(&code, 0);
  EXPECT_EQ(log->Count("ConnectionEventHandler()", KS_LOG_DEBUG), 1);
  EXPECT_EQ(log->Count("SessionEventHandler()", KS_LOG_DEBUG), 1);

  // Nothing was kept for a frame that comes later.
  gui_test::TestFrame t;
  int seen = 0;
  t.frame->Bind(ZAVO_EVT_CONNECTOR, [&](ZavoConnectorEvent&) { ++seen; });
  t.frame->Bind(ZAVO_EVT_CONNECTION, [&](ZavoConnEvent&) { ++seen; });
  t.frame->Bind(ZAVO_EVT_SESSION, [&](ZavoSessionEvent&) { ++seen; });
  t.frame->Bind(wxEVT_MENU, [&](wxCommandEvent&) { ++seen; });
  // Events kept back from before the frame existed would be delivered during this time and
  // counted.
  gui_test::pump(50);
  EXPECT_EQ(seen, 0);

  connector->StopChannel();
  delete connector;
  // Clears the four registrations so that they don't carry over to tests that run later in the
  // same process.
  ks_set_exit_application_handler(nullptr, 0);
  ks_set_connection_event_handler(nullptr, 0);
  ks_set_session_event_handler(nullptr, 0);
  ks_set_connector_event_handler(nullptr, 0);
}

}  // namespace
