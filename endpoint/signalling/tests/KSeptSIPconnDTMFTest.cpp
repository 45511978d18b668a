// The call's DTMF without a dialog (the voice-engine path by method, the character set,
// the log filter), incoming INFO requests (the key-frame request of a call with video, the
// core's hook for every other INFO), the voice-quality alarm and the statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../core/tests/ks_endpoint_fixture.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SmSIPmessage.h"
#include "sm_quiet_media_leg.h"

namespace dtmf_test {

using ks_test::Document;
using ks_test::Setting;

// A media leg whose answers the test dictates. The public fields can be changed after a call has
// taken the leg, and the call sees the new values at its next query, since it reads them through
// these overrides. Kind 0 is audio and kind 1 is video.
struct DtmfLeg : sm_test::QuietLeg {
  DtmfLeg(int kind, int telephone_event) : sm_test::QuietLeg(kind, 1), m_te(telephone_event) {}
  int LocalRtpPort() const override { return 40000; }
  const char* StateName() const override { return state; }
  int SetCodec(SMcodecBase*) override { return -1; }
  int AddSupplementaryCodec(SMcodecBase*) override { return -1; }
  int VoiceChannel() const override { return 0; }
  int TelephoneEventPayloadType() const override { return m_te; }
  void SendKeyFrame() override { ++key_frames; }
  float CurrentMOS() const override { return mos; }
  // Fails with -1 and leaves *out untouched until a test sets has_stats, so a new leg stands for
  // one without figures.
  int Statistics(RTPstatistics* out) override {
    if (!has_stats) return -1;
    *out = stats;
    return 0;
  }
  // Only the audio kind reports a codec. A video leg gives a null name here and payload type -1
  // below, so callers must cope with both.
  const char* CodecName() const override { return m_kind == 0 ? "PCMU" : nullptr; }
  int PayloadType() const override { return m_kind == 0 ? 0 : -1; }
  bool has_stats = false;
  RTPstatistics stats;
  int m_te;
  int key_frames = 0;
  const char* state = "active";
  float mos = 0;
};

// A connected call of no account and no dialog with the legs the test gives it.
class Call : public KSeptSIPconn {
 public:
  // Sets the state to 'C' and plugs in the legs directly, so no INVITE, SDP or account is needed.
  // Either leg may be null, which is how the tests describe a call without video.
  Call(int id, KSeptMediaLeg* audio, KSeptMediaLeg* video) : KSeptSIPconn(id, nullptr, 0, nullptr) {
    m_state = 'C';
    m_audio_leg = audio;
    m_video_leg = video;
  }
  void Threshold(float mos) { m_mos_threshold = mos; }
  int Alarm() const { return m_vq_alarm; }
};

class InfoEndpoint : public ks_test::Endpoint {
 public:
  // Flattens each hook call to "id|type|body", with null written as empty, so one vector
  // comparison checks the order, the call and the content together.
  void OnIncomingInfo(int call_id, const char* type, const char* body) override {
    infos.push_back(std::to_string(call_id) + "|" + (type ? type : "") + "|" + (body ? body : ""));
  }
  std::vector<std::string> infos;
};

// Digits map to their own value, then '*' is 10, '#' 11, 'A' 12, 'D' 15 and '!' 16. Letters count
// only in upper case, and the terminating '\0' is refused like any other non-digit.
TEST(CallDtmf, CharacterSet) {
  const struct {
    char c;
    int code;
  } rows[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 12}, {'D', 15}, {'!', 16},
              {'a', -1}, {'x', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& r : rows) EXPECT_EQ(r.code, ks_dtmf_index(r.c)) << "'" << r.c << "'";
}

// The result is a status and not a digit count: "12#" gives 1, as "5" does. A bad character gives
// -2, yet the log line still carries the whole string "1x2"; an unknown method gives -1.
TEST(CallDtmf, MethodsOfTheVoiceEnginePath) {
  const struct {
    const char* name;
    const char* method;  // the dtmf_method setting
    int telephone_event;
    const char* digits;
    int result;
    const char* logged;
  } rows[] = {
      {"telephone events", "rfc2833", 101, "12#", 1, "DTMF(12#,rfc2833)"},
      {"no telephone-event negotiated", "rfc2833", 255, "5", 1, "NTE payload not negotiated, using audio-tones"},
      {"audio tones", "0", 101, "*0", 1, "DTMF(*0,audio-tone)"},
      {"INFO without a dialog goes to the engine", "INFO", 101, "7", 1, "DTMF(7,INFO)"},
      {"stops at a character that is no digit", "rfc2833", 101, "1x2", -2, "DTMF(1x2,rfc2833)"},
      {"an unknown method", "7", 101, "1", -1, "DTMF(1,?)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    InfoEndpoint ep;
    // The method comes from the settings document, so each row needs its own endpoint, initialised
    // before the call exists.
    ASSERT_EQ(0, ep.Init(Document({{"policy/session", Setting("dtmf_method", r.method)}})));
    Call call(41, new DtmfLeg(0, r.telephone_event), nullptr);
    EXPECT_EQ(r.result, call.DTMF(r.digits));
    EXPECT_TRUE(ep.lines.Has(r.logged));
    // Payload type 255 stands for "not negotiated". Comparing both ways also proves that the
    // fallback notice stays out of the rows that have 101 or use another method.
    EXPECT_EQ(r.telephone_event == 255, ep.lines.Has("NTE payload not negotiated"));
  }
}

TEST(CallDtmf, LogFilterHidesTheDigits) {
  InfoEndpoint ep;
  ASSERT_EQ(0, ep.Init(Document({{"policy/session", Setting("dtmf_method", "rfc2833")}})));
  Call call(42, new DtmfLeg(0, 101), nullptr);
  // This flag is global and outlives the test. It is reset before the checks, with no ASSERT in
  // between that could return early; left on, it would hide the digits that other tests look for
  // in the log.
  ks_dtmf_log_filter = true;
  EXPECT_EQ(1, call.DTMF("4711"));
  ks_dtmf_log_filter = false;
  EXPECT_TRUE(ep.lines.Has("KSeptSIPconn(42):DTMF(x,rfc2833)"));
  EXPECT_FALSE(ep.lines.Has("4711"));
}

TEST(CallInfo, KeyFrameRequestOrTheCoresHook) {
  InfoEndpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  const std::string fast_update =
      "<?xml version=\"1.0\"?><media_control><vc_primitive><to_encoder><picture_fast_update/></to_encoder>"
      "</vc_primitive></media_control>";
  // Content-Length is computed from the body, so the message stays well formed whatever body a
  // case passes.
  auto info = [](const std::string& type, const std::string& body) {
    return "INFO sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\n"
           "From: <sip:2002@127.0.0.1>;tag=a\r\nTo: <sip:1001@127.0.0.1>;tag=b\r\nCall-ID: c1\r\n"
           "CSeq: 2 INFO\r\nContent-Type: " +
           type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  DtmfLeg* video = new DtmfLeg(1, 255);
  Call with_video(43, new DtmfLeg(0, 101), video);
  Call audio_only(44, new DtmfLeg(0, 101), nullptr);
  SmSIPmessage update("<<", info("application/media_control+xml", fast_update), true);
  SmSIPmessage other("<<", info("application/x-note", "hello"), true);
  // The null dialog is enough for this path. The leg takes the key-frame request and the hook must
  // stay silent.
  with_video.OnINFO(nullptr, &update);
  EXPECT_EQ(1, video->key_frames);
  EXPECT_TRUE(ep.infos.empty());
  with_video.OnINFO(nullptr, &other);
  // The same request on a call without video has no leg to serve it, so it falls through to the
  // hook with its XML unchanged.
  audio_only.OnINFO(nullptr, &update);
  EXPECT_EQ(1, video->key_frames);
  EXPECT_EQ(std::vector<std::string>({"43|application/x-note|hello", "44|application/media_control+xml|" + fast_update}),
            ep.infos);
}

// The alarm follows the leg's MOS across the threshold, once per change; a leg that is
// not active or has no estimate changes nothing.
TEST(CallVoiceQuality, AlarmRaisedAndClearedOncePerChange) {
  InfoEndpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  DtmfLeg* audio = new DtmfLeg(0, 101);
  Call call(45, audio, nullptr);
  call.Threshold(3.5f);
  // The rows run on one call and their order matters, because each starts from the alarm the
  // previous one left. With the threshold at 3.5, 3.1 raises and 2.0 repeats without a change.
  // Held at 4.4, 0.0 and 5.5, which lies above the MOS scale, are all ignored; 4.4 or 5.5 would
  // otherwise clear the alarm. Exactly 3.5 clears it, so only values below the threshold count as
  // poor.
  const struct {
    const char* state;
    float mos;
    int changed;
    int alarm;
  } steps[] = {
      {"active", 4.2f, 0, KS_SESSION_VQ_ALARM_CLEARED}, {"active", 3.1f, 1, KS_SESSION_VQ_ALARM_RAISED},
      {"active", 2.0f, 0, KS_SESSION_VQ_ALARM_RAISED},  {"held", 4.4f, 0, KS_SESSION_VQ_ALARM_RAISED},
      {"active", 0.0f, 0, KS_SESSION_VQ_ALARM_RAISED},  {"active", 5.5f, 0, KS_SESSION_VQ_ALARM_RAISED},
      {"active", 3.5f, 1, KS_SESSION_VQ_ALARM_CLEARED}, {"active", 4.0f, 0, KS_SESSION_VQ_ALARM_CLEARED},
  };
  for (const auto& s : steps) {
    audio->state = s.state;
    audio->mos = s.mos;
    EXPECT_EQ(s.changed, call.CheckVoiceQuality("")) << s.state << " " << s.mos;
    EXPECT_EQ(s.alarm, call.Alarm()) << s.state << " " << s.mos;
  }
  // Without a threshold a poor MOS raises nothing.
  DtmfLeg* poor = new DtmfLeg(0, 101);
  poor->mos = 1.5f;
  Call untuned(46, poor, nullptr);
  // 1.5 would raise the alarm at the 3.5 used above; here Threshold() was not called.
  EXPECT_EQ(0, untuned.CheckVoiceQuality(""));
  EXPECT_EQ(KS_SESSION_VQ_ALARM_CLEARED, untuned.Alarm());
}

TEST(CallStatistics, LegsWithoutChannelAndTheFiguresOfOne) {
  InfoEndpoint ep;
  ASSERT_EQ(0, ep.Init(Document({})));
  DtmfLeg* audio = new DtmfLeg(0, 101);
  audio->has_stats = true;
  audio->mos = 4.1f;
  audio->stats.fraction_lost = 0.25f;
  audio->stats.cumulative_lost = 3;
  audio->stats.jitter = 40;
  audio->stats.packets_sent = 100;
  audio->stats.bytes_sent = 16000;
  audio->stats.packets_received = 98;
  audio->stats.rtt_ms = 20;
  audio->stats.remote_report_present = 1;
  audio->stats.remote_fraction_lost = 0.5f;
  audio->stats.remote_cumulative_lost = 7;
  audio->stats.remote_jitter = 9;
  Call audio_only(47, audio, nullptr);
  ks_call_statistics out;
  // A marker value: if the failing query below wrote to the structure, 1234 would be gone.
  out.jitter = 1234;
  EXPECT_EQ(-1, audio_only.statistics(1, &out));
  EXPECT_TRUE(ep.lines.Has("KSeptSIPconn(47):statistics(no-video-channel)"));
  EXPECT_EQ(1234, out.jitter) << "nothing filled";
  EXPECT_EQ(0, audio_only.statistics(0, &out));
  EXPECT_EQ(40, out.jitter);
  EXPECT_EQ(7, out.remote_cumulative_lost);
  // The count field is packets/bytes sent, and the interval MOS comes from the leg's CurrentMOS()
  // rather than from its statistics.
  for (const char* line : {"KSeptSIPconn(47):statistics(audio)", "  frac=0.25 lost=3 jitter=40 count=100/16000 rtt=20ms",
                           "  remote RR: frac=0.50 lost=7 jitter=9", "  local MOS: interval=4.1 total=0.0", "   received: pkts=98",
                           " codec info: pt=0 name=PCMU"})
    EXPECT_TRUE(ep.lines.Has(line)) << line;
  EXPECT_FALSE(ep.lines.Has("remote SR"));
  // A video leg the engine has no channel for.
  Call with_video(48, new DtmfLeg(0, 101), new DtmfLeg(1, 255));
  // Returns the same -1 as a call with no video leg at all; only the log text, video-inactive
  // against no-video-channel, tells the two apart.
  EXPECT_EQ(-1, with_video.statistics(1, &out));
  EXPECT_TRUE(ep.lines.Has("KSeptSIPconn(48):statistics(video-inactive)"));
}

}  // namespace dtmf_test
