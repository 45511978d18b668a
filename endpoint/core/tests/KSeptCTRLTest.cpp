// The control link against a controller of the test's own (a loopback TCP listener): the
// connect and greeting, pings, the drop and the reconnect, command parsing, the call
// selection and verbs (down to the calls' main-loop verbs), configuration, the session
// events it records and the wait for them. The test thread is the main loop: it polls
// the connection library itself.
#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common2/src/base/xkvlist_text.h"
#include "common2/src/conn/api/conn_connection.h"
#include "core/KSeptCTRL.h"
#include "core/ks_time.h"
#include "ks_endpoint_fixture.h"
#include "platform/os/plat_clock.h"
#include "signalling/SmSIPhistory.h"
#include "testsupport/loopback_listener.h"

using namespace ks_test;

namespace ctrl_test {

// Gives the connection library time to run on this thread; without it the link neither connects,
// reads nor fires its timers. The limit uses the steady clock, so it also ends while the
// endpoint's clocks are frozen, and the loop runs at least once even for 0 ms.
void Pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, 2);
  } while (std::chrono::steady_clock::now() < end);
}

// Stops both clocks where they are; the endpoint clock never runs back, so the fake one
// starts no earlier than it has read.
void FreezeClock() {
  // The later of the two readings is taken, plus 1. If the system clock says 5000 and the endpoint
  // clock has already given 8000, the fake one starts at 8001; starting at 5001 would put it
  // behind a time already handed out.
  plat::fake_clock_set(plat::wall_ms(), std::max<int64_t>(plat::mono_ms(), ks_time_ms64()) + 1);
}

// The controller: listens on a free loopback port, takes the link's connection and
// speaks lines with it. Every wait pumps the loop and gives up after 3 s.
class Controller {
 public:
  // The system picks the port and the helper stores it, so tests running side by side do not
  // compete for a fixed number.
  Controller() { m_listen = sp_test::open_loopback_listener(&m_port); }
  ~Controller() {
    Drop();
    close(m_listen);
  }
  int Port() const { return m_port; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

  // Lets go of any earlier connection first, so after a reconnect the controller talks to the new
  // one. The link can connect only while Pump runs on this same thread, which is why accept is
  // tried in short turns.
  bool Accept(int ms = 3000) {
    Drop();
    for (int waited = 0; waited < ms; waited += 5) {
      m_peer = accept(m_listen, nullptr, nullptr);
      if (m_peer >= 0) {
        fcntl(m_peer, F_SETFL, O_NONBLOCK);
        // A rest of a line or a close seen on the previous connection must not be taken for input
        // of this one.
        m_input.clear();
        m_closed = false;
        return true;
      }
      Pump(5);
    }
    return false;
  }
  // May be called with no connection open; Accept and the destructor both rely on that.
  void Drop() {
    if (m_peer >= 0) close(m_peer);
    m_peer = -1;
  }
  // Pumps while the socket is full, so that the link takes what it can.
  void SendRaw(const std::string& bytes) {
    // A send may take only part of the bytes, so the rest is tried again. It must not block,
    // because this thread also has to run the link that empties the socket; and a closed peer has
    // to give an error instead of a signal that ends the process.
    size_t sent = 0;
    for (int waited = 0; sent < bytes.size() && waited < 3000; waited += 5) {
      const ssize_t n = send(m_peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent < bytes.size()) Pump(5);
    }
    ASSERT_EQ(bytes.size(), sent);
  }
  void Send(const std::string& line) { SendRaw(line + "\r\n"); }
  // The next line without its CR LF; "<none>" when none came, "<closed>" when the link
  // closed.
  std::string Line(int ms = 3000) {
    // A complete line is returned before a close is reported, so replies sent just before the link
    // hung up are not lost. With ms = 0 it looks once at what has arrived and does not pump. From
    // "a\r\nb" it returns "a" and keeps "b" for the next call.
    for (int waited = 0;; waited += 5) {
      Read();
      const size_t end = m_input.find("\r\n");
      if (end != std::string::npos) {
        std::string line = m_input.substr(0, end);
        m_input.erase(0, end + 2);
        return line;
      }
      if (m_closed) return "<closed>";
      if (waited >= ms) return "<none>";
      Pump(5);
    }
  }
  // A command and its reply.
  std::string Ask(const std::string& line) {
    // The reply is simply the next line, so a line left unread from before would be returned in
    // its place. Tests therefore read what they caused before they ask again.
    Send(line);
    return Line();
  }
  // Whether the link closed the connection within the time.
  bool Closed(int ms = 3000) {
    // Input that arrives meanwhile is kept, and Line can still return it.
    for (int waited = 0; waited < ms && !m_closed; waited += 5) {
      Pump(5);
      Read();
    }
    return m_closed;
  }

 private:
  void Read() {
    // Empties the socket into m_input. A result of 0 is an orderly close by the link; a negative
    // one, such as nothing there yet, ends the loop without marking a close.
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        m_input.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) m_closed = true;
      break;
    }
  }

  int m_listen = -1;
  int m_peer = -1;
  int m_port = 0;
  // Holds bytes received but not yet returned, possibly ending in the middle of a line.
  std::string m_input;
  bool m_closed = false;
};

// The front end's part of the link: in service, driving the test's connection.
class TestLink : public KSeptCTRL {
 public:
  // The connection may be null, in which case the link gets -1 as its connection id.
  explicit TestLink(KsConnection* connection)
      : KSeptCTRL("2000", connection, connection ? connection->Id() : -1), m_conn(connection) {}
  // Records address and transport joined by a bar, so that a test can check how an instruction was
  // split.
  void server(KsConnection*, const char* address, const char* transport) override {
    servers.push_back(std::string(address) + "|" + transport);
  }
  void OnConnectFailed(int) override { ++connect_failures; }
  KsConnection* GetConnection() override { return m_conn; }
  // The tests turn this off to see the link refuse verbs with 503.
  bool IsInService() override { return in_service; }

  KsConnection* m_conn;
  bool in_service = true;
  std::vector<std::string> servers;
  int connect_failures = 0;
};

// Sets up an endpoint, one connection with a test account numbered 7, and a link on that
// connection. The link talks to the controller over TCP, while the verbs it carries out appear as
// text on the main loop's channel, where the tests read them.
class CtrlLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Account numbers start at 7, which is the 7 seen in the posted commands and in the link's
    // account.
    ks_account_table_reset(7);
    ks_mlc_clear_line_buffer();
    // Must be set before connect, which creates the account; the cast to TestAccount below depends
    // on it.
    KSeptAccount::SetFactory(&MakeTestAccount);
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                                   {"proxies/proxy0", Setting("password", "pw")}})));
    conn = new KsConnection(50);
    conn->preconfig("2000", nullptr);
    ASSERT_EQ(0, conn->connect("127.0.0.1", "UDP", nullptr));
    account = static_cast<TestAccount*>(conn->Account());
    // Reads away the command that connect posted, so that later reads show only what the link's
    // verbs post.
    ASSERT_EQ("C:7\n", channel.Read());
    link = new TestLink(conn);
  }
  void TearDown() override {
    // The link goes first because it holds a plain pointer to the connection, which is deleted
    // after the account.
    delete link;
    for (TestCall* c : calls) delete c;
    mxAcct.Lock();
    delete account;
    mxAcct.Unlock();
    delete conn;
    KSeptAccount::SetFactory(nullptr);
    // Done for each test, so a frozen clock does not carry over into the next one.
    plat::fake_clock_clear();
  }
  // Delegated, connected and greeted.
  void Greeted() {
    // The first line on a new connection gets only the introduction, so this exchange has to
    // happen before a command is answered.
    ASSERT_EQ(0, link->Delegate(controller.Address().c_str()));
    ASSERT_TRUE(controller.Accept());
    EXPECT_EQ("(delegate,dn=2000)", controller.Ask("hello"));
  }
  // The call belongs to account 7 and is kept in the list for TearDown to delete. A test that
  // deletes one itself must take it out of the list.
  TestCall* Call(int id, char state) {
    TestCall* c = new TestCall(id, 7, state);
    calls.push_back(c);
    return c;
  }
  // Raises the event on the account, the way a change of a call's state comes in; the rest of the
  // event stays zero.
  void Event(int call_id, int state) {
    ks_session_event e{};
    e.call_id = call_id;
    e.state = state;
    account->SessionEvent(&e, nullptr);
  }
  // Runs what the verbs posted, as the main loop would.
  void RunPosted() {
    // Takes out all that was posted and writes it back in one piece, so that a single dispatch
    // gets the commands in the order they were posted.
    const std::string posted = channel.Read();
    ASSERT_EQ(static_cast<ssize_t>(posted.size()), send(channel.WriteEnd(), posted.data(), posted.size(), 0));
    ks_mlc_dispatch(channel.ReadEnd());
  }

  Endpoint ep;
  Channel channel;
  Controller controller;
  KsConnection* conn = nullptr;
  TestAccount* account = nullptr;
  TestLink* link = nullptr;
  std::vector<TestCall*> calls;
};

TEST_F(CtrlLinkTest, FirstLineIsAGreetingThenCommandsAreAnswered) {
  // An address without a port is refused before a connection is tried.
  EXPECT_EQ(-5, link->Delegate("no-port"));
  ASSERT_EQ(0, link->Delegate(controller.Address().c_str()));
  EXPECT_EQ("127.0.0.1", std::string(link->Host().GetString()));
  EXPECT_EQ(controller.Port(), link->Port());
  ASSERT_TRUE(controller.Accept());
  // Even a command, when it is the first line, only gets the introduction.
  EXPECT_EQ("(delegate,dn=2000)", controller.Ask("(call,to=2001)"));
  // The call command that came as the first line was not carried out; nothing was posted for it.
  EXPECT_EQ("", channel.Read());
  // The number given to the next call. It comes back as the id in the reply and as dlgID in the
  // posted command, which lets the controller follow a call the main loop has yet to make.
  account->next_dialog = 15;
  EXPECT_EQ("(200,\"id\"=15,\"ref\"=7)", controller.Ask("(call,to=2001,ref=7)"));
  EXPECT_EQ("N:7,2001,dlgID=15,retry=1\n", channel.Read());
  EXPECT_TRUE(ep.lines.Has("CTRL:delegate(" + controller.Address() + ")"));
  EXPECT_TRUE(ep.lines.Has("CTRL:connect(" + controller.Address() + "),rc:"));
  EXPECT_TRUE(ep.lines.Has("CTRL connected (fd="));
  EXPECT_TRUE(ep.lines.Has("CTRL << (call,to=2001,ref=7)"));
  EXPECT_TRUE(ep.lines.Has("CTRL >> (200,\"id\"=15,\"ref\"=7)"));
  // The link worked out its account from the application connection.
  EXPECT_EQ(7, link->Link());
}

TEST_F(CtrlLinkTest, LinesThatAreNoCommandsGetNoReply) {
  Greeted();
  // Pings, words, empty lines and lists without pairs: nothing; the next command's reply
  // is the next line.
  controller.Send("#ping");
  // No reply is read for these lines. If one of them were answered, that answer would turn up in
  // place of the 400 expected below.
  controller.Send("hello there");
  controller.Send("");
  controller.Send("()");
  controller.Send("(42,x=1)");
  EXPECT_EQ("(400,\"st\"=\"command not recognized\")", controller.Ask("(frobnicate)"));
  // Two commands in one segment, and one split over two.
  controller.SendRaw("(SIPreg)\r\n(SIPsub");
  // The first segment carries a full command and the start of another. The full one is answered at
  // once and the rest waits for its CR LF; the ref arriving in the second segment shows that the
  // halves were joined.
  EXPECT_EQ("(501,\"st\"=\"Not implemented\")", controller.Line());
  controller.SendRaw(",ref=9)\r\n");
  EXPECT_EQ("(501,\"st\"=\"Not implemented\",\"ref\"=9)", controller.Line());
}

TEST_F(CtrlLinkTest, VerbsSelectTheirCallAndPostItsCommand) {
  Greeted();
  // New calls from the account get 15 and the consultation call gets 30, so the replies tell which
  // of the two made the call.
  account->next_dialog = 15;
  TestCall* connected = Call(21, 'C');
  connected->next_dialog = 30;
  Call(22, 'H');
  Call(23, 'R');
  // The posted text is compared exactly; an empty one means that the verb was refused before it
  // reached the main loop.
  struct Row {
    const char* name;
    const char* command;
    const char* reply;
    const char* posted;
  };
  // The posted commands are never run here, so the calls stay connected, held and ringing and each
  // row meets the same three. In the transfer row, 9:22+21 names the held call first and the
  // connected one second, while the reply carries the connected one.
  const Row rows[] = {
      {"release takes the connected call", "(release)", "(200,\"id\"=21)", "x:21\n"},
      {"release by id", "(release,id=22)", "(200,\"id\"=22)", "x:22\n"},
      {"release by state", "(release,ps=held)", "(200,\"id\"=22)", "x:22\n"},
      {"an unknown state selects nothing", "(release,ps=gone)", "(481,\"st\"=\"call not found\")", ""},
      {"answer takes the ringing call", "(answer)", "(200,\"id\"=23)", "a:23\n"},
      {"hold", "(hold)", "(200,\"id\"=21)", "h:21+1\n"},
      {"retrieve takes the held call", "(retrieve)", "(200,\"id\"=22)", "t:22+1\n"},
      {"dtmf without digits", "(dtmf)", "(484,\"st\"=\"missing seq\")", ""},
      {"blind transfer without target", "(blindXfer)", "(484,\"st\"=\"missing destination\")", ""},
      {"blind transfer", "(blindXfer,to=2005)", "(200,\"id\"=21)", "1:21,2005\n"},
      {"consultation answers the new call", "(startXfer,to=2006)", "(200,\"id\"=30)",
       "2:21,2006,dlgID=30,retry=1\n"},
      {"transfer to the held call", "(transfer,ref=4)", "(200,\"id\"=21,\"ref\"=4)", "9:22+21\n"},
      {"INFO", "(css,sip=(INFO=(text/plain=hello)))", "(200,\"id\"=21)",
       "I:21,(\"type\"=\"text/plain\",\"body\"=\"hello\")\n"},
      {"INFO without its pair", "(css,sip=(INFO=()))", "(400,\"st\"=\"bad request\")", ""},
      {"INFO with an integer key", "(css,sip=(INFO=(5=x)))", "(400,\"st\"=\"bad request\")", ""},
      {"a number as destination", "(call,to=2001)", "(200,\"id\"=15)", "N:7,2001,dlgID=15,retry=1\n"},
      {"a line feed in the destination", "(call,to=\"20\n01\")", "(400,\"st\"=\"bad request\")", ""},
      {"a carriage return in the digits", "(dtmf,seq=\"1\r2\")", "(400,\"st\"=\"bad request\")", ""},
      {"registration verbs", "(SIPunreg)", "(501,\"st\"=\"Not implemented\")", ""},
      {"the base link is never ready", "(Qready)", "(501,\"st\"=\"delegate-failed\")", ""},
      {"duz without op", "(duz)", "(400,\"st\"=\"bad request\")", ""},
      {"duz of an unknown op", "(duz,op=nothing)", "(501,\"st\"=\"Not implemented\")", ""},
      {"duz logtest", "(duz,op=logtest)", "(200,\"st\"=\"ok\")", ""},
      {"a dash is no letter of the verb", "(BLIND-XFER,to=2007)", "(400,\"st\"=\"command not recognized\")",
       ""},
      {"verbs ignore case", "(BlindXFER,to=2007)", "(200,\"id\"=21)", "1:21,2007\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.reply, controller.Ask(row.command)) << row.name;
    // Reading also empties the channel, so the next row starts with nothing in it.
    EXPECT_EQ(row.posted, channel.Read()) << row.name;
  }
  for (int level = 0; level <= 4; ++level)
    EXPECT_TRUE(ep.lines.Has("CTRL:logtest(level=" + std::to_string(level) + ")"));
  // DTMF acts on the call at once, on this thread.
  EXPECT_EQ("(200,\"id\"=21)", controller.Ask("(dtmf,seq=\"12#\")"));
  EXPECT_EQ(std::vector<std::string>({"dtmf,12#"}), connected->Verbs());
}

TEST_F(CtrlLinkTest, ReleaseFallsBackFromConnectedToInitiatedToAnyUnfinished) {
  Greeted();
  // A finished call is there throughout and must not be chosen. The others are added from the
  // least preferred state to the most preferred, so each release has to move to the newest call.
  Call(31, 'F');
  Call(32, 'R');
  EXPECT_EQ("(200,\"id\"=32)", controller.Ask("(release)")) << "neither connected nor initiated";
  Call(33, 'i');
  EXPECT_EQ("(200,\"id\"=33)", controller.Ask("(release)"));
  Call(34, 'C');
  EXPECT_EQ("(200,\"id\"=34)", controller.Ask("(release)"));
  // The channel was not read in between, so the three releases stand in the order they were asked
  // for.
  EXPECT_EQ("x:32\nx:33\nx:34\n", channel.Read());
}

TEST_F(CtrlLinkTest, VerbsReachTheCallLegs) {
  Greeted();
  TestCall* connected = Call(21, 'C');
  TestCall* held = Call(22, 'H');
  TestCall* ringing = Call(23, 'R');
  // These commands only post. Since the main loop has not run yet, each still selects its call by
  // the states given above.
  for (const char* command : {"(hold)", "(answer)", "(retrieve)", "(transfer)", "(css,sip=(INFO=(t/x=b)))",
                              "(blindXfer,to=2005)", "(release)"})
    controller.Ask(command);
  // Now the main loop's side runs and turns the posted texts into verbs on the call objects.
  RunPosted();
  EXPECT_EQ(std::vector<std::string>({"h+1", "I,(\"type\"=\"t/x\",\"body\"=\"b\")", "x"}), connected->Verbs());
  // The transfer was posted as 9:22+21, so it is carried out on the held call 22 with 21 as its
  // argument.
  EXPECT_EQ(std::vector<std::string>({"t+1", "9:21"}), held->Verbs());
  EXPECT_EQ(std::vector<std::string>({"a1"}), ringing->Verbs());
}

TEST_F(CtrlLinkTest, RefusalsOfTheLinkAndTheConnection) {
  Greeted();
  // There are no calls yet. A transfer looks for its held call first, which gives it a message of
  // its own; once call 22 is held, the missing connected call gives the general one.
  EXPECT_EQ("(481,\"st\"=\"call not found\")", controller.Ask("(hold)"));
  EXPECT_EQ("(481,\"st\"=\"held call not found\")", controller.Ask("(transfer)"));
  Call(22, 'H');
  EXPECT_EQ("(481,\"st\"=\"call not found\")", controller.Ask("(transfer)")) << "held, but nothing connected";
  Call(21, 'C');
  // The connection refuses: a held call cannot be held again.
  EXPECT_EQ("(486,\"st\"=\"busy\")", controller.Ask("(hold,id=22)"));
  // Service is checked before a call is selected, so the answer is 503 even though calls 21 and 22
  // would fit.
  link->in_service = false;
  for (const char* command : {"(call,to=2001)", "(release)", "(dtmf,seq=1)", "(transfer)"})
    EXPECT_EQ("(503,\"st\"=\"service not available\")", controller.Ask(command)) << command;
  // None of the refusals above may have left a command for the main loop.
  EXPECT_EQ("", channel.Read());
}

TEST_F(CtrlLinkTest, ConfigurationSettingsAndOneShotDialOptions) {
  Greeted();
  KsEpConfig* config = ep.GetConfig();
  EXPECT_EQ("(484,\"st\"=\"no config setting\")", controller.Ask("(config)"));
  // A setting is recognised by the dot in its name, so a plain name counts as no setting at all.
  EXPECT_EQ("(484,\"st\"=\"no config setting\")", controller.Ask("(config,plain=1)"));
  EXPECT_EQ("(500,\"st\"=\"config failed\")", controller.Ask("(config,restart)"));
  EXPECT_EQ("(200,\"st\"=\"ok\")", controller.Ask("(config,policy.endpoint.x_note=hello,policy.session.x_n=5)"));
  EXPECT_STREQ("hello", config->GetValueByPath("policy.endpoint.x_note"));
  // The number 5 in the command is stored as text, like any other configuration value.
  EXPECT_STREQ("5", config->GetValueByPath("policy.session.x_n"));
  // A path that names nothing fails, and so does the whole command.
  EXPECT_EQ("(500,\"st\"=\"config failed\")", controller.Ask("(config,policy.endpoint.x_a=1,nowhere.x=2)"));
  // The configuration has no file behind it: revert fails.
  EXPECT_EQ("(500,\"st\"=\"config failed\")", controller.Ask("(config,revert)"));

  account->next_dialog = 15;
  // Options given this way are held for one outgoing call. They appear as x=(...) in the next
  // posted call and are missing from the one after it.
  EXPECT_EQ("(200,\"st\"=\"ok\")", controller.Ask("(config,on-mkcall-once=(x=(X-Agent=7)))"));
  controller.Ask("(call,to=2002)");
  EXPECT_EQ("N:7,2002,x=(\"X-Agent\"=7),dlgID=15,retry=1\n", channel.Read());
  controller.Ask("(call,to=2003)");
  EXPECT_EQ("N:7,2003,dlgID=15,retry=1\n", channel.Read()) << "used once";
}

TEST_F(CtrlLinkTest, SecretsNeverReachTheLog) {
  Greeted();
  // Masking concerns only the log; the real value must still reach the configuration.
  controller.Ask("(config,proxy0.password=Hunter2,ref=1)");
  EXPECT_STREQ("Hunter2", ep.GetConfig()->GetValueByPath("proxy0.password"));
  // Goes through the lines of the whole endpoint so far and not only those of the link, since the
  // configuration could log the value too.
  for (const std::string& line : ep.lines.All()) EXPECT_EQ(std::string::npos, line.find("Hunter2")) << line;
  EXPECT_TRUE(ep.lines.Has("CTRL << (\"config\",\"proxy0.password\"=\"*****\",\"ref\"=1)"));
  struct Row {
    const char* line;
    const char* logged;
  };
  // Names are matched without regard to case and inside nested lists. "keyboard" shows that
  // containing "key" is not enough, and a bare word has no value to hide. A masked line is written
  // again from its parsed form, which puts quotes around the words; the others stay as they came.
  const Row rows[] = {
      {"(a=1,b=x)", "(a=1,b=x)"},
      {"#ping", "#ping"},
      {"(TURN_Secret=s)", "(\"TURN_Secret\"=\"*****\")"},
      {"(n=(jwt-token=t,pswd=p),apikey=k,keyboard=1)",
       "(\"n\"=(\"jwt-token\"=\"*****\",\"pswd\"=\"*****\"),\"apikey\"=\"*****\",\"keyboard\"=1)"},
      {"(password)", "(password)"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.logged, std::string(ks_ctrl_masked(row.line).GetString())) << row.line;
}

TEST_F(CtrlLinkTest, ServerInstructionOnceAndCloseInstruction) {
  Greeted();
  controller.Send("(202,server=\"10.0.0.1:5061;transport=tls\")");
  controller.Send("(202,server=10.0.0.2)");
  // The reply shows that both instructions before it have been processed, so a list with one
  // server means the second was ignored and is not merely late.
  EXPECT_EQ("(501,\"st\"=\"Not implemented\")", controller.Ask("(SIPreg)"));
  EXPECT_EQ(std::vector<std::string>({"10.0.0.1:5061|tls"}), link->servers);
  // This code tells the link to hang up, and it sends no reply before it does.
  controller.Send("(606)");
  EXPECT_TRUE(controller.Closed());
  EXPECT_TRUE(ep.lines.Has("CTRL disconnected (fd="));
  EXPECT_EQ(-1, link->Handle());
}

TEST_F(CtrlLinkTest, PingsASilentControllerDropsItAndConnectsAgain) {
  // Frozen before the link connects, so that its silence is measured from a time the test
  // controls.
  FreezeClock();
  Greeted();
  // Seconds pass; the controller says nothing.
  std::vector<std::string> heard;
  bool closed = false;
  // Each round moves the clock by one second and then gives the link 20 ms of real time to act on
  // it. The limit of 12 is above the expected 10, so a late close would show up in the list.
  for (int second = 1; second <= 12 && !closed; ++second) {
    plat::fake_clock_advance(1000);
    Pump(20);
    // Once closed, Line returns "<closed>" on each call, so the flag has to end the loop.
    for (std::string line = controller.Line(0); line != "<none>" && !closed; line = controller.Line(0)) {
      heard.push_back(std::to_string(second) + ":" + line);
      closed = line == "<closed>";
    }
  }
  // Three seconds of silence pass without a word, pings go out each second from the fourth to the
  // ninth, and at 10000 ms the link gives up.
  EXPECT_EQ(std::vector<std::string>({"4:#ping", "5:#ping", "6:#ping", "7:#ping", "8:#ping", "9:#ping",
                                      "10:<closed>"}),
            heard);
  EXPECT_TRUE(ep.lines.Has("CTRL no response for 10000ms"));
  EXPECT_TRUE(ep.lines.Has("CTRL >> #ping"));
  // 3.6 s later the link is back; the controller speaks first again.
  plat::fake_clock_advance(3500);
  // At 3500 ms it is still too early, and the next 100 ms complete the pause. The 100 here is real
  // waiting time and does not move the frozen clock.
  EXPECT_FALSE(controller.Accept(100));
  plat::fake_clock_advance(100);
  ASSERT_TRUE(controller.Accept());
  // The new connection begins with a greeting again, so this command gets the introduction and not
  // a 501.
  EXPECT_EQ("(delegate,dn=2000)", controller.Ask("(SIPreg)"));
  // Input keeps the link quiet.
  for (int second = 1; second <= 5; ++second) {
    plat::fake_clock_advance(1000);
    controller.Send("#ping");
    Pump(20);
  }
  // Five seconds went by, more than the four after which a silent controller was pinged. Each line
  // received starts the silence over.
  EXPECT_EQ("<none>", controller.Line(50));
}

TEST_F(CtrlLinkTest, ControllerThatGoesAwayIsCalledAgain) {
  Greeted();
  FreezeClock();
  controller.Drop();
  // Gives the link up to half a second of real time to notice the closed connection; the frozen
  // clock keeps it from calling again meanwhile.
  for (int i = 0; i < 100 && link->Handle() >= 0; ++i) Pump(5);
  EXPECT_EQ(-1, link->Handle());
  plat::fake_clock_advance(3600);
  ASSERT_TRUE(controller.Accept());
  EXPECT_EQ("(delegate,dn=2000)", controller.Ask("again"));
}

TEST_F(CtrlLinkTest, EndlessLineClosesTheLink) {
  Greeted();
  // No CR LF is sent. The link has to give up once the limit is passed, or it would go on storing
  // input without end.
  controller.SendRaw(std::string(KSeptCTRL::kMaxLine + 100, 'a'));
  EXPECT_TRUE(controller.Closed());
  EXPECT_EQ(-1, link->Handle());
}

TEST_F(CtrlLinkTest, ControllerNotListeningYetIsTriedAgain) {
  FreezeClock();
  // A free port; the controller comes up on it only later.
  int port = 0;
  {
    // This controller lives only to find a free port; its destructor closes the listener, so
    // nothing answers there.
    Controller gone;
    port = gone.Port();
  }
  ASSERT_EQ(0, link->Delegate(("127.0.0.1:" + std::to_string(port)).c_str()));
  // Delegate returned 0 because the connection was only begun. The refusal arrives while the loop
  // is pumped, and the handle then falls back to -1.
  for (int i = 0; i < 200 && link->Handle() >= 0; ++i) Pump(5);
  EXPECT_EQ(-1, link->Handle());
  EXPECT_EQ(0, link->connect_failures) << "the refusal comes later, as a closed connection";
  EXPECT_TRUE(ep.lines.Has("CTRL disconnected (fd="));
  // A port that can never be connected to fails at once.
  ASSERT_EQ(0, link->Delegate("127.0.0.1:0"));
  // Delegate still returns 0 for port 0. The failure is reported through OnConnectFailed, before
  // the loop has run again.
  EXPECT_EQ(1, link->connect_failures);
  EXPECT_TRUE(ep.lines.Has("CTRL:connect(127.0.0.1:0),rc:-1"));
}

TEST_F(CtrlLinkTest, SessionEventsFeedTheWait) {
  Greeted();
  Call(21, 'i');
  EXPECT_EQ("(400,\"st\"=\"bad state\")", controller.Ask("(duz,op=waitSE,st=bogus)"));
  // The first answer is provisional. The final one comes when the state is reached and repeats the
  // ref, so the controller can match the two.
  EXPECT_EQ("(100,\"st\"=\"waiting\",\"ref\"=3)", controller.Ask("(duz,op=waitSE,st=connected,id=21,ref=3)"));
  // One wait at a time: the second is turned away and the first goes on undisturbed.
  EXPECT_EQ("(491,\"st\"=\"busy\")", controller.Ask("(duz,op=waitSE,st=held,id=21)"));
  // The call moves, but not to the state waited for, so nothing is sent yet.
  Event(21, KS_SESSION_IN_PROGRESS);
  EXPECT_EQ("<none>", controller.Line(50));
  Event(21, KS_SESSION_CONNECTED);
  EXPECT_EQ("(200,\"id\"=21,\"st\"=\"connected\",\"ref\"=3)", controller.Line());
  EXPECT_TRUE(ep.lines.Has("session-ev-handled(old:4,new:2,ok)"));
  // A state the call already has answers at once.
  EXPECT_EQ("(200,\"id\"=21,\"st\"=\"connected\")", controller.Ask("(duz,op=waitSE,st=connected)"));
  // A change the table refuses is remembered and spoils the next answer, once.
  Event(21, KS_SESSION_MEDIA_ACCEPTED);
  EXPECT_TRUE(ep.lines.Has("CTRL:session(21):bad-session-event(connected->media-accepted)"));
  // An event number outside the table is remembered as well. The next answer lists both problems
  // in the order they came and turns from 200 to 409, although the state asked for is there.
  Event(21, 40);
  EXPECT_EQ("(409,\"id\"=21,\"st\"=\"connected\",\"err\"=\"bad-session-event(connected->media-accepted),"
            "unknown-event(40)\")",
            controller.Ask("(duz,op=waitSE,st=connected,id=21)"));
  // The same question again: the problems went out with the last answer, and the refused events
  // never changed the recorded state.
  EXPECT_EQ("(200,\"id\"=21,\"st\"=\"connected\")", controller.Ask("(duz,op=waitSE,st=connected,id=21)"));
  // An event of a call the link has no record of.
  Event(77, KS_SESSION_ALERTING);
  EXPECT_TRUE(ep.lines.Has("CTRL:session(77)-not-found"));
}

TEST_F(CtrlLinkTest, WaitTimesOut) {
  Greeted();
  FreezeClock();
  Call(21, 'C');
  // Gives the call a recorded state, which the answer after the timeout will report.
  Event(21, KS_SESSION_ALERTING);
  EXPECT_EQ("(100,\"st\"=\"waiting\",\"ref\"=5)", controller.Ask("(duz,op=waitSE,st=held,ref=5)"));
  // The wait ends somewhere between 1900 and 2100 ms, so the checks stand on either side of that.
  plat::fake_clock_advance(1900);
  EXPECT_EQ("<none>", controller.Line(30));
  plat::fake_clock_advance(200);
  // A wait on a known call ends with 409 and the state it is in; with no record of the call, as
  // for id 99 below, there is no state to give and the answer is 408.
  EXPECT_EQ("(409,\"id\"=21,\"st\"=\"alerting\",\"ref\"=5)", controller.Line());
  // Waiting on no call at all: the timer finds no record.
  EXPECT_EQ("(100,\"st\"=\"waiting\")", controller.Ask("(duz,op=waitSE,st=held,id=99)"));
  plat::fake_clock_advance(2100);
  EXPECT_EQ("(408,\"st\"=\"timeout\")", controller.Line());
  // The wait is over: a new one is taken.
  EXPECT_EQ("(100,\"st\"=\"waiting\")", controller.Ask("(duz,op=waitSE,st=held)"));
}

TEST_F(CtrlLinkTest, EventsReachTheLinkBeforeTheFrontEnd) {
  // The front end reads the state the link recorded for the same event.
  struct FrontEnd : KsConnection {
    explicit FrontEnd(int id) : KsConnection(id) {}
    // Runs inside SessionEvent. If the link were told after the front end, each entry would show
    // the state before the event. The value -2 stands for a missing record, and the lock keeps the
    // record in place while it is read.
    void on_session_event(ks_session_event* e) override {
      SmSIPhistoryLock lock;
      SmSIPhistory* record = SmSIPhistory::Find(e->call_id);
      seen.push_back(record ? record->CtrlState() : -2);
    }
    std::vector<int> seen;
  };
  FrontEnd front(60);
  mxAcct.Lock();
  // From here on the account reports to this local object. It must be put back on the old
  // connection before the test returns, because TearDown works on after front is gone.
  account->SetConnection(&front);
  mxAcct.Unlock();
  Call(21, 'R');
  Event(21, KS_SESSION_ALERTING);
  Event(21, KS_SESSION_CONNECTED);
  EXPECT_EQ(std::vector<int>({KS_SESSION_ALERTING, KS_SESSION_CONNECTED}), front.seen);
  mxAcct.Lock();
  account->SetConnection(conn);
  mxAcct.Unlock();
}

TEST_F(CtrlLinkTest, FinishedCallKeepsItsRecord) {
  Greeted();
  TestCall* c = Call(21, 'C');
  Event(21, KS_SESSION_ALERTING);
  Event(21, KS_SESSION_CONNECTED);
  Event(21, KS_SESSION_DISCONNECTED);
  // Emptied first, so that TearDown does not delete the call a second time.
  calls.clear();
  delete c;
  // The call object is gone, so the state can only come from the history record, which outlives
  // it.
  EXPECT_EQ("(200,\"id\"=21,\"st\"=\"disconnected\")", controller.Ask("(duz,op=waitSE,st=disconnected,id=21)"));
}

TEST_F(CtrlLinkTest, StatisticsAndQueries) {
  Greeted();
  ks_clear_call_statistics();
  EXPECT_EQ("(404,\"st\"=\"call not found\")", controller.Ask("(duz,op=getStats)"));
  // For call 21 the rule gives 21 * 10 + 0 = 210 for audio and 21 * 10 + 1 = 211 for video.
  Call(21, 'C');
  // The test call reports only a jitter of id * 10 + kind (no round trip known).
  EXPECT_EQ("(200,\"id\"=21,\"audio\"=(\"lost\"=0,\"fraction\"=0.0,\"jitter\"=210,\"pktCount\"=0,"
            "\"octCount\"=0,\"rtt\"=-1),\"video\"=(\"lost\"=0,\"fraction\"=0.0,\"jitter\"=211,\"pktCount\"=0,"
            "\"octCount\"=0,\"rtt\"=-1),\"ref\"=2)",
            controller.Ask("(duz,op=getStats,ref=2)"));
  // Queries go to the endpoint with the link's account.
  const std::string reply = controller.Ask("(query,ref=8)");
  // Only the start and the end of the reply are checked; what lies between is the endpoint's own
  // description of the call.
  EXPECT_EQ(0u, reply.find("(200,\"id\"=21,\"dn\"=\"2000\",\"ps\"=\"connected\"")) << reply;
  EXPECT_NE(std::string::npos, reply.find(",\"ref\"=8)")) << reply;
  EXPECT_EQ("(481,\"st\"=\"call not found\")", controller.Ask("(getSIP,id=-4)"));
  // Every part of a record that has them, for an audio leg alone: the far end's reports,
  // the MOS (tagged), reception with the local time of the last packet, and decoding.
  TestCall* full = Call(22, 'C');
  // Index 0 is audio and 1 is video. The reference writes into the call's own record, which the
  // link reads when it is asked.
  ks_call_statistics& r = full->stats_record[0];
  full->stats_given[0] = true;
  // With no video result, the reply has to leave the video part out and not fill it with zeros as
  // it did for call 21.
  full->stats_result[1] = -1;
  r.local_valid = 1;
  r.fraction_lost = 0.25f;
  r.cumulative_lost = 3;
  r.jitter = 40;
  r.packets_sent = 100;
  r.octets_sent = 16000;
  r.remote_sr_present = 1;
  r.remote_packets_sent = 90;
  r.remote_octets_sent = 14400;
  r.remote_rr_present = 1;
  r.remote_fraction_lost = 0.5f;
  r.remote_cumulative_lost = 7;
  r.remote_jitter = 9;
  r.rtt_ms = 20;
  // The two scores differ on purpose: 4.25 in the reply shows that the total is the one reported.
  r.mos_total = 4.25f;
  r.mos_interval = 4.0f;
  r.receive_present = 1;
  r.packets_received = 98;
  // A time 1.5 s ago on the endpoint's clock. The reply turns it into local time of day, which
  // depends on the machine, so only its shape is checked below.
  r.last_receive = ks_time_ms64() - 1500;
  r.decoded_normal = 500;
  r.decoded_plc = 6;
  r.decoded_cng = 7;
  r.decoded_silence = 8;
  r.codec_present = 1;
  r.codec_name = "PCMU";
  const std::string stats = controller.Ask("(duz,op=getStats,id=22)");
  const std::string head =
      "(200,\"id\"=22,\"audio\"=(\"lost\"=3,\"fraction\"=0.25,\"jitter\"=40,\"pktCount\"=100,"
      "\"octCount\"=16000,\"rtt\"=20,\"remoteSR\"=(\"pktCount\"=90,\"octCount\"=14400),"
      "\"remoteRR\"=(\"lost\"=7,\"fraction\"=0.5,\"jitter\"=9),\"MOS\"@1=4.25,"
      "\"received\"=(\"pkts\"=98,\"last\"=\"";
  const std::string tail = "\"),\"decoded10ms\"=(\"normal\"=500,\"plc\"=6,\"cng\"=7,\"silence\"=8)))";
  // The length is checked first: with 12 characters between head and tail, the substrings that
  // follow are sure to be cut in the right places.
  ASSERT_EQ(head.size() + 12 + tail.size(), stats.size()) << stats;
  EXPECT_EQ(head, stats.substr(0, head.size()));
  EXPECT_EQ(tail, stats.substr(stats.size() - tail.size()));
  // The local time of the last packet, "HH:MM:SS.mmm".
  const std::string last = stats.substr(head.size(), 12);
  // In a time such as 12:34:56.789 the colons are at positions 2 and 5, the dot is at 8, and the
  // rest must be digits.
  for (size_t i = 0; i < last.size(); ++i)
    EXPECT_TRUE(i == 2 || i == 5 ? last[i] == ':' : i == 8 ? last[i] == '.' : isdigit(static_cast<unsigned char>(last[i])))
        << last;
}

TEST_F(CtrlLinkTest, LinkingToAnAccount) {
  Greeted();
  // The second argument asks for an acknowledgement to the controller; with 0 below, the account
  // changes silently. The previous account is -1 because no command has made the link look for one
  // yet.
  link->OnLink(7, 1);
  EXPECT_EQ("#ack:delegated", controller.Line());
  EXPECT_EQ(7, link->Link());
  EXPECT_TRUE(ep.lines.Has("CTRL:link(7),prev:-1"));
  link->OnLink(9, 0);
  EXPECT_TRUE(ep.lines.Has("CTRL:link(9),prev:7"));
  EXPECT_EQ("<none>", controller.Line(30));
  // The next command links it back to its connection's account.
  controller.Ask("(SIPreg)");
  // The account set by hand does not last: a command makes the link take the account from its
  // connection again.
  EXPECT_EQ(7, link->Link());
}

TEST(CtrlNull, ProcessWideLinkDoesNothing) {
  // One shared object that can be used where no link exists. Its queries give -1 or "null" and its
  // sends fail, so callers need no check for a null pointer.
  NoCTRL* null_link = NoCTRL::Instance();
  ASSERT_NE(nullptr, null_link);
  EXPECT_EQ(null_link, NoCTRL::Instance());
  EXPECT_STREQ("null", null_link->DN().GetString());
  EXPECT_EQ(-1, null_link->AppConnectionId());
  EXPECT_EQ(-1, null_link->Handle());
  EXPECT_EQ(-1, null_link->Port());
  EXPECT_EQ(-1, null_link->Send("x"));
  XKVList* command = xkvlist_from_text("(call,to=2001)");
  // Even a well-formed command is answered with 503. The reply is a list of its own, so it is
  // freed apart from the command, and the text made from it is freed with free.
  XKVList* reply = null_link->ParseCommand(command);
  char* text = xkvlist_to_text(reply);
  EXPECT_STREQ("(503,\"st\"=\"service not available\")", text);
  free(text);
  xkvlist_free(reply);
  xkvlist_free(command);
}

}  // namespace ctrl_test
