// Bodies of the kinds real peers send (browser with ICE and DTLS, SDES with ICE; captured: a
// load-test tool's offer and answer, two softphones' offers): they parse, answer their queries,
// answer and print.
#include <memory>

#include "media/sm_codec.h"
#include "sdp_sofia_check_helper.h"
#include "sdp_test_support.h"

namespace {
using sdptest::SdpTest;

struct PeerCase {
  const char* file;
  int mode;
  int status;
  int audio_codec;
  int nte;
  int crypto_flags;
  bool candidates;
  unsigned long long session_id;
};

TEST_F(SdpTest, PeerBodies) {
  const PeerCase cases[] = {
      {"browser.sdp", 0xE, -1, 0, 0, 0, false, 4611731400430051336ull},  // UDP/TLS profile: not ours
      {"browser_savpf.sdp", 0xE, 1, SM_CODEC_OPUS, 126, 3, true, 4611731400430051336ull},
      {"ice_sdes.sdp", 0xF, 1, SM_CODEC_OPUS, 101, 1, true, 3780011500ull},
      {"sipp_uac.sdp", 0xA, 1, SM_CODEC_PCMU, 0, 0, false, 53655765ull},  // captured: sipp -sn uac
      {"sipp_uas.sdp", 0xA, 1, SM_CODEC_PCMU, 0, 0, false, 53655765ull},  // captured: sipp -sn uas
      // Captured by sdp/capture_peer_sdp.sh: the INVITE offers of baresip 1.0.0 (srtp and ice
      // modules, srtp-mand) and of linphonec's core (linphone-cli 5.1.65, linphone-daemon)
      // to a sipp UAS, on loopback in a private network namespace, read off lo with tshark.
      {"baresip_srtp_ice.sdp", 0xF, 1, SM_CODEC_PCMU, 101, 1, true, 3159361976ull},
      {"linphonec.sdp", 0xA, 1, SM_CODEC_OPUS, 101, 0, false, 2736ull},
  };
  XKVList* codecs = xkvlist_new();
  xkvlist_add_int(codecs, "opus", 111);
  xkvlist_add_empty(codecs, "PCMU");
  xkvlist_add_empty(codecs, "PCMA");
  xkvlist_add_int(codecs, "VP8", 96);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = sdptest::body(c.file);
    std::unique_ptr<SmSDP> sdp(sdptest::parse(text, c.mode));
    EXPECT_EQ(c.status, sdp->m_status);
    EXPECT_EQ(c.session_id, sdp->m_session_id);
    if (c.status != 1) continue;
    EXPECT_EQ(text, std::string(sdp->Print().GetString()));
    EXPECT_EQ(c.audio_codec, sdp->FindMedia(0, 0xFFFFFFFFu)->codec_id);
    EXPECT_EQ(c.nte, sdp->FindMedia(0, 0xFFFFFFFFu)->nte_payload_type);
    EXPECT_EQ(c.crypto_flags, sdp->m_crypto[0].m_flags);
    EXPECT_EQ(c.candidates, sdp->HasCandidates(0));
    EXPECT_EQ(1, sdp->IsMediaActive(0));
    sdp->m_is_offer = 1;
    uint32_t all = (1u << 7) | (1u << 3) | (1u << 4) | (1u << 15);
    std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(sdp.get(), nullptr, all, 0, codecs, "", c.mode | 0x800));
    ASSERT_EQ(1, answer->m_status);
    for (int i = 0; i < answer->m_codec_count; i++) answer->m_codecs[i].port = 7000 + 2 * answer->m_codecs[i].kind;
    if (c.crypto_flags) {
      EXPECT_EQ(1, answer->m_crypto[0].m_flags);  // SDES alone, never DTLS
    }
    sdptest::expect_sofia_agrees(answer.get());
    sdptest::expect_sofia_agrees(sdp.get());
    std::unique_ptr<SmSDP> again(sdptest::parse(std::string(answer->Print().GetString()), c.mode));
    EXPECT_EQ(1, again->m_status);
  }
  xkvlist_free(codecs);
}

// A 19-digit session id and a version beyond 32 bits survive printing.
TEST_F(SdpTest, LongSessionIds) {
  std::unique_ptr<SmSDP> sdp(sdptest::parse(sdptest::body("browser_savpf.sdp"), 0xE));
  sdp->m_session_version = 5000000000ull;
  sdp->m_raw.Empty();
  std::string printed = sdp->Print().GetString();
  EXPECT_NE(std::string::npos, printed.find("o=KSept 4611731400430051336 5000000000 IN IP4")) << printed;
}

}  // namespace
