// Calls through the endpoint harness with baresip as the far end (on loopback, silent
// sine source, no sound card): outgoing and incoming calls with their RTP streams seen in
// a capture, hold and retrieve both ways, SRTP with a mandatory-SRTP baresip, and a
// blind transfer of our call by baresip to a second one.
#include <gtest/gtest.h>

#include <sstream>

#include "sm_call_peer.h"

namespace {

using sm_peer::CallEndpoint;
using sm_peer::CallSettings;
using sm_peer::Occurrences;
using sm_peer::Setting;

// baresip with a configuration folder of its own, commands on stdin (menu), SIP trace
// on stdout.
struct Baresip {
  Baresip(const std::string& dir, const std::string& account_params, const std::string& user = "2002",
          const std::string& name = "baresip") {
    // baresip opens its TLS listener on the next port: both must be free.
    do {
      port = sm_test::free_port();
    } while (sp_test::loopback_port_taken(port + 1, false) || sp_test::loopback_port_taken(port + 1, true));
    const std::string folder = dir + "/" + name;
    sp_test::command_output("mkdir -p '" + folder + "'");
    std::ofstream(folder + "/config") << "poll_method epoll\n"
                                         "sip_listen 127.0.0.1:" << port << "\n"
                                         "net_interface 127.0.0.1\n"
                                         "audio_player aubridge,nil\n"
                                         "audio_alert aubridge,nil\n"
                                         "audio_source ausine,440\n"
                                         "ausrc_srate 48000\n"
                                         "ausrc_channels 2\n"
                                         "module_path /usr/lib/baresip/modules\n"
                                         "module stdio.so\nmodule srtp.so\nmodule g711.so\nmodule account.so\n"
                                         "module menu.so\nmodule ausine.so\nmodule aubridge.so\n";
    std::ofstream(folder + "/accounts") << "<sip:" << user << "@127.0.0.1>;regint=0" << account_params << "\n";
    sp_test::PeerOptions o;
    o.pipes = true;
    o.limit = 60;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 2000;
    process.Start({"baresip", "-f", folder, "-s"}, o);
    ready = process.WaitForOutput("baresip is ready.", 10000);
  }
  ~Baresip() {
    if (process.Running()) {
      process.Send("/quit\n");
      process.Wait(5000);
    }
  }
  void Send(const std::string& command) { process.Send(command + "\n"); }
  bool WaitFor(const std::string& text, int ms = 15000) { return process.WaitForOutput(text, ms); }
  std::string Output() { return process.Output(); }
  int port = 0;
  bool ready = false;
  sp_test::PeerProcess process;
};

// The port of the n-th "m=audio" line in a text.
int AudioPort(const std::string& text, int n) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = text.find("m=audio ", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return -1;
  }
  return atoi(text.c_str() + at + 8);
}

// A bounded capture of the UDP traffic of one RTP port on loopback (other tests share
// it); the RTP streams tshark finds in it, one line per stream.
struct Capture {
  // The port is decoded as RTP: tshark takes some, such as 9956, for other protocols.
  Capture(const std::string& dir, int rtp_port) : file(dir + "/rtp.pcap"), as_rtp(" -d udp.port==" + std::to_string(rtp_port) + ",rtp") {
    process.Start(sp_test::shell("timeout 10 tshark -q -i lo -a duration:3 -w '" + file + "' -f 'udp port " +
                                 std::to_string(rtp_port) + "' > '" + dir + "/tshark.out' 2>&1"));
    usleep(700000);
  }
  std::string Streams() {
    process.Wait(12000);
    return sp_test::command_output("timeout 20 tshark -r '" + file +
                                   "' -q -o rtp.heuristic_rtp:TRUE" + as_rtp + " -z rtp,streams 2>/dev/null");
  }
  // The RTP payloads (hex) of the first packets from a port, one a line.
  std::string Payloads(int source_port) {
    return sp_test::command_output("timeout 20 tshark -r '" + file + "' -o rtp.heuristic_rtp:TRUE" + as_rtp + " -Y 'udp.srcport==" +
                                   std::to_string(source_port) + "' -T fields -e rtp.payload -c 3 2>/dev/null");
  }
  std::string file;
  std::string as_rtp;
  sp_test::PeerProcess process;
};

// PCMU silence, as the stand-in leg sends it in the clear.
const char* kSilence = "ffffffffffffffffffffffffffffffff";

// Lines of the stream table (each names 127.0.0.1 twice).
int StreamCount(const std::string& table) {
  int n = 0;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    if (Occurrences(line, "127.0.0.1") >= 2) ++n;
    start = end + 1;
  }
  return n;
}

const char* kClear = "<section name=\"security\"><setting name=\"use_srtp\" value=\"disabled\"/></section>";

// Outgoing: the INVITE offers PCMU, PCMA and telephone-event 101; baresip answers by
// itself, connected comes with has-video 0, RTP flows both ways; the hang-up sends BYE
// with the Reason header and disconnected comes once.
TEST(CallBaresip, OutgoingCallStreamsAndHangsUp) {
  const std::string dir = sm_peer::Scratch("baresip-out");
  Baresip far(dir, ";answermode=auto");
  ASSERT_TRUE(far.ready) << far.Output();
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(far.port), "", "", kClear);
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",2002,dlgID=21");
  ASSERT_TRUE(ep.harness->WaitFor("session 21 2 0 ")) << ep.harness->Output() << far.Output();
  const std::string out = far.Output();
  EXPECT_NE(std::string::npos, out.find("a=rtpmap:101 telephone-event/8000")) << out;
  EXPECT_NE(std::string::npos, out.find("a=rtpmap:0 pcmu/8000")) << out;
  EXPECT_NE(std::string::npos, out.find("a=rtpmap:8 pcma/8000")) << out;
  // Our offer's m line comes first in baresip's trace, its answer second.
  const int their_port = AudioPort(out, 1);
  ASSERT_GT(their_port, 0) << out;
  Capture capture(dir, their_port);
  const std::string streams = capture.Streams();
  EXPECT_EQ(2, StreamCount(streams)) << streams;
  EXPECT_NE(std::string::npos, capture.Payloads(AudioPort(out, 0)).find(kSilence));
  ep.harness->Send("hangup 21");
  ASSERT_TRUE(ep.harness->WaitFor("session 21 3 ")) << ep.harness->Output();
  EXPECT_TRUE(far.WaitFor("Reason: SIP;cause=200")) << far.Output();
  usleep(500000);
  EXPECT_EQ(1, ep.harness->Count("session 21 3 ")) << ep.harness->Output();
}

// Incoming: alerting and ringing, answered by the user, connected on the ACK; baresip's
// BYE ends it with one disconnected.
TEST(CallBaresip, IncomingCallAnsweredAndEndedByTheCaller) {
  const std::string dir = sm_peer::Scratch("baresip-in");
  Baresip far(dir, "");
  ASSERT_TRUE(far.ready) << far.Output();
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(far.port), CallSettings({{"ringing_enabled", "1"}}), "", kClear);
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  far.Send("/dial sip:1001@" + ep.Target());
  ASSERT_TRUE(ep.WaitEvent(10)) << ep.harness->Output() << far.Output();
  const std::string id = std::to_string(ep.CallId(1));
  ep.harness->Send("post a:" + id);
  ASSERT_TRUE(ep.harness->WaitFor("session " + id + " 2 ")) << ep.harness->Output() << far.Output();
  EXPECT_TRUE(far.WaitFor("SIP/2.0 200 OK")) << far.Output();
  far.Send("/hangup");
  ASSERT_TRUE(ep.harness->WaitFor("session " + id + " 3 ")) << ep.harness->Output() << far.Output();
  usleep(500000);
  EXPECT_EQ(1, ep.harness->Count("session " + id + " 3 ")) << ep.harness->Output();
}

// Hold and retrieve from our side (sendonly, then sendrecv), then baresip's own hold
// (held with local-hold 0) and resume (connected).
TEST(CallBaresip, HoldAndRetrieveBothWays) {
  const std::string dir = sm_peer::Scratch("baresip-hold");
  Baresip far(dir, ";answermode=auto");
  ASSERT_TRUE(far.ready) << far.Output();
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(far.port), "", "", kClear);
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",2002,dlgID=23");
  ASSERT_TRUE(ep.harness->WaitFor("session 23 2 0 ")) << ep.harness->Output() << far.Output();
  ep.harness->Send("post h:23+1");
  ASSERT_TRUE(ep.harness->WaitFor("session 23 5 0 1 ")) << ep.harness->Output();
  ASSERT_TRUE(ep.WaitLog("hold-answer-SDP-ignored")) << far.Output();
  EXPECT_NE(std::string::npos, far.Output().find("a=sendonly")) << far.Output();
  ep.harness->Send("post t:23+1");
  ASSERT_TRUE(ep.WaitEvent(2, 1)) << ep.harness->Output() << far.Output();
  usleep(500000);
  far.Send("/hold");
  ASSERT_TRUE(ep.harness->WaitFor("session 23 5 0 0 ")) << ep.harness->Output() << far.Output();
  usleep(500000);
  far.Send("/resume");
  ASSERT_TRUE(ep.WaitEvent(2, 2)) << ep.harness->Output() << far.Output();
  ep.harness->Send("hangup 23");
  ASSERT_TRUE(ep.harness->WaitFor("session 23 3 ")) << ep.harness->Output();
}

// SRTP forced on our side and mandatory on baresip's: both descriptions are RTP/SAVP
// with AES_CM_128_HMAC_SHA1_80 keys, the call connects and media flows both ways with
// encrypted payloads.
TEST(CallBaresip, SrtpBothWays) {
  const std::string dir = sm_peer::Scratch("baresip-srtp");
  Baresip far(dir, ";answermode=auto;mediaenc=srtp-mand");
  ASSERT_TRUE(far.ready) << far.Output();
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(far.port), "", "",
                  "<section name=\"security\"><setting name=\"use_srtp\" value=\"force\"/></section>");
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",2002,dlgID=25");
  ASSERT_TRUE(ep.harness->WaitFor("session 25 2 0 ")) << ep.harness->Output() << far.Output();
  const std::string out = far.Output();
  EXPECT_LE(2, Occurrences(out, "RTP/SAVP")) << out;
  EXPECT_LE(2, Occurrences(out, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:")) << out;
  const int their_port = AudioPort(out, 1);
  ASSERT_GT(their_port, 0) << out;
  Capture capture(dir, their_port);
  const std::string streams = capture.Streams();
  EXPECT_EQ(2, StreamCount(streams)) << streams;
  // The headers still say PCMU; the payloads are no longer the silence we send.
  const std::string payloads = capture.Payloads(AudioPort(out, 0));
  EXPECT_FALSE(payloads.empty()) << streams;
  EXPECT_EQ(std::string::npos, payloads.find(kSilence)) << payloads;
  ep.harness->Send("hangup 25");
  ASSERT_TRUE(ep.harness->WaitFor("session 25 3 ")) << ep.harness->Output();
}

// baresip, at the account's server address, transfers our call to a second baresip with
// its menu's blind transfer: the same call sends the new INVITE to the target, reports
// in-progress with the target as remote party, tells the first baresip the progress in
// sipfrag NOTIFYs, and lives on with the target after the first one's BYE ended the
// first dialog.
TEST(CallBaresip, BlindTransferByTheFarEndMovesTheCallToTheTarget) {
  const std::string dir = sm_peer::Scratch("baresip-transferee");
  Baresip first(dir, ";answermode=auto");
  ASSERT_TRUE(first.ready) << first.Output();
  Baresip target(dir, ";answermode=auto", "2003", "target");
  ASSERT_TRUE(target.ready) << target.Output();
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(first.port), "", "", kClear);
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  ep.harness->Send("post N:" + std::to_string(ep.AccountId()) + ",2002,dlgID=27");
  ASSERT_TRUE(ep.harness->WaitFor("session 27 2 0 ")) << ep.harness->Output() << first.Output();
  first.Send("/transfer sip:2003@127.0.0.1:" + std::to_string(target.port));
  ASSERT_TRUE(ep.WaitEvent(4, 1)) << ep.harness->Output() << first.Output() << ep.Log();
  const std::string out = ep.harness->Output();
  // The second in-progress: the first was our own call's.
  const size_t progress = out.find("session 27 4 ", out.find("session 27 4 ") + 1);
  // "session <call> <state> <has-video> <local-hold> <remote party> <Call-ID>"
  std::istringstream line(out.substr(progress, out.find('\n', progress) - progress));
  std::string field[6];
  for (auto& f : field) line >> f;
  EXPECT_EQ("2003", field[5]) << out;
  ASSERT_TRUE(ep.WaitEvent(2, 1)) << ep.harness->Output() << target.Output() << ep.Log();
  EXPECT_NE(std::string::npos, target.Output().find("INVITE sip:2003@127.0.0.1:" + std::to_string(target.port)))
      << target.Output();
  // The first baresip heard the new call's answer and hung up its side.
  EXPECT_TRUE(first.WaitFor("Subscription-State: terminated")) << first.Output();
  EXPECT_TRUE(first.WaitFor("BYE sip:1001@")) << first.Output();
  ASSERT_TRUE(ep.WaitLog("moved to SIPdialog")) << ep.Log();
  usleep(800000);
  EXPECT_EQ(0, ep.harness->Count("session 27 3 ")) << ep.harness->Output();
  EXPECT_NE(std::string::npos, first.Output().find("message/sipfrag")) << first.Output();
  // The call goes on with the target until we hang up.
  ep.harness->Send("hangup 27");
  ASSERT_TRUE(ep.harness->WaitFor("session 27 3 ")) << ep.harness->Output();
  EXPECT_TRUE(target.WaitFor("BYE sip:2003")) << target.Output();
}

}  // namespace
