// The codec list from the configuration and from a list text.
#include <gtest/gtest.h>

#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "ks_endpoint_fixture.h"
#include "media/ksept_codecs.h"
#include "media/sm_codec.h"

using namespace ks_test;

namespace {

// The text form of the engine's current list. The converter's buffer belongs to the caller, so it
// is copied and then freed; a null result reads as an empty string.
std::string ListText() {
  char* t = xkvlist_to_text(KSeptBase::Instance()->CodecList());
  std::string r = t ? t : "";
  free(t);
  return r;
}

std::string Codecs(const std::string& audio, const std::string& video, const std::string& sections = "") {
  return Setting("audio", audio) + Setting("video", video) + sections;
}

TEST(CodecList, FromTheConfiguration) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> sections;
    const char* list;
    // One bit per codec, as the rows show: pcmu 0x08, pcma 0x10, g729 0x40, opus 0x80, vp8 0x8000.
    // So pcmu with g729 gives 0x48. The top bit appears only when telephone-event has a payload
    // type: 101 sets it, 0 does not.
    uint32_t mask;
    int result;
  };
  const Case cases[] = {
      // No codecs domain.
      {{}, "(\"pcmu/8000\",\"pcma/8000\",\"telephone-event\"=0)", 0x18, 0},
      // Audio from enabled, the G.729 fmtp from its section.
      {{{"codecs/enabled", Codecs("pcmu,g729", "")}, {"codecs/g729", Setting("fmtp", "annexb=no")}},
       "(\"pcmu/8000\",\"g729/8000\"=(\"fmtp\"=\"annexb=no\"),\"telephone-event\"=0)", 0x48, 0},
      // Opus with pt 0 gets the engine's default; 100 stays.
      {{{"codecs/enabled", Codecs("opus=(pt=0)", "")}},
       "(\"opus/48000/2\"=(\"pt\"=111),\"telephone-event\"=0)", 0x80, 0},
      {{{"codecs/enabled", Codecs("opus=(pt=100)", "")}},
       "(\"opus/48000/2\"=(\"pt\"=100),\"telephone-event\"=0)", 0x80, 0},
      // H.264 without fmtp, and ulpfec adding RED video.
      {{{"codecs/enabled", Codecs("pcmu", "h264,ulpfec")}},
       "(\"pcmu/8000\",\"h264/90000\"=(\"pt\"=108,\"fmtp\"=\"profile-level-id=420028\"),\"ulpfec/90000\"=(\"pt\"=117),"
       "\"red/90000\"=(\"pt\"=116),\"telephone-event\"=0)",
       0x000C4008, 0},
      // Sections in document order when enabled names nothing; speex is no codec here.
      {{{"codecs/pcma", Setting("payload_type", "8")}, {"codecs/speex", ""}, {"codecs/telephone-event", Setting("payload_type", "101")}},
       "(\"pcma/8000\"=(\"pt\"=8),\"telephone-event\"=101)", 0x80000010, 0},
      // Without any audio codec the list fails.
      {{{"codecs/enabled", Codecs("", "vp8")}}, "(\"vp8/90000\"=(\"pt\"=100),\"telephone-event\"=0)", 0x8000, 4},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    std::vector<std::pair<std::string, std::string>> sections = c.sections;
    // Added to every document; it lies outside the codecs domain, so the first case still runs
    // without one.
    sections.push_back({"policy/endpoint", Setting("public_address", "127.0.0.1")});
    const int r = ep.Init(Document(sections));
    EXPECT_EQ(c.result, r) << c.list;
    // Checked for the failing case too: the list and the mask are filled with the video codec even
    // though Init reports 4.
    EXPECT_EQ(c.list, ListText());
    EXPECT_EQ(c.mask, KSeptBase::Instance()->CodecMask()) << c.list;
    if (c.result) {
      EXPECT_EQ(4, KSeptBase::Instance()->State());
    }
  }
}

TEST(CodecList, AnnexBFollowsTheG729Fmtp) {
  Endpoint ep;
  ep.Init(Document({{"codecs/enabled", Codecs("pcmu,g729", "")}, {"codecs/g729", Setting("fmtp", "annexb=no")}}));
  EXPECT_EQ(0, ksept_g729_annexb_default());
  EXPECT_EQ(0, ep.SetCodecs("(g729=(fmtp='annexb=yes'))"));
  // The default is taken anew from each list's fmtp, so the value from the configuration does not
  // stick.
  EXPECT_EQ(1, ksept_g729_annexb_default());
}

TEST(CodecList, FromAListText) {
  Endpoint ep;
  ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}})));
  // Drops what Init logged. The lines are not cleared again below, so each later check needs a
  // name not logged before; the search is case-sensitive, which keeps ILBC/8000 apart from iLBC.
  ep.lines.Clear();
  // An unsupported codec is logged and left out, and the call still succeeds as long as an audio
  // codec remains.
  EXPECT_EQ(0, ep.SetCodecs("(pcmu,speex)"));
  EXPECT_TRUE(ep.lines.Has("KSeptCodec(speex) NOT SUPPORTED"));
  EXPECT_TRUE(ep.lines.Has("codecs=u0-..;00(1),audio,NTE=0"));
  // iLBC and iSAC have no engine here.
  EXPECT_EQ(0, ep.SetCodecs("(pcma,iLBC,iSAC/16000,opus=(pt=120,fmtp='maxaveragebitrate=90000'),"
                            "telephone-event=(pt=101))"));
  EXPECT_TRUE(ep.lines.Has("KSeptCodec(iLBC) NOT SUPPORTED"));
  EXPECT_TRUE(ep.lines.Has("KSeptCodec(iSAC/16000) NOT SUPPORTED"));
  // Nor RED audio; the names are logged as configured.
  EXPECT_EQ(0, ep.SetCodecs("(pcmu,red,iSAC/32000,ILBC/8000)"));
  EXPECT_TRUE(ep.lines.Has("KSeptCodec(red) NOT SUPPORTED"));
  EXPECT_TRUE(ep.lines.Has("KSeptCodec(iSAC/32000) NOT SUPPORTED"));
  EXPECT_TRUE(ep.lines.Has("KSeptCodec(ILBC/8000) NOT SUPPORTED"));
  // Set once more, because the call before replaced the list that the next two checks read.
  EXPECT_EQ(0, ep.SetCodecs("(pcma,iLBC,iSAC/16000,opus=(pt=120,fmtp='maxaveragebitrate=90000'),"
                            "telephone-event=(pt=101))"));
  // The fmtp asks for 90000 and the cap holds it to 64000, while the list keeps the configured
  // text.
  EXPECT_EQ(64000, ksept_opus_bitrate_cap());
  EXPECT_EQ("(\"pcma/8000\",\"opus/48000/2\"=(\"pt\"=120,\"fmtp\"=\"maxaveragebitrate=90000\"),\"telephone-event\"=101)",
            ListText());
  // A rejected H.264 fmtp is replaced.
  EXPECT_EQ(0, ep.SetCodecs("(pcmu,h264=(pt=99,fmtp='profile-level-id=640028'))"));
  EXPECT_TRUE(ep.lines.Has("profile=0x64(100) not supported"));
  // Only the fmtp is replaced: 64 in front of the level becomes 42, and the configured payload
  // type 99 stays.
  EXPECT_NE(std::string::npos, ListText().find("\"h264/90000\"=(\"pt\"=99,\"fmtp\"=\"profile-level-id=420028\")"));
  EXPECT_EQ(4, ep.SetCodecs("(vp8)"));
  // The same failure, no audio codec left, comes back as 4 through the endpoint and as -4 from the
  // engine object itself.
  EXPECT_EQ(-4, KSeptBase::Instance()->SetCodecs("(vp8,speex)"));
  EXPECT_EQ(4, KSeptBase::Instance()->State());
}

TEST(CodecList, InfoDtmfAddsTelephoneEvent) {
  {
    // The inner block destroys this endpoint before the next is made. Each one registers itself as
    // the single instance, and its destructor clears that registration.
    Endpoint ep;
    ep.Init(Document({{"policy/session", Setting("dtmf_method", "INFO")}}));
    EXPECT_EQ("(\"pcmu/8000\",\"pcma/8000\",\"telephone-event\"=0)", ListText());
  }
  {
    // RFC 2833 adds nothing the list does not name.
    Endpoint ep;
    ep.Init(Document({{"policy/session", Setting("dtmf_method", "rfc2833")}}));
    EXPECT_EQ("(\"pcmu/8000\",\"pcma/8000\")", ListText());
  }
}

TEST(CodecList, ParamsText) {
  const struct {
    int pt;
    const char* fmtp;
    const char* text;
  } cases[] = {{101, "0-15", "=(pt=101,fmtp='0-15')"}, {101, nullptr, "=(pt=101)"}, {0, "a=b", "=(fmtp='a=b')"},
               {0, "", ""}, {0, nullptr, ""}};
  for (const auto& c : cases) {
    // Starts with a character already in place, to show that the text is appended and nothing is
    // overwritten. A payload type of 0 and an empty or null fmtp are left out; when both are
    // missing, not even the equals sign is written.
    CKSString out("x");
    ks_codec_params_text(&out, c.pt, c.fmtp);
    EXPECT_EQ(std::string("x") + c.text, out.GetString());
  }
}

}  // namespace
