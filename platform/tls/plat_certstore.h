// Certificate stores and chain checks of the TLS stand-in, on OpenSSL. A store is a
// folder of PEM files, each holding a certificate (first), optionally the rest of its
// chain, and optionally its private key; certificates are found by the SHA-1 hash of
// their DER form. The user's store is $XDG_CONFIG_HOME/softphone/certs (default
// ~/.config/softphone/certs), the machine's /etc/softphone/certs; both can be moved.
// Chain checks answer the trust bits and policy errors of the system's certificate
// engine, so callers report them under the usual names. Thread-safe; objects are not
// shared between threads without the caller's lock.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {
namespace tls {

// Trust-status bits of a built chain.
constexpr uint32_t kTrustIsNotTimeValid = 0x00000001;
constexpr uint32_t kTrustIsNotTimeNested = 0x00000002;
constexpr uint32_t kTrustIsRevoked = 0x00000004;
constexpr uint32_t kTrustIsNotSignatureValid = 0x00000008;
constexpr uint32_t kTrustIsNotValidForUsage = 0x00000010;
constexpr uint32_t kTrustIsUntrustedRoot = 0x00000020;
constexpr uint32_t kTrustRevocationStatusUnknown = 0x00000040;
constexpr uint32_t kTrustIsCyclic = 0x00000080;
constexpr uint32_t kTrustInvalidExtension = 0x00000100;
constexpr uint32_t kTrustInvalidPolicyConstraints = 0x00000200;
constexpr uint32_t kTrustInvalidBasicConstraints = 0x00000400;
constexpr uint32_t kTrustInvalidNameConstraints = 0x00000800;
constexpr uint32_t kTrustHasNotSupportedNameConstraint = 0x00001000;
constexpr uint32_t kTrustHasNotDefinedNameConstraint = 0x00002000;
constexpr uint32_t kTrustHasNotPermittedNameConstraint = 0x00004000;
constexpr uint32_t kTrustHasExcludedNameConstraint = 0x00008000;
constexpr uint32_t kTrustIsPartialChain = 0x00010000;
constexpr uint32_t kTrustCtlIsNotTimeValid = 0x00020000;
constexpr uint32_t kTrustCtlIsNotSignatureValid = 0x00040000;
constexpr uint32_t kTrustCtlIsNotValidForUsage = 0x00080000;
constexpr uint32_t kTrustIsOfflineRevocation = 0x01000000;
constexpr uint32_t kTrustNoIssuanceChainPolicy = 0x02000000;

// Policy errors of the SSL policy check.
constexpr uint32_t kPolicyOk = 0;
constexpr uint32_t kPolicyExpired = 0x800B0101;
constexpr uint32_t kPolicyUntrustedRoot = 0x800B0109;
constexpr uint32_t kPolicyChaining = 0x800B010A;
constexpr uint32_t kPolicyNameMismatch = 0x800B010F;
constexpr uint32_t kPolicyWrongUsage = 0x800B0110;
constexpr uint32_t kPolicyRevoked = 0x80092010;
constexpr uint32_t kPolicyNoRevocationCheck = 0x80092012;
constexpr uint32_t kPolicyBadSignature = 0x80096004;
constexpr uint32_t kPolicyBasicConstraints = 0x80096019;
constexpr uint32_t kPolicyInvalidName = 0x800B0114;

enum StoreKind { kStoreUser = 0, kStoreMachine = 1 };

struct Certificate;  // a certificate, its key when it is our own, and its companions
struct Store;

// Moves a store's folder (null: back to the default). For deployments and tests.
void store_set_folder(StoreKind kind, const char* folder);
// The folder in use, into buffer; false when it does not fit.
bool store_folder(StoreKind kind, char* buffer, size_t size);

// Null when the folder cannot be read; *os_error then holds the errno value. A folder
// that does not exist is an empty store.
Store* store_open(StoreKind kind, int* os_error);
void store_close(Store* store);
// The certificate whose SHA-1 hash is the 20 bytes given, with the key from its file
// (or from key_source when given: a PEM file path or PEM text); null when absent.
Certificate* store_find_sha1(Store* store, const uint8_t* hash, size_t length, const char* key_source);
// Walks the store in file-name order: the certificate after *cursor (start at 0), or
// null at the end. Only certificates whose key is in their file are visited.
Certificate* store_next(Store* store, int* cursor);

// A certificate from a PEM file or PEM text, with its key from the same source or
// key_source. Null on failure; *error_text (when given) then tells why.
Certificate* certificate_load(const char* source, const char* key_source, const char** error_text);
// True when the text names a PEM file or is PEM text rather than a thumbprint.
bool certificate_source_is_pem(const char* text);

Certificate* certificate_addref(Certificate* cert);
void certificate_release(Certificate* cert);
bool certificate_has_key(const Certificate* cert);
// The one-line X.500 form of the subject or issuer ("CN=a, O=b"); false on failure,
// with an empty text.
bool certificate_name(const Certificate* cert, bool issuer, char* out, size_t size);
// Validity bounds in seconds since 1970; false when they cannot be read.
bool certificate_validity(const Certificate* cert, int64_t* not_before, int64_t* not_after);
int certificate_extension_count(const Certificate* cert);
// Dotted object identifier and value bytes (owned by the certificate) of one extension.
bool certificate_extension(const Certificate* cert, int index, char* oid, size_t oid_size, const uint8_t** value,
                           size_t* length);
// The certificates that came with it (rest of its file, or the rest of a peer's chain).
int certificate_companion_count(const Certificate* cert);
// The subject or issuer of one of them, as certificate_name.
bool certificate_companion_name(const Certificate* cert, int index, bool issuer, char* out, size_t size);
// SHA-1 of the DER form into 20 bytes.
bool certificate_sha1(const Certificate* cert, uint8_t out[20]);
// True when it may authenticate a TLS client and was issued by one of the DER-encoded
// distinguished names (or by an issuer of its companions).
bool certificate_client_for_issuers(const Certificate* cert, const uint8_t* const* names, const size_t* lengths,
                                    int count);

struct ChainOptions {
  bool server_usage;       // the certificate must authenticate a server (else a client)
  const char* trusted_ca;  // extra trusted authorities: PEM file or folder, or null
  const char* crl;         // revocation list PEM file, or null (no revocation check)
};
struct Chain;
// Builds and checks the chain with the system's default authorities plus the options.
// 0 with the chain and its trust bits, or a non-zero failure (nothing built).
uint32_t chain_build(const Certificate* cert, const ChainOptions& options, Chain** chain, uint32_t* trust_status);
// The SSL policy over a built chain: 0, or a policy error. The name, when given, must
// match the certificate (a numeric address is checked against its IP entries).
uint32_t chain_check_policy(const Chain* chain, const char* target_name, uint32_t* policy_error);
void chain_free(Chain* chain);

}  // namespace tls
}  // namespace plat
