// The call leg without a dialog or account: the media-leg factory and its leg ids, the
// queries of the endpoint API (call summary, codec text, mute), the states in which
// Answer does nothing, and a double Drop that hangs up once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/KSeptMLC.h"
#include "media/SMcodecBase.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/VodoDN.h"
#include "sm_stack_fixture.h"
#include "sm_quiet_media_leg.h"

namespace {

struct KcQueryLeg : sm_test::QuietLeg {
  KcQueryLeg(int kind, long id) : sm_test::QuietLeg(kind, id) { ++s_live; }
  ~KcQueryLeg() override { --s_live; }
  bool OpenPorts() override { return !s_refuse_ports; }
  int IceComponent() const override { return m_kind + 1; }
  const char* CodecName() const override { return m_kind == 0 ? "PCMU" : "VP8"; }
  int CodecClock() const override { return m_kind == 0 ? 8000 : 90000; }
  int ReceiveClass() const override { return m_kind == 0 ? s_audio_class : s_video_class; }
  int SetMute(bool mute) override { return s_mute_fails ? -1 : KSeptMediaLeg::SetMute(mute); }

  static int s_live;
  static bool s_refuse_ports;
  static int s_audio_class;
  static int s_video_class;
  static bool s_mute_fails;
};
int KcQueryLeg::s_live = 0;
bool KcQueryLeg::s_refuse_ports = false;
int KcQueryLeg::s_audio_class = 2;
int KcQueryLeg::s_video_class = 1;
bool KcQueryLeg::s_mute_fails = false;

std::vector<long> g_kc_made;
KSeptMediaLeg* kc_make_leg(int kind, long id, void*) {
  g_kc_made.push_back(id);
  return new KcQueryLeg(kind, id);
}

// A call of no account and no dialog, whose legs the test attaches.
class KcCall : public KSeptSIPconn {
 public:
  KcCall(int id, char state) : KSeptSIPconn(id, nullptr, 0, nullptr) { m_state = state; }
  void Legs(bool audio, bool video) {
    if (audio) m_audio_leg = CreateLeg(0);
    if (video) m_video_leg = CreateLeg(1);
  }
};

struct KcFactory {
  KcFactory() {
    previous = ksept_set_media_leg_factory(&kc_make_leg);
    g_kc_made.clear();
    KcQueryLeg::s_refuse_ports = false;
    KcQueryLeg::s_audio_class = 2;
    KcQueryLeg::s_video_class = 1;
    KcQueryLeg::s_mute_fails = false;
  }
  ~KcFactory() { ksept_set_media_leg_factory(previous); }
  ksept_media_leg_factory_t previous;
};

TEST(KSeptSIPconnLegs, LegIdsAndRefusedPorts) {
  KcFactory f;
  {
    KcCall call(37, 'C');
    call.Legs(true, true);
    EXPECT_EQ(g_kc_made, (std::vector<long>{37 * 10 + 4, 37 * 10 + 5}));
    ASSERT_NE(nullptr, call.AudioLeg());
    EXPECT_EQ(37 * 10 + 4, call.AudioLeg()->LegId());
    EXPECT_EQ(2, KcQueryLeg::s_live);
    KcQueryLeg::s_refuse_ports = true;
    KcCall other(38, 'C');
    other.Legs(true, false);
    // A leg that cannot open its ports is gone at once.
    EXPECT_EQ(nullptr, other.AudioLeg());
    EXPECT_EQ(2, KcQueryLeg::s_live);
  }
  EXPECT_EQ(0, KcQueryLeg::s_live);
}

TEST(KSeptSIPconnQueries, CallInfoSigns) {
  KcFactory f;
  struct {
    const char* text;
    bool audio;
    int audio_class;
    bool video;
    int video_class;
    const char* expect;
  } cases[] = {
      {nullptr, true, 2, false, 0, "*"},
      {nullptr, true, 0, false, 0, "_"},
      {nullptr, true, 1, false, 0, "~"},
      {nullptr, true, -1, false, 0, ""},
      {nullptr, false, 2, false, 0, ""},
      {nullptr, true, 3, true, 1, "*;video:ok"},
      {"(rx=12);video:on", true, 2, true, 1, "(rx=12);video:on"},
      {"(rx=12);video:on", true, 2, true, 0, "(rx=12)"},
      {"(rx=12);video:on", true, 0, true, 2, "_;video:on"},
      {"plain", true, 2, true, 1, "plain"},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    KcQueryLeg::s_audio_class = c.audio_class;
    KcQueryLeg::s_video_class = c.video_class;
    KcCall call(++id, 'C');
    call.Legs(c.audio, c.video);
    EXPECT_STREQ(c.expect, call.GetCallInfo(c.text).GetString());
  }
}

TEST(KSeptSIPconnQueries, CodecTextAndMute) {
  KcFactory f;
  KcCall bare(201, 'C');
  EXPECT_STREQ("", bare.GetCodecText(false).GetString());
  EXPECT_EQ(-1, bare.GetMute());
  EXPECT_EQ(-1, bare.SetMute(1));
  EXPECT_EQ(-1, bare.SetVolume(70));
  KcCall call(202, 'C');
  call.Legs(true, true);
  EXPECT_STREQ("pcmu/8000", call.GetCodecText(false).GetString());
  EXPECT_STREQ("vp8/90000", call.GetCodecText(true).GetString());
  EXPECT_STREQ("PCMU", call.AudioCodecName().GetString());
  EXPECT_EQ(0, call.GetMute());
  EXPECT_EQ(0, call.SetMute(1));
  EXPECT_EQ(1, call.GetMute());
  EXPECT_EQ(0, call.SetVolume(70));
  EXPECT_EQ(70, call.GetVolume());
  // Every call of the list: minus the number that failed (the bare one has no audio).
  EXPECT_EQ(-1, KSeptSIPconn::MuteAll(0));
  EXPECT_EQ(0, call.GetMute());
}

// Answer acts only on a ringing or new incoming call (and a waiting video offer).
TEST(KSeptSIPconnStates, AnswerOnlyFromRingingStates) {
  KcFactory f;
  struct {
    char from;
    char to;
  } cases[] = {{'C', 'C'}, {'H', 'H'}, {'i', 'i'}, {'a', 'a'}, {'F', 'F'}, {'r', 'a'}, {'R', 'a'}, {'<', 'C'}};
  int id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.from));
    KcCall call(++id, c.from);
    call.Answer(1);
    EXPECT_EQ(c.to, call.State());
  }
}

// Two drops before the zero-delay timer runs end the call once.
TEST(KSeptSIPconnStates, DropTwiceHangsUpOnce) {
  sm_test::Library library;
  ASSERT_EQ(0, library.status);
  KcFactory f;
  auto* call = new KcCall(401, 'C');
  call->Legs(true, false);
  EXPECT_EQ(0, call->Drop());
  EXPECT_EQ(0, call->Drop());
  EXPECT_EQ(1, KcQueryLeg::s_live);
  EXPECT_TRUE(sm_test::Library::Pump([] { return KcQueryLeg::s_live == 0; }, 2000));
  sm_test::Library::Pump([] { return false; }, 100);
  mxCall.Lock();
  EXPECT_EQ(nullptr, KSeptSIPconn::Find(401));
  mxCall.Unlock();
}

}  // namespace
