// Video on a running call without a dialog: where adding and removing video is refused,
// the decision on a waiting remote offer (the user's, or the timer's rejection), the
// feedback attribute of local offers and the H.264 entry an answer takes.
#include <gtest/gtest.h>

#include <string>

#include "../../core/tests/ks_endpoint_fixture.h"
#include "core/KSeptBase.h"
#include "media/KSeptRTPconn.h"
#include "media/SMcodecBase.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SmSDP.h"
#include "sm_quiet_media_leg.h"

namespace video_test {

using ks_test::Document;
using ks_test::Setting;

struct VideoLeg : sm_test::QuietLeg {
  explicit VideoLeg(int kind) : sm_test::QuietLeg(kind, 1) {}
  const char* StateName() const override { return state; }
  const char* state = "active";
};

// Puts a call straight into a chosen state with chosen legs, with no signalling behind it, by
// writing the inherited members after construction. A null video leg means the call has no video.
class Call : public KSeptSIPconn {
 public:
  Call(int id, char state, KSeptMediaLeg* audio, KSeptMediaLeg* video) : KSeptSIPconn(id, nullptr, 0, nullptr) {
    m_state = state;
    m_audio_leg = audio;
    m_video_leg = video;
  }
  // Runs the timer handler directly with the id of the waiting offer's timer, so the timeout row
  // needs no real wait.
  void FireVideoOfferTimer() { OnTimer(111); }
  // Replaces the stored remote description, freeing the earlier one first. The text must be
  // parsable because the result is used at once, and it is marked as an offer by hand since it
  // arrives through no SIP message.
  void Remote(const std::string& text) {
    delete m_remote_sdp;
    m_remote_sdp = SmSDP::Parse(text.c_str(), static_cast<int>(text.size()), 0);
    m_remote_sdp->m_is_offer = 1;
  }
  // One bit per configured codec; the answer test reads bit 14 for H.264.
  uint32_t Mask() const { return m_media_mask; }
};

// Index 0 is the audio codec and index 1 the video codec that Document264() enables.
const char* kConfig[] = {"pcmu", "h264"};

std::string Document264() {
  return Document({{"codecs/enabled", Setting("audio", kConfig[0]) + Setting("video", kConfig[1])},
                   {"codecs/h264", Setting("fmtp", "profile-level-id=42e01f")},
                   {"policy/session", Setting("auto_accept_video", "0")}});
}

// The video section comes last, so whatever video_lines holds belongs to it; each of those lines
// must bring its own CRLF. pts is the space-separated payload list: "97 98" gives "m=video 6002
// RTP/AVP 97 98".
std::string Offer(const std::string& video_lines, const std::string& pts) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.5\r\ns=-\r\nc=IN IP4 127.0.0.5\r\nt=0 0\r\n"
         "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
         "m=video 6002 RTP/AVP " + pts + "\r\n" + video_lines;
}

TEST(CallVideo, AddAndRemoveRefusedOutsideTheirStates) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document264()));
  const struct {
    const char* name;
    char state;
    bool video;  // an active video leg
    // Expected return values, except that -3 here and -2 in remove are markers that skip the call
    // for that row. "connected with video" thus checks only adding, "connected without video" only
    // removing.
    int add;
    int remove;
  } rows[] = {
      {"ringing", 'R', false, -1, -1},      {"held", 'H', false, -1, -1},
      {"initiated", 'i', false, -1, -1},    {"remote offer waiting", '<', false, -1, -1},
      {"connected with video", 'C', true, -1, -2},  // removing needs a dialog: no offer goes out
      {"connected without video", 'C', false, -3, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Call call(61, r.state, new VideoLeg(0), r.video ? new VideoLeg(1) : nullptr);
    if (r.add != -3) {
      EXPECT_EQ(r.add, call.AddVideo());
      EXPECT_EQ(r.state, call.State()) << "nothing sent, nothing changed";
      // The line carries both inputs of the refusal: the ringing row expects
      // "add-video(st:R,video:null)", the connected row with video "add-video(st:C,video:active)".
      EXPECT_TRUE(ep.lines.Has(std::string("KSeptSIPconn(61):add-video(st:") + r.state + ",video:" +
                               (r.video ? "active" : "null") + ")"));
    }
    if (r.remove != -2) {
      EXPECT_EQ(r.remove, call.RemoveVideo());
      EXPECT_EQ(r.state, call.State());
      // Only the start of the line is compared, up to the state letter.
      EXPECT_TRUE(ep.lines.Has(std::string("KSeptSIPconn(61):remove-video(st:") + r.state));
    }
  }
}

// A waiting remote offer: the user's answer, or the timer's rejection after 30 s; a late
// decision after the state moved on only logs.
TEST(CallVideo, WaitingOfferAcceptedRejectedOrTimedOut) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document264()));
  const struct {
    const char* name;
    // 1 accepts and 2 rejects, as passed to AnswerVideoOffer().
    int value;  // -1: the timer fires
    bool video;
    const char* logged;
  } rows[] = {
      {"accepted", 1, true, "answer-video-offer(accept,st:<)"},
      {"rejected", 2, false, "answer-video-offer(reject,st:<)"},
      {"left undecided", -1, false, "answer-video-offer(reject,st:<)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The video leg is attached from the start, so a rejection has to take it away again while an
    // acceptance keeps it. Either way the call ends up in 'C'.
    Call call(62, '<', new VideoLeg(0), new VideoLeg(1));
    call.Remote(Offer("a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=42e01f\r\n", "97"));
    if (r.value < 0)
      call.FireVideoOfferTimer();
    else
      EXPECT_EQ(0, call.AnswerVideoOffer(r.value));
    EXPECT_EQ('C', call.State());
    EXPECT_EQ(r.video, call.HasVideo());
    EXPECT_TRUE(ep.lines.Has(r.logged));
    // Too late now.
    EXPECT_EQ(-1, call.AnswerVideoOffer(2));
    // In the accepted row this shows that the late rejection did not remove the video already
    // agreed.
    EXPECT_EQ(r.video, call.HasVideo());
    EXPECT_EQ('C', call.State());
  }
}

TEST(CallVideo, LocalOffersAskForFeedbackOnVideo) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document264()));
  Call call(63, 'C', new VideoLeg(0), new VideoLeg(1));
  // The arguments are the audio and the video port. The test deletes the description it gets back.
  SmSDP* with_video = call.AddLocalAttrs(40000, 40002);
  ASSERT_NE(nullptr, with_video);
  const std::string text = with_video->Print().GetString();
  // A local offer uses the wildcard "*" here, whereas an answer names the chosen payload type.
  EXPECT_NE(std::string::npos, text.find("a=rtcp-fb:* nack pli")) << text;
  EXPECT_NE(std::string::npos, text.find("m=video 40002")) << text;
  delete with_video;
  // The call still has its video leg; the port of -1 alone leaves video feedback out.
  SmSDP* audio_only = call.AddLocalAttrs(40000, -1);
  ASSERT_NE(nullptr, audio_only);
  EXPECT_EQ(std::string::npos, std::string(audio_only->Print().GetString()).find("rtcp-fb")) << audio_only->Print().GetString();
  delete audio_only;
}


// The answer takes the first best-scoring H.264 entry (higher levels, then mode 1, win)
// with its normalised profile-level-id and its mode when it gave one, and asks for
// feedback on its payload type; with none usable it has no H.264 at all.
TEST(CallVideo, AnswerTakesTheBestH264Entry) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document264()));
  const struct {
    const char* name;
    std::string video;
    std::string pts;
    int chosen_pt;  // -1: no H.264 in the answer
    // The id is three hex bytes: profile, constraints, level. An offered 42e01f comes back as
    // 42401f, so only the middle byte changes. The last byte decides the level row: 0d is 13
    // (level 1.3) and loses to 1f, 31 (level 3.1).
    const char* fmtp;
  } rows[] = {
      {"mode 1 beats mode 0 at the same level",
       "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=42e01f;packetization-mode=0\r\n"
       "a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f;packetization-mode=1\r\n",
       "97 98", 98, "profile-level-id=42401f;packetization-mode=1"},
      {"the higher level wins",
       "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=42e00d\r\n"
       "a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f\r\n",
       "97 98", 98, "profile-level-id=42401f"},
      {"the first of equals",
       "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=42e01f\r\n"
       "a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f\r\n",
       "97 98", 97, "profile-level-id=42401f"},
      {"high profile, mode 2 and other constraints are unusable",
       "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=64001f;packetization-mode=1\r\n"
       "a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f;packetization-mode=2\r\n"
       "a=rtpmap:99 H264/90000\r\na=fmtp:99 profile-level-id=42801f\r\n",
       "97 98 99", -1, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Call call(64, 'C', new VideoLeg(0), new VideoLeg(1));
    // Checked first, since without H.264 configured the row expecting no H.264 would pass for the
    // wrong reason.
    ASSERT_NE(0u, call.Mask() & (1u << 14)) << "H.264 configured";
    const std::string offer_text = Offer(r.video, r.pts);
    SmSDP* offer = SmSDP::Parse(offer_text.c_str(), static_cast<int>(offer_text.size()), 0);
    ASSERT_NE(nullptr, offer);
    // The answer is a separate object from the offer, and the test deletes both.
    SmSDP* answer = call.CheckVideoOffer(offer, nullptr);
    ASSERT_NE(nullptr, answer);
    const std::string text = answer->Print().GetString();
    if (r.chosen_pt >= 0) {
      const std::string pt = std::to_string(r.chosen_pt);
      // The audio line also contains " RTP/AVP ", so the searches below start at the video line.
      const size_t video = text.find("m=video ");
      ASSERT_NE(std::string::npos, video) << text;
      // Both searches agree only if the first payload list after "m=video " is exactly the chosen
      // type. With 98 chosen, a list of "97 98" would not match " RTP/AVP 98" plus CRLF, and the
      // positions would differ.
      EXPECT_EQ(text.find(" RTP/AVP " + pt + "\r\n", video), text.find(" RTP/AVP ", video)) << "only " << pt << "\n"
                                                                                              << text;
      EXPECT_NE(std::string::npos, text.find("a=rtcp-fb:" + pt + " nack pli")) << text;
      EXPECT_NE(std::string::npos, text.find("a=fmtp:" + pt + " " + r.fmtp)) << text;
      // All rows share one endpoint and its log lines are not cleared between them, so a row that
      // produces this message belongs after those that expect it absent.
      EXPECT_FALSE(ep.lines.Has("H264codec: no usable fmtp found in the offer"));
    } else {
      EXPECT_EQ(std::string::npos, text.find("H264")) << text;
      EXPECT_TRUE(ep.lines.Has("H264codec: no usable fmtp found in the offer"));
    }
    delete answer;
    delete offer;
  }
}

}  // namespace video_test

// The video control reaches a call's engine-driven video leg, and nothing for a leg that
// has no video engine channel to offer.
TEST(CallVideo, TheVideoControlSeesTheCallsMediaLeg) {
  ks_test::Endpoint ep;
  ASSERT_EQ(0, ep.Init(video_test::Document264()));
  // 645 is the leg number that the log line at the end of this test repeats.
  KSeptRTPconn* media = new KSeptRTPconn(1, 645, nullptr);
  video_test::Call with_media(65, 'C', new video_test::VideoLeg(0), media);
  video_test::Call quiet(66, 'C', new video_test::VideoLeg(0), new video_test::VideoLeg(1));
  // VideoLeg() on a call is the accessor of the call class, not the test's struct of that name.
  // The cast compares both pointers as the same base type.
  EXPECT_EQ(static_cast<KSeptVideoLeg*>(media), with_media.VideoLeg());
  // This call does have a video leg, yet the accessor yields null because the leg is not
  // engine-driven.
  EXPECT_EQ(nullptr, quiet.VideoLeg());
  // No window stands behind the handle 0x5; it is merely non-null, and the viewport is expected to
  // be refused.
  ks_viewport vp{reinterpret_cast<void*>(0x5), 0, 0.f, 0.f, 1.f, 1.f};
  EXPECT_EQ(-1, KSeptBase::Instance()->AddViewport(with_media.VideoLeg(), &vp)) << "no channel before the start";
  EXPECT_TRUE(ep.lines.Has("KSept:AddViewport(no-video,leg=645)"));
}
