/*
 * Exercises the TLS layer through credentials, contexts and buffers, with both ends in one process
 * and bytes passed in memory instead of over a socket. A credential has to be acquired before a
 * context can be stepped with it, and the tests check status codes together with what is left in
 * the output arguments.
 */
#include "plat_tls.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tls_cert_helper.h"

using namespace plat::tls;

namespace {

TEST(PlatTls, StatusTexts) {
  EXPECT_STREQ(status_text(kIncompleteMessage), "The supplied message is incomplete.");
  EXPECT_EQ(status_text(0x12345), nullptr);
  CredentialRequest request{};
  // No certificate is set either, yet the status expected is the one for the unusable cipher list.
  request.use = kInbound;
  request.cipher_list = "NO-SUCH-CIPHER";
  Credential* cred = nullptr;
  EXPECT_EQ(credential_acquire(request, &cred), kAlgorithmMismatch);
  EXPECT_EQ(cred, nullptr);
  // The failure's reason follows the status text.
  EXPECT_NE(strstr(status_text(kAlgorithmMismatch), "no cipher of the list is known"), nullptr);
}

TEST(PlatTls, RefusesOldProtocols) {
  for (int version : {kSsl2, kSsl3}) {
    CredentialRequest request{};
    request.use = kOutbound;
    request.min_version = request.max_version = version;
    Credential* cred = nullptr;
    EXPECT_EQ(credential_acquire(request, &cred), kAlgorithmMismatch) << version;
  }
}

TEST(PlatTls, ServerStepConsumesWholeRecordsOnly) {
  SelfSigned m;
  Certificate* cert = certificate_load(m.file.c_str(), nullptr, nullptr);
  CredentialRequest request{};
  request.use = kInbound;
  request.certificate = cert;
  Credential* cred = nullptr;
  ASSERT_EQ(credential_acquire(request, &cred), kOk);
  // Released before the handshake starts, so the credential has to hold on its own to what it
  // needs of the certificate.
  certificate_release(cert);

  // The client's first flight, cut short.
  CredentialRequest client_request{};
  client_request.use = kOutbound;
  Credential* client_cred = nullptr;
  ASSERT_EQ(credential_acquire(client_request, &client_cred), kOk);
  Context* client = nullptr;
  Buffer hello{nullptr, 0};
  size_t extra = 0;
  ASSERT_EQ(initialize_context(client_cred, &client, "sip.test", nullptr, 0, &hello, &extra), kContinueNeeded);
  // Leaves the cut below inside the record's body, well past its five header bytes.
  ASSERT_GT(hello.length, 10u);

  Context* server = nullptr;
  Buffer token{nullptr, 0};
  EXPECT_EQ(accept_context(cred, &server, false, hello.data, hello.length - 1, &token, &extra), kIncompleteMessage);
  EXPECT_EQ(token.length, 0u);
  // The whole record then goes through as if never seen before.
  EXPECT_EQ(accept_context(cred, &server, false, hello.data, hello.length, &token, &extra), kContinueNeeded);
  EXPECT_GT(token.length, 0u);
  EXPECT_EQ(extra, 0u);
  buffer_free(&token);

  Context* other = nullptr;
  // A handshake record header announcing 65535 bytes, more than a TLS record may hold. It must be
  // refused from the header alone, not reported as incomplete.
  const uint8_t huge[5] = {0x16, 0x03, 0x01, 0xff, 0xff};
  EXPECT_EQ(accept_context(cred, &other, false, huge, sizeof(huge), &token, &extra), kIllegalMessage);
  buffer_free(&hello);
  context_delete(client);
  context_delete(server);
  context_delete(other);
  credential_release(client_cred);
  credential_release(cred);
}

}  // namespace
