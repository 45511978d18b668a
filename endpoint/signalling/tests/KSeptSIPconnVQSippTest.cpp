// Against sipp: the end-of-call voice-quality report (an answered call publishes it to
// the collector at the account's domain; sipp checks the headers, the test the body's
// lines and their order; a call never answered publishes nothing), and video added to a
// running call by a re-INVITE.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "sm_call_peer.h"

namespace {

using sm_peer::CallEndpoint;
using sm_peer::CallSettings;
using sm_peer::Occurrences;
using sm_peer::Setting;

using VQSipp = sm_peer::SippScenario;

const std::map<std::string, std::string> kCaller = {
    {"@ORIGIN@", "sipp"}, {"@SESSION@", "-"}, {"@HEADER@", ""}, {"@PAUSE@", "300"}, {"@RING_OPTIONAL@", "true"}};

// The report of the PUBLISH sipp received: from its first line to the blank line.
std::vector<std::string> ReportLines(const std::string& messages) {
  std::vector<std::string> out;
  size_t at = messages.find("VQSessionReport:");
  while (at != std::string::npos) {
    size_t end = messages.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = messages.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    out.push_back(line.substr(0, line.find(':')));
    at = end + 1;
  }
  return out;
}

TEST(CallVQSipp, AnsweredCallPublishesItsReportToTheCollector) {
  const std::string dir = sm_peer::Scratch("call-vq-report");
  VQSipp collector(dir, "vq_collector", {});
  CallEndpoint ep(dir, "127.0.0.1:" + std::to_string(collector.port), CallSettings({{"auto_answer", "1"}}),
                  Setting("vq_report_publish", "1"));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  VQSipp caller(dir, "uac_answered", kCaller, ep.Target());
  EXPECT_EQ(0, caller.Finish()) << caller.Why();
  EXPECT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
  EXPECT_EQ(0, collector.Finish()) << collector.Why() << ep.Log();
  const std::string got = collector.Messages();
  EXPECT_NE(std::string::npos, got.find("PUBLISH sip:collector@127.0.0.1")) << got;
  EXPECT_EQ(1, Occurrences(got, "Max-Forwards:")) << got;
  // The far end sent no RTCP: defaults only, no buffer, loss or delay lines.
  EXPECT_EQ(std::vector<std::string>({"VQSessionReport", "CallID", "LocalID", "RemoteID", "OrigID", "LocalAddr",
                                      "RemoteAddr", "LocalMetrics", "SessionDesc", "Timestamps", "QualityEst"}),
            ReportLines(got))
      << got;
  EXPECT_NE(std::string::npos, got.find("QualityEst: RLQ=0 MOSLQ=1.0 RCQ=0 MOSCQ=1.0 QoEEstAlg=P.564\r\n")) << got;
  EXPECT_NE(std::string::npos, got.find("SessionDesc: PT=0 PD=")) << got;
  // An incoming call: OrigID is the caller.
  EXPECT_NE(std::string::npos, got.find("RemoteID: sipp <sip:2002@127.0.0.1:" + std::to_string(caller.port) + ">"))
      << got;
  EXPECT_NE(std::string::npos, got.find("OrigID: sipp <sip:2002@127.0.0.1:" + std::to_string(caller.port) + ">"))
      << got;
  EXPECT_TRUE(ep.WaitLog("publish_VQ_report(collector):0")) << ep.Log();
}

// A configured collector takes the report in place of "collector" at the server (where
// nobody listens here): written as a dialled destination, with or without "sip:" before
// its host and with a URI parameter, which the Request-URI keeps.
TEST(CallVQSipp, ConfiguredCollectorTakesTheReport) {
  struct {
    const char* name;
    const char* collector;  // %d: the collector's port
    const char* request_uri;
  } cases[] = {
      {"user at host and port", "vq@127.0.0.1:%d", "sip:vq@127.0.0.1:%d"},
      {"sip: host with a parameter", "vq@sip:127.0.0.1:%d;transport=udp", "sip:vq@127.0.0.1:%d;transport=udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sm_peer::Scratch(std::string("call-vq-collector-") + (strchr(c.collector, ';') ? "p" : "u"));
    VQSipp collector(dir, "vq_collector", {});
    char configured[96], request_uri[96];
    snprintf(configured, sizeof configured, c.collector, collector.port);
    snprintf(request_uri, sizeof request_uri, c.request_uri, collector.port);
    CallEndpoint ep(dir, "127.0.0.1:5999", CallSettings({{"auto_answer", "1"}}),
                    Setting("vq_report_publish", "1") + Setting("vq_report_collector", configured));
    ASSERT_TRUE(ep.ready) << ep.harness->Output();
    VQSipp caller(dir, "uac_answered", kCaller, ep.Target());
    EXPECT_EQ(0, caller.Finish()) << caller.Why();
    EXPECT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
    EXPECT_EQ(0, collector.Finish()) << collector.Why() << ep.Log();
    EXPECT_NE(std::string::npos, collector.Messages().find(std::string("PUBLISH ") + request_uri + " SIP/2.0"))
        << collector.Messages();
    EXPECT_TRUE(ep.WaitLog(std::string("publish_VQ_report(") + configured + "):0")) << ep.Log();
    EXPECT_EQ(std::string::npos, ep.Log().find("publish_VQ_report(collector)")) << ep.Log();
  }
}

TEST(CallVQSipp, UnansweredCallPublishesNothing) {
  const std::string dir = sm_peer::Scratch("call-vq-unanswered");
  CallEndpoint ep(dir, "127.0.0.1:5999", "", Setting("vq_report_publish", "1"));
  ASSERT_TRUE(ep.ready) << ep.harness->Output();
  VQSipp caller(dir, "uac_rings", kCaller, ep.Target());
  ASSERT_TRUE(ep.WaitEvent(1)) << ep.harness->Output();
  ep.harness->Send("hangup " + std::to_string(ep.CallId(1)));
  EXPECT_EQ(0, caller.Finish()) << caller.Why();
  EXPECT_TRUE(ep.WaitEvent(3)) << ep.harness->Output();
  EXPECT_EQ(std::string::npos, ep.Log().find("publish_VQ_report")) << ep.Log();
}

// Adding video: the re-INVITE offers it with feedback (sipp checks), the answer with
// H.264 makes the call report media-accepted; removing it re-offers audio only, and the
// answer without video reports media-rejected. The local H.264 settings are the peer's
// profile-level-id (a constrained-baseline offer scores -1 against plain baseline). On the
// stand-in leg only a running video leg is removed.
TEST(CallVideoSipp, AddAndRemoveVideoOnAConnectedCall) {
  sm_peer::StandInMedia standin;
  const std::string dir = sm_peer::Scratch("call-add-video");
  sm_peer::EndpointConfig c;
  c.server = "127.0.0.1:5999";
  const int sip_port = sm_test::free_port();
  c.sip_port_min = sip_port;
  c.sip_port_max = sip_port;
  c.proxy = Setting("reg_timeout", "0");
  c.session = CallSettings({{"auto_answer", "1"}, {"auto_accept_video", "0"}});
  c.domains = "<domain name=\"codecs\"><section name=\"enabled\">" + Setting("audio", "pcmu") +
              Setting("video", "h264") + "</section><section name=\"h264\">" +
              Setting("fmtp", "profile-level-id=42e01f") + "</section></domain>\n";
  sm_peer::Harness harness(dir, c);
  ASSERT_TRUE(harness.WaitFor("event 0 200", 20000)) << harness.Output();
  auto fills = kCaller;
  fills["@PAUSE@"] = "500";
  VQSipp caller(dir, "uac_add_video", fills, "127.0.0.1:" + std::to_string(sip_port));
  // The connected call's id, from its "session <id> 2 " line.
  int id = -1;
  for (int waited = 0; id < 0 && waited < 15000; waited += 50) {
    const std::string out = harness.Output();
    for (size_t at = out.find("session "); at != std::string::npos && id < 0; at = out.find("session ", at + 1)) {
      char* end = nullptr;
      const long n = strtol(out.c_str() + at + 8, &end, 10);
      if (end && strncmp(end, " 2 ", 3) == 0) id = static_cast<int>(n);
    }
    if (id < 0) usleep(50000);
  }
  ASSERT_GE(id, 0) << harness.Output();
  harness.Send("post +:" + std::to_string(id));
  EXPECT_TRUE(harness.WaitFor("session " + std::to_string(id) + " 8 ", 10000)) << harness.Output();
  // Taken away again: a re-INVITE whose video section is closed; the call goes on without.
  harness.Send("post -:" + std::to_string(id));
  EXPECT_TRUE(harness.WaitFor("session " + std::to_string(id) + " 9 ", 10000)) << harness.Output();
  EXPECT_EQ(0, caller.Finish()) << caller.Why() << harness.Log();
}

}  // namespace
