/*
 * Checks the Base64 encoder and decoder against fixed vectors, against OpenSSL and against each
 * other. The helpers encode and decode turn a negative result into "<fail>", so verdicts and
 * outputs can share one table. The remaining tests call the functions directly to pin down exact
 * capacities, the terminator and null arguments.
 */
#include "util/ksip_base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/random.h>

#include <string>
#include <vector>

static std::string encode(const std::string& bytes) {
  // Room for the padding and terminator: one byte gives 1 + 8 = 9, where 5 are needed.
  std::vector<char> out(bytes.size() * 4 / 3 + 8);
  int n = ksip_base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(), out.size());
  return n < 0 ? "<fail>" : std::string(out.data(), static_cast<size_t>(n));
}

static std::string decode(const char* text, size_t capacity = 256) {
  // The extra byte keeps the output pointer non-null at capacity 0, since a null output asks for
  // counting only.
  std::vector<unsigned char> out(capacity + 1);
  int n = ksip_base64_decode(text, out.data(), capacity);
  return n < 0 ? "<fail>" : std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

TEST(KsipBase64, RfcVectorsBothWays) {
  struct {
    const char* plain;
    const char* encoded;
  } vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(encode(v.plain), v.encoded);
    EXPECT_EQ(decode(v.encoded), v.plain);
  }
}

TEST(KsipBase64, EncodeMatchesOpenSslOnRandomInput) {
  for (int round = 0; round < 200; ++round) {
    unsigned char bytes[97];
    // Lengths run from 0 to 96 and start again, so the three possible remainders modulo 3, and
    // with them the padding forms, are covered.
    size_t n = static_cast<size_t>(round % 97);
    ASSERT_EQ(getrandom(bytes, n, 0), static_cast<ssize_t>(n));
    // The longest input, 96 bytes, encodes to 128 characters plus a terminator, which fits in 140.
    unsigned char expected[140];
    int m = EVP_EncodeBlock(expected, bytes, static_cast<int>(n));
    char out[140];
    ASSERT_EQ(ksip_base64_encode(bytes, n, out, sizeof(out)), m);
    // The extra byte compares the terminator too.
    EXPECT_EQ(memcmp(out, expected, static_cast<size_t>(m) + 1), 0);
    unsigned char back[100];
    ASSERT_EQ(ksip_base64_decode(out, back, n), static_cast<int>(n));  // exact capacity suffices
    EXPECT_EQ(memcmp(back, bytes, n), 0);
  }
}

TEST(KsipBase64, EncodeCapacity) {
  const unsigned char one[] = {'f'};
  char out[8];
  EXPECT_EQ(ksip_base64_encode(one, 1, out, 4), -1);  // no room for the terminator
  EXPECT_EQ(ksip_base64_encode(one, 1, out, 5), 4);
  EXPECT_STREQ(out, "Zg==");
  // Even an empty input needs one byte for the terminator.
  EXPECT_EQ(ksip_base64_encode(one, 0, out, 0), -1);
  EXPECT_EQ(ksip_base64_encode(one, 0, out, 1), 0);
}

// Padding must complete its block and end the text apart from white space. In "Zh==" the "h" is
// 33, binary 100001, whose low four bits belong to no byte and must be zero; "Zg==" passes because
// "g" is 32.
TEST(KsipBase64, DecodeVerdicts) {
  struct {
    const char* text;
    const char* result;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},   // line breaks are white space
      {" Zm9v YmE= \n", "fooba"},
      {"Zg= =", "f"},               // white space between the two pads
      {"Zg==x", "<fail>"},          // letters after the padding
      {"Zm8=Zm8=", "<fail>"},
      {"=Zm8", "<fail>"},           // "=" at a block start
      {"Z===", "<fail>"},           // "=" after the first character
      {"Zg=", "<fail>"},            // one "=" where two are needed
      {"Zh==", "<fail>"},           // left-over bits not zero
      {"Zm9", "<fail>"},            // ends inside a block
      {"Zm9v*", "<fail>"},          // outside the alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.result) << c.text;
  // The text holds 6 bytes, one more than the capacity, and the call fails instead of returning
  // the first 5.
  EXPECT_EQ(decode("Zm9vYmFy", 5), "<fail>");  // output overflow
  EXPECT_EQ(ksip_base64_decode("Zm9vYmFy", nullptr, 0), 6);  // counting only
  EXPECT_EQ(ksip_base64_decode(nullptr, nullptr, 0), -1);
}
