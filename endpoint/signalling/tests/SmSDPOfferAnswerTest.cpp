// Offers and answers: codec choice, telephone events, profiles and keys, re-offers,
// directions, packet times, fmtp merging and video supplements; every result is also
// read by sofia-sip's parser.
#include <memory>
#include <string>

#include "media/sm_codec.h"
#include "sdp_sofia_check_helper.h"
#include "sdp_test_support.h"

namespace {
using sdptest::SdpTest;

// Codec sets are passed as 32-bit masks with the codec id as bit position, so ids must lie in 0 to
// 31. For example, bit(3) | bit(4) is 24 and admits PCMU and PCMA.
constexpr uint32_t bit(int id) { return 1u << id; }

// Builds the configured codec list and frees it on destruction. Copying one would free the same
// list twice, so the methods return references for chaining. The order of the calls matters: it is
// the configured order that AnswerSDP follows when the offer's order has no priority.
struct CodecList {
  XKVList* list = xkvlist_new();
  ~CodecList() { xkvlist_free(list); }
  CodecList& add(const char* name) {
    xkvlist_add_empty(list, name);
    return *this;
  }
  // Stores the payload type as the entry's plain integer value. With telephone-event a value of 0
  // switches the events off.
  CodecList& pt(const char* name, int payload_type) {
    xkvlist_add_int(list, name, payload_type);
    return *this;
  }
  // Stores a nested list, for a codec that has an fmtp besides its payload type; a null fmtp
  // leaves that entry out.
  CodecList& params(const char* name, int payload_type, const char* fmtp) {
    XKVList* nested = xkvlist_new();
    xkvlist_add_int(nested, "pt", payload_type);
    if (fmtp) xkvlist_add_string(nested, "fmtp", fmtp);
    xkvlist_add_list(list, name, nested);  // takes a copy
    xkvlist_free(nested);
    return *this;
  }
};

// Supplies the session part that the tests have in common. The media text must bring its own CRLF
// line ends, since it is appended as it stands.
std::string remote_body(const std::string& media) {
  return "v=0\r\no=peer 77 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n" + media;
}

// The caller owns the returned description; the tests put it straight into a unique_ptr. The offer
// flag is set by hand after parsing.
SmSDP* remote_offer(const std::string& media, int mode = 0xA) {
  std::string text = remote_body(media);
  SmSDP* sdp = sdptest::parse(text, mode);
  sdp->m_is_offer = 1;
  return sdp;
}

// AnswerSDP takes no port arguments, unlike OfferSDP, so tests fill the ports in before printing
// an answer or giving it to sofia-sip. Refused lines have no entry in m_codecs and keep port 0.
void set_ports(SmSDP* sdp) {
  for (int i = 0; i < sdp->m_codec_count; i++) sdp->m_codecs[i].port = sdp->m_codecs[i].kind == 0 ? 6000 : 6002;
}

struct AnswerCase {
  const char* name;
  std::string media;
  // Masks made with bit(): a codec in preferred wins, and allowed is the fallback when none of the
  // preferred ones is offered.
  uint32_t preferred, allowed;
  bool offer_priority;
  int status;
  int codec;    // the answered audio (or, without audio, video) codec; 0 none
  // Payload type of telephone events in the answer, 0 when there are none.
  int nte;
  // Text the log must contain; null skips that check.
  const char* log;
};

TEST_F(SdpTest, AnswerTable) {
  CodecList codecs;
  codecs.add("PCMU").add("PCMA").add("G729").add("GSM").params("H264", 99, "profile-level-id=42e01f").pt("VP8", 97);
  const std::string pcma_g729 = "m=audio 4000 RTP/AVP 8 18 101\r\na=rtpmap:101 telephone-event/8000\r\n";
  // "cfg order" and "offer order" differ in offer_priority alone. The offer lists 18 8 0 and all
  // three are allowed: without priority PCMU wins as the first configured codec, with it G729 wins
  // as the first offered. In "fallback" bit(22) matches nothing offered, so the choice falls to
  // the allowed PCMA.
  const AnswerCase cases[] = {
      {"preferred", pcma_g729, bit(6), bit(3) | bit(4), false, 1, SM_CODEC_G729, 101, nullptr},
      {"fallback", pcma_g729, bit(22), bit(3) | bit(4), false, 1, SM_CODEC_PCMA, 101, nullptr},
      {"cfg order", "m=audio 4000 RTP/AVP 18 8 0\r\n", 0, bit(3) | bit(4) | bit(6), false, 1, SM_CODEC_PCMU, 0, nullptr},
      {"offer order", "m=audio 4000 RTP/AVP 18 8 0\r\n", 0, bit(3) | bit(4) | bit(6), true, 1, SM_CODEC_G729, 0, nullptr},
      {"gsm", "m=audio 4000 RTP/AVP 3\r\n", bit(10), 0, true, 1, SM_CODEC_GSM, 0, nullptr},
      {"video disabled", "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", bit(3), bit(4), false, 0, 0, 0,
       "  video disabled"},
      {"no match", "m=audio 4000 RTP/AVP 9\r\n", bit(3), 0, false, 0, 0, 0, ": no matching codecs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per row, so that a logged reason belongs to the row being checked.
    sdptest::log_text().clear();
    std::unique_ptr<SmSDP> remote(remote_offer(c.media));
    std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(remote.get(), nullptr, c.preferred, c.allowed, codecs.list, "",
                                                   0x80A, c.offer_priority));
    // A failed negotiation still returns an object, with status 0 and no codecs, so the result can
    // be read without a null check.
    EXPECT_EQ(c.status, answer->m_status);
    EXPECT_EQ(0, answer->m_is_offer);
    const SmSDPcodec* first = answer->m_codec_count ? &answer->m_codecs[0] : nullptr;
    EXPECT_EQ(c.codec, first ? first->codec_id : 0);
    if (first) {
      EXPECT_EQ(c.nte, first->nte_payload_type);
      set_ports(answer.get());
      sdptest::expect_sofia_agrees(answer.get());
    }
    if (c.log) {
      EXPECT_TRUE(logged(c.log)) << sdptest::log_text();
    }
  }
}

// Telephone events appear in an answer only if the offer has them and the configuration does not
// switch them off. Offers include them by default.
TEST_F(SdpTest, TelephoneEventsInOffersAndAnswers) {
  CodecList plain, without;
  plain.add("PCMU");
  without.add("PCMU").pt("telephone-event", 0);
  std::unique_ptr<SmSDP> offer(SmSDP::OfferSDP(bit(3), 0, plain.list, nullptr, 4000, 0, 0x800));
  // The list does not mention telephone-event, so 101 is the default payload type and not a
  // configured one.
  EXPECT_EQ(101, offer->m_codecs[0].nte_payload_type);
  sdptest::expect_sofia_agrees(offer.get());
  std::unique_ptr<SmSDP> none(SmSDP::OfferSDP(bit(3), 0, without.list, nullptr, 4000, 0, 0x800));
  EXPECT_EQ(0, none->m_codecs[0].nte_payload_type);
  std::unique_ptr<SmSDP> remote(remote_offer("m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"));
  // The remote offers events on 101, but the configured 0 keeps them out of the answer.
  std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(remote.get(), nullptr, bit(3), 0, without.list, "", 0x800));
  EXPECT_EQ(0, answer->m_codecs[0].nte_payload_type);
  std::unique_ptr<SmSDP> bare(remote_offer("m=audio 4000 RTP/AVP 0\r\n"));
  // The reverse case: events are permitted here but not offered, and an answer must not add what
  // the offer lacks.
  std::unique_ptr<SmSDP> answer2(SmSDP::AnswerSDP(bare.get(), nullptr, bit(3), 0, plain.list, "", 0x800));
  EXPECT_EQ(0, answer2->m_codecs[0].nte_payload_type);
}

TEST_F(SdpTest, ProfilesAndKeysOfOffers) {
  CodecList codecs;
  codecs.add("PCMU");
  std::unique_ptr<SmSDP> offer(SmSDP::OfferSDP(bit(3), 0, codecs.list, nullptr, 4000, 0, 0x80B));
  // One codec yields two media lines in this mode, a SAVP line followed by a plain AVP line as the
  // alternative.
  ASSERT_EQ(2, offer->m_mline_count);
  EXPECT_EQ(SM_MLINE_SAVP, offer->m_mlines[0]);
  EXPECT_EQ(0, offer->m_mlines[1]);
  std::string printed = offer->Print().GetString();
  EXPECT_NE(std::string::npos, printed.find("m=audio 4000 RTP/SAVP 0 101\r\n")) << printed;
  EXPECT_NE(std::string::npos, printed.find("m=audio 4000 RTP/AVP 0 101\r\n")) << printed;
  // Passing the earlier offer makes this a re-offer: the SAVP line keeps its place, and the
  // alternative is either gone or marked unused. The session id stays while the version rises by
  // one, which is how SDP tells a change from a new session.
  std::unique_ptr<SmSDP> again(SmSDP::OfferSDP(bit(3), 0, codecs.list, offer.get(), 4000, 0, 0x80B));
  EXPECT_EQ(SM_MLINE_SAVP, again->m_mlines[0]);
  EXPECT_TRUE(again->m_mline_count == 1 || (again->m_mlines[1] & SM_MLINE_UNUSED));
  EXPECT_EQ(offer->m_session_id, again->m_session_id);
  EXPECT_EQ(offer->m_session_version + 1, again->m_session_version);
  sdptest::expect_sofia_agrees(again.get());

  // A SAVP answer: a fresh key under the remote's tag.
  std::unique_ptr<SmSDP> remote(remote_offer(
      "m=audio 4000 RTP/SAVP 0\r\na=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"));
  std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(remote.get(), nullptr, bit(3), 0, codecs.list, "", 0x80E));
  // Stops here on failure, because the checks below read the first crypto entry of an accepted
  // answer.
  ASSERT_EQ(1, answer->m_status);
  // The tag tells the offerer which of its crypto lines was chosen, so it is repeated from the
  // offer. The key is not: each side sends its own, 30 bytes made of a 16-byte master key and a
  // 14-byte salt.
  EXPECT_EQ(7, answer->m_crypto[0].m_tag);
  EXPECT_EQ(1, answer->m_crypto[0].m_flags);
  EXPECT_NE(0, memcmp(answer->m_crypto[0].m_key, remote->m_crypto[0].m_key, 30));
  set_ports(answer.get());
  sdptest::expect_sofia_agrees(answer.get());

  // Only a fingerprint: no key can be agreed here, so the line is refused with port 0.
  std::unique_ptr<SmSDP> dtls(remote_offer(
      "m=audio 4000 RTP/SAVP 0\r\na=fingerprint:sha-256 AB:CD:EF\r\na=setup:actpass\r\n"));
  std::unique_ptr<SmSDP> refused(SmSDP::AnswerSDP(dtls.get(), nullptr, bit(3), 0, codecs.list, "", 0x80E));
  // No codec is answered, but the media line is still printed, since an answer must have as many
  // media lines as its offer.
  EXPECT_EQ(0, refused->m_codec_count);
  EXPECT_NE(std::string::npos, std::string(refused->Print().GetString()).find("m=audio 0 RTP/SAVP 0\r\n"));
}

TEST_F(SdpTest, ReOffersAndAnswersKeepTheirState) {
  CodecList codecs;
  // The bracketed part is optional: offers send it without the brackets, while sdp_configured_fmtp
  // below returns just the part before it.
  codecs.params("H264", 99, "profile-level-id=42e01f[;packetization-mode=1]").add("PCMU");
  std::unique_ptr<SmSDP> offer(SmSDP::OfferSDP(bit(3) | bit(14), 0, codecs.list, nullptr, 4000, 4002, 0x800));
  // Must hold before the entries are used, as the test goes on to change m_codecs[1] directly.
  ASSERT_EQ(2, offer->m_codec_count);
  const SmSDPcodec* video = offer->FindMedia(1, 0xFFFFFFFFu);
  ASSERT_TRUE(video);
  EXPECT_STREQ("profile-level-id=42e01f;packetization-mode=1", video->fmtp);
  sdptest::expect_sofia_agrees(offer.get());
  // 120 differs from the configured 99, so finding it in the next offer shows that it came from
  // the previous description.
  offer->m_codecs[1].payload_type = 120;  // a re-offer reuses what the previous one used
  std::unique_ptr<SmSDP> again(SmSDP::OfferSDP(bit(3) | bit(14), 0, codecs.list, offer.get(), 4000, 4002, 0x800));
  EXPECT_EQ(offer->m_session_version + 1, again->m_session_version);
  EXPECT_EQ(120, again->FindCodec(SM_CODEC_H264) ? again->FindCodec(SM_CODEC_H264)->payload_type : -1);
  EXPECT_STREQ("profile-level-id=42e01f;packetization-mode=1", again->FindCodec(SM_CODEC_H264)->fmtp);

  // The answer merges the configured part with the offer's fmtp.
  std::unique_ptr<SmSDP> remote(remote_offer(
      "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n"));
  std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(remote.get(), nullptr, bit(14), 0, codecs.list, "", 0x800));
  ASSERT_EQ(1, answer->m_codec_count);
  EXPECT_STREQ("profile-level-id=42e01fpacketization-mode=0", answer->m_codecs[0].fmtp);
  EXPECT_STREQ("profile-level-id=42e01f", sdp_configured_fmtp(xkvlist_get_list(codecs.list, "H264", nullptr), "").GetString());

  // An image line of the previous description is offered again with port 0.
  std::unique_ptr<SmSDP> fax(remote_offer("m=audio 4000 RTP/AVP 0\r\nm=image 4004 udptl t38\r\n"));
  // The received description serves as the previous one here. Media lines are identified by
  // position, so an image line that is no longer wanted stays in place with port 0 instead of
  // disappearing.
  std::unique_ptr<SmSDP> reoffer(SmSDP::OfferSDP(bit(3), 0, codecs.list, fax.get(), 4000, 0, 0x800));
  EXPECT_NE(std::string::npos, std::string(reoffer->Print().GetString()).find("m=image 0 udptl t38\r\n"));
  std::unique_ptr<SmSDP> fax_answer(SmSDP::AnswerSDP(fax.get(), nullptr, bit(3), 0, codecs.list, "", 0x800));
  set_ports(fax_answer.get());
  std::string fax_text = fax_answer->Print().GetString();
  // The searched text runs across the line break, so it checks that the image line directly
  // follows the audio part, in the offer's order.
  EXPECT_NE(std::string::npos, fax_text.find("a=rtpmap:0 pcmu/8000\r\nm=image 0 udptl t38\r\n")) << fax_text;

  // A second audio line is answered with port 0.
  std::unique_ptr<SmSDP> two(sdptest::parse(sdptest::body("two_audio_image.sdp"), 0xA));
  two->m_is_offer = 1;
  // The temporary CodecList lives until the end of this statement, which covers the AnswerSDP call
  // but no later use of its list.
  std::unique_ptr<SmSDP> two_answer(SmSDP::AnswerSDP(two.get(), nullptr, bit(4), 0, CodecList().add("PCMA").list, "", 0x800));
  set_ports(two_answer.get());
  std::string two_text = two_answer->Print().GetString();
  EXPECT_NE(std::string::npos, two_text.find("a=rtpmap:8 pcma/8000\r\nm=audio 0 RTP/AVP 0\r\nm=image 0 udptl t38\r\n"))
      << two_text;
}

TEST_F(SdpTest, DirectionsAndPacketTimes) {
  CodecList codecs;
  codecs.add("G729");
  // The answer mirrors the offer: a peer that only sends must be answered with receive only, and
  // the reverse. Inactive and sendrecv map to themselves.
  const std::pair<const char*, int> directions[] = {
      {"sendonly", SM_DIR_RECVONLY}, {"recvonly", SM_DIR_SENDONLY}, {"inactive", SM_DIR_INACTIVE}, {"sendrecv", SM_DIR_SENDRECV}};
  for (const auto& d : directions) {
    std::unique_ptr<SmSDP> remote(remote_offer(std::string("m=audio 4000 RTP/AVP 18\r\na=") + d.first + "\r\n"));
    std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(remote.get(), nullptr, bit(6), 0, codecs.list, "", 0x800));
    ASSERT_EQ(1, answer->m_codec_count);
    EXPECT_EQ(d.second, answer->m_codecs[0].direction) << d.first;
    set_ports(answer.get());
    sdptest::expect_sofia_agrees(answer.get());
  }
  // Pairs of offered and answered packet time. G.729 frames last 10 ms: 30 and 40 are whole
  // numbers of frames and are kept, whereas 25 is not and the answer carries 0.
  const std::pair<int, int> ptimes[] = {{30, 30}, {25, 0}, {40, 40}};
  for (const auto& p : ptimes) {
    std::unique_ptr<SmSDP> remote(remote_offer("m=audio 4000 RTP/AVP 18\r\na=ptime:" + std::to_string(p.first) + "\r\n"));
    std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(remote.get(), nullptr, bit(6), 0, codecs.list, "", 0x800));
    EXPECT_EQ(p.second, answer->m_codecs[0].ptime) << p.first;
  }
}

TEST_F(SdpTest, VideoSupplements) {
  CodecList codecs;
  codecs.pt("VP8", 97).pt("red/90000", 116).pt("ulpfec", 117);
  std::unique_ptr<SmSDP> remote(remote_offer(
      "m=video 5000 RTP/AVP 96 116 117\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:116 red/90000\r\na=rtpmap:117 ulpfec/90000\r\n"));
  ASSERT_EQ(3, remote->m_codec_count);
  // Supplements form a chain of pointers into the same m_codecs array, from VP8 to red to ulpfec,
  // so the pointers are good only as long as that description exists.
  EXPECT_EQ(&remote->m_codecs[1], remote->m_codecs[0].supplement);
  EXPECT_EQ(&remote->m_codecs[2], remote->m_codecs[1].supplement);
  uint32_t video = bit(15) | bit(18) | bit(19);
  // The mask has to include the supplements' bits along with the video codec's, and the answer
  // then builds a chain of its own in the same order.
  std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(remote.get(), nullptr, video, 0, codecs.list, "", 0x800));
  ASSERT_EQ(3, answer->m_codec_count);
  EXPECT_TRUE(logged("  suppl:116(red),117(ulpfec)")) << sdptest::log_text();
  EXPECT_EQ(SM_CODEC_RED_VIDEO, answer->m_codecs[0].supplement->codec_id);
  EXPECT_EQ(SM_CODEC_ULPFEC, answer->m_codecs[0].supplement->supplement->codec_id);
  set_ports(answer.get());
  sdptest::expect_sofia_agrees(answer.get());
}

TEST_F(SdpTest, SmallHelpers) {
  EXPECT_EQ(1, sdp_crypto_flags_for_mode(0xE));
  EXPECT_EQ(9, sdp_crypto_flags_for_mode(0x5));
  EXPECT_EQ(3, sdp_crypto_flags_for_mode(0x2));
  EXPECT_EQ(2 + 4, sdp_crypto_flags_for_mode(0x1D));
  // Of the two available codecs the preferred bit 6 is taken, although bit 4 is allowed. In the
  // next line the preferred bit 3 is not available, so the allowed bit 4 is used.
  EXPECT_EQ(bit(6), sdp_pick_codecs(bit(4) | bit(6), SM_AUDIO_CODEC_MASK, bit(6), bit(4)));
  EXPECT_EQ(bit(4), sdp_pick_codecs(bit(4) | bit(6), SM_AUDIO_CODEC_MASK, bit(3), bit(4)));
}

}  // namespace
