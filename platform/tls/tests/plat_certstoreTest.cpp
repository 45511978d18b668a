/*
 * Exercises the certificate store against files made by the SelfSigned helper: where the folders
 * are, finding and walking certificates, and judging a chain. Folder overrides and XDG_CONFIG_HOME
 * outlast a single call, so the tests that change them put them back at the end.
 */
#include "plat_certstore.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tls_cert_helper.h"

using namespace plat::tls;

namespace {

TEST(PlatCertStore, FolderDefaultsAndOverrides) {
  const char* saved_xdg = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards saved_xdg only tells
  // whether the variable was set.
  std::string keep = saved_xdg ? saved_xdg : "";
  char buffer[512];
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ASSERT_TRUE(store_folder(kStoreUser, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "/x/config/softphone/certs");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ASSERT_TRUE(store_folder(kStoreUser, buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer), std::string(getenv("HOME")) + "/.config/softphone/certs");
  ASSERT_TRUE(store_folder(kStoreMachine, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "/etc/softphone/certs");
  store_set_folder(kStoreMachine, "/elsewhere");
  ASSERT_TRUE(store_folder(kStoreMachine, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "/elsewhere");
  // "/elsewhere" needs 11 bytes with its terminator, so a 4-byte buffer must be refused.
  EXPECT_FALSE(store_folder(kStoreMachine, buffer, 4));
  // A null folder removes the override.
  store_set_folder(kStoreMachine, nullptr);
  if (saved_xdg) setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

TEST(PlatCertStore, LookupByHashAndWalk) {
  SelfSigned m;
  store_set_folder(kStoreUser, m.dir.c_str());
  int error = 0;
  Store* store = store_open(kStoreUser, &error);
  ASSERT_NE(store, nullptr);
  Certificate* loaded = certificate_load(m.file.c_str(), nullptr, nullptr);
  ASSERT_NE(loaded, nullptr);
  uint8_t hash[20];
  ASSERT_TRUE(certificate_sha1(loaded, hash));
  Certificate* found = store_find_sha1(store, hash, sizeof(hash), nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(certificate_has_key(found));
  // A SHA-1 hash has 20 bytes, so a length of 19 finds nothing even though the bytes given are
  // right.
  EXPECT_EQ(store_find_sha1(store, hash, 19, nullptr), nullptr);
  // One flipped bit is enough to make the hash match no certificate in the folder.
  hash[0] ^= 1;
  EXPECT_EQ(store_find_sha1(store, hash, sizeof(hash), nullptr), nullptr);
  // Only files with a key are walked: the certificate-only file is passed over.
  int cursor = 0;
  Certificate* first = store_next(store, &cursor);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(store_next(store, &cursor), nullptr);
  char name[256];
  ASSERT_TRUE(certificate_name(found, false, name, sizeof(name)));
  EXPECT_STREQ(name, "O=Test, CN=sip.test");
  certificate_release(first);
  certificate_release(found);
  certificate_release(loaded);
  store_close(store);

  // A folder nobody made is empty; a file is no folder.
  store_set_folder(kStoreUser, (m.dir + "/missing").c_str());
  store = store_open(kStoreUser, &error);
  ASSERT_NE(store, nullptr);
  cursor = 0;
  EXPECT_EQ(store_next(store, &cursor), nullptr);
  store_close(store);
  store_set_folder(kStoreUser, m.file.c_str());
  EXPECT_EQ(store_open(kStoreUser, &error), nullptr);
  EXPECT_EQ(error, ENOTDIR);
  store_set_folder(kStoreUser, nullptr);
}

TEST(PlatCertStore, ChainAndPolicy) {
  SelfSigned m;
  Certificate* cert = certificate_load(m.cert_only.c_str(), nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  // trust is what chain_build reports about the chain, while policy is the verdict of
  // chain_check_policy once a name is taken into account.
  struct Case {
    const char* what;
    bool trusted;
    const char* name;
    uint32_t trust;
    uint32_t policy;
  };
  const Case cases[] = {
      {"untrusted root decided by the policy", false, nullptr, kTrustIsUntrustedRoot, kPolicyUntrustedRoot},
      {"trusted, no name", true, nullptr, 0, kPolicyOk},
      {"trusted, right name", true, "sip.test", 0, kPolicyOk},
      {"trusted, name case folded", true, "SIP.test", 0, kPolicyOk},
      {"trusted, IP entry", true, "127.0.0.1", 0, kPolicyOk},
      {"trusted, other IP", true, "127.0.0.2", 0, kPolicyNameMismatch},
      {"trusted, other name", true, "other.test", 0, kPolicyNameMismatch},
  };
  for (const Case& c : cases) {
    // In the trusted cases the self-signed certificate serves as its own authority file.
    ChainOptions options{true, c.trusted ? m.cert_only.c_str() : nullptr, nullptr};
    Chain* chain = nullptr;
    // 99 is none of the expected values, so a call that leaves its output unwritten fails the
    // comparison.
    uint32_t trust = 99;
    // An untrusted root isn't a build failure: the call still returns 0 and reports the problem
    // through trust.
    ASSERT_EQ(chain_build(cert, options, &chain, &trust), 0u) << c.what;
    EXPECT_EQ(trust, c.trust) << c.what;
    uint32_t policy = 99;
    EXPECT_EQ(chain_check_policy(chain, c.name, &policy), 0u);
    EXPECT_EQ(policy, c.policy) << c.what;
    chain_free(chain);
  }
  // An authority file that doesn't exist does fail the build, and it leaves no chain to free.
  ChainOptions missing{true, "/nonexistent/ca.pem", nullptr};
  Chain* chain = nullptr;
  uint32_t trust = 0;
  EXPECT_NE(chain_build(cert, missing, &chain, &trust), 0u);
  EXPECT_EQ(chain, nullptr);
  certificate_release(cert);
}

}  // namespace
