// Transfers as the transferor through the endpoint harness against sipp (blind with and
// without the hold first, the progress NOTIFYs and the retrieve after a failure, the
// attended transfer's Replaces), and the server's steering NOTIFYs (talk, hold, dtmf),
// which anyone but the account's server gets refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sm_call_peer.h"

namespace xfer_test {

using sm_peer::CallEndpoint;
using sm_peer::CallSettings;
using sm_peer::Occurrences;

using Sipp = sm_peer::SippScenario;

// The value of the first header of the name in text, without leading blanks; the text
// after "after" in it when given (empty when absent).
std::string HeaderValue(const std::string& text, const std::string& name, const std::string& after = "") {
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  size_t end = text.find_first_of("\r\n", at);
  std::string v = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  v.erase(0, v.find_first_not_of(' '));
  if (after.empty()) return v;
  const size_t mark = v.find(after);
  if (mark == std::string::npos) return "";
  v = v.substr(mark + after.size());
  return v.substr(0, v.find(';'));
}

std::string Part(const char* name) { return sm_test::ReadFile(std::string(TEST_SOURCE_DIR) + "/sipp/" + name); }

// Blind transfer of an outgoing call to the account's server: the hold re-INVITE comes
// first (or was there already: then no second one), then REFER to where a call to 2002
// would go, with our Referred-By; a 180 progress changes nothing, the final status either
// takes the call back (sendrecv re-INVITE) or only completes.
TEST(CallTransfer, BlindTransferFollowsTheHoldAndItsProgress) {
  struct {
    const char* name;
    bool held_before;
    const char* final_status;
    bool retrieved;
  } cases[] = {
      {"failed transfer is taken back", false, "503 Service Unavailable", true},
      {"completed transfer", false, "200 OK", false},
      {"held call: REFER at once", true, "200 OK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch(std::string("xfer-blind-") + std::string(c.final_status).substr(0, 3) +
                                             (c.held_before ? "-held" : ""));
    Sipp sipp(dir, "uas_transfer",
              {{"@REFER_TO@", "^ *sip:2002@127\\.0\\.0\\.1:[0-9]+(;transport=UDP)?$"},
               {"@FINAL@", c.final_status},
               {"@RETRIEVE@", c.retrieved ? Part("uas_transfer_retrieve.part") : ""}});
    CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(sipp.port), "");
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",sipp,no-video,dlgID=61");
    ASSERT_TRUE(ep.harness->WaitFor("session 61 2 ")) << ep.harness->Output() << sipp.Why();
    if (c.held_before) {
      ep.harness->Send("post h:61+0");
      ASSERT_TRUE(ep.WaitLog("hold-answer-SDP-ignored")) << sipp.Why();
    }
    ep.harness->Send("post 1:61,2002");
    const std::string done = c.retrieved ? "KSeptSIPconn(61):transfer-failed(503)" : "KSeptSIPconn(61):transfer-completed";
    ASSERT_TRUE(ep.WaitLog(done)) << ep.Log() << sipp.Why();
    if (c.retrieved) {
      ASSERT_TRUE(ep.WaitEvent(2, 1)) << ep.harness->Output() << sipp.Why();
    }
    ep.harness->Send("hangup 61");
    EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
    const std::string log = ep.Log();
    EXPECT_NE(std::string::npos, log.find("KSeptSIPconn(61):Xfer1step(2002)")) << log;
    EXPECT_EQ(c.held_before ? 0 : 1, Occurrences(log, "do-xfer-on-hold-resp(1:2002)")) << log;
    // The 180 progress neither retrieved nor ended anything.
    EXPECT_EQ(c.retrieved ? 1 : 0, Occurrences(log, "KSeptSIPconn(61):Retrieve")) << log;
    EXPECT_EQ(1, Occurrences(sipp.Messages(), "REFER sip:")) << sipp.Messages();
  }
}

// Attended transfer: "2" holds the call from sipp and places the consultation call to
// the server (a second sipp); "9" naming no call does nothing; "9" with the consultation
// call sends REFER whose Refer-To is that call's target with its dialog as Replaces.
TEST(CallTransfer, AttendedTransferRefersWithTheConsultationDialog) {
  const std::string dir = sm_peer::Scratch("xfer-attended");
  Sipp server(dir, "uas_answer", {});
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(server.port),
                  CallSettings({{"auto_answer", "1"}, {"auto_answer_delay", "0"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  Sipp caller(dir, "uac_transfer_attended", {}, ep.Target());
  ASSERT_TRUE(ep.WaitEvent(2)) << ep.harness->Output() << caller.Why();
  const std::string first = std::to_string(ep.CallId(2));
  ep.harness->Send("post 2:" + first + ",2003,no-video,dlgID=71");
  ASSERT_TRUE(ep.harness->WaitFor("session 71 2 ")) << ep.harness->Output() << server.Why() << ep.Log();
  EXPECT_TRUE(ep.WaitLog("do-xfer-on-hold-resp(2:2003,no-video,dlgID=71)")) << ep.Log();
  // No REFER for a call that is not there (the caller would fail on it).
  ep.harness->Send("post 9:" + first + "+999");
  ep.harness->Send("post 9:" + first + "+71");
  ASSERT_TRUE(ep.WaitLog("KSeptSIPconn(" + first + "):transfer-completed")) << ep.Log() << caller.Why();
  EXPECT_EQ(0, caller.Finish()) << caller.Why() << ep.Log();
  ep.harness->Send("hangup 71");
  EXPECT_EQ(0, server.Finish()) << server.Why() << ep.Log();

  // The Replaces names exactly the consultation dialog: its Call-ID with "@" escaped,
  // the server's tag as to-tag and ours as from-tag.
  const std::string consult = server.Messages();
  std::string call_id = HeaderValue(consult, "Call-ID");
  ASSERT_NE(std::string::npos, call_id.find('@')) << consult;
  call_id.replace(call_id.find('@'), 1, "%40");
  const std::string local_tag = HeaderValue(consult, "From", ";tag=");
  // The first To with a tag is the server's 180.
  const std::string remote_tag = HeaderValue(consult.substr(consult.find("SIP/2.0 180")), "To", ";tag=");
  ASSERT_FALSE(local_tag.empty() || remote_tag.empty()) << consult;
  const std::string refer = caller.Messages();
  EXPECT_EQ("<sip:2003@127.0.0.1:" + std::to_string(server.port) + ";transport=UDP?Replaces=" + call_id + "%3Bto-tag%3D" +
                remote_tag + "%3Bfrom-tag%3D" + local_tag + ">",
            HeaderValue(refer, "Refer-To"))
      << refer;
  EXPECT_EQ(1, Occurrences(refer, "REFER sip:")) << refer;
}

// The server steers a ringing call: talk answers it, hold holds it, talk retrieves it,
// dtmf sends its digit by the configured method; wrong states, types and events get
// 488, 489 and 405 (sipp checks every answer and re-INVITE).
TEST(CallRemoteControl, ServerNotifysSteerTheCall) {
  const std::string dir = sm_peer::Scratch("xfer-notify");
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"ringing_enabled", "1"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  Sipp sipp(dir, "uac_notify_control", {}, ep.Target());
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
  ASSERT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
  const std::string id = std::to_string(ep.CallId(3));
  const std::string log = ep.Log();
  EXPECT_NE(std::string::npos, log.find("KSeptSIPconn(" + id + "):Answer(st:")) << log;
  EXPECT_NE(std::string::npos, log.find("NOTIFY/dtmf(application/x-korvane-dtmf) Signal=5")) << log;
  EXPECT_EQ(1, Occurrences(log, "KSeptSIPconn(" + id + "):DTMF(5,rfc2833)")) << log;
  EXPECT_EQ(1, ep.harness->Count("session " + id + " 5 0 1 ")) << ep.harness->Output();
}

// The same NOTIFYs (and a refer progress) from an address that is not the server: 403,
// and the call only rings on.
TEST(CallRemoteControl, NotifysFromAnyoneButTheServerAreRefused) {
  const std::string dir = sm_peer::Scratch("xfer-notify-refused");
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"ringing_enabled", "1"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  Sipp sipp(dir, "uac_notify_refused", {}, ep.Target(), "127.0.0.2");
  ASSERT_TRUE(ep.WaitEvent(1)) << ep.harness->Output();
  const std::string id = std::to_string(ep.CallId(1));
  ASSERT_TRUE(ep.WaitLog("KSeptSIPconn(" + id + "):NOTIFY/refer refused (source 127.0.0.2)")) << ep.Log();
  ep.harness->Send("hangup " + id);
  EXPECT_EQ(0, sipp.Finish()) << sipp.Why() << ep.Log();
  const std::string log = ep.Log();
  for (const char* never : {"):Answer(", "):Hold", "):Retrieve", "):DTMF(", "transfer-failed"})
    EXPECT_EQ(std::string::npos, log.find(never)) << never;
  EXPECT_EQ(-1, ep.CallId(2)) << ep.harness->Output();
}

}  // namespace xfer_test

namespace xfer_test {

// The server transfers our call (REFER from its address): the same call sends a new
// INVITE to the Refer-To target, reports in-progress with the target as remote party,
// tells the server the progress in NOTIFYs, and goes on with the target after the
// server's BYE ends the first dialog. With refer_to_proxy 1 the INVITE goes to the
// account's server instead of the Refer-To host and port.
TEST(CallTransferee, ReferFromTheServerMovesTheCallToTheTarget) {
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "by the proxy" : "to the Refer-To target");
    const std::string dir = sm_peer::Scratch(proxy ? "xfer-transferee-proxy" : "xfer-transferee");
    Sipp bob(dir, "uas_answer", {}, "", "127.0.0.1", 1, "-bob");
    // Through the proxy the Refer-To names a port where nobody listens.
    const int refer_port = proxy ? sm_test::free_port() : bob.port;
    CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(proxy ? bob.port : 5999),
                    CallSettings({{"ringing_enabled", "1"}}), proxy ? sm_peer::Setting("refer_to_proxy", "1") : "");
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    Sipp server(dir, "call_refer",
                {{"[bob_port]", std::to_string(refer_port)},
                 {"?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2", ""},
                 {"[media_ip_type]", "4"},
                 {"[media_ip]", "127.0.0.1"}},
                ep.Target());
    ASSERT_TRUE(ep.WaitEvent(10)) << ep.harness->Output() << server.Why();
    const std::string id = std::to_string(ep.CallId(10));
    ep.harness->Send("answer " + id);
    EXPECT_EQ(0, server.Finish()) << server.Why() << ep.Log();
    ASSERT_TRUE(ep.harness->WaitFor("session " + id + " 4 ")) << ep.harness->Output();
    EXPECT_TRUE(ep.harness->WaitFor("session " + id + " 2 ", 5000)) << ep.harness->Output();
    // The first dialog's BYE did not end the call: it lives on with bob.
    EXPECT_EQ(0, ep.harness->Count("session " + id + " 3 ")) << ep.harness->Output();
    const std::string out = ep.harness->Output();
    const size_t progress = out.find("session " + id + " 4 ");
    EXPECT_NE(std::string::npos, out.find(" bob ", progress)) << out;
    ep.harness->Send("hangup " + id);
    EXPECT_EQ(0, bob.Finish()) << bob.Why() << ep.Log();
    EXPECT_TRUE(ep.harness->WaitFor("session " + id + " 3 ")) << ep.harness->Output();
    EXPECT_NE(std::string::npos, ep.Log().find("moved to SIPdialog")) << ep.Log();
    EXPECT_NE(std::string::npos, bob.Messages().find("INVITE sip:bob@127.0.0.1:" + std::to_string(refer_port)))
        << bob.Messages();
    // The new call's From is the account's with a tag of its own, not the old dialog's.
    const std::string bob_invite = bob.Messages();
    const std::string first_answer = server.Messages().substr(server.Messages().find("SIP/2.0 200"));
    EXPECT_NE(std::string::npos, HeaderValue(bob_invite, "From").find("sip:1001@")) << bob_invite;
    EXPECT_FALSE(HeaderValue(bob_invite, "From", ";tag=").empty()) << bob_invite;
    EXPECT_NE(HeaderValue(first_answer, "To", ";tag="), HeaderValue(bob_invite, "From", ";tag=")) << bob_invite;
  }
}

}  // namespace xfer_test

namespace xfer_test {

// A REFER from anyone but the server is refused (403): no INVITE to its target, and the
// call stays where it is.
TEST(CallTransferee, ReferFromAnotherAddressIsRefused) {
  const std::string dir = sm_peer::Scratch("xfer-transferee-refused");
  Sipp bob(dir, "uas_answer", {}, "", "127.0.0.1", 1, "-bob");
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"ringing_enabled", "1"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  Sipp caller(dir, "call_refer_refused",
              {{"[bob_port]", std::to_string(bob.port)}, {"[media_ip_type]", "4"}, {"[media_ip]", "127.0.0.2"}},
              ep.Target(), "127.0.0.2");
  ASSERT_TRUE(ep.WaitEvent(10)) << ep.harness->Output() << caller.Why();
  const std::string id = std::to_string(ep.CallId(10));
  ep.harness->Send("answer " + id);
  EXPECT_EQ(0, caller.Finish()) << caller.Why() << ep.Log();
  EXPECT_TRUE(ep.harness->WaitFor("session " + id + " 3 ")) << ep.harness->Output();
  EXPECT_TRUE(ep.WaitLog("KSeptSIPconn(" + id + "):REFER refused (source 127.0.0.2)")) << ep.Log();
  EXPECT_EQ(0, ep.harness->Count("session " + id + " 4 ")) << ep.harness->Output();
  EXPECT_EQ(std::string::npos, ep.Log().find("moved to SIPdialog")) << ep.Log();
  bob.process.Stop();
  EXPECT_EQ(std::string::npos, bob.Messages().find("INVITE sip:")) << bob.Messages();
}

}  // namespace xfer_test

namespace xfer_test {

// talk while another call of the line is in use and cannot be held (an outgoing call
// still unanswered): 603, logged with that call, and nothing is answered.
TEST(CallRemoteControl, TalkIsRefusedWhileTheLineCannotBeFreed) {
  const std::string dir = sm_peer::Scratch("xfer-notify-busy");
  Sipp server(dir, "uas_silent", {});
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(server.port), CallSettings({{"ringing_enabled", "1"}}));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",sipp,dlgID=81");
  ASSERT_TRUE(ep.harness->WaitFor("session 81 4 ")) << ep.harness->Output();
  Sipp caller(dir, "uac_notify_talk_busy", {}, ep.Target());
  ASSERT_TRUE(ep.WaitEvent(10)) << ep.harness->Output() << caller.Why();
  const std::string id = std::to_string(ep.CallId(10));
  ASSERT_TRUE(ep.WaitLog("NOTIFY/talk:rejected(busy),call-id=81,st=i")) << ep.Log() << caller.Why();
  ep.harness->Send("hangup " + id);
  EXPECT_EQ(0, caller.Finish()) << caller.Why() << ep.Log();
  EXPECT_EQ(std::string::npos, ep.Log().find("KSeptSIPconn(" + id + "):Answer(")) << ep.Log();
  ep.harness->Send("hangup 81");
  EXPECT_TRUE(ep.harness->WaitFor("session 81 3 ")) << ep.harness->Output();
  server.process.Stop();
}

}  // namespace xfer_test

namespace xfer_test {

// talk and hold from the server in the states they do not apply to: while our 200 waits
// for its ACK (talk 486, hold 488) and while our own call still rings at the far end
// (both 488). Nothing is answered, held or retrieved (sipp checks each answer).
TEST(CallRemoteControl, TalkAndHoldOutsideTheirStatesAreRefused) {
  struct {
    const char* name;
    bool incoming;  // else our call to the server, still ringing there
    const char* event;
    const char* code;
  } cases[] = {
      {"answering: talk", true, "talk", "486"},
      {"answering: hold", true, "hold", "488"},
      {"initiated: talk", false, "talk", "488"},
      {"initiated: hold", false, "hold", "488"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch(std::string("xfer-notify-state-") + (c.incoming ? "in-" : "out-") + c.event);
    const std::map<std::string, std::string> fills = {{"@EVENT@", c.event}, {"@CODE@", c.code}};
    std::unique_ptr<Sipp> server;
    if (!c.incoming) server.reset(new Sipp(dir, "uas_notify_early", fills));
    CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(server ? server->port : 5999),
                    CallSettings({{"ringing_enabled", "1"}}));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    std::unique_ptr<Sipp> caller;
    std::string id = "91";
    if (c.incoming) {
      caller.reset(new Sipp(dir, "uac_notify_answering", fills, ep.Target()));
      ASSERT_TRUE(ep.WaitEvent(10)) << ep.harness->Output() << caller->Why();
      id = std::to_string(ep.CallId(10));
      ep.harness->Send("answer " + id);
    } else {
      ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",sipp,dlgID=" + id);
    }
    Sipp& peer = c.incoming ? *caller : *server;
    EXPECT_EQ(0, peer.Finish()) << peer.Why() << ep.Log();
    EXPECT_TRUE(ep.harness->WaitFor("session " + id + " 3 ")) << ep.harness->Output();
    const std::string log = ep.Log();
    EXPECT_EQ(c.incoming ? 1 : 0, Occurrences(log, "KSeptSIPconn(" + id + "):Answer(")) << log;
    for (const char* never : {"):Hold", "):Retrieve", "auto-hold-active"})
      EXPECT_EQ(std::string::npos, log.find(never)) << never;
    EXPECT_EQ(0, Occurrences(peer.Messages(), "INVITE sip:2002@")) << peer.Messages();
  }
}

}  // namespace xfer_test

namespace xfer_test {

// dnsmasq on 127.0.0.2:53 (the address of the SRV tests, whose CTest lock this suite
// takes) answering the SRV query of one name with localhost and a port, and the
// endpoint's resolver pointed at it for the harness started after it.
class SrvServer {
 public:
  SrvServer(const std::string& dir, const std::string& srv_name, int port) : m_dir(dir), m_conf(dir + "/resolv.conf") {
    const std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                           "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.2",
                                           "--port=53", "--local=/test/",
                                           "--srv-host=" + srv_name + ",localhost," + std::to_string(port) + ",10,5"};
    sp_test::PeerOptions o;
    o.output = dir + "/dnsmasq.out";
    o.dieWithParent = true;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 1000;
    // The server of a test before may still be releasing the port on a loaded machine.
    for (int i = 0; i < 100 && !ready; ++i) {
      if (!m_process.Running()) m_process.Start(args, o);
      ready = sp_test::command_output("timeout 10 dig @127.0.0.2 +short +tries=1 +time=2 " + srv_name + " SRV 2>&1")
                  .find(std::to_string(port) + " localhost.") != std::string::npos;
      if (!ready) usleep(200000);
    }
    std::ofstream(m_conf) << "nameserver 127.0.0.2\nsearch x\n";
    setenv("KCTI_DNS_RESOLV_CONF", m_conf.c_str(), 1);
  }
  ~SrvServer() {
    unsetenv("KCTI_DNS_RESOLV_CONF");
    m_process.Stop();
  }
  std::string Output() { return sm_test::ReadFile(m_dir + "/dnsmasq.out"); }
  bool ready = false;

 private:
  std::string m_dir;
  std::string m_conf;
  sp_test::PeerProcess m_process;
};

// With refer_to_proxy 0 a Refer-To without port names a host whose SRV record gives
// where the new INVITE goes: bob's port, known only to DNS.
TEST(CallTransfereeSrv, ReferToWithoutPortResolvesTheTargetBySrv) {
  const std::string dir = sm_peer::Scratch("xfer-transferee-srv");
  Sipp bob(dir, "uas_answer", {}, "", "127.0.0.1", 1, "-bob");
  SrvServer dns(dir, "_sip._udp.xfer.test", bob.port);
  ASSERT_TRUE(dns.ready) << dns.Output();
  CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"ringing_enabled", "1"}}),
                  sm_peer::Setting("refer_to_proxy", "0"));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  Sipp server(dir, "call_refer",
              {{"127.0.0.1:[bob_port]", "xfer.test"},
               {"?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2", ""},
               {"[media_ip_type]", "4"},
               {"[media_ip]", "127.0.0.1"}},
              ep.Target());
  ASSERT_TRUE(ep.WaitEvent(10)) << ep.harness->Output() << server.Why();
  const std::string id = std::to_string(ep.CallId(10));
  ep.harness->Send("answer " + id);
  EXPECT_EQ(0, server.Finish()) << server.Why() << ep.Log();
  EXPECT_TRUE(ep.harness->WaitFor("session " + id + " 2 ", 5000)) << ep.harness->Output() << ep.Log();
  EXPECT_EQ(0, ep.harness->Count("session " + id + " 3 ")) << ep.harness->Output();
  ep.harness->Send("hangup " + id);
  EXPECT_EQ(0, bob.Finish()) << bob.Why() << ep.Log();
  EXPECT_TRUE(ep.harness->WaitFor("session " + id + " 3 ")) << ep.harness->Output();
  EXPECT_NE(std::string::npos, ep.Log().find("SmDNS:ResolveSRV(xfer.test")) << ep.Log();
  EXPECT_NE(std::string::npos, bob.Messages().find("INVITE sip:bob@xfer.test")) << bob.Messages();
}

}  // namespace xfer_test
