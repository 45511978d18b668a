// Key descriptors: crypto lines, fingerprints, set-up flags, and real SRTP sessions keyed
// from the printed and parsed lines.
#include <srtp2/srtp.h>

#include <memory>
#include <string>

#include "platform/os/plat_random.h"
#include "sdp_test_support.h"
#include "signalling/sm_base64.h"

namespace {
using sdptest::SdpTest;

// 40 base64 characters carry 40 * 6 / 8 = 30 bytes, which is the 16-byte master key plus the
// 14-byte salt of AES_CM_128.
const char kKey40[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// The extra lines follow the m= line, so they belong to the audio media, not to the session. Each
// must bring its own CR LF.
std::string savp_body(const std::string& crypto_lines) {
  return "v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns=-\r\nc=IN IP4 192.0.2.11\r\nt=0 0\r\nm=audio 4000 RTP/SAVP 0\r\n" +
         crypto_lines;
}

// Counts plain substring matches anywhere in the text, not only at line starts, and serves for any
// attribute despite its name.
int crypto_lines_in(const std::string& text, const char* prefix) {
  int n = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) n++;
  return n;
}

TEST_F(SdpTest, CryptoLines) {
  struct Case {
    std::string lines;
    int flags;
    int tag;
  };
  const std::string k = kKey40;
  // A key of 39 characters or the SHA1_32 suite leaves no usable line: flags 0x400 and tag 0. Of
  // two usable lines the one without UNENCRYPTED_SRTCP wins in either order, hence tag 3 and then
  // tag 4. When it is the only line it is taken, and the flags become 1 + 4 = 5; that case also
  // shows that a lower-case suite name and the lifetime and MKI after the key are accepted.
  const Case cases[] = {
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k.substr(0, 39) + "\r\n", 0x400, 0},
      {"a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + k + "\r\n", 0x400, 0},
      {"a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\r\na=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" + k +
           " UNENCRYPTED_SRTCP\r\n",
       1, 3},
      {"a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + k + " UNENCRYPTED_SRTCP\r\na=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" +
           k + "\r\n",
       1, 4},
      {"a=crypto:5 aes_cm_128_hmac_sha1_80 inline:" + k + "|2^20|1:32 UNENCRYPTED_SRTCP\r\n", 5, 5},
  };
  for (const auto& c : cases) {
    std::unique_ptr<SmSDP> sdp(sdptest::parse(savp_body(c.lines), 0xA));
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(c.flags, sdp->m_crypto[0].m_flags);
    EXPECT_EQ(c.tag, sdp->m_crypto[0].m_tag);
  }
  // A crypto line on a plain line is dropped.
  std::string avp = "v=0\r\no=b 1 1 IN IP4 192.0.2.11\r\ns=-\r\nc=IN IP4 192.0.2.11\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
                    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\r\n";
  std::unique_ptr<SmSDP> plain(sdptest::parse(avp, 0xA));
  EXPECT_EQ(0, plain->m_crypto[0].m_flags);
  EXPECT_TRUE(logged("SDP a:crypto ignored (RTP/AVP proto)"));
}

TEST_F(SdpTest, Fingerprints) {
  std::string pairs;
  // One pair more than the 64 bytes a descriptor keeps: 00:01 up to 40 in hex, so two digits are
  // enough for each.
  for (int i = 0; i < 65; i++) {
    char b[4];
    snprintf(b, sizeof b, "%02X", i);
    pairs += (i ? ":" : "") + std::string(b);
  }
  SmCryptoDescr d;
  d.ParseFingerprint(256, pairs.c_str());
  // The 65th pair is dropped rather than failing the parse, so the last byte kept is 63.
  EXPECT_EQ(64, d.m_fingerprint_length);
  EXPECT_EQ(63, d.m_fingerprint[63]);
  // 32 pairs and the 31 colons between them make 32 * 3 - 1 = 95 characters. Parsing into the same
  // descriptor must also shrink the length from 64 to 32.
  d.ParseFingerprint(256, pairs.substr(0, 32 * 3 - 1).c_str());
  EXPECT_EQ(32, d.m_fingerprint_length);
  // Enough for the longest fingerprint: 64 pairs, 63 colons and the terminator are 128 + 63 + 1 =
  // 192.
  char text[192];
  d.FingerprintText(text, sizeof text);
  EXPECT_EQ(pairs.substr(0, 32 * 3 - 1), text);
  uint8_t big[65] = {0};
  // Unlike the parser, the setter refuses 65 bytes outright and leaves the earlier 32-byte
  // fingerprint in place.
  EXPECT_FALSE(d.SetFingerprint(big, 65, 1));
  EXPECT_EQ(32, d.m_fingerprint_length);

  // A body with crypto (tag 2) and a fingerprint: DTLS and SDES; the answer keys SDES
  // alone, under the tag of the offered crypto line.
  std::string body = savp_body("a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey40) +
                               "\r\na=fingerprint:sha-256 " + pairs.substr(0, 32 * 3 - 1) + "\r\na=setup:actpass\r\n");
  std::unique_ptr<SmSDP> sdp(sdptest::parse(body, 0xA));
  // 3 is SDES (1) plus DTLS (2): both ways of keying were read from the one media section.
  EXPECT_EQ(3, sdp->m_crypto[0].m_flags);
  EXPECT_EQ(2, sdp->m_crypto[0].m_tag);
  EXPECT_EQ(3, sdp->m_crypto[0].m_setup);
  EXPECT_EQ(32, sdp->m_crypto[0].m_fingerprint_length);
  XKVList* codecs = xkvlist_new();
  xkvlist_add_empty(codecs, "PCMU");
  // Parsing does not settle which side the description is for, so it is marked as an offer by hand
  // before an answer is derived from it.
  sdp->m_is_offer = 1;
  std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(sdp.get(), nullptr, 1u << 3, 0, codecs, "", 0x802));
  xkvlist_free(codecs);
  EXPECT_EQ(1, answer->m_crypto[0].m_flags);
  EXPECT_EQ(2, answer->m_crypto[0].m_tag);
  std::string printed = answer->Print().GetString();
  EXPECT_EQ(std::string::npos, printed.find("a=fingerprint")) << printed;
}

TEST_F(SdpTest, SetupCryptoFlags) {
  SmSDP sdp;
  // The second argument picks the media slot: 3 + 4 lands in slot 0 as 7, and 1 + 8 in slot 1 as
  // 9.
  sdp.SetupCrypto(3 + 4, 0, 1, 3);
  EXPECT_EQ(7, sdp.m_crypto[0].m_flags);
  sdp.SetupCrypto(1 + 8, 1, 1, 3);
  EXPECT_EQ(9, sdp.m_crypto[1].m_flags);
  sdp.m_crypto[0].Clear();
  uint32_t mask = 1u << 3;
  XKVList* codecs = xkvlist_new();
  xkvlist_add_empty(codecs, "PCMU");
  // Here encryption is offered as a capability only. The m= line stays RTP/AVP, so a peer that
  // ignores the tcap, acap and pcfg lines can still answer with plain RTP, while one that knows
  // them can choose RTP/SAVP with the crypto line.
  std::unique_ptr<SmSDP> offer(SmSDP::OfferSDP(mask, 0, codecs, nullptr, 4000, 0, 0x5));
  std::string printed = offer->Print().GetString();
  EXPECT_NE(std::string::npos, printed.find("m=audio 4000 RTP/AVP 0 101\r\n")) << printed;
  EXPECT_NE(std::string::npos, printed.find("a=tcap:1 RTP/SAVP\r\na=acap:1 crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"));
  EXPECT_NE(std::string::npos, printed.find("\r\na=pcfg:1 t=1 a=1\r\n"));
  // Copies drop the capability flag and keep the key.
  SmCryptoDescr copy;
  copy.CopyFrom(offer->m_crypto[0]);
  EXPECT_EQ(1, copy.m_flags);
  EXPECT_EQ(0, memcmp(copy.m_key, offer->m_crypto[0].m_key, 30));
  xkvlist_free(codecs);
}

// A failed offer is still returned as an object, with status -1. Callers have to look at m_status,
// not at the pointer.
TEST_F(SdpTest, KeyFailureFailsTheOffer) {
  XKVList* codecs = xkvlist_new();
  xkvlist_add_empty(codecs, "PCMU");
  plat::random_fake_failure(5);
  std::unique_ptr<SmSDP> offer(SmSDP::OfferSDP(1u << 3, 0, codecs, nullptr, 4000, 0, 0xE));
  // Switched off before the DTLS offer below, so that offer's failure comes from DTLS being
  // unavailable and not from the random source.
  plat::random_fake_failure(0);
  EXPECT_EQ(-1, offer->m_status);
  EXPECT_TRUE(logged("libSRTP: could not create random key"));
  // No key flag may remain when the key could not be made, or a descriptor without a key would
  // look usable.
  EXPECT_EQ(0, offer->m_crypto[0].m_flags);
  std::unique_ptr<SmSDP> dtls(SmSDP::OfferSDP(1u << 3, 0, codecs, nullptr, 4000, 0, 0xD));
  EXPECT_EQ(-1, dtls->m_status);
  EXPECT_TRUE(logged("DTLS-SRTP not available"));
  xkvlist_free(codecs);
}

TEST_F(SdpTest, KeysNeverReachTheLog) {
  std::string text = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey40) + "|2^20\r\nx";
  // Only the key is masked: the five asterisks end at the '|', and the lifetime and the following
  // line stay readable.
  EXPECT_EQ("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:*****|2^20\r\nx", std::string(sdp_log_text(text.c_str())));
  std::unique_ptr<SmSDP> sdp(sdptest::parse(savp_body("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey40) + "\r\n"), 0xA));
  EXPECT_EQ(std::string::npos, sdptest::log_text().find(kKey40));
}

// An offer's printed key and the key the peer answers with key two SRTP sessions each way.
TEST_F(SdpTest, SrtpRoundTripWithNegotiatedKeys) {
  // libsrtp must be initialised before the first srtp_create.
  ASSERT_EQ(srtp_err_status_ok, srtp_init());
  XKVList* codecs = xkvlist_new();
  xkvlist_add_empty(codecs, "PCMU");
  std::unique_ptr<SmSDP> offer(SmSDP::OfferSDP(1u << 3, 0, codecs, nullptr, 4000, 0, 0xE));
  ASSERT_EQ(1, offer->m_status);
  std::string offer_text = offer->Print().GetString();
  // The peer parses our offer and answers with a fresh key under our tag.
  std::unique_ptr<SmSDP> seen(sdptest::parse(offer_text, 0xF));
  seen->m_is_offer = 1;
  ASSERT_EQ(1, seen->m_crypto[0].m_flags);
  std::unique_ptr<SmSDP> answer(SmSDP::AnswerSDP(seen.get(), nullptr, 1u << 3, 0, codecs, "", 0xE));
  ASSERT_EQ(1, answer->m_status);
  // Set before printing so that the answer's text carries it; in SDP a port of 0 marks a media
  // line as refused.
  answer->FindMedia(0, 0xFFFFFFFFu)->port = 5000;
  std::string answer_text = answer->Print().GetString();
  std::unique_ptr<SmSDP> back(sdptest::parse(answer_text, 0xF));
  ASSERT_EQ(1, back->m_crypto[0].m_flags);
  EXPECT_EQ(1, back->m_crypto[0].m_tag);
  // Each side must send under its own key. An answer that echoed the offered key would pass the
  // tag check above but fail here.
  EXPECT_NE(0, memcmp(back->m_crypto[0].m_key, offer->m_crypto[0].m_key, 30));

  // Our outgoing key (from the offer) against the peer's view of it.
  auto session = [](const uint8_t* key, srtp_ssrc_type_t type) {
    srtp_policy_t policy;
    memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = const_cast<uint8_t*>(key);
    policy.window_size = 1024;
    srtp_t s = nullptr;
    EXPECT_EQ(srtp_err_status_ok, srtp_create(&s, &policy));
    return s;
  };
  // Direction 0 is offerer to answerer, direction 1 the way back. The sender uses the key as
  // generated and the receiver the key parsed from the printed text, so an error in printing or
  // parsing the base64 breaks authentication.
  for (int direction = 0; direction < 2; direction++) {
    const uint8_t* sender_key = direction == 0 ? offer->m_crypto[0].m_key : answer->m_crypto[0].m_key;
    const uint8_t* receiver_key = direction == 0 ? seen->m_crypto[0].m_key : back->m_crypto[0].m_key;
    srtp_t tx = session(sender_key, ssrc_any_outbound), rx = session(receiver_key, ssrc_any_inbound);
    // A 12-byte RTP header (version 2, payload type 0, sequence 1, timestamp 160) and 160 payload
    // bytes. The trailer room is required because srtp_protect appends its tag in place.
    uint8_t packet[12 + 160 + SRTP_MAX_TRAILER_LEN] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 160, 0x12, 0x34, 0x56, 0x78};
    for (int i = 0; i < 160; i++) packet[12 + i] = static_cast<uint8_t>(i);
    int length = 12 + 160;
    ASSERT_EQ(srtp_err_status_ok, srtp_protect(tx, packet, &length));
    // The SHA1_80 suite adds an 80-bit tag, so 172 bytes become 182; srtp_unprotect checks the tag
    // and takes it off again.
    EXPECT_EQ(12 + 160 + 10, length);
    ASSERT_EQ(srtp_err_status_ok, srtp_unprotect(rx, packet, &length));
    EXPECT_EQ(12 + 160, length);
    // Payload byte i was filled with i, so 99 here shows that the payload was really decrypted.
    EXPECT_EQ(99, packet[12 + 99]);
    srtp_dealloc(tx);
    srtp_dealloc(rx);
  }
  xkvlist_free(codecs);
}

// An SDES+DTLS description read and printed again, round after round, keeps one
// fingerprint and one setup line per media line, whether they came at media or at
// session level (the crypto block writes them from the descriptor).
TEST_F(SdpTest, SdesAndDtlsPrintOneFingerprintPerRound) {
  const std::string fingerprint =
      "a=fingerprint:sha-256 "
      "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
      "a=setup:actpass\r\n";
  const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey40) + "\r\n";
  struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"at media level", savp_body(crypto + fingerprint)},
      {"at session level", "v=0\r\no=bob 1 1 IN IP4 192.0.2.11\r\ns=-\r\nc=IN IP4 192.0.2.11\r\nt=0 0\r\n" + fingerprint +
                               "m=audio 4000 RTP/SAVP 0\r\n" + crypto},
      {"twice at media level", savp_body(crypto + fingerprint + fingerprint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.body;
    // Each round parses what the previous one printed, so a line that is doubled or lost once
    // shows up in the counts.
    for (int round = 0; round < 3; round++) {
      std::unique_ptr<SmSDP> sdp(sdptest::parse(text, 0xA));
      ASSERT_EQ(1, sdp->m_status) << text;
      EXPECT_EQ(SM_CRYPTO_SDES | SM_CRYPTO_DTLS, sdp->m_crypto[0].m_flags) << text;
      EXPECT_EQ(3, sdp->m_crypto[0].m_setup);
      // Emptied before Print so that nothing held there can reach the next round's text.
      sdp->m_raw.Empty();
      text = sdp->Print().GetString();
      // Exactly one, even for the case that starts with two copies: the first round already has to
      // merge them.
      EXPECT_EQ(1, crypto_lines_in(text, "a=fingerprint:")) << "round " << round << ":\n" << text;
      EXPECT_EQ(1, crypto_lines_in(text, "a=setup:")) << "round " << round << ":\n" << text;
      EXPECT_EQ(1, crypto_lines_in(text, "a=crypto:")) << text;
    }
  }
}

}  // namespace
