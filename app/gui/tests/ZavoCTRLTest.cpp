// Delegated connections as a controlling application meets them: a controller of the
// test's own on a loopback port takes the link, greets it, sends the server message that
// registers the account at a sipp registrar, and asks the link's verbs. Bad controller
// addresses: none without a colon, a connect refused at once (the program quits through
// 6050), nothing listening (only retried).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/notebook.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "ZavoImages.h"
#include "ZavoSlots.h"
#include "gui_app_fixture.h"
#include "testsupport/loopback_listener.h"

namespace {

using gui_test::connectivity_set;
using gui_test::GuiApp;
using gui_test::setting;
using gui_test::SippPeer;

// The controller: a listener on a free loopback port that takes the link's connection and
// speaks lines with it. Every wait runs the toolkit's events and ends after 3 s.
class Controller {
 public:
  Controller() { m_listen = sp_test::open_loopback_listener(&m_port); }
  ~Controller() {
    if (m_peer >= 0) close(m_peer);
    close(m_listen);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
  bool Accept() {
    return gui_test::pump_until(
        [&] {
          m_peer = accept(m_listen, nullptr, nullptr);
          return m_peer >= 0;
        },
        3000);
  }
  void Send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(m_peer, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // The next line without CR LF, "<none>" when none came.
  std::string Line() {
    std::string line = "<none>";
    gui_test::pump_until(
        [&] {
          char buffer[4096];
          const ssize_t n = recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) m_input.append(buffer, static_cast<size_t>(n));
          const size_t end = m_input.find("\r\n");
          if (end == std::string::npos) return false;
          line = m_input.substr(0, end);
          m_input.erase(0, end + 2);
          // The link's keep-alive is no answer.
          return line != "#ping";
        },
        3000);
    return line;
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Line();
  }

 private:
  int m_listen = -1;
  int m_peer = -1;
  int m_port = 0;
  std::string m_input;
};

std::string label(wxStaticText* text) { return text ? text->GetLabel().utf8_str().data() : "(none)"; }

TEST(ZavoCTRLLink, TheControllerRegistersTheAccountAndAsksItsState) {
  Controller controller;
  SippPeer registrar("../reg_uas.xml", "", 5);
  GuiApp app("", connectivity_set("7001", "", "UDP", controller.Address()), setting("reg_timeout", "60"));
  EXPECT_TRUE(app.log->Has("ZavoConn:Delegate(DN=7001,ctrl=" + controller.Address() + ")", 3));
  ZavoConnection* c = app.Connection(0);
  ASSERT_TRUE(c && c->Slot());
  EXPECT_EQ("ctrl", label(c->Slot()->m_server));
  EXPECT_TRUE(gui_test::pump_until([&] { return label(c->Slot()->m_status) == "delegating..."; }, 2000));

  ASSERT_TRUE(controller.Accept());
  EXPECT_EQ("(delegate,dn=7001)", controller.Ask("hello"));
  EXPECT_EQ("(488,\"st\"=\"delegate-failed\")", controller.Ask("(Qready)"));
  EXPECT_EQ("(503,\"st\"=\"service not available\")", controller.Ask("(call,to=2002)"));

  controller.Send("(202,server=\"" + registrar.Address() + ";transport=udp\")");
  EXPECT_EQ("#ack:delegated", controller.Line());
  EXPECT_EQ(1, c->ActivationFlag());
  EXPECT_TRUE(gui_test::pump_until([&] { return c->GetState() == KS_CONNECTION_READY; }, 5000));
  EXPECT_GE(registrar.Count("REGISTER sip:"), 1);
  EXPECT_TRUE(gui_test::pump_until([&] { return label(c->Slot()->m_status) != "connecting..."; }, 2000));
  EXPECT_EQ("(200,\"st\"=\"delegated\")", controller.Ask("(Qready)"));
  EXPECT_EQ("(501,\"st\"=\"Not implemented\")", controller.Ask("(SIPsub)"));
  // A verb for a call that does not exist.
  EXPECT_EQ("(481,\"st\"=\"call not found\")", controller.Ask("(hold,id=77)"));
  EXPECT_EQ("(481,\"st\"=\"call not found\")", controller.Ask("(answer,id=77)"));

  // A SIPreg right behind the SIPunreg finds the old account still there (both lines are
  // handled in one go on the main loop).
  controller.Send("(SIPunreg)\r\n(SIPreg)");
  EXPECT_EQ("(200,\"st\"=\"unregistering\")", controller.Line());
  EXPECT_EQ("(500,\"st\"=\"cannot register\")", controller.Line());
  // The unregistration's own event shows "inactive".
  EXPECT_TRUE(gui_test::pump_until([&] { return registrar.Count("Expires: 0") + registrar.Count("expires=0") > 0; },
                                   5000));
  EXPECT_TRUE(gui_test::pump_until([&] { return label(c->Slot()->m_status) == "inactive"; }, 5000));
  gui_test::screenshot("ctrl_unregistered");
  const int registers = registrar.Count("REGISTER sip:");
  // The link is told before the verb's reply is written.
  controller.Send("(SIPreg)");
  EXPECT_EQ("#ack:delegated", controller.Line());
  EXPECT_EQ("(200,\"st\"=\"registering\")", controller.Line());
  EXPECT_TRUE(gui_test::pump_until([&] { return c->GetState() == KS_CONNECTION_READY; }, 5000));
  EXPECT_GT(registrar.Count("REGISTER sip:"), registers);
}

TEST(ZavoCTRLLink, BadControllerAddresses) {
  struct Case {
    const char* name;
    std::string ctrl;
    bool connects;  // a connect is tried
    bool quits;     // 6050 is posted
  };
  const Case cases[] = {
      {"no colon", "127.0.0.1", false, false},
      {"refused at once", "127.0.0.1:0", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GuiApp app("", connectivity_set("7002", "", "UDP", k.ctrl));
    int quits = 0;
    app.frame->Bind(wxEVT_MENU, [&](wxCommandEvent&) { ++quits; }, ZAVO_CMD_QUIT);
    gui_test::pump(300);
    EXPECT_EQ(k.connects, app.log->Has("CTRL:connect("));
    EXPECT_EQ(k.quits ? 1 : 0, quits);
    ZavoConnection* c = app.Connection(0);
    ASSERT_TRUE(c && c->Slot());
    EXPECT_EQ("delegating...", label(c->Slot()->m_status));
    EXPECT_EQ(k.quits, app.log->Has("ZavoCTRL:connect-failed("));
  }
}

TEST(ZavoCTRLLink, NothingListeningIsNoImmediateFailure) {
  std::string address;
  {
    Controller gone;
    address = gone.Address();
  }
  GuiApp app("", connectivity_set("7003", "", "UDP", address));
  int quits = 0;
  app.frame->Bind(wxEVT_MENU, [&](wxCommandEvent&) { ++quits; }, ZAVO_CMD_QUIT);
  gui_test::pump(800);
  EXPECT_EQ(1, app.log->Count("CTRL:connect("));
  EXPECT_EQ(0, quits);
  // The next try comes 3.6 s after the first.
  gui_test::pump(2400);
  EXPECT_EQ(1, app.log->Count("CTRL:connect("));
  EXPECT_TRUE(gui_test::pump_until([&] { return app.log->Count("CTRL:connect(") == 2; }, 1500));
  EXPECT_EQ(0, quits);
}

// The id of a 200 reply "(200,"id"=<n>)", -1 for another reply.
int reply_id(const std::string& reply) {
  const std::string head = "(200,\"id\"=";
  return reply.compare(0, head.size(), head) == 0 ? atoi(reply.c_str() + head.size()) : -1;
}

// The controller takes the link, is greeted, sends the server message of the registrar and
// waits for the account to be ready.
bool delegated(Controller& controller, ZavoConnection* c, const std::string& user, const SippPeer& registrar) {
  if (!c || !controller.Accept()) return false;
  EXPECT_EQ("(delegate,dn=" + user + ")", controller.Ask("hello"));
  controller.Send("(202,server=\"" + registrar.Address() + ";transport=udp\")");
  EXPECT_EQ("#ack:delegated", controller.Line());
  return gui_test::pump_until([&] { return c->GetState() == KS_CONNECTION_READY; }, 5000);
}

TEST(ZavoCTRLLink, CallsAreAudioOnlyCarryTheOneShotTextAndEndedCallsAreNotFound) {
  Controller controller;
  SippPeer peer("reg_uas_calls.xml", "", 20);
  GuiApp app("", connectivity_set("7004", "", "UDP", controller.Address()), setting("reg_timeout", "60"));
  ZavoConnection* c = app.Connection(0);
  ASSERT_TRUE(delegated(controller, c, "7004", peer));

  const int first = reply_id(controller.Ask("(call,to=2002)"));
  ASSERT_GT(first, 0);
  ASSERT_TRUE(gui_test::pump_until([&] { return c->GetCallState(first) == KS_SESSION_CONNECTED; }, 8000));
  EXPECT_GE(peer.Count("INVITE sip:2002@"), 1);
  EXPECT_EQ(0, peer.Count("m=video"));
  EXPECT_EQ(0, peer.Count("X-Agent: 7"));
  // A live call's verbs reach the base and the core decides: without a `dtmf_method` the
  // call has no way to send digits, so the core refuses them (busy), whatever the engine;
  // with one the digits go out (see the INFO digits of the hold test).
  EXPECT_EQ("(486,\"st\"=\"busy\")", controller.Ask("(dtmf,id=" + std::to_string(first) + ",seq=12)"));
  EXPECT_TRUE(app.log->Has("KSeptSIPconn(" + std::to_string(first) + "):DTMF(12,?)"));
  EXPECT_EQ("(200,\"id\"=" + std::to_string(first) + ")", controller.Ask("(release,id=" + std::to_string(first) + ")"));
  ASSERT_TRUE(gui_test::pump_until(
      [&] { const int st = c->GetCallState(first); return st == KS_SESSION_DISCONNECTED || st == KS_SESSION_UNKNOWN; },
      8000));
  // Every verb on the ended call learns that it is gone.
  for (const char* verb : {"answer", "release", "hold", "retrieve"}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ("(481,\"st\"=\"call not found\")",
              controller.Ask(std::string("(") + verb + ",id=" + std::to_string(first) + ")"));
  }
  EXPECT_EQ("(481,\"st\"=\"call not found\")", controller.Ask("(dtmf,id=" + std::to_string(first) + ",seq=1)"));
  EXPECT_EQ("(481,\"st\"=\"call not found\")", controller.Ask("(blindXfer,id=" + std::to_string(first) + ",to=2003)"));

  // The one-shot text goes with the next call only.
  controller.Ask("(config,on-mkcall-once=(x=(X-Agent=7)))");
  const int second = reply_id(controller.Ask("(call,to=2002)"));
  ASSERT_GT(second, 0);
  ASSERT_TRUE(gui_test::pump_until([&] { return peer.Count("X-Agent: 7") > 0; }, 8000));
  const int with_text = peer.Count("X-Agent: 7");
  ASSERT_TRUE(gui_test::pump_until([&] { return c->GetCallState(second) == KS_SESSION_CONNECTED; }, 8000));
  EXPECT_GT(reply_id(controller.Ask("(release,id=" + std::to_string(second) + ")")), 0);
  const int third = reply_id(controller.Ask("(call,to=2002)"));
  ASSERT_GT(third, 0);
  ASSERT_TRUE(gui_test::pump_until([&] { return c->GetCallState(third) == KS_SESSION_CONNECTED; }, 8000));
  EXPECT_EQ(with_text, peer.Count("X-Agent: 7"));
  EXPECT_EQ(0, peer.Count("m=video"));
  EXPECT_GT(reply_id(controller.Ask("(release,id=" + std::to_string(third) + ")")), 0);
  // Unregistering takes the activation flag down at once.
  EXPECT_EQ("(200,\"st\"=\"unregistering\")", controller.Ask("(SIPunreg)"));
  EXPECT_EQ(0, c->ActivationFlag());
}


bool wait_image(ZavoCallSlot* slot, ZavoImage image, int ms = 8000) {
  return gui_test::pump_until([&] { return slot->m_line_image == image; }, ms);
}

// The verbs on a live call as sipp meets them: hold (a re-INVITE sendonly, the held image),
// retrieve (sendrecv, the connected image), the digits (as INFO, so that sipp sees them),
// the blind transfer's REFER; a destination with a line end is refused before any command
// reaches the main loop, a hold of the held call is refused by the core.
TEST(ZavoCTRLLink, HoldRetrieveDigitsAndBlindTransferOnALiveCall) {
  Controller controller;
  SippPeer peer("reg_uas_verbs.xml", "", 20);
  GuiApp app(setting("gui_tabs", "status,calls=simple"), connectivity_set("7005", "", "UDP", controller.Address()),
             setting("reg_timeout", "60"), {{"policy/session", setting("dtmf_method", "INFO")}});
  ZavoConnection* c = app.Connection(0);
  app.frame->m_notebook->ChangeSelection(app.frame->m_calls_page);
  ASSERT_TRUE(delegated(controller, c, "7005", peer));

  const int id = reply_id(controller.Ask("(call,to=2002)"));
  ASSERT_GT(id, 0);
  const std::string n = std::to_string(id);
  const std::string ok = "(200,\"id\"=" + n + ")";
  ZavoCallSlot* slot = app.frame->m_call_slots[0];
  ASSERT_TRUE(slot);
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED)) << peer.Output();
  gui_test::pump(150);
  EXPECT_TRUE(gui_test::screenshot("ctrl-call-connected"));

  EXPECT_EQ(ok, controller.Ask("(hold,id=" + n + ")"));
  ASSERT_TRUE(gui_test::pump_until([&] { return peer.Count("a=sendonly") > 0; }, 5000)) << peer.Output();
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_HELD));
  ASSERT_TRUE(gui_test::pump_until([&] { return c->GetCallState(id) == KS_SESSION_HELD; }, 5000));
  gui_test::pump(150);
  EXPECT_TRUE(gui_test::screenshot("ctrl-call-held"));
  EXPECT_EQ("(486,\"st\"=\"busy\")", controller.Ask("(hold,id=" + n + ")"));

  EXPECT_EQ(ok, controller.Ask("(retrieve,id=" + n + ")"));
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED)) << peer.Output();
  ASSERT_TRUE(gui_test::pump_until([&] { return c->GetCallState(id) == KS_SESSION_CONNECTED; }, 5000));
  gui_test::pump(150);
  EXPECT_TRUE(gui_test::screenshot("ctrl-call-retrieved"));

  EXPECT_EQ(ok, controller.Ask("(dtmf,id=" + n + ",seq=12)"));
  EXPECT_TRUE(gui_test::pump_until([&] { return peer.Count("INFO sip:") == 2; }, 5000)) << peer.Output();

  // A line end in the destination or the digits: refused, nothing reaches sipp.
  const int xfers = app.log->Count("ks_1step_xfer");
  const std::vector<std::string> bad_lines = {"(blindXfer,id=" + n + ",to=\"20\n03\")",
                                              "(blindXfer,id=" + n + ",to=\"2003\r\")", "(call,to=\"20\n03\")",
                                              "(dtmf,id=" + n + ",seq=\"1\n2\")"};
  for (const std::string& bad : bad_lines) {
    SCOPED_TRACE(bad);
    EXPECT_EQ("(400,\"st\"=\"bad request\")", controller.Ask(bad));
  }
  gui_test::pump(200);
  EXPECT_EQ(xfers, app.log->Count("ks_1step_xfer"));
  EXPECT_EQ(0, peer.Count("REFER sip:"));
  EXPECT_EQ(1, peer.Count("INVITE sip:2002@"));

  // The blind transfer holds the call first and refers it once the hold is answered.
  EXPECT_EQ(ok, controller.Ask("(blindXfer,id=" + n + ",to=2003)"));
  EXPECT_TRUE(gui_test::pump_until([&] { return peer.Count("REFER sip:") == 1; }, 5000)) << peer.Output();
  EXPECT_EQ(2, peer.Count("a=sendonly"));
  gui_test::pump(150);
  EXPECT_TRUE(gui_test::screenshot("ctrl-call-transferred"));
  const int st = c->GetCallState(id);
  if (st != KS_SESSION_DISCONNECTED && st != KS_SESSION_UNKNOWN) {
    EXPECT_EQ(ok, controller.Ask("(release,id=" + n + ")"));
  }
  EXPECT_TRUE(gui_test::pump_until([&] { return peer.Count("BYE sip:") >= 1; }, 8000)) << peer.Output();
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_IDLE_HANDSET));
  EXPECT_EQ("(481,\"st\"=\"call not found\")", controller.Ask("(hold,id=" + n + ")"));
}


// While the registrar has not answered yet the connection is not in service: Qready says
// so; once registered it is ready. A second server message is not passed on: the account
// keeps its first server.
TEST(ZavoCTRLLink, QreadyWhileRegisteringAndASecondServerMessage) {
  Controller controller;
  SippPeer registrar("reg_slow.xml", "", 5);
  GuiApp app("", connectivity_set("7006", "", "UDP", controller.Address()), setting("reg_timeout", "60"));
  ZavoConnection* c = app.Connection(0);
  ASSERT_TRUE(c && c->Slot());
  ASSERT_TRUE(controller.Accept());
  EXPECT_EQ("(delegate,dn=7006)", controller.Ask("hello"));
  controller.Send("(202,server=\"" + registrar.Address() + ";transport=udp\")");
  EXPECT_EQ("#ack:delegated", controller.Line());
  EXPECT_TRUE(gui_test::pump_until([&] { return registrar.Count("REGISTER sip:") >= 1; }, 2000));
  EXPECT_EQ("connecting...", label(c->Slot()->m_status));
  EXPECT_EQ("(503,\"st\"=\"not-in-service-yet\")", controller.Ask("(Qready)"));
  EXPECT_EQ(1, app.log->Count("ZavoConn:Connect("));
  controller.Send("(202,server=\"127.0.0.1:9;transport=tcp\")");
  ASSERT_TRUE(gui_test::pump_until([&] { return c->GetState() == KS_CONNECTION_READY; }, 5000));
  EXPECT_TRUE(gui_test::pump_until([&] { return label(c->Slot()->m_status) != "connecting..."; }, 2000));
  EXPECT_EQ("(200,\"st\"=\"delegated\")", controller.Ask("(Qready)"));
  EXPECT_EQ(1, app.log->Count("ZavoConn:Connect("));
  EXPECT_EQ(0, app.log->Count("ZavoConn:Connect(server=127.0.0.1:9,"));
  EXPECT_EQ(registrar.Address(), c->Server());
}

// The connection-kind label after the start-up step, and sets without a user.
TEST(ZavoCTRLLink, TheKindLabelAndSetsWithoutAUser) {
  struct Case {
    const char* name;
    std::string sets;
    size_t connections;
    const char16_t* kind;
  };
  const auto set = [](const std::string& user, const std::string& protocol) {
    return "<Connectivity user=\"" + user + "\" ctrl=\"127.0.0.1\" protocol=\"" + protocol + "\"/>";
  };
  const Case cases[] = {
      {"sip then HTTPS", set("7101", "sip") + set("7102", "HTTPS"), 2, u"(WebRTC)"},
      {"HTTPS then sip", set("7103", "HTTPS") + set("7104", "sip"), 2, u"(WebRTC)"},
      {"https in small letters", set("7105", "https"), 1, u"(WebRTC)"},
      {"UDP only", set("7106", "UDP"), 1, u"(SIP)"},
      {"an empty user is skipped", set("", "HTTPS") + set("7107", "UDP"), 1, u"(SIP)"},
      {"only an empty user", set("", "HTTPS"), 0, u"(SIP)"},
      {"no user attribute", "<Connectivity ctrl=\"127.0.0.1\" protocol=\"HTTPS\"/>", 0, u"(SIP)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GuiApp app("", k.sets);
    gui_test::pump(100);
    EXPECT_EQ(k.connections, ZavoConnection::Delegated().size());
    EXPECT_EQ(std::u16string(k.kind), zavo_app().connection_kind);
    EXPECT_EQ(static_cast<int>(k.connections), app.log->Count("ZavoConn:Delegate(DN="));
    EXPECT_EQ(0, app.log->Count("CTRL:connect("));
  }
}


// With a DTMF method the link's digits go out: the real engines on the dummy audio layer
// send them as telephone events on the call that negotiated them.
TEST(ZavoCTRLLink, DigitsWithTheEnginesAnswerTheCall) {
  setenv("KCTI_AUDIO_LAYER", "5", 1);
  {
    Controller controller;
    SippPeer peer("reg_uas_calls.xml", "", 20);
    GuiApp app("", connectivity_set("7007", "", "UDP", controller.Address()), setting("reg_timeout", "60"),
               {{"policy/session", setting("dtmf_method", "rfc2833")},
                {"codecs/enabled", setting("audio", "pcmu,telephone-event")}},
               true);
    ZavoConnection* c = app.Connection(0);
    ASSERT_TRUE(delegated(controller, c, "7007", peer));
    const int id = reply_id(controller.Ask("(call,to=2002)"));
    ASSERT_GT(id, 0);
    const std::string n = std::to_string(id);
    ASSERT_TRUE(gui_test::pump_until([&] { return c->GetCallState(id) == KS_SESSION_CONNECTED; }, 8000));
    gui_test::pump(500);
    EXPECT_EQ("(200,\"id\"=" + n + ")", controller.Ask("(dtmf,id=" + n + ",seq=12)"));
    EXPECT_TRUE(app.log->Has("KSeptSIPconn(" + n + "):DTMF(12,rfc2833)"));
    EXPECT_FALSE(app.log->Has("SendTelephoneEvent error"));
    EXPECT_EQ("(200,\"id\"=" + n + ")", controller.Ask("(release,id=" + n + ")"));
    EXPECT_TRUE(gui_test::pump_until([&] { return peer.Count("BYE sip:") >= 1; }, 8000));
  }
  unsetenv("KCTI_AUDIO_LAYER");
}

}  // namespace
