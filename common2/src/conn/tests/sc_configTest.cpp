/*
 * Checks that copying a channel configuration gives the copy its own texts, carries over flags,
 * protocol, client_auth and the name/value pairs, and leaves parent and reserved at zero. The same
 * copy is then overwritten from a source with an oversized pair count, cleared, and finally
 * offered a null source.
 */
#include "tls/sc_config.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(ScConfig, CopyOwnsItsTextsAndSkipsEngineWords) {
  char cert[] = "hex:01", ca[] = "/ca.pem", n1[] = "cipher", v1[] = "TLS_AES_128_GCM_SHA256", n2[] = "tls-target-name",
       v2[] = "sip.test";
  CONN_SC_CONFIG source = {};
  source.certificate = cert;
  source.trusted_ca = ca;
  source.flags = SC_FLAG_MUTUAL_AUTH;
  source.protocol = SC_PROTOCOL_TLSV12;
  // An arbitrary non-null value: together with the non-zero reserved below, it shows that the copy
  // drops both fields.
  source.parent = reinterpret_cast<ISChannel*>(0x1234);
  source.reserved = 7;
  source.client_auth = 1;
  source.pairs[0] = {n1, v1};
  source.pairs[1] = {n2, v2};
  source.pair_count = 2;

  CONN_SC_CONFIG copy = {};
  ASSERT_EQ(sc_config_copy(&source, &copy), 0);
  EXPECT_STREQ(copy.certificate, "hex:01");
  // Equal text at a different address proves the text was duplicated.
  EXPECT_NE(copy.certificate, source.certificate);
  EXPECT_EQ(copy.certificate_key, nullptr);
  EXPECT_STREQ(copy.trusted_ca, "/ca.pem");
  EXPECT_EQ(copy.flags, static_cast<uint32_t>(SC_FLAG_MUTUAL_AUTH));
  EXPECT_EQ(copy.protocol, SC_PROTOCOL_TLSV12);
  EXPECT_EQ(copy.parent, nullptr);
  EXPECT_EQ(copy.reserved, 0u);
  EXPECT_EQ(copy.client_auth, 1);
  EXPECT_STREQ(sc_config_pair(&copy, "tls-target-name"), "sip.test");
  EXPECT_STREQ(sc_config_pair(&copy, "cipher"), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(sc_config_pair(&copy, "crl"), nullptr);

  // Copying again replaces, never leaks; a pair count past the table is cut.
  source.pair_count = 99;
  // With the count cut to SC_MAX_PAIRS, the copy also meets this pair, which has a name but no
  // value.
  source.pairs[2] = {n1, nullptr};
  ASSERT_EQ(sc_config_copy(&source, &copy), 0);
  EXPECT_EQ(copy.pair_count, SC_MAX_PAIRS);
  sc_config_clear(&copy);
  EXPECT_EQ(copy.certificate, nullptr);
  EXPECT_EQ(copy.pair_count, 0);
  EXPECT_EQ(sc_config_copy(nullptr, &copy), 1014);
}

}  // namespace
