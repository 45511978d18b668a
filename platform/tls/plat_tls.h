// The TLS stand-in for the system's security-support interface, on OpenSSL 3 with
// memory BIOs: credentials (one SSL_CTX each, shared by reference), client and server
// contexts stepped with token buffers, stream sizes and other context attributes,
// record encryption and decryption, and the shutdown token. Status values are those of
// the system interface so that callers trace the usual codes. Nothing here touches a
// socket: callers move every byte. One context is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/tls/plat_certstore.h"

namespace plat {
namespace tls {

constexpr int32_t kOk = 0;
constexpr int32_t kContinueNeeded = 0x00090312;
constexpr int32_t kContextExpired = 0x00090317;
constexpr int32_t kIncompleteCredentials = 0x00090320;
constexpr int32_t kRenegotiate = 0x00090321;
constexpr int32_t kInvalidHandle = static_cast<int32_t>(0x80090301);
constexpr int32_t kUnsupportedFunction = static_cast<int32_t>(0x80090302);
constexpr int32_t kInternalError = static_cast<int32_t>(0x80090304);
constexpr int32_t kInvalidToken = static_cast<int32_t>(0x80090308);
constexpr int32_t kLogonDenied = static_cast<int32_t>(0x8009030C);
constexpr int32_t kNoCredentials = static_cast<int32_t>(0x8009030E);
constexpr int32_t kMessageAltered = static_cast<int32_t>(0x8009030F);
constexpr int32_t kIncompleteMessage = static_cast<int32_t>(0x80090318);
constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0x80090321);
constexpr int32_t kIllegalMessage = static_cast<int32_t>(0x80090326);
constexpr int32_t kCertUnknown = static_cast<int32_t>(0x80090327);
constexpr int32_t kDecryptFailure = static_cast<int32_t>(0x80090330);
constexpr int32_t kAlgorithmMismatch = static_cast<int32_t>(0x80090331);

// Protocol versions as on the wire.
constexpr int kSsl2 = 0x0002;
constexpr int kSsl3 = 0x0300;
constexpr int kTls10 = 0x0301;
constexpr int kTls11 = 0x0302;
constexpr int kTls12 = 0x0303;
constexpr int kTls13 = 0x0304;

enum CredentialUse { kInbound = 1, kOutbound = 2 };

struct CredentialRequest {
  CredentialUse use;
  const Certificate* certificate;  // own certificate with its key, or null
  int min_version;                 // 0: the library's lowest allowed
  int max_version;                 // 0: the library's highest
  const char* cipher_list;         // ":"-separated; "TLS_" names are TLS 1.3 suites; or null
  const char* client_ca;           // authorities named to clients asked for a certificate, or null
};

struct Credential;
struct Context;

// Memory that a step hands out; free it with buffer_free.
struct Buffer {
  uint8_t* data;
  size_t length;
};
void buffer_free(Buffer* buffer);

int32_t credential_acquire(const CredentialRequest& request, Credential** out);
// Contexts made from a credential keep it alive; the last release frees it.
Credential* credential_addref(Credential* credential);
void credential_release(Credential* credential);

// One client step. *context null: a new context for the target (server name
// indication for a host name). On later steps the credential may be a new one
// (a client certificate picked after kIncompleteCredentials); the input of the
// interrupted step is given again and is not read twice. *extra: bytes at the end of
// the input that were not consumed. Answers kContinueNeeded, kOk (done),
// kIncompleteMessage (nothing consumed), kIncompleteCredentials or a failure.
int32_t initialize_context(Credential* credential, Context** context, const char* target, const uint8_t* input,
                           size_t length, Buffer* token, size_t* extra);
// One server step; ask_certificate requests (and requires) the client's certificate.
int32_t accept_context(Credential* credential, Context** context, bool ask_certificate, const uint8_t* input,
                       size_t length, Buffer* token, size_t* extra);
void context_delete(Context* context);

struct StreamSizes {
  uint32_t header;
  uint32_t trailer;
  uint32_t maximum_message;
  uint32_t buffers;
  uint32_t block_size;
};
int32_t query_stream_sizes(const Context* context, StreamSizes* sizes);
// The peer's certificate with the rest of its chain as companions (release it), or null.
Certificate* query_peer_certificate(const Context* context);
// The authorities the server named when it asked for a client certificate, as DER
// names owned by the context until its next step. kOk also when it named none.
int32_t query_issuer_list(const Context* context, const uint8_t* const** names, const size_t** lengths, int* count);
// Negotiated protocol text ("TLSv1.3") and cipher name, for traces.
const char* query_protocol(const Context* context);
const char* query_cipher(const Context* context);

// Encrypts length bytes found at buffer + header into records written from buffer[0];
// *record_length receives the bytes to send. kBufferTooSmall when they would pass
// capacity.
int32_t encrypt_message(Context* context, uint8_t* buffer, size_t capacity, size_t header, size_t length,
                        size_t* record_length);
// Decrypts the first record of the input in place: *data and *data_length (possibly 0)
// point into it. *extra: bytes after that record. *token: bytes the context must send
// in answer (key updates), or empty. kIncompleteMessage without a whole record;
// kContextExpired on the peer's close notification.
int32_t decrypt_message(Context* context, uint8_t* input, size_t length, uint8_t** data, size_t* data_length,
                        size_t* extra, Buffer* token);
// Marks the context for shutdown: its next step with no input yields the close
// notification as the token.
int32_t apply_shutdown(Context* context);

// Text for a status, with the library's reason for the calling thread's latest
// failure when that failure had this status. Per-thread buffer.
const char* status_text(int32_t status);

}  // namespace tls
}  // namespace plat
