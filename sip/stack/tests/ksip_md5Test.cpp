/*
 * Checks the MD5 code against the published test suite and against OpenSSL. The one-shot call and
 * the sequence of init, updates and final must give the same digest however the input is cut.
 */
#include "util/ksip_md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <string>
#include <vector>

namespace {

// Writes the high four bits of each byte first, the usual order for printed digests.
std::string hex(const uint8_t* d) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

std::string md5(const std::string& in) {
  uint8_t d[KSIP_MD5_DIGEST_SIZE];
  ksip_md5(in.data(), in.size(), d);
  return hex(d);
}

}  // namespace

// The 62-character input leaves no room in its 64-byte block for the padding and length, so it
// needs a second block; the 80-character input is itself longer than one block.
TEST(KsipMd5, Rfc1321TestSuite) {
  struct {
    const char* in;
    const char* out;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : suite) EXPECT_EQ(md5(c.in), c.out) << '"' << c.in << '"';
}

// Random inputs of every length from 0 to 300, fed whole and in uneven pieces, against
// OpenSSL's EVP_md5.
TEST(KsipMd5, EqualsOpenSslForEveryLength) {
  std::vector<uint8_t> data(300);
  ASSERT_EQ(getrandom(data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  for (size_t n = 0; n <= data.size(); ++n) {
    uint8_t theirs[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), n, theirs, &length, EVP_md5(), nullptr), 1);
    ASSERT_EQ(length, 16u);
    uint8_t ours[KSIP_MD5_DIGEST_SIZE];
    ksip_md5(data.data(), n, ours);
    EXPECT_EQ(hex(ours), hex(theirs)) << n << " bytes";

    ksip_md5_t context;
    ksip_md5_init(&context);
    // Pieces stay between 1 and 71 bytes. For n = 97 they are 7, 22 and 67, with 1 byte left over,
    // so one update is longer than a 64-byte block and starts in the middle of one.
    size_t step = n % 7 + 1, done = 0;
    for (; done + step <= n; done += step, step = step * 3 % 71 + 1) ksip_md5_update(&context, data.data() + done, step);
    // Feeds the rest, which may be 0 bytes: with n = 0 this is the only update.
    ksip_md5_update(&context, data.data() + done, n - done);
    ksip_md5_final(ours, &context);
    EXPECT_EQ(hex(ours), hex(theirs)) << n << " bytes in pieces";
    const ksip_md5_t zero = {};
    EXPECT_EQ(memcmp(&context, &zero, sizeof zero), 0) << "final wipes the context";
  }
}
