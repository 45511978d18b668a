// The endpoint's Base64 against the standard's vectors and OpenSSL.
#include "signalling/sm_base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>

namespace {

// Checks base64_encode and base64_decode with known vectors, with random data compared against
// OpenSSL, and with malformed input. This helper sizes the buffer and trims it to the returned
// length, and the tests own and free the arrays the decoder returns.
std::string encode(const std::string& in) {
  // Five bytes give 5 / 3 * 4 + 8 = 12, enough for the 8 characters of output and a terminator.
  std::string out(in.size() / 3 * 4 + 8, '\0');
  int n = base64_encode(reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size()), &out[0]);
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Base64, StandardVectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, encode(c.first));
    // Empty text is skipped because the decoder returns null for it, as LenientDecoding expects.
    if (*c.second) {
      std::unique_ptr<uint8_t[]> d(base64_decode(c.second, static_cast<int>(strlen(c.second))));
      ASSERT_TRUE(d);
      EXPECT_EQ(0, memcmp(d.get(), c.first, strlen(c.first))) << c.second;
    }
  }
}

TEST(Base64, MatchesOpenSslOnRandomInput) {
  // The fixed seed repeats the same inputs on every run; lengths run from 0 to 69, so all three
  // padding cases can occur.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    std::string in(rng() % 70, '\0');
    for (auto& ch : in) ch = static_cast<char>(rng());
    std::string ours = encode(in);
    std::string theirs(in.size() / 3 * 4 + 8, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&theirs[0]), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    theirs.resize(static_cast<size_t>(n));
    ASSERT_EQ(theirs, ours);
    if (!ours.empty()) {
      std::unique_ptr<uint8_t[]> d(base64_decode(ours.data(), static_cast<int>(ours.size())));
      ASSERT_EQ(0, memcmp(d.get(), in.data(), in.size()));
    }
  }
}

TEST(Base64, LenientDecoding) {
  // 41 characters are ten groups of four and one left over, which must be refused.
  std::string text(41, 'A');
  EXPECT_EQ(nullptr, base64_decode(text.data(), 41));
  EXPECT_EQ(nullptr, base64_decode("", 0));
  // '*' counts as six zero bits, like 'A'.
  std::unique_ptr<uint8_t[]> a(base64_decode("*B//", 4)), b(base64_decode("AB//", 4));
  // Both texts must decode to the bytes 00 1F FF.
  EXPECT_EQ(0, memcmp(a.get(), b.get(), 3));
}

}  // namespace
