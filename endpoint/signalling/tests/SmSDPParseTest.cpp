// Parsing of received bodies: entries, media lines, refusals and their log lines.
#include <memory>

#include "media/sm_codec.h"
#include "sdp_test_support.h"

namespace {
using sdptest::SdpTest;

// One row parses one body under one mode and checks one log line, so a file appears again when
// another mode or another of its log lines is to be checked.
struct ParseCase {
  const char* file;
  int mode;
  int status;
  int entries;
  const char* log;  // a line the parse must log, or null
};

TEST_F(SdpTest, ParseTable) {
  // The bodies refused here have status -1 and no entries. Bit 0x10 is what lets both transport
  // profiles through: avp.sdp fails under 0xF but passes under 0x1F, and savp.sdp fails under 0
  // but passes under 0x10. avp_hold.sdp passes under 0xF even though avp.sdp does not.
  // seventeen.sdp stops at 16 entries and logs the payload type left over.
  const ParseCase cases[] = {
      {"pcmu_pcma_nte.sdp", 0xA, 1, 2, "pt=101 telephone-event"},
      {"wrong_rtpmap.sdp", 0xA, 1, 1, "pt=0 invalid (pt=0 expected for pcmu/8000)"},
      {"two_audio_image.sdp", 0xA, 1, 1, "  m=audio 4002 RTP/AVP 0 -- not used"},
      {"two_audio_image.sdp", 0xA, 1, 1, "  m=image (unsupported proto: udptl)"},
      {"seventeen.sdp", 0xA, 1, 16, "pt=100 not used"},
      {"avp.sdp", 0xF, -1, 0, "  m=audio (SRTP required)"},
      {"avp_hold.sdp", 0xF, 1, 1, nullptr},
      {"avp.sdp", 0x1F, 1, 1, nullptr},
      {"savp.sdp", 0, -1, 0, "  m=audio (SRTP disabled)"},
      {"savp.sdp", 0x10, 1, 1, "crypto:1(1)"},
      {"no_media.sdp", 0xA, -1, 0, "SmSDP: no acceptable media streams"},
      {"empty_c.sdp", 0xA, -1, 0, "SmSDP: empty connection address"},
  };
  for (const auto& c : cases) {
    // The log text is shared by the rows; without this, a line logged by an earlier row could
    // satisfy the check of a later one.
    sdptest::log_text().clear();
    std::unique_ptr<SmSDP> sdp(sdptest::parse(sdptest::body(c.file), c.mode));
    SCOPED_TRACE(c.file);
    // These checks don't abort the test, so one wrong row still lets the rest of the table run.
    EXPECT_EQ(c.status, sdp->m_status);
    EXPECT_EQ(c.entries, sdp->m_codec_count);
    if (c.log) {
      EXPECT_TRUE(logged(c.log)) << sdptest::log_text();
    }
  }
}

TEST_F(SdpTest, TelephoneEventAndRawText) {
  std::string text = sdptest::body("pcmu_pcma_nte.sdp");
  std::unique_ptr<SmSDP> sdp(sdptest::parse(text, 0xA));
  // The media line lists three payload types, 0, 8 and 101, but telephone-event gets no entry of
  // its own: its number 101 is stored with both audio codecs instead.
  ASSERT_EQ(2, sdp->m_codec_count);
  EXPECT_EQ(SM_CODEC_PCMU, sdp->m_codecs[0].codec_id);
  EXPECT_EQ(SM_CODEC_PCMA, sdp->m_codecs[1].codec_id);
  EXPECT_EQ(101, sdp->m_codecs[0].nte_payload_type);
  EXPECT_EQ(101, sdp->m_codecs[1].nte_payload_type);
  EXPECT_EQ(SM_DIR_SENDRECV, sdp->m_codecs[0].direction);
  EXPECT_EQ(4000, sdp->m_codecs[0].port);
  EXPECT_EQ(2890844526ull, sdp->m_session_id);
  EXPECT_STREQ("alice/call", sdp->m_origin.GetString());
  // While m_raw holds the received text, Print returns exactly that text.
  EXPECT_EQ(text, std::string(sdp->Print().GetString()));
  // Built from the model once the cache is emptied: the same lines come back.
  sdp->m_raw.Empty();
  std::string printed = sdp->Print().GetString();
  EXPECT_NE(std::string::npos, printed.find("m=audio 4000 RTP/AVP 0 8 101\r\na=sendrecv\r\n")) << printed;
  EXPECT_NE(std::string::npos, printed.find("a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"));
}

TEST_F(SdpTest, PacketTimesAndSessionDirection) {
  std::unique_ptr<SmSDP> sdp(sdptest::parse(sdptest::body("ptimes.sdp"), 0xA));
  ASSERT_EQ(2, sdp->m_codec_count);
  // The order of the two attributes decides the result, so a parser that collected them first and
  // applied them afterwards would fail one of these two lines.
  EXPECT_EQ(30, sdp->m_codecs[0].ptime);  // ptime after maxptime wins
  EXPECT_EQ(20, sdp->m_codecs[1].ptime);  // maxptime after ptime does not
  std::unique_ptr<SmSDP> held(sdptest::parse(sdptest::body("session_sendonly.sdp"), 0xA));
  ASSERT_EQ(2, held->m_codec_count);
  // The direction given at session level has to reach both entries.
  EXPECT_EQ(SM_DIR_SENDONLY, held->m_codecs[0].direction);
  EXPECT_EQ(SM_DIR_SENDONLY, held->m_codecs[1].direction);
  // A send-only stream counts as not active, although its media line was accepted.
  EXPECT_EQ(0, held->IsMediaActive(0));
}

TEST_F(SdpTest, QueriesAndAttributes) {
  std::string text = sdptest::body("pcmu_pcma_nte.sdp");
  std::unique_ptr<SmSDP> a(sdptest::parse(text, 0xA)), b(sdptest::parse(text, 0xA));
  // IsMediaActive has three results: 1 for running media, 0 for media that is present but held or
  // inactive, and -1 for an index that has no media line.
  EXPECT_EQ(1, a->IsMediaActive(0));
  EXPECT_EQ(-1, a->IsMediaActive(1));
  EXPECT_TRUE(a->Equals(*b));
  EXPECT_TRUE(a->SameMediaAddress(*b, 0));
  // The three bodies differ from the plain one only in the last line, which falls into the audio
  // section because that is the last section of the text.
  std::string with_fmtp = text + "a=fmtp:0 Mode=1\r\n", other_case = text + "a=fmtp:0 mode=1\r\n",
              other_value = text + "a=fmtp:0 mode=2\r\n";
  std::unique_ptr<SmSDP> c(sdptest::parse(with_fmtp, 0xA)), d(sdptest::parse(other_case, 0xA)),
      e(sdptest::parse(other_value, 0xA));
  EXPECT_TRUE(c->Equals(*d));  // fmtp texts compare without case
  EXPECT_FALSE(c->Equals(*e));
  // An fmtp text on one side only is a difference too.
  EXPECT_FALSE(a->Equals(*c));

  std::unique_ptr<SmSDP> hold(sdptest::parse(sdptest::body("avp_hold.sdp"), 0xA));
  EXPECT_EQ(0, hold->IsMediaActive(0));
  std::string inactive = text;
  // Both words have eight characters, so the count 8 replaces the old word exactly. The word must
  // occur in the body, otherwise replace throws because find returned npos.
  inactive.replace(inactive.find("sendrecv"), 8, "inactive");
  std::unique_ptr<SmSDP> f(sdptest::parse(inactive, 0xA));
  EXPECT_EQ(0, f->IsMediaActive(0));

  // Index 2 addresses the session's own attribute list, not a media line.
  a->SetMediaAttr(2, "group", "BUNDLE 0");
  EXPECT_STREQ("BUNDLE 0", a->GetMediaAttr(0, "group"));  // falls back to the session list
  EXPECT_FALSE(a->HasCandidates(0));
  a->SetMediaAttr(0, "candidate", "1 1 udp 1 192.0.2.1 4000 typ host");
  // A second value under the same name is added beside the first and doesn't replace it; a look-up
  // by name returns the first, and printing keeps the order.
  a->SetMediaAttr(0, "candidate", "2 1 udp 1 192.0.2.1 4002 typ host");
  // An attribute set with a null value prints as a bare name, without a colon.
  a->SetMediaAttr(0, "rtcp-mux", nullptr);
  EXPECT_TRUE(a->HasCandidates(0));
  // The list holds the two candidates and rtcp-mux, three pairs in all; taking one off for
  // rtcp-mux leaves the two candidates.
  EXPECT_EQ(2, xkvlist_count(a->GetMediaAttrs(0)) - 1);
  EXPECT_STREQ("1 1 udp 1 192.0.2.1 4000 typ host", a->GetMediaAttr(0, "candidate"));
  // Emptying the cache makes Print build the text from the model, where the attributes set above
  // are kept.
  a->m_raw.Empty();
  std::string printed = a->Print().GetString();
  EXPECT_NE(std::string::npos, printed.find("a=candidate:1 1 udp 1 192.0.2.1 4000 typ host\r\na=candidate:2 1 udp"));
  EXPECT_NE(std::string::npos, printed.find("a=rtcp-mux\r\n"));
  // One call has to leave the media without candidates although two were added.
  a->RemoveMediaAttr(0, "candidate");
  EXPECT_FALSE(a->HasCandidates(0));
}

TEST_F(SdpTest, EmptyDescriptionPrints) {
  std::unique_ptr<SmSDP> a(new SmSDP()), b(new SmSDP());
  // Declarators are initialised from left to right, so a takes its session id before b, and b's
  // must be the next number.
  EXPECT_EQ(a->m_session_id + 1, b->m_session_id);
  // The media line is added without a codec entry, and still has to print as a complete line, with
  // port 0 and payload type 34.
  a->m_mlines[a->m_mline_count++] = SM_MEDIA_VIDEO;
  std::string printed = a->Print().GetString();
  char origin[128];
  snprintf(origin, sizeof origin, "o=KSept %llu 1 IN IP4 192.0.2.1\r\n", static_cast<unsigned long long>(a->m_session_id));
  EXPECT_EQ(0u, printed.find("v=0\r\n"));
  EXPECT_NE(std::string::npos, printed.find(origin)) << printed;
  EXPECT_NE(std::string::npos, printed.find("\r\ns=KSept-"));
  EXPECT_NE(std::string::npos, printed.find("c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=video 0 RTP/AVP 34\r\n")) << printed;
  // Looking at i - 1 is in range because the text begins with "v=0" and not with a line end.
  for (size_t i = printed.find('\n'); i != std::string::npos; i = printed.find('\n', i + 1)) EXPECT_EQ('\r', printed[i - 1]);
}

TEST_F(SdpTest, ConnectionAndWords) {
  // A leading blank makes word 0 empty, a run of blanks separates like a single one, and an index
  // past the last word gives an empty string.
  EXPECT_STREQ("", SmSDP::GetWord(" a b", 0).GetString());
  EXPECT_STREQ("b", SmSDP::GetWord("a  b c", 1).GetString());
  EXPECT_STREQ("", SmSDP::GetWord("a b", 5).GetString());
  SmSDP sdp;
  SmIPaddr address;
  const char* v6 = "IN IP6 2001:db8::1";
  EXPECT_TRUE(sdp.ParseConnection(v6, static_cast<int>(strlen(v6)), &address));
  EXPECT_EQ(6, address.GetVersion());
  // The address itself is a valid IPv4 one, so only the unknown type can cause the refusal.
  const char* bad = "IN IPX 192.0.2.1";
  EXPECT_FALSE(sdp.ParseConnection(bad, static_cast<int>(strlen(bad)), &address));
  EXPECT_TRUE(logged("SmSDP: invalid network/address type"));
}

// Lines with an empty value are read as empty and the rest of the body stays; what the
// model prints from a received description reads back the same, line by line.
TEST_F(SdpTest, EmptyValuesAndPrintedLinesReadBack) {
  const std::string media = "c=IN IP4 192.0.2.11\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8\r\na=rtpmap:8 PCMA/8000\r\n";
  // A refused body has no printed text to compare, hence the null in printed_s. An empty session
  // name stays empty in the model and becomes "-" only when printed.
  struct {
    const char* name;
    std::string body;
    int status;
    const char* session_name;  // as the model keeps it
    const char* printed_s;     // the s= line of the printed text
  } cases[] = {
      {"empty s=", "v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns=\r\n" + media, 1, "", "s=-\r\n"},
      {"empty s=, i= and a= lines", "v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns=\r\ni=\r\na=\r\n" + media + "a=\r\n", 1, "",
       "s=-\r\n"},
      {"LF line ends", "v=0\no=bob 1 1 IN IP4 192.0.2.11\ns=\nc=IN IP4 192.0.2.11\nt=0 0\nm=audio 4000 RTP/AVP 0\n", 1, "",
       "s=-\r\n"},
      {"blanks around values", "v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns= \tcall\t \r\n" + media, 1, "call",
       "s=call\r\n"},
      {"NUL in s=", std::string("v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns=ab\0cd\r\n", 40) + media, 1, "ab", "s=ab\r\n"},
      {"s= folded over two lines", "v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns=ab\r\n cd\r\n" + media, 1, "ab",
       "s=ab\r\n"},
      {"bare CR in s=", "v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns=ab\rcd\r\n" + media, -1, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SmSDP> sdp(sdptest::parse(c.body, 0xA));
    ASSERT_EQ(c.status, sdp->m_status) << sdptest::log_text();
    // The refused row has to stop here, since its printed_s is null and must not reach find.
    if (c.status != 1) continue;
    EXPECT_STREQ(c.session_name, sdp->m_session_name.GetString());
    EXPECT_EQ(SM_CODEC_PCMU, sdp->m_codecs[0].codec_id) << "the media after the empty line is kept";
    sdp->m_raw.Empty();
    const CKSString out = sdp->Print();
    // Copying by length keeps a NUL inside the text; built from the pointer alone, the string
    // would end there and the search for a NUL below could never fail.
    const std::string printed(out.GetString(), static_cast<size_t>(out.GetLength()));
    EXPECT_NE(std::string::npos, printed.find(c.printed_s)) << printed;
    EXPECT_EQ(std::string::npos, printed.find("a=\r\n")) << printed;
    EXPECT_EQ(std::string::npos, printed.find('\0')) << printed;
    // The search stops at the first CR or LF and then steps over two characters, so a lone CR, a
    // lone LF or a reversed pair shows up as a mismatch.
    for (size_t i = printed.find_first_of("\r\n"); i != std::string::npos; i = printed.find_first_of("\r\n", i + 2))
      ASSERT_EQ("\r\n", printed.substr(i, 2)) << "every CR and LF is a line end: " << printed;
    std::unique_ptr<SmSDP> again(sdptest::parse(printed, 0xA));
    EXPECT_EQ(1, again->m_status);
    EXPECT_TRUE(again->Equals(*sdp));
    // Without emptying this cache, Print would hand back the text just parsed and the comparison
    // would prove nothing.
    again->m_raw.Empty();
    EXPECT_EQ(printed, std::string(again->Print().GetString())) << "a second round prints the same text";
  }
  // An attribute with a NUL inside is not kept: cut at the NUL it would print as another
  // attribute ("a=rtpmap:97 VP8/90000").
  std::unique_ptr<SmSDP> nul(sdptest::parse(
      "v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns=-\r\n" + media + std::string("a=rtpmap\0x:97 VP8/90000\r\n", 25), 0xA));
  // The length 25 given above counts the NUL and the final CR LF. The body is still accepted; only
  // the one attribute is dropped.
  ASSERT_EQ(1, nul->m_status);
  EXPECT_EQ(nullptr, nul->GetMediaAttr(0, "rtpmap"));
}

}  // namespace
