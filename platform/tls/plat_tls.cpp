/*
 * Runs TLS through OpenSSL over a pair of memory BIOs, so the network side is just byte buffers
 * going in and out. A Credential wraps a configured SSL_CTX, and a Context holds one SSL built
 * from it plus a counted reference to the credential. Client and server handshakes share step(),
 * which feeds whole records to the read BIO, runs SSL_do_handshake and drains the write BIO into
 * the token. Once that reports kOk, encrypt_message and decrypt_message use the same BIOs. The
 * read BIO is emptied after each use, so unconsumed input is reported through extra and must be
 * passed in again. Failure reasons go to per-thread storage, where status_text picks them up.
 */
#include "plat_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "plat_tls_internal.h"

namespace plat {
namespace tls {

// Reference counted: the creator holds the first reference and each Context adds its own. The
// certificate stays null when the request named none.
struct Credential {
  std::atomic<int> refs{1};
  SSL_CTX* ctx = nullptr;
  Certificate* certificate = nullptr;
};

// Belongs to one connection. Once SSL_set_bio has run, freeing ssl also frees both BIOs, so they
// must not be freed separately.
struct Context {
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  Credential* credential = nullptr;
  bool server = false;
  // Set by the first step that gets as far as the handshake. Until then a client step may run
  // without input, because the client speaks first.
  bool started = false;
  bool shutdown_pending = false;
  bool asked_for_certificate = false;  // the client-certificate question was put to the caller
  bool interrupted = false;            // the last step stopped for credentials
  size_t absorbed = 0;                 // input bytes of the interrupted step already read
  // DER copies of the authority names. The two vectors below are parallel views into these bytes,
  // rebuilt by query_issuer_list, so changing issuers leaves them stale.
  std::vector<std::vector<uint8_t>> issuers;
  std::vector<const uint8_t*> issuer_ptrs;
  std::vector<size_t> issuer_lengths;
};

namespace {

// A record starts with a type byte, two version bytes and a two-byte length, which is why the
// length is read at offsets 3 and 4.
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordBody = 16384 + 2048;  // largest ciphertext a peer may send

// The status and text of the latest noted failure belong together: status_text adds the text only
// when it is asked about that same status.
thread_local int32_t t_failure_status;
thread_local char t_failure_text[256];
thread_local char t_status_text[512];

int g_ex_index = -1;
std::once_flag g_ex_once;

// The ex-data slot ties an SSL back to its Context. It is allocated once per process, and
// call_once makes racing threads agree on the same index.
int context_index() {
  std::call_once(g_ex_once, [] { g_ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return g_ex_index;
}

// The caller picks a client certificate when the server asks: the first question
// suspends the handshake; when it resumes, the step's current credential answers.
int client_certificate_question(SSL* ssl, X509** x509, EVP_PKEY** key) {
  Context* c = static_cast<Context*>(SSL_get_ex_data(ssl, context_index()));
  if (!c) return 0;
  // The flag is not reset, so a context suspends for this at most once. A second call answers with
  // whatever credential the context holds by then.
  if (!c->asked_for_certificate) {
    c->asked_for_certificate = true;
    c->issuers.clear();
    STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_X509_NAME allocates the output itself, so the bytes are copied
      // and then freed with OPENSSL_free. A name that fails to encode is left out.
      int n = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
      if (n > 0) c->issuers.emplace_back(der, der + n);
      OPENSSL_free(der);
    }
    // A negative answer makes SSL_do_handshake stop with SSL_ERROR_WANT_X509_LOOKUP, which step
    // reports as kIncompleteCredentials.
    return -1;
  }
  // Read from the context and not from the SSL_CTX, since step may have swapped the credential
  // after the question. Returning 0 continues the handshake without a certificate.
  Certificate* cert = c->credential ? c->credential->certificate : nullptr;
  if (!cert || !cert->key) return 0;
  // OpenSSL takes over the references handed back here, so both counts are raised first. Without
  // that, the Certificate would be left with freed objects.
  X509_up_ref(cert->x509);
  EVP_PKEY_up_ref(cert->key);
  *x509 = cert->x509;
  *key = cert->key;
  return 1;
}

// The peer's chain is judged by the caller once the handshake is done.
int accept_any_chain(int, X509_STORE_CTX*) { return 1; }

// Moves all pending output into malloc memory that buffer_free can release. With nothing pending,
// out is left untouched, so callers must have cleared it beforehand.
bool drain(BIO* bio, Buffer* out) {
  size_t pending = BIO_ctrl_pending(bio);
  if (pending == 0) return true;
  uint8_t* data = static_cast<uint8_t*>(malloc(pending));
  // The unsent bytes are dropped so that they can't turn up at the front of a later token.
  if (!data) {
    (void)BIO_reset(bio);
    return false;
  }
  int n = BIO_read(bio, data, static_cast<int>(pending));
  out->data = data;
  out->length = n > 0 ? static_cast<size_t>(n) : 0;
  return true;
}

// Bytes of the whole records at the front; false when a record header is impossible.
bool whole_records(const uint8_t* in, size_t length, size_t* whole) {
  // With 30 bytes whose first header announces a body of 10, at moves to 15. If the next header
  // announces 20, it needs 25 bytes but only 15 remain, so the loop stops and whole is 15. The
  // offset never passes length, so the unsigned subtraction can't wrap.
  size_t at = 0;
  while (length - at >= kRecordHeader) {
    // The length is big-endian: bytes 0x01 0x02 give 258. Bytes 0x50 0x00 give 20480, above the
    // limit of 18432, and the input is rejected without waiting for the rest.
    size_t body = (static_cast<size_t>(in[at + 3]) << 8) | in[at + 4];
    if (body > kMaxRecordBody) return false;
    if (length - at < kRecordHeader + body) break;
    at += kRecordHeader + body;
  }
  *whole = at;
  return true;
}

bool reason_in(int reason, std::initializer_list<int> reasons) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// Sorts OpenSSL's last error into a status: no common parameters, a certificate problem, or
// kIllegalMessage for everything else, including an empty error queue. It only peeks, because
// note_failure reads the same entry again, so the queue must not be cleared before this call.
int32_t handshake_failure() {
  unsigned long e = ERR_peek_last_error();
  int reason = ERR_GET_REASON(e);
  int32_t status = kIllegalMessage;
  if (reason_in(reason, {SSL_R_NO_SHARED_CIPHER, SSL_R_UNSUPPORTED_PROTOCOL, SSL_R_WRONG_VERSION_NUMBER,
                         SSL_R_NO_PROTOCOLS_AVAILABLE, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION,
                         SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, SSL_R_NO_CIPHERS_AVAILABLE,
                         SSL_R_UNSUPPORTED_SSL_VERSION, SSL_R_VERSION_TOO_LOW, SSL_R_NO_SUITABLE_KEY_SHARE,
                         SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY, SSL_R_NO_SHARED_GROUPS,
                         SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM, SSL_R_TLSV1_ALERT_INAPPROPRIATE_FALLBACK}))
    status = kAlgorithmMismatch;
  else if (reason_in(reason, {SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED,
                              SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, SSL_R_TLSV1_ALERT_UNKNOWN_CA,
                              SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED,
                              SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE, SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN,
                              SSL_R_TLSV1_ALERT_ACCESS_DENIED}))
    status = kCertUnknown;
  note_failure(status);
  return status;
}

// One handshake step for either side. The server flag and ask_certificate shape the SSL only when
// the context is created. *context is set only once construction has succeeded, so a failed
// creation leaves the caller nothing to delete.
int32_t step(Credential* credential, Context** context, bool server, bool ask_certificate, const char* target,
             const uint8_t* input, size_t length, Buffer* token, size_t* extra) {
  // Cleared before the arguments are checked, so early returns also leave an empty token and no
  // extra.
  if (token) *token = Buffer{nullptr, 0};
  if (extra) *extra = 0;
  if (!credential || !context || !token || !extra || (length && !input)) {
    note_failure_text(kInvalidHandle, "missing argument");
    return kInvalidHandle;
  }
  Context* c = *context;
  if (!c) {
    c = new (std::nothrow) Context;
    if (!c) return kInternalError;
    c->ssl = SSL_new(credential->ctx);
    c->rbio = BIO_new(BIO_s_mem());
    c->wbio = BIO_new(BIO_s_mem());
    // Ownership has not yet passed to the SSL here, so each piece is freed by itself; the free
    // functions accept null.
    if (!c->ssl || !c->rbio || !c->wbio) {
      BIO_free(c->rbio);
      BIO_free(c->wbio);
      SSL_free(c->ssl);
      delete c;
      note_failure(kInternalError);
      return kInternalError;
    }
    // An empty read BIO must ask for a retry instead of signalling end of file. That way missing
    // input surfaces as SSL_ERROR_WANT_READ and becomes kContinueNeeded, not a failure.
    BIO_set_mem_eof_return(c->rbio, -1);
    SSL_set_bio(c->ssl, c->rbio, c->wbio);
    SSL_set_ex_data(c->ssl, context_index(), c);
    c->server = server;
    c->credential = credential_addref(credential);
    if (server) {
      SSL_set_accept_state(c->ssl);
      // The callback accepts whatever chain arrives, but a client that sends no certificate at all
      // still fails the handshake.
      if (ask_certificate)
        SSL_set_verify(c->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_chain);
    } else {
      SSL_set_connect_state(c->ssl);
      // Name indication only for host names; an address is never sent as a name.
      if (target && *target && !is_numeric_address(target)) SSL_set_tlsext_host_name(c->ssl, target);
      ERR_clear_error();
    }
    *context = c;
  } else if (c->credential != credential) {
    // The new reference is taken before the old one is dropped. The SSL keeps the SSL_CTX it was
    // created from, so the new credential matters only through the certificate that
    // client_certificate_question takes from it.
    Credential* old = c->credential;
    c->credential = credential_addref(credential);
    credential_release(old);
  }
  // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work could
  // make this step look failed.
  ERR_clear_error();

  // Only an empty step produces the close notification. A step with input runs normally and leaves
  // the flag set.
  if (c->shutdown_pending && length == 0) {
    c->shutdown_pending = false;
    SSL_shutdown(c->ssl);
    ERR_clear_error();
    if (!drain(c->wbio, token)) return kInternalError;
    return kOk;
  }

  size_t skip = 0;
  bool resuming = c->interrupted;
  if (resuming) {
    // If the interrupted step read 1500 of 2000 bytes, the repeated input is taken up at byte
    // 1500, so the handshake doesn't see those records twice. The min keeps length - skip from
    // wrapping when less input is given back.
    skip = std::min(c->absorbed, length);
    c->interrupted = false;
  }
  size_t whole = 0;
  if (!whole_records(input + skip, length - skip, &whole)) {
    note_failure_text(kIllegalMessage, "record header out of range");
    return kIllegalMessage;
  }
  bool first_client_step = !server && !c->started;
  // Without a whole record there is nothing to do, except for the client's opening message or a
  // resumed step, which can both proceed without new bytes. The caller keeps the input and adds to
  // it.
  if (whole == 0 && !resuming && !first_client_step) return kIncompleteMessage;
  c->started = true;
  if (whole) BIO_write(c->rbio, input + skip, static_cast<int>(whole));

  int r = SSL_do_handshake(c->ssl);
  // Must directly follow the handshake call, before other OpenSSL calls can change the state it
  // reads.
  int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
  // Counted before the reset discards it. With length 120, whole 100 and 30 unread, extra becomes
  // 30 + 20 = 50, the tail the caller must keep, such as application data sent right behind the
  // handshake.
  size_t unread = BIO_ctrl_pending(c->rbio);
  (void)BIO_reset(c->rbio);
  *extra = unread + (length - skip - whole);
  int32_t status;
  if (r == 1) {
    status = kOk;
  } else if (error == SSL_ERROR_WANT_READ) {
    status = kContinueNeeded;
  } else if (error == SSL_ERROR_WANT_X509_LOOKUP) {
    c->interrupted = true;
    // With skip 0, whole 1500 and 200 unread, 1300 bytes count as absorbed. extra is then set to 0
    // because the caller presents the entire input again.
    c->absorbed = skip + whole - unread;
    *extra = 0;
    status = kIncompleteCredentials;
  } else {
    status = handshake_failure();
  }
  // A failure may leave an alert for the peer: it goes out as the token.
  if (!drain(c->wbio, token)) return kInternalError;
  ERR_clear_error();
  return status;
}

struct StatusText {
  int32_t status;
  const char* text;
};
// Searched by status_text. The policy values are cast because rows hold signed statuses.
static const StatusText kStatusTexts[] = {
    {kOk, "The operation completed successfully."},
    {kContinueNeeded, "The function completed successfully, but must be called again to complete the context."},
    {kContextExpired, "The context has expired and can no longer be used."},
    {kIncompleteCredentials, "The credentials supplied were not complete, and could not be verified."},
    {kRenegotiate, "The context data must be renegotiated with the peer."},
    {kInvalidHandle, "The handle specified is invalid."},
    {kUnsupportedFunction, "The function requested is not supported."},
    {kInternalError, "An internal error occurred."},
    {kInvalidToken, "The token supplied to the function is invalid."},
    {kLogonDenied, "The logon attempt failed."},
    {kNoCredentials, "No credentials are available in the security package."},
    {kMessageAltered, "The message or signature supplied for verification has been altered."},
    {kIncompleteMessage, "The supplied message is incomplete."},
    {kBufferTooSmall, "The buffers supplied to a function was too small."},
    {kIllegalMessage, "The message received was unexpected or badly formatted."},
    {kCertUnknown, "An unknown error occurred while processing the certificate."},
    {kDecryptFailure, "The specified data could not be decrypted."},
    {kAlgorithmMismatch, "The client and server cannot communicate, because they do not possess a common algorithm."},
    {static_cast<int32_t>(kPolicyExpired), "A required certificate is not within its validity period."},
    {static_cast<int32_t>(kPolicyUntrustedRoot), "A certificate chain terminated in a root certificate which is not trusted."},
    {static_cast<int32_t>(kPolicyChaining), "A certificate chain could not be built to a trusted root authority."},
    {static_cast<int32_t>(kPolicyNameMismatch), "The certificate's name does not match the passed value."},
    {static_cast<int32_t>(kPolicyWrongUsage), "The certificate is not valid for the requested usage."},
    {static_cast<int32_t>(kPolicyRevoked), "The certificate is revoked."},
    {static_cast<int32_t>(kPolicyNoRevocationCheck), "The revocation function was unable to check revocation for the certificate."},
    {static_cast<int32_t>(kPolicyBadSignature), "The signature of the certificate cannot be verified."},
    {static_cast<int32_t>(kPolicyBasicConstraints), "A certificate's basic constraint extension has not been observed."},
    {static_cast<int32_t>(kPolicyInvalidName), "The certificate has an invalid name."},
};

}  // namespace

// A null text is stored as an empty string, which status_text treats as no detail. Longer texts
// are cut to fit the buffer.
void note_failure_text(int32_t status, const char* text) {
  t_failure_status = status;
  snprintf(t_failure_text, sizeof(t_failure_text), "%s", text ? text : "");
}

// Peeks at the error queue, so it has to run before ERR_clear_error. With an empty queue only the
// status is recorded.
void note_failure(int32_t status) {
  unsigned long e = ERR_peek_last_error();
  char text[256] = "";
  if (e) ERR_error_string_n(e, text, sizeof(text));
  note_failure_text(status, text);
}

// Pairs with the malloc in drain. Resetting the fields makes a second call on the same Buffer
// harmless.
void buffer_free(Buffer* buffer) {
  if (!buffer) return;
  free(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
}

int32_t credential_acquire(const CredentialRequest& request, Credential** out) {
  if (!out) return kInvalidHandle;
  *out = nullptr;
  // Zero means no limit was given and passes this check. A stated kSsl3 (0x0300) is below kTls10
  // (0x0301) and is refused.
  if ((request.min_version && request.min_version < kTls10) || (request.max_version && request.max_version < kTls10)) {
    note_failure_text(kAlgorithmMismatch, "SSL 2.0 and 3.0 are not supported");
    return kAlgorithmMismatch;
  }
  ERR_clear_error();
  Credential* cred = new (std::nothrow) Credential;
  if (!cred) return kInternalError;
  cred->ctx = SSL_CTX_new(TLS_method());
  if (!cred->ctx) {
    note_failure(kInternalError);
    delete cred;
    return kInternalError;
  }
  SSL_CTX* ctx = cred->ctx;
  // The order matters: the reason is noted while the error queue still holds it, and only then is
  // the half-built credential released and the queue cleared. A null text means the reason comes
  // from OpenSSL.
  auto fail = [&](int32_t status, const char* text) {
    if (text) note_failure_text(status, text);
    else note_failure(status);
    credential_release(cred);
    ERR_clear_error();
    return status;
  };
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An unset minimum becomes TLS 1.2, so the older versions are enabled only when the request
  // names one. A maximum of 0 passed below means the highest version the library supports.
  int min = request.min_version ? request.min_version : kTls12;
  if (min < kTls12) SSL_CTX_set_security_level(ctx, 0);  // the old versions need SHA-1 signatures
  if (!SSL_CTX_set_min_proto_version(ctx, min) || !SSL_CTX_set_max_proto_version(ctx, request.max_version))
    return fail(kAlgorithmMismatch, nullptr);

  if (request.cipher_list && *request.cipher_list) {
    std::string older, tls13, text = request.cipher_list;
    size_t at = 0;
    // Colons, commas and spaces all separate names, and empty pieces are skipped. At the last name
    // end equals the text size, so at becomes size + 1 and the loop ends.
    while (at <= text.size()) {
      size_t end = text.find_first_of(":, ", at);
      if (end == std::string::npos) end = text.size();
      std::string name = text.substr(at, end - at);
      if (!name.empty()) {
        std::string& list = name.compare(0, 4, "TLS_") == 0 ? tls13 : older;
        if (!list.empty()) list += ":";
        list += name;
      }
      at = end + 1;
    }
    if (!older.empty() && !SSL_CTX_set_cipher_list(ctx, older.c_str()))
      return fail(kAlgorithmMismatch, "no cipher of the list is known");
    // An empty string is valid here and leaves no TLS 1.3 suites. That goes with the cap below: a
    // list of older names only, with no maximum given, ends at TLS 1.2.
    if (!SSL_CTX_set_ciphersuites(ctx, tls13.c_str())) return fail(kAlgorithmMismatch, "no TLS 1.3 suite of the list is known");
    // Older names alone rule out TLS 1.3.
    if (tls13.empty() && (!request.max_version || request.max_version > kTls12)) SSL_CTX_set_max_proto_version(ctx, kTls12);
    // A list of TLS 1.3 suites alone rules out the older protocols.
    if (older.empty()) {
      // TLS 1.3 suites with a maximum of kTls12 (0x0303) leave no version that could use them, so
      // the request fails here and not at the first handshake.
      if (request.max_version && request.max_version < kTls13) return fail(kAlgorithmMismatch, "no cipher for the protocols");
      SSL_CTX_set_min_proto_version(ctx, kTls13);
    }
  }

  if (request.certificate) {
    if (!request.certificate->key) return fail(kNoCredentials, "the certificate has no private key");
    // The certificate goes in first so that OpenSSL can check the private key against it; a
    // mismatched pair fails here.
    if (SSL_CTX_use_certificate(ctx, request.certificate->x509) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, request.certificate->key) != 1)
      return fail(kNoCredentials, nullptr);
    // The add1 call takes its own reference, so the companions stay owned by the certificate. A
    // null stack counts as -1 and skips the loop.
    for (int i = 0; i < sk_X509_num(request.certificate->companions); ++i)
      SSL_CTX_add1_chain_cert(ctx, sk_X509_value(request.certificate->companions, i));
    cred->certificate = certificate_addref(const_cast<Certificate*>(request.certificate));
  }
  if (request.use == kOutbound) {
    // OpenSSL asks this when a server requests a certificate and none has been set, which is what
    // lets a credential without one suspend the handshake.
    SSL_CTX_set_client_cert_cb(ctx, client_certificate_question);
  } else {
    // No sessions are ever resumed: nothing to keep, no tickets to send.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // This count covers the tickets TLS 1.3 sends after the handshake; the option on the next line
    // covers the ticket extension of older versions.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("softphone"), 9);
    if (request.client_ca && *request.client_ca) {
      // The list passes to the SSL_CTX, so it isn't freed here. A file that yields no list leaves
      // the authorities unnamed, and the credential is still created.
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(request.client_ca);
      if (names) SSL_CTX_set_client_CA_list(ctx, names);
    }
  }
  ERR_clear_error();
  *out = cred;
  return kOk;
}

Credential* credential_addref(Credential* credential) {
  if (credential) credential->refs.fetch_add(1);
  return credential;
}

// fetch_sub returns the count before the decrement. With two holders the first release sees 2 and
// stops; the second sees 1 and frees everything.
void credential_release(Credential* credential) {
  if (!credential || credential->refs.fetch_sub(1) != 1) return;
  SSL_CTX_free(credential->ctx);
  certificate_release(credential->certificate);
  delete credential;
}

int32_t initialize_context(Credential* credential, Context** context, const char* target, const uint8_t* input,
                           size_t length, Buffer* token, size_t* extra) {
  return step(credential, context, false, false, target, input, length, token, extra);
}

int32_t accept_context(Credential* credential, Context** context, bool ask_certificate, const uint8_t* input,
                       size_t length, Buffer* token, size_t* extra) {
  return step(credential, context, true, ask_certificate, nullptr, input, length, token, extra);
}

// Also ends the life of the pointers that query_issuer_list handed out.
void context_delete(Context* context) {
  if (!context) return;
  SSL_free(context->ssl);
  credential_release(context->credential);
  delete context;
}

// Gives the room to leave around plain text so that encrypt_message can write its output into the
// same buffer. The sizes depend on the negotiated version and cipher, so the handshake must be
// finished.
int32_t query_stream_sizes(const Context* context, StreamSizes* sizes) {
  if (!context || !sizes || !SSL_is_init_finished(context->ssl)) return kInvalidHandle;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(context->ssl);
  if (!cipher) return kInvalidHandle;
  int version = SSL_version(context->ssl);
  uint32_t header = kRecordHeader, trailer = 0, block = 1;
  if (version >= kTls13) {
    trailer = 16 + 1;  // tag and the inner content type
  } else if (SSL_CIPHER_is_aead(cipher)) {
    trailer = 16;
    // AES-GCM under TLS 1.2 gives a header of 5 + 8 = 13 and a trailer of 16. ChaCha20-Poly1305
    // sends no nonce, so its header stays at 5.
    if (SSL_CIPHER_get_cipher_nid(cipher) != NID_chacha20_poly1305) header += 8;  // explicit nonce
  } else {
    const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
    const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
    block = evp ? static_cast<uint32_t>(EVP_CIPHER_get_block_size(evp)) : 16;
    uint32_t mac = md ? static_cast<uint32_t>(EVP_MD_get_size(md)) : 64;
    // AES-CBC with SHA-1 gives 20 + 16 = 36. Under TLS 1.2 the header is 5 + 16 = 21; under TLS
    // 1.0 it is 5 + 5 + 20 + 16 = 46.
    trailer = mac + block;  // padding reaches up to a whole block
    if (block > 1) {
      if (version >= kTls11) header += block;  // explicit IV
      else header += kRecordHeader + mac + block;  // the empty record sent ahead of each one
    }
  }
  *sizes = StreamSizes{header, trailer, 16384, 4, block};
  return kOk;
}

// The get1 call returns a reference of our own, which certificate_wrap takes over together with
// the companions stack.
Certificate* query_peer_certificate(const Context* context) {
  if (!context) return nullptr;
  X509* peer = SSL_get1_peer_certificate(context->ssl);
  if (!peer) return nullptr;
  // This stack is only borrowed from the SSL, so each certificate kept from it gets an extra
  // reference and the stack itself isn't freed.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(context->ssl);
  STACK_OF(X509)* companions = sk_X509_new_null();
  for (int i = 0; companions && i < sk_X509_num(sent); ++i) {
    X509* x = sk_X509_value(sent, i);
    if (X509_cmp(x, peer) == 0) continue;  // a client's chain starts with its own certificate
    X509_up_ref(x);
    sk_X509_push(companions, x);
  }
  return certificate_wrap(peer, nullptr, companions);
}

// Rebuilds the pointer arrays on each call, which invalidates arrays returned earlier. The names
// are there only after the server's request has suspended a handshake; before that the count is 0.
int32_t query_issuer_list(const Context* context, const uint8_t* const** names, const size_t** lengths, int* count) {
  if (!context || !names || !lengths || !count) return kInvalidHandle;
  Context* c = const_cast<Context*>(context);
  c->issuer_ptrs.clear();
  c->issuer_lengths.clear();
  for (const auto& der : c->issuers) {
    c->issuer_ptrs.push_back(der.data());
    c->issuer_lengths.push_back(der.size());
  }
  *names = c->issuer_ptrs.data();
  *lengths = c->issuer_lengths.data();
  *count = static_cast<int>(c->issuers.size());
  return kOk;
}

const char* query_protocol(const Context* context) { return context ? SSL_get_version(context->ssl) : ""; }

// Never returns null, so the result can go straight into a trace.
const char* query_cipher(const Context* context) {
  const char* name = context ? SSL_get_cipher_name(context->ssl) : nullptr;
  return name ? name : "";
}

// Works in place: SSL_write_ex puts the finished records in the write BIO before BIO_read copies
// them over the plain text. Under TLS 1.3, 100 bytes at offset 5 become a record of 5 + 100 + 17 =
// 122 bytes.
int32_t encrypt_message(Context* context, uint8_t* buffer, size_t capacity, size_t header, size_t length,
                        size_t* record_length) {
  if (!context || !buffer || !record_length || header + length > capacity || length == 0) return kInvalidHandle;
  *record_length = 0;
  ERR_clear_error();
  size_t written = 0;
  if (SSL_write_ex(context->ssl, buffer + header, length, &written) != 1 || written != length) {
    note_failure(kInternalError);
    (void)BIO_reset(context->wbio);
    ERR_clear_error();
    return kInternalError;
  }
  size_t pending = BIO_ctrl_pending(context->wbio);
  // The check at the top covers only the plain text. A capacity of 110 holds 5 + 100 bytes but not
  // the 122-byte record, so the real size is tested before anything is copied.
  if (pending > capacity) {
    note_failure_text(kBufferTooSmall, "record larger than the work buffer");
    (void)BIO_reset(context->wbio);
    return kBufferTooSmall;
  }
  int n = BIO_read(context->wbio, buffer, static_cast<int>(pending));
  *record_length = n > 0 ? static_cast<size_t>(n) : 0;
  return kOk;
}

// Handles one record per call. Callers with more input go on with the last *extra bytes.
int32_t decrypt_message(Context* context, uint8_t* input, size_t length, uint8_t** data, size_t* data_length,
                        size_t* extra, Buffer* token) {
  if (!context || !data || !data_length || !extra || !token || (length && !input)) return kInvalidHandle;
  *data = nullptr;
  *data_length = 0;
  *extra = 0;
  *token = Buffer{nullptr, 0};
  if (length < kRecordHeader) return kIncompleteMessage;
  size_t body = (static_cast<size_t>(input[3]) << 8) | input[4];
  if (body > kMaxRecordBody) {
    note_failure_text(kIllegalMessage, "record header out of range");
    return kIllegalMessage;
  }
  // For 300 bytes of input and a body of 100, the record is 105 bytes and extra will be 195.
  size_t record = kRecordHeader + body;
  if (length < record) return kIncompleteMessage;
  ERR_clear_error();
  // The BIO takes a copy, so SSL_read_ex can then write its output over the input.
  BIO_write(context->rbio, input, static_cast<int>(record));
  // The plain text is never longer than its record, so it may overwrite it.
  size_t got = 0;
  int r = SSL_read_ex(context->ssl, input, record, &got);
  int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(context->ssl, r);
  (void)BIO_reset(context->rbio);
  *extra = length - record;
  // Stays kOk on SSL_ERROR_WANT_READ too: the record was valid but held no application data, as
  // with a key update, and data_length remains 0.
  int32_t status = kOk;
  if (r == 1) {
    *data = input;
    *data_length = got;
  } else if (error == SSL_ERROR_ZERO_RETURN) {
    status = kContextExpired;
  } else if (error != SSL_ERROR_WANT_READ) {
    unsigned long e = ERR_peek_last_error();
    status = ERR_GET_REASON(e) == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC ? kMessageAltered : kDecryptFailure;
    note_failure(status);
  }
  // Done after failures as well, since OpenSSL may have queued an alert for the peer.
  if (!drain(context->wbio, token)) status = kInternalError;
  ERR_clear_error();
  return status;
}

int32_t apply_shutdown(Context* context) {
  if (!context) return kInvalidHandle;
  context->shutdown_pending = true;
  return kOk;
}

// A noted kIllegalMessage gives "The message received was unexpected or badly formatted. (record
// header out of range)". The result lasts until a later call on the same thread overwrites it.
const char* status_text(int32_t status) {
  const char* text = nullptr;
  for (const StatusText& row : kStatusTexts)
    if (row.status == status) text = row.text;
  // A status outside the table gets the bare failure text if it was the latest one noted, and
  // otherwise null, which callers must handle.
  if (!text) return t_failure_status == status && t_failure_text[0] ? t_failure_text : nullptr;
  if (t_failure_status == status && t_failure_text[0])
    snprintf(t_status_text, sizeof(t_status_text), "%s (%s)", text, t_failure_text);
  else
    snprintf(t_status_text, sizeof(t_status_text), "%s", text);
  return t_status_text;
}

}  // namespace tls
}  // namespace plat
