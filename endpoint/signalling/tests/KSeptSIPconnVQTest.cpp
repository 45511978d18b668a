// The end-of-call voice-quality report's body from the audio leg's figures (no RTCP, full
// figures, the jitter buffer's caps, the jitter in ms of the codec's clock, OrigID by call
// direction, the SessionDesc line).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../core/tests/ks_endpoint_fixture.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SmSDP.h"
#include "sm_quiet_media_leg.h"

namespace vq_test {

using ks_test::Document;
using ks_test::Setting;

struct ReportLeg : sm_test::QuietLeg {
  ReportLeg() : sm_test::QuietLeg(0, 1) {}
  int LocalRtpPort() const override { return 40002; }
  int SetCodec(SMcodecBase*) override { return -1; }
  int AddSupplementaryCodec(SMcodecBase*) override { return -1; }
  int Statistics(RTPstatistics* out) override {
    *out = stats;
    return 0;
  }
  uint32_t LocalSSRC() const override { return stats.local_ssrc; }
  const char* CodecName() const override { return codec; }
  int CodecClock() const override { return clock; }
  int PayloadType() const override { return pt; }
  SmIPaddr LocalRtpAddress() const override { return local; }
  SmIPaddr RemoteRtpAddress() const override { return remote; }
  int JitterBufferNominal() const override { return jbn; }
  int JitterBufferMaximum() const override { return jbm; }
  RTPstatistics stats;
  const char* codec = "PCMU";
  int clock = 8000;
  int pt = 0;
  SmIPaddr local;
  SmIPaddr remote;
  int jbn = 0;
  int jbm = 0;
};

class Call : public KSeptSIPconn {
 public:
  Call(int id, KSeptMediaLeg* audio, bool outgoing) : KSeptSIPconn(id, nullptr, 0, nullptr) {
    m_state = 'C';
    m_audio_leg = audio;
    m_outgoing = outgoing;
    m_start_time = "2026-12-17T10:00:00Z";
    m_stop_time = "2026-12-17T10:05:00Z";
  }
  void Remote(const std::string& sdp) {
    delete m_remote_sdp;
    m_remote_sdp = SmSDP::Parse(sdp.c_str(), static_cast<int>(sdp.size()), 0);
  }
  std::string Body() { return VQReportBody("abc@host", "Ann <sip:1001@example.com>", "sip:2002@example.com").GetString(); }
};

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = body.find("\r\n", at)) != std::string::npos; at = end + 2) out.push_back(body.substr(at, end - at));
  EXPECT_EQ(body.size(), at) << "every line ends in CR LF";
  return out;
}

SmIPaddr Address(const char* text, int port) {
  SmIPaddr a;
  EXPECT_TRUE(a.Resolve(0, text, false)) << text;
  a.SetPort(port);
  return a;
}

TEST(CallVQReport, WithoutRtcpFromTheFarEndOnlyTheDefaults) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  ReportLeg* leg = new ReportLeg;
  leg->stats.local_ssrc = 0x1a2b;
  leg->jbn = 40;
  leg->jbm = 120;
  leg->local = Address("127.0.0.1", 40002);
  Call call(51, leg, false);
  call.Remote("v=0\r\no=- 1 1 IN IP4 127.0.0.5\r\ns=-\r\nc=IN IP4 127.0.0.5\r\nt=0 0\r\n"
              "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
  EXPECT_EQ(std::vector<std::string>({
                "VQSessionReport: CallTerm",
                "CallID: abc@host",
                "LocalID: Ann <sip:1001@example.com>",
                "RemoteID: sip:2002@example.com",
                "OrigID: sip:2002@example.com",
                "LocalAddr: IP=127.0.0.1 PORT=40002 SSRC=1a2b",
                "RemoteAddr: IP=127.0.0.5 PORT=6000 SSRC=0",
                "LocalMetrics:",
                "SessionDesc: PT=0 PD=PCMU SR=8000",
                "Timestamps: START=2026-12-17T10:00:00Z STOP=2026-12-17T10:05:00Z",
                "QualityEst: RLQ=0 MOSLQ=1.0 RCQ=0 MOSCQ=1.0 QoEEstAlg=P.564",
                "",
            }),
            Lines(call.Body()));
}

// With RTCP: the buffer's figures capped, loss in percent, jitter in ms of the codec's
// clock, and the conversational figures only with a local SSRC.
TEST(CallVQReport, FiguresOfAFarEndThatSentRtcp) {
  const struct {
    const char* name;
    const char* codec;
    int clock;
    int jbn, jbm;
    uint32_t local_ssrc;
    const char* jitter_line;  // "" when the line is left out
    const char* delay_line;
    const char* quality_line;
  } rows[] = {
      {"plain", "PCMU", 8000, 60, 200, 0x11, "JitterBuffer:JBA=3 JBN=60 JBM=200 JBX=2000", "Delay: RTD=30 IAJ=20",
       "QualityEst: RLQ=90 MOSLQ=4.3 RCQ=88 MOSCQ=4.2 QoEEstAlg=P.564"},
      {"maximum above the cap", "PCMU", 8000, 2600, 2500, 0x11, "JitterBuffer:JBA=3 JBN=2000 JBM=2000 JBX=2000",
       "Delay: RTD=30 IAJ=20", "QualityEst: RLQ=90 MOSLQ=4.3 RCQ=88 MOSCQ=4.2 QoEEstAlg=P.564"},
      {"nominal above the maximum", "PCMU", 8000, 300, 100, 0x11, "JitterBuffer:JBA=3 JBN=100 JBM=100 JBX=2000",
       "Delay: RTD=30 IAJ=20", "QualityEst: RLQ=90 MOSLQ=4.3 RCQ=88 MOSCQ=4.2 QoEEstAlg=P.564"},
      {"no buffer figures", "opus", 48000, 0, 200, 0x11, "", "Delay: RTD=30 IAJ=3",
       "QualityEst: RLQ=90 MOSLQ=4.3 RCQ=88 MOSCQ=4.2 QoEEstAlg=P.564"},
      {"no local SSRC", "PCMU", 8000, 60, 200, 0, "JitterBuffer:JBA=3 JBN=60 JBM=200 JBX=2000", "Delay: RTD=30 IAJ=20",
       "QualityEst: RLQ=90 MOSLQ=4.3 RCQ=0 MOSCQ=1.0 QoEEstAlg=P.564"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ks_test::Endpoint ep;
    ASSERT_EQ(0, ep.Init(Document({})));
    ReportLeg* leg = new ReportLeg;
    leg->codec = r.codec;
    leg->clock = r.clock;
    leg->pt = std::string(r.codec) == "opus" ? 111 : 0;
    leg->jbn = r.jbn;
    leg->jbm = r.jbm;
    leg->stats.local_ssrc = r.local_ssrc;
    leg->stats.remote_ssrc = 0xbeef;
    leg->stats.fraction_lost = 0.125f;
    leg->stats.jitter = 160;
    leg->stats.rtt_ms = 30;
    leg->stats.r_no_delay = 90;
    leg->stats.mos_no_delay = 4.3f;
    leg->stats.r_delay = 88;
    leg->stats.mos_delay = 4.2f;
    leg->local = Address("::1", 40002);
    leg->remote = Address("::1", 7000);
    Call call(52, leg, true);
    const std::vector<std::string> lines = Lines(call.Body());
    std::vector<std::string> expect = {"OrigID: Ann <sip:1001@example.com>", "LocalAddr: IP=::1 PORT=40002",
                                       "RemoteAddr: IP=::1 PORT=7000 SSRC=beef", "PacketLoss: NLR=12.5", r.delay_line,
                                       r.quality_line};
    if (*r.jitter_line) expect.push_back(r.jitter_line);
    const std::string body = call.Body();
    for (const auto& e : expect) EXPECT_NE(std::string::npos, body.find(e)) << e << "\n" << body;
    if (!*r.jitter_line) {
      EXPECT_EQ(std::string::npos, body.find("JitterBuffer")) << body;
    }
    // The figures' lines follow the time stamps in their order, and the blank line ends it.
    std::vector<std::string> tail;
    for (const auto& l : lines)
      if (!tail.empty() || l.rfind("Timestamps:", 0) == 0) tail.push_back(l.substr(0, l.find(':')));
    std::vector<std::string> order = {"Timestamps", "PacketLoss", "Delay", "QualityEst", ""};
    if (*r.jitter_line) order.insert(order.begin() + 1, "JitterBuffer");
    EXPECT_EQ(order, tail) << body;
  }
}

TEST(CallVQReport, SessionDescLine) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  ReportLeg* leg = new ReportLeg;
  Call call(53, leg, false);
  leg->codec = "opus";
  leg->pt = 111;
  leg->clock = 48000;
  call.Remote("v=0\r\no=- 1 1 IN IP4 127.0.0.5\r\ns=-\r\nc=IN IP4 127.0.0.5\r\nt=0 0\r\n"
              "m=audio 6000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1\r\n");
  EXPECT_STREQ("SessionDesc: PT=111 PD=opus SR=48000 FMTP=\"useinbandfec=1\"\r\n", call.SessionDesc(leg).GetString());
  // No negotiated payload type: 255 and no rate.
  leg->pt = -1;
  EXPECT_NE(nullptr, strstr(call.SessionDesc(leg).GetString(), "SessionDesc: PT=255 PD=opus SR=0"));
  // No codec: nothing, its line end included.
  leg->codec = nullptr;
  EXPECT_STREQ("", call.SessionDesc(leg).GetString());
  EXPECT_EQ(std::string::npos, call.Body().find("SessionDesc")) << call.Body();
  EXPECT_STREQ("", call.SessionDesc(nullptr).GetString());
}

}  // namespace vq_test
