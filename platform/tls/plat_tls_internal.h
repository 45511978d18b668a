// Shared by the two sources of the TLS stand-in; not for other folders.
#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>

namespace plat {
namespace tls {

struct Certificate {
  std::atomic<int> refs{1};
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;              // only for our own certificates
  STACK_OF(X509)* companions = nullptr;  // chain sent along or kept in the same file
};

// Takes over x509 and companions (either may be null companions).
Certificate* certificate_wrap(X509* x509, EVP_PKEY* key, STACK_OF(X509)* companions);
// Records the library's reason for a failure with the given status, for status_text.
void note_failure(int32_t status);
void note_failure_text(int32_t status, const char* text);
// True for an IPv4 or IPv6 address text.
bool is_numeric_address(const char* text);

}  // namespace tls
}  // namespace plat
