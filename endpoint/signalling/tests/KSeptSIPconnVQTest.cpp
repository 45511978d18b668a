// The end-of-call voice-quality report's body from the audio leg's figures (no RTCP, full
// figures, the jitter buffer's caps, the jitter in ms of the codec's clock, OrigID by call
// direction, the SessionDesc line), and the call's statistics records: their words from
// a known reading of an audio and a video leg, the legs that give none, partial readings,
// and the copy the endpoint keeps after the call is gone.
#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../core/tests/ks_endpoint_fixture.h"
#include "core/ks_time.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SmSDP.h"
#include "sm_quiet_media_leg.h"

namespace vq_test {

using ks_test::Document;
using ks_test::Setting;

// An audio leg that answers from its public fields, so a test sets the figures first and then
// knows each word the report should hold. Both codec setters answer -1, so the codec it names
// comes from the fields alone.
struct ReportLeg : sm_test::QuietLeg {
  ReportLeg() : sm_test::QuietLeg(0, 1) {}
  int LocalRtpPort() const override { return 40002; }
  int SetCodec(SMcodecBase*) override { return -1; }
  int AddSupplementaryCodec(SMcodecBase*) override { return -1; }
  // Hands out a copy of the whole reading and succeeds. Whether the far end sent RTCP is therefore
  // decided by what a test put in stats, not by this return value.
  int Statistics(RTPstatistics* out) override {
    *out = stats;
    return 0;
  }
  // Taken from the same field as the reading, so the two ways of asking for the local SSRC cannot
  // disagree within a test.
  uint32_t LocalSSRC() const override { return stats.local_ssrc; }
  const char* CodecName() const override { return codec; }
  int CodecClock() const override { return clock; }
  int PayloadType() const override { return pt; }
  SmIPaddr LocalRtpAddress() const override { return local; }
  SmIPaddr RemoteRtpAddress() const override { return remote; }
  int JitterBufferNominal() const override { return jbn; }
  int JitterBufferMaximum() const override { return jbm; }
  RTPstatistics stats;
  // Null stands for a leg without a codec, for which SessionDesc gives an empty text.
  const char* codec = "PCMU";
  int clock = 8000;
  int pt = 0;
  SmIPaddr local;
  SmIPaddr remote;
  // A nominal size of 0 means no buffer figures: the report then leaves out the JitterBuffer line
  // even when the maximum is set, as in the opus row with 0 and 200.
  int jbn = 0;
  int jbm = 0;
};

// A connected call without account or dialog that opens up the protected members the report reads.
// It takes over the leg it is given: the tests create legs with new and never delete them, yet
// keep their pointer to change the figures while the call lives.
class Call : public KSeptSIPconn {
 public:
  Call(int id, KSeptMediaLeg* audio, bool outgoing) : KSeptSIPconn(id, nullptr, 0, nullptr) {
    m_state = 'C';
    m_audio_leg = audio;
    m_outgoing = outgoing;
    // Fixed times, so that the Timestamps line can be compared as a whole.
    m_start_time = "2026-12-17T10:00:00Z";
    m_stop_time = "2026-12-17T10:05:00Z";
  }
  // Replaces the remote description, freeing the one before. Without it the report has no SDP to
  // fall back on, and the far end's address must come from the leg.
  void Remote(const std::string& sdp) {
    delete m_remote_sdp;
    m_remote_sdp = SmSDP::Parse(sdp.c_str(), static_cast<int>(sdp.size()), 0);
  }
  // Local party first, then remote. OrigID is one of the two by direction: Ann for an outgoing
  // call, 2002 for an incoming one.
  std::string Body() { return VQReportBody("abc@host", "Ann <sip:1001@example.com>", "sip:2002@example.com").GetString(); }
};

// Splits at CR LF and drops the line ends. A blank line becomes an empty string: "a", CR LF, CR LF
// gives "a" and "", with the position at 5, the body's size. Text after the last CR LF would leave
// the position short of the size and fail the check.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = body.find("\r\n", at)) != std::string::npos; at = end + 2) out.push_back(body.substr(at, end - at));
  EXPECT_EQ(body.size(), at) << "every line ends in CR LF";
  return out;
}

// Turns a numeric IPv4 or IPv6 text into an address with a port. A failed resolve is reported but
// does not stop the test, so the address lines of the report would then fail as well.
SmIPaddr Address(const char* text, int port) {
  SmIPaddr a;
  EXPECT_TRUE(a.Resolve(0, text, false)) << text;
  a.SetPort(port);
  return a;
}

TEST(CallVQReport, WithoutRtcpFromTheFarEndOnlyTheDefaults) {
  // Declared before the call, so it is destroyed after it.
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  ReportLeg* leg = new ReportLeg;
  leg->stats.local_ssrc = 0x1a2b;
  // Buffer sizes are given although the expected body has no JitterBuffer line: without RTCP from
  // the far end they are not enough to bring it in.
  leg->jbn = 40;
  leg->jbm = 120;
  leg->local = Address("127.0.0.1", 40002);
  Call call(51, leg, false);
  call.Remote("v=0\r\no=- 1 1 IN IP4 127.0.0.5\r\ns=-\r\nc=IN IP4 127.0.0.5\r\nt=0 0\r\n"
              "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
  // The whole body is compared, so an extra, missing or moved line fails. The SSRC is printed in
  // hex without a prefix (0x1a2b as 1a2b), and the last empty string is the blank line that closes
  // the body.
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
  // Every row has a jitter of 160 clock units: 160 / 8000 s is 20 ms, and 160 / 48000 s is 3.3 ms,
  // printed as 3. The maximum is cut to 2000 first and the nominal then to that maximum, so 2600
  // and 2500 give 2000 and 2000, while 300 and 100 give 100 and 100.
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
    // With 0 here the conversational figures fall back to RCQ=0 and MOSCQ=1.0, although the
    // reading below still holds 88 and 4.2. The listening figures do not depend on it.
    leg->stats.local_ssrc = r.local_ssrc;
    leg->stats.remote_ssrc = 0xbeef;
    // A fraction, reported in percent: 0.125 becomes NLR=12.5.
    leg->stats.fraction_lost = 0.125f;
    leg->stats.jitter = 160;
    leg->stats.rtt_ms = 30;
    leg->stats.r_no_delay = 90;
    leg->stats.mos_no_delay = 4.3f;
    leg->stats.r_delay = 88;
    leg->stats.mos_delay = 4.2f;
    leg->local = Address("::1", 40002);
    // No SDP is given in this test, so RemoteAddr must come from the leg. IPv6 addresses are
    // written without brackets, the port being a word of its own.
    leg->remote = Address("::1", 7000);
    Call call(52, leg, true);
    const std::vector<std::string> lines = Lines(call.Body());
    std::vector<std::string> expect = {"OrigID: Ann <sip:1001@example.com>", "LocalAddr: IP=::1 PORT=40002",
                                       "RemoteAddr: IP=::1 PORT=7000 SSRC=beef", "PacketLoss: NLR=12.5", r.delay_line,
                                       r.quality_line};
    if (*r.jitter_line) expect.push_back(r.jitter_line);
    const std::string body = call.Body();
    for (const auto& e : expect) EXPECT_NE(std::string::npos, body.find(e)) << e << "\n" << body;
    // A left-out line must be missing altogether, not present with zeros.
    if (!*r.jitter_line) {
      EXPECT_EQ(std::string::npos, body.find("JitterBuffer")) << body;
    }
    // The figures' lines follow the time stamps in their order, and the blank line ends it.
    std::vector<std::string> tail;
    // Collects from the Timestamps line to the end, since once tail holds something each further
    // line is taken. Names are cut at the colon; the blank line has none, so it stays whole and
    // ends up as the last entry.
    for (const auto& l : lines)
      if (!tail.empty() || l.rfind("Timestamps:", 0) == 0) tail.push_back(l.substr(0, l.find(':')));
    std::vector<std::string> order = {"Timestamps", "PacketLoss", "Delay", "QualityEst", ""};
    // The buffer's line, when there is one, comes directly after the time stamps and before
    // PacketLoss.
    if (*r.jitter_line) order.insert(order.begin() + 1, "JitterBuffer");
    EXPECT_EQ(order, tail) << body;
  }
}

// One leg is changed in place between the checks, after the call has taken it over. The line has
// to follow the leg's present codec and payload type, not those it had when the call was made.
TEST(CallVQReport, SessionDescLine) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  ReportLeg* leg = new ReportLeg;
  Call call(53, leg, false);
  leg->codec = "opus";
  leg->pt = 111;
  leg->clock = 48000;
  // The FMTP part comes from this description, matched by payload type 111, as the leg supplies
  // only type, name and clock. The channel count of the rtpmap does not appear in the line.
  call.Remote("v=0\r\no=- 1 1 IN IP4 127.0.0.5\r\ns=-\r\nc=IN IP4 127.0.0.5\r\nt=0 0\r\n"
              "m=audio 6000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1\r\n");
  EXPECT_STREQ("SessionDesc: PT=111 PD=opus SR=48000 FMTP=\"useinbandfec=1\"\r\n", call.SessionDesc(leg).GetString());
  // No negotiated payload type: 255 and no rate.
  leg->pt = -1;
  EXPECT_NE(nullptr, strstr(call.SessionDesc(leg).GetString(), "SessionDesc: PT=255 PD=opus SR=0"));
  // No codec: nothing, its line end included.
  leg->codec = nullptr;
  EXPECT_STREQ("", call.SessionDesc(leg).GetString());
  // A left-over line end would put a blank line in the middle of the body, and a reader that stops
  // at the first blank line would lose the time stamps and figures after it.
  EXPECT_EQ(std::string::npos, call.Body().find("SessionDesc")) << call.Body();
  EXPECT_STREQ("", call.SessionDesc(nullptr).GetString());
}

// A leg whose engine channel, reading, decoding counters and video frame counts the test
// gives.
struct StatsLeg : sm_test::QuietLeg {
  explicit StatsLeg(int kind) : sm_test::QuietLeg(kind, 1) {}
  // A leg has a channel of its own kind only and answers -1 for the other. With channel set to -1
  // it has none at all, which makes the call treat it as inactive unless it keeps its own
  // counters.
  int VoiceChannel() const override { return m_kind == 0 ? channel : -1; }
  int VideoChannel() const override { return m_kind == 1 ? channel : -1; }
  bool KeepsOwnCounters() const override { return own_counters; }
  int SetCodec(SMcodecBase*) override { return -1; }
  int AddSupplementaryCodec(SMcodecBase*) override { return -1; }
  // Success is 0 for audio but 2 for video, and the records of both must count as valid, so a
  // caller may take only a negative result as failure. On failure the output is left untouched.
  int Statistics(RTPstatistics* out) override {
    if (!reads) return -1;
    *out = stats;
    return m_kind == 1 ? 2 : 0;
  }
  float CurrentMOS() const override { return mos; }
  // The receive time is written before the possible failure, so a record can have it while its
  // decoding counters are missing. The four counters differ from each other, so that swapped
  // fields show up.
  int DecodingStats(ks_call_statistics* r) override {
    r->last_receive = last_receive;
    if (!decodes) return -1;
    r->decoded_normal = 500;
    r->decoded_plc = 6;
    r->decoded_cng = 7;
    r->decoded_silence = 8;
    return 0;
  }
  int VideoFrameCounts(bool outgoing, int* key, int* delta, int* error) override {
    // Sets the error, then returns -1 through the comma operator; key and delta stay unwritten.
    // The counts differ by direction, so mixing up incoming and outgoing frames would show in the
    // log lines.
    if (frame_error) return *error = frame_error, -1;
    *key = outgoing ? 1 : 2;
    *delta = outgoing ? 40 : 50;
    return 0;
  }
  const char* CodecName() const override { return codec; }
  int PayloadType() const override { return pt; }
  int channel = 3;
  bool own_counters = false;
  bool reads = true;
  bool decodes = true;
  int frame_error = 0;
  RTPstatistics stats;
  float mos = 0;
  int64_t last_receive = 0;
  const char* codec = nullptr;
  int pt = -1;
};

// A connected call with an audio leg, a video leg or both; either may be null. It takes over the
// legs, as the report's call does.
class StatsCall : public KSeptSIPconn {
 public:
  StatsCall(int id, KSeptMediaLeg* audio, KSeptMediaLeg* video) : KSeptSIPconn(id, nullptr, 0, nullptr) {
    m_state = 'C';
    m_audio_leg = audio;
    m_video_leg = video;
  }
};

// The audio leg of a call with RTCP both ways, 1.5 s after its last packet.
StatsLeg* AudioReading() {
  StatsLeg* leg = new StatsLeg(0);
  RTPstatistics& s = leg->stats;
  // Fractions such as 0.25 and 0.5 are exact in binary, and the octets are 160 per packet (100 and
  // 16000, 98 and 15680, 90 and 14400). The values differ from field to field, so a figure stored
  // in the wrong word is noticed.
  s.fraction_lost = 0.25f;
  s.cumulative_lost = 3;
  s.jitter = 40;
  s.packets_sent = 100;
  s.bytes_sent = 16000;
  s.packets_received = 98;
  s.bytes_received = 15680;
  s.sender_report_present = 1;
  s.remote_packets_sent = 90;
  s.remote_octets_sent = 14400;
  s.remote_report_present = 1;
  s.remote_fraction_lost = 0.5f;
  s.remote_cumulative_lost = 7;
  s.remote_jitter = 9;
  s.rtt_ms = 20;
  // The value for the whole call. The leg's own mos below is that of the interval; 4.2 against 4.1
  // keeps the two words of the record apart.
  s.mos_delay = 4.2f;
  leg->mos = 4.1f;
  leg->last_receive = ks_time_ms64() - 1500;
  leg->codec = "PCMU";
  leg->pt = 0;
  return leg;
}

// A video leg with a sender report from the far end and no report block about us.
StatsLeg* VideoReading() {
  StatsLeg* leg = new StatsLeg(1);
  RTPstatistics& s = leg->stats;
  s.fraction_lost = 0.125f;
  s.cumulative_lost = 2;
  s.jitter = 900;
  s.packets_sent = 300;
  s.bytes_sent = 250000;
  // Kept in the call's copy of the reading, but word 17 of the video record stays 0, because
  // receive data is filled for audio only. The same holds for the receive time set below.
  s.packets_received = 290;
  s.sender_report_present = 1;
  s.remote_packets_sent = 280;
  s.remote_octets_sent = 240000;
  s.rtt_ms = 30;
  leg->last_receive = ks_time_ms64() - 10;
  leg->codec = "H264";
  leg->pt = 108;
  return leg;
}

// "HH:MM:SS.mmm"
bool TimeText(const std::string& t) {
  const char* shape = "dd:dd:dd.ddd";
  if (t.size() != strlen(shape)) return false;
  // Checks the form only, not the ranges, so 99:99:99.999 would pass. The cast is needed because
  // isdigit is undefined for negative char values.
  for (size_t i = 0; i < t.size(); ++i)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  return true;
}

// The float's bit pattern, so that it can stand in the same table as the integer words and be
// compared exactly.
uint32_t Bits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

// The record as the 32-bit words a front end reads by position.
std::vector<uint32_t> Words(const ks_call_statistics& r) {
  // 26 words. Words 18 and 19 hold the 64-bit receive time and are left at 0 here, as their split
  // depends on the byte order; the test compares that field by itself. The codec name is compared
  // separately too.
  std::vector<uint32_t> w(18 + 2 + 6);
  memcpy(w.data(), &r, 18 * 4);
  memcpy(w.data() + 20, reinterpret_cast<const char*>(&r) + 20 * 4, 6 * 4);
  return w;
}

TEST(CallStatisticsRecord, WordsOfAnAudioAndAVideoLeg) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  StatsLeg* audio_leg = AudioReading();
  StatsLeg* video_leg = VideoReading();
  // Saved from the leg, because a second look at the clock would give a different time.
  const int64_t last_audio = audio_leg->last_receive;
  StatsCall call(61, audio_leg, video_leg);
  ks_call_statistics audio, video;
  ASSERT_EQ(0, call.statistics(0, &audio));
  ASSERT_EQ(0, call.statistics(1, &video));
  const struct {
    int word;
    const char* name;
    uint32_t audio, video;
  } rows[] = {
      {0, "local statistics valid", 1, 1},
      {1, "fraction lost", Bits(0.25f), Bits(0.125f)},
      {2, "cumulative lost", 3, 2},
      {3, "jitter", 40, 900},
      {4, "packets sent", 100, 300},
      {5, "octets sent", 16000, 250000},
      {6, "remote SR present", 1, 1},
      {7, "remote SR packets", 90, 280},
      {8, "remote SR octets", 14400, 240000},
      {9, "remote RR present", 1, 0},
      {10, "remote fraction lost", Bits(0.5f), 0},
      {11, "remote cumulative lost", 7, 0},
      {12, "remote jitter", 9, 0},
      {13, "round trip ms", 20, 30},
      {14, "MOS of the call", Bits(4.2f), 0},
      {15, "MOS of the interval", Bits(4.1f), 0},
      {16, "receive data present (audio only)", 1, 0},
      {17, "packets received", 98, 0},
      {20, "decoded normal", 500, 0},
      {21, "decoded PLC", 6, 0},
      {22, "decoded CNG", 7, 0},
      {23, "decoded silence", 8, 0},
      {24, "codec present", 1, 1},
      {25, "payload type", 0, 108},
  };
  const std::vector<uint32_t> a = Words(audio), v = Words(video);
  for (const auto& r : rows) {
    EXPECT_EQ(r.audio, a[r.word]) << "audio word " << r.word << ": " << r.name;
    EXPECT_EQ(r.video, v[r.word]) << "video word " << r.word << ": " << r.name;
  }
  EXPECT_EQ(last_audio, audio.last_receive) << "words 18-19";
  EXPECT_EQ(0, video.last_receive);
  EXPECT_STREQ("PCMU", audio.codec_name);
  EXPECT_STREQ("H264", video.codec_name);
  // The call keeps the leg's reading behind each record.
  EXPECT_EQ(98, call.GetStatsRecord(false).packets_received);
  EXPECT_EQ(290, call.GetStatsRecord(true).packets_received);

  // Each text must occur once, so neither leg may log the other's figures. Counts are
  // packets/octets. The video leg's 0.125 lies exactly between two values at two decimals and
  // prints as 0.12.
  for (const char* line : {"KSeptSIPconn(61):statistics(audio)", "  frac=0.25 lost=3 jitter=40 count=100/16000 rtt=20ms",
                           "  remote SR: count=90/14400", "  remote RR: frac=0.50 lost=7 jitter=9",
                           "  local MOS: interval=4.1 total=4.2", " codec info: pt=0 name=PCMU",
                           "KSeptSIPconn(61):statistics(video)", "  frac=0.12 lost=2 jitter=900 count=300/250000 rtt=30ms",
                           "  remote SR: count=280/240000", "  video frames in:  key=2 delta=50",
                           "  video frames out: key=1 delta=40", " codec info: pt=108 name=H264"})
    EXPECT_EQ(1, ep.lines.Count(line)) << line;
  EXPECT_EQ(1, ep.lines.Count("remote RR")) << "the video leg had no report block";
  EXPECT_EQ(1, ep.lines.Count("local MOS")) << "audio only";
  // The last packet's local time sits between the count and the decoding counters.
  const std::string head = "   received: pkts=98 last@", tail = " decoded10ms: normal=500 plc=6 cng=7 silence=8";
  int matched = 0;
  // The time in the line cannot be known beforehand, so the text around it is compared and the 12
  // characters between only by their form. The length test comes first: it keeps the start of the
  // tail from wrapping below zero on a short line.
  for (const std::string& l : ep.lines.All())
    if (l.size() == head.size() + 12 + tail.size() && l.compare(0, head.size(), head) == 0 &&
        l.compare(l.size() - tail.size(), tail.size(), tail) == 0 && TimeText(l.substr(head.size(), 12)))
      ++matched;
  EXPECT_EQ(1, matched);
  EXPECT_EQ(1, ep.lines.Count("received:")) << "audio only";
}

// Legs that give no record (-1, nothing filled), and readings of which a part fails.
TEST(CallStatisticsRecord, MissingLegsAndPartialReadings) {
  enum Leg { kNone, kNoChannel, kOwnCounters, kNoReading, kNoDecoding, kNoFrameCounts };
  // A leg without a channel is refused, but one that keeps its own counters is read in spite of
  // channel -1. Once a leg is accepted, the result is 0 even if a part fails; that part shows in
  // the record and the log instead.
  const struct {
    const char* name;
    int kind;
    Leg leg;
    int result;
    const char* logged;
    int32_t local_valid;
    int32_t decoded_normal;
    const char* not_logged;
  } rows[] = {
      {"no audio leg", 0, kNone, -1, "statistics(no-audio-channel)", 0, 0, "codec info"},
      {"no video leg", 1, kNone, -1, "statistics(no-video-channel)", 0, 0, "codec info"},
      {"audio leg without channel", 0, kNoChannel, -1, "statistics(audio-inactive)", 0, 0, "codec info"},
      {"video leg without channel", 1, kNoChannel, -1, "statistics(video-inactive)", 0, 0, "codec info"},
      {"leg counting for itself", 0, kOwnCounters, 0, "statistics(audio)", 1, 500, "-inactive"},
      {"reading fails", 0, kNoReading, 0, "   received: pkts=0 last@", 0, 500, "frac="},
      {"decoding counters fail", 0, kNoDecoding, 0, "decoded10ms: normal=0 plc=0 cng=0 silence=0", 1, 0, "ViECodec"},
      {"video engine without frame counts", 1, kNoFrameCounts, 0, "ViECodec:GetReceiveCodecStastistics error 12011", 1, 0,
       "video frames"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ks_test::Endpoint ep;
    ASSERT_EQ(0, ep.Init(Document({})));
    StatsLeg* leg = nullptr;
    if (r.leg != kNone) {
      leg = r.kind == 1 ? VideoReading() : AudioReading();
      leg->channel = r.leg == kNoChannel || r.leg == kOwnCounters ? -1 : 3;
      leg->own_counters = r.leg == kOwnCounters;
      leg->reads = r.leg != kNoReading;
      leg->decodes = r.leg != kNoDecoding;
      leg->frame_error = r.leg == kNoFrameCounts ? 12011 : 0;
    }
    // Without a leg of the kind the call has one of the other kind.
    KSeptMediaLeg* other = leg ? nullptr : r.kind == 1 ? static_cast<KSeptMediaLeg*>(AudioReading()) : VideoReading();
    // Exactly one of the two is set. In the kNone rows the asked kind is null and the other kind
    // is present, so a call that answered from the wrong leg would be caught.
    KSeptMediaLeg* audio = r.kind == 0 ? leg : other;
    KSeptMediaLeg* video = r.kind == 1 ? leg : other;
    StatsCall call(62, audio, video);
    ks_call_statistics record;
    // A pattern no real record has: after a refusal it must still be there, and after a success an
    // expected 0 proves that the call wrote the field.
    memset(&record, 0xab, sizeof record);
    ks_call_statistics untouched = record;
    ASSERT_EQ(r.result, call.statistics(r.kind, &record));
    EXPECT_TRUE(ep.lines.Has(r.logged)) << r.logged;
    EXPECT_FALSE(ep.lines.Has(r.not_logged)) << r.not_logged;
    if (r.result < 0) {
      EXPECT_EQ(0, memcmp(&untouched, &record, sizeof record)) << "nothing filled";
      continue;
    }
    EXPECT_EQ(r.local_valid, record.local_valid);
    EXPECT_EQ(r.decoded_normal, record.decoded_normal);
    if (!r.local_valid) {
      // The leg's own figures stay cleared; the far end's and the codec still come.
      EXPECT_EQ(0, record.packets_sent);
      EXPECT_EQ(0, record.rtt_ms);
      EXPECT_EQ(0.0f, record.mos_interval);
    }
    EXPECT_EQ(r.kind == 0 ? 1 : 0, record.receive_present);
    EXPECT_EQ(1, record.codec_present);
    if (r.kind == 0) {
      EXPECT_NE(0, record.last_receive) << "the receive time comes without the counters";
    }
  }
}

// The call's end stores its records in the endpoint's cache, which answers them after
// the call is gone.
TEST(CallStatisticsRecord, TheEndpointKeepsTheRecordsOfAnEndedCall) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  // Empties the cache first, so that the answers below can come only from this call.
  ks_clear_call_statistics();
  StatsCall* call = new StatsCall(63, AudioReading(), nullptr);
  ks_call_statistics expected;
  // The reference is read while the call lives. The leg gives the same reading each time, its
  // receive time included, so the record stored at the end must match it byte for byte.
  ASSERT_EQ(0, call->statistics(0, &expected));
  // Stores the records while the legs still exist; the call is deleted only afterwards.
  call->EndOfCall();
  delete call;
  ks_call_statistics audio, video;
  // Filled beforehand, so the zeroed video record has to be written by the endpoint and cannot be
  // left over.
  memset(&video, 0xab, sizeof video);
  ASSERT_EQ(0, ep.GetCallStatistics(63, &audio, &video));
  EXPECT_EQ(0, memcmp(&expected, &audio, sizeof audio));
  EXPECT_STREQ("PCMU", audio.codec_name);
  const ks_call_statistics none{};
  EXPECT_EQ(0, memcmp(&none, &video, sizeof video)) << "no video leg: a zeroed record";
  // An id without stored records answers 4, not -1 as a call does for a missing leg.
  EXPECT_EQ(4, ep.GetCallStatistics(64, &audio, nullptr));
}

}  // namespace vq_test
