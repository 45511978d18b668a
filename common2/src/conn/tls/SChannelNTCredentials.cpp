// The certificate side of the built-in engine: finding its own certificate, acquiring
// credentials, picking a client certificate when a server asks for one, checking the
// peer's chain and name, and describing certificates.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "SChannelNT.h"
#include "common2/src/base/cmn_log.h"
#include "platform/tls/plat_tls.h"
#include "common2/src/base/tmalloc.h"

namespace tls = plat::tls;

namespace {

// Trace levels as used here: L1 for a certificate argument that is empty or missing, L2 for store
// lookups and certificate names, L3 for progress and details.
constexpr int L1 = 1, L2 = 2, L3 = 3;

// Pairs one bit of the chain trust mask with the text logged for it. VerifyChain tests the rows
// one by one, so a mask with several bits yields several names, in table order.
struct TrustName {
  uint32_t bit;
  const char* name;
};
// Reported in this order.
static const TrustName kTrustNames[] = {
    {tls::kTrustIsNotTimeValid, "CERT_TRUST_IS_NOT_TIME_VALID"},
    {tls::kTrustIsNotTimeNested, "CERT_TRUST_IS_NOT_TIME_NESTED"},
    {tls::kTrustIsRevoked, "CERT_TRUST_IS_REVOKED"},
    {tls::kTrustIsNotSignatureValid, "CERT_TRUST_IS_NOT_SIGNATURE_VALID"},
    {tls::kTrustIsNotValidForUsage, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE"},
    {tls::kTrustIsUntrustedRoot, "CERT_TRUST_IS_UNTRUSTED_ROOT"},
    {tls::kTrustRevocationStatusUnknown, "CERT_TRUST_REVOCATION_STATUS_UNKNOWN"},
    {tls::kTrustIsCyclic, "CERT_TRUST_IS_CYCLIC"},
    {tls::kTrustInvalidExtension, "CERT_TRUST_INVALID_EXTENSION"},
    {tls::kTrustInvalidPolicyConstraints, "CERT_TRUST_INVALID_POLICY_CONSTRAINTS"},
    {tls::kTrustInvalidBasicConstraints, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS"},
    {tls::kTrustInvalidNameConstraints, "CERT_TRUST_INVALID_NAME_CONSTRAINTS"},
    {tls::kTrustHasNotSupportedNameConstraint, "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT"},
    {tls::kTrustHasNotDefinedNameConstraint, "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT"},
    {tls::kTrustHasNotPermittedNameConstraint, "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT"},
    {tls::kTrustHasExcludedNameConstraint, "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT"},
    {tls::kTrustIsOfflineRevocation, "CERT_TRUST_IS_OFFLINE_REVOCATION"},
    {tls::kTrustNoIssuanceChainPolicy, "CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY"},
    {tls::kTrustIsPartialChain, "CERT_TRUST_IS_PARTIAL_CHAIN"},
    {tls::kTrustCtlIsNotTimeValid, "CERT_TRUST_CTL_IS_NOT_TIME_VALID"},
    {tls::kTrustCtlIsNotSignatureValid, "CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID"},
    {tls::kTrustCtlIsNotValidForUsage, "CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE"},
};

// Maps a protocol selector to the version bounds of a credential request. Both bounds are equal in
// each row, so a matching selector pins exactly one version.
struct ProtocolRange {
  int selector;
  int min_version;
  int max_version;
};
// Selectors that name one protocol; any other means TLS 1.2 and later. SSL 2.0 and 3.0
// are named only so that acquiring refuses them.
static const ProtocolRange kProtocols[] = {
    {SC_PROTOCOL_SSL2, tls::kSsl2, tls::kSsl2},
    {SC_PROTOCOL_SSLV3, tls::kSsl3, tls::kSsl3},
    {SC_PROTOCOL_TLSV1, tls::kTls10, tls::kTls10},
    {SC_PROTOCOL_TLSV11, tls::kTls11, tls::kTls11},
    {SC_PROTOCOL_TLSV12, tls::kTls12, tls::kTls12},
};

// Returns 0 to 15 for a digit in either case, or -1, which decode_hex takes as a reason to reject
// the whole text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts the standard and the URL-safe alphabet together: '+' and '-' both give 62, '/' and '_'
// both give 63. The ranges follow on from each other, so 'a' is 26 and '9' is 61.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Turns pairs of hex digits into bytes, so "0A ff" gives 0x0A and 0xFF. On false, length is left
// alone and out may already hold the bytes decoded before the failure.
bool decode_hex(const char* text, uint8_t* out, size_t capacity, size_t* length) {
  size_t n = 0;
  for (const char* p = text; *p;) {
    // Spaces are skipped between bytes but not inside one: "0A ff" passes, while "0 A" fails
    // because the second half of the pair is a space.
    if (*p == ' ') {
      ++p;
      continue;
    }
    int high = hex_value(p[0]);
    // A text with an odd number of digits ends in the middle of a pair. Testing p[1] for the
    // terminator turns that into a failure, and also keeps p += 2 from stepping past the end.
    int low = high < 0 || !p[1] ? -1 : hex_value(p[1]);
    if (low < 0 || n >= capacity) return false;
    out[n++] = static_cast<uint8_t>(high << 4 | low);
    p += 2;
  }
  *length = n;
  return n > 0;
}

// Gathers six bits per character and writes three bytes for each full group of four. Spaces and
// line breaks are skipped anywhere, and padding may be left out, since the tail is worked out from
// the number of characters left over.
bool decode_base64(const char* text, uint8_t* out, size_t capacity, size_t* length) {
  size_t n = 0;
  uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ' || *p == '\r' || *p == '\n') continue;
    if (*p == '=') {
      padding = true;
      continue;
    }
    int v = base64_value(*p);
    // After the first '=' no further data character is accepted, so two encoded texts joined
    // together are rejected.
    if (v < 0 || padding) return false;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      if (n + 3 > capacity) return false;
      out[n++] = static_cast<uint8_t>(bits >> 16);
      out[n++] = static_cast<uint8_t>(bits >> 8);
      out[n++] = static_cast<uint8_t>(bits);
      // Clearing the accumulator for each group keeps it within 24 bits and lets the tail code
      // below see just the leftover characters.
      bits = 0;
      count = 0;
    }
  }
  // One leftover character carries six bits, too few for a byte, so the text must have been cut
  // short.
  if (count == 1) return false;
  // Two characters hold 12 bits, of which the low four are filler. "TQ==" gives 19 and 16, so bits
  // is 1232, and 1232 >> 4 is 77, the letter M.
  if (count == 2) {
    if (n + 1 > capacity) return false;
    out[n++] = static_cast<uint8_t>(bits >> 4);
  } else if (count == 3) {
    // Three characters hold 18 bits, of which the low two are filler. "TWE=" gives 19, 22 and 4,
    // so bits is 79236; shifting by 10 gives 77 and by 2 gives a low byte of 97, the letters M and
    // a.
    if (n + 2 > capacity) return false;
    out[n++] = static_cast<uint8_t>(bits >> 10);
    out[n++] = static_cast<uint8_t>(bits >> 2);
  }
  *length = n;
  return n > 0;
}

}  // namespace

// Prefixes are matched in lower case as written. Base64 needs its prefix, because a text without
// one is read as hex. The length is zeroed before decoding, so it stays 0 whenever decoding fails.
bool SChannelNT::DecodeThumbprint(const char* text, uint8_t* out, size_t capacity, size_t* length) {
  if (!text || !out || !length) return false;
  *length = 0;
  if (strncmp(text, "hex:", 4) == 0) return decode_hex(text + 4, out, capacity, length);
  if (strncmp(text, "base64:", 7) == 0) return decode_base64(text + 7, out, capacity, length);
  return decode_hex(text, out, capacity, length);
}

// Takes ownership of the given store and closes the one held before. The old store is closed
// first, so passing the store already held would leave store_ pointing at a closed one.
void SChannelNT::ReplaceStore(tls::Store* store) {
  tls::store_close(store_);
  store_ = store;
}

// Returns a certificate that the caller must release, or null with status set to
// SC_ERR_CERT_NOT_FOUND. A PEM source is loaded directly and leaves store_ untouched. Other text
// is decoded as a thumbprint and looked up in the user store, then in the machine store.
tls::Certificate* SChannelNT::FindCertificate(const char* certificate, int* status) {
  *status = 0;
  if (tls::certificate_source_is_pem(certificate)) {
    const char* why = nullptr;
    tls::Certificate* cert = tls::certificate_load(certificate, certificate_key_, &why);
    if (!cert) {
      // PEM text is never logged: it may hold the key.
      const bool text = strncmp(certificate, "-----", 5) == 0;
      LogText("cannot load certificate '%s': %s", text ? "(PEM text)" : certificate, why ? why : "");
      *status = SC_ERR_CERT_NOT_FOUND;
    }
    return cert;
  }
  uint8_t hash[64];
  size_t hash_length = 0;
  if (!DecodeThumbprint(certificate, hash, sizeof(hash), &hash_length)) {
    LogText("cannot decode certificate thumbprint: '%s'", certificate);
    *status = SC_ERR_CERT_NOT_FOUND;
    return nullptr;
  }
  tls::Certificate* cert = nullptr;
  int error = 0;
  tls::Store* user = tls::store_open(tls::kStoreUser, &error);
  // The machine store is tried here when the user store cannot be opened, and in the other branch
  // when it opens but lacks the certificate. The log text differs so that an operator can tell
  // which stores were really searched.
  if (!user) {
    Trace(L2, "error %.8x returned by CertOpenSystemStore", static_cast<uint32_t>(error));
    tls::Store* machine = tls::store_open(tls::kStoreMachine, &error);
    if (!machine) {
      Trace(L2, "error %.8x returned by CertOpenSystemStore", static_cast<uint32_t>(error));
      LogText("cannot open cert store, certificate '%s'", certificate);
    } else {
      ReplaceStore(machine);
      cert = tls::store_find_sha1(machine, hash, hash_length, certificate_key_);
      if (!cert) {
        Trace(L2, "SC(%d): no certificate '%s' was found in store '%s'\n", handle_, certificate, "SYSTEM");
        LogText("cannot find certificate %s in SYSTEM store", certificate);
      }
    }
  } else {
    // The store is handed over before the search, so store_ owns it whether or not the certificate
    // turns up. GetNewClientCredentials later walks whichever store was kept last.
    ReplaceStore(user);
    cert = tls::store_find_sha1(user, hash, hash_length, certificate_key_);
    if (!cert) {
      Trace(L2, "SC(%d): no certificate '%s' was found in store '%s'\n", handle_, certificate, "USER");
      tls::Store* machine = tls::store_open(tls::kStoreMachine, &error);
      if (!machine) {
        Trace(L2, "error %.8x returned by CertOpenSystemStore", static_cast<uint32_t>(error));
        LogText("cannot find certificate %s in USER store", certificate);
      } else {
        // This closes the user store, which is no longer needed because the search in it found
        // nothing. If the machine store cannot be opened, the user store stays in store_.
        ReplaceStore(machine);
        cert = tls::store_find_sha1(machine, hash, hash_length, certificate_key_);
        if (!cert) {
          Trace(L2, "SC(%d): no certificate '%s' was found in store '%s'\n", handle_, certificate, "SYSTEM");
          LogText("cannot find certificate %s in SYSTEM and USER store", certificate);
        }
      }
    }
  }
  // One check covers the different ways the store search can fail, so a null result leaves with a
  // nonzero status and AcquireCredentials can return that status as it is.
  if (!cert) *status = SC_ERR_CERT_NOT_FOUND;
  return cert;
}

// Builds the credential the handshake runs with and returns 0 or a result code. The new credential
// replaces credential_ as the last step, so a failure on the way leaves the earlier one in place.
int SChannelNT::AcquireCredentials(const char* certificate, int protocol, int use) {
  // An accepted connection shares its listener's credential by taking a reference of its own, and
  // returns before the arguments are looked at. If the listener has none, the connection goes on
  // to acquire one from the arguments.
  if (role_ == kAccepted && parent_) {
    SChannelNT* parent = dynamic_cast<SChannelNT*>(parent_);
    if (parent && parent->credential_) {
      tls::credential_release(credential_);
      credential_ = tls::credential_addref(parent->credential_);
      return 0;
    }
  }
  bool server = use == tls::kInbound;
  const char* text = certificate;
  if (text && !*text) text = nullptr;
  // An empty text, or a server without a certificate, is traced but does not end the call. It
  // continues without a certificate, and credential_acquire decides whether the request is
  // acceptable.
  if ((certificate && !*certificate) || (server && !certificate)) {
    // The text is a thumbprint or a path; PEM text is not repeated into the trace.
    const char* shown = certificate && strncmp(certificate, "-----", 5) == 0 ? "(PEM text)" : certificate;
    Trace(L1, "SC(%d): invalid certificate '%s' specified\n", handle_, shown ? shown : "");
  }
  // These are the bounds for a selector that matches no row: at least TLS 1.2, with 0 meaning no
  // upper bound. SC_PROTOCOL_TLSV11, for example, replaces both with TLS 1.1. They are kept in
  // members because GetNewClientCredentials reuses them.
  min_version_ = tls::kTls12;
  max_version_ = 0;
  for (const ProtocolRange& row : kProtocols) {
    if (row.selector == protocol) {
      min_version_ = row.min_version;
      max_version_ = row.max_version;
    }
  }
  tls::Certificate* cert = nullptr;
  if (text) {
    int status = 0;
    cert = FindCertificate(text, &status);
    if (!cert) return status;
    PrintCertificate(cert, "Local");
  } else {
    // Without a configured certificate a store is still opened and kept, since
    // GetNewClientCredentials searches store_ if the server asks for a client certificate.
    int error = 0;
    tls::Store* store = tls::store_open(tls::kStoreUser, &error);
    if (!store) {
      Trace(L2, "error %.8x returned by CertOpenSystemStore", static_cast<uint32_t>(error));
      store = tls::store_open(tls::kStoreMachine, &error);
      if (!store) Trace(L2, "error %.8x returned by CertOpenSystemStore", static_cast<uint32_t>(error));
    }
    if (!store) {
      LogText("cannot open cert store");
      return SC_ERR_STORE;
    }
    ReplaceStore(store);
  }
  tls::CredentialRequest request{};
  request.use = server ? tls::kInbound : tls::kOutbound;
  request.certificate = cert;
  request.min_version = min_version_;
  request.max_version = max_version_;
  request.cipher_list = cipher_;
  request.client_ca = trusted_ca_;
  tls::Credential* credential = nullptr;
  int32_t status = tls::credential_acquire(request, &credential);
  // The reference from FindCertificate is dropped before the status is checked, so both outcomes
  // release it. On the path without a certificate cert is null here.
  tls::certificate_release(cert);
  if (status != tls::kOk) {
    LogSys("cannot acquire credentials", status);
    return SC_ERR_ACQUIRE;
  }
  tls::credential_release(credential_);
  credential_ = credential;
  first_call_ = true;
  return 0;
}

// Picks a client certificate after the server has asked for one. It tries the certificates in
// store_ in turn and installs the first that fits the server's issuer list and yields a
// credential. If none does, credential_ is unchanged and SC_ERR_ACQUIRE is returned.
int SChannelNT::GetNewClientCredentials() {
  const uint8_t* const* names = nullptr;
  const size_t* lengths = nullptr;
  int count = 0;
  int32_t status = tls::query_issuer_list(context_, &names, &lengths, &count);
  if (status != tls::kOk) {
    Report(static_cast<uint32_t>(status), "error %.8x querying issuer list info\n", static_cast<uint32_t>(status));
    return SC_ERR_ACQUIRE;
  }
  int cursor = 0;
  while (tls::Certificate* cert = tls::store_next(store_, &cursor)) {
    // An empty issuer list means the server stated no preference, so every certificate in the
    // store is a candidate.
    if (count > 0 && !tls::certificate_client_for_issuers(cert, names, lengths, count)) {
      tls::certificate_release(cert);
      continue;
    }
    Trace(L3, "SC(%d): certificate chain found\n", handle_);
    tls::CredentialRequest request{};
    request.use = tls::kOutbound;
    request.certificate = cert;
    request.min_version = min_version_;
    request.max_version = max_version_;
    request.cipher_list = cipher_;
    tls::Credential* credential = nullptr;
    status = tls::credential_acquire(request, &credential);
    tls::certificate_release(cert);
    if (status == tls::kOk) {
      // The new one is in hand before the old one goes, so a failure keeps the step going.
      tls::credential_release(credential_);
      credential_ = credential;
      Trace(L3, "SC(%d): new schannel credential created\n", handle_);
      return 0;
    }
    // A refused certificate is reported but does not stop the search; the loop moves on to the
    // next one.
    Report(static_cast<uint32_t>(status), "error %.8x returned by AcquireCredentialsHandle\n",
           static_cast<uint32_t>(status));
  }
  Trace(L3, "SC(%d): warning, cannot finding cert chain error code %d", handle_, ENOENT);
  return SC_ERR_ACQUIRE;
}

// Checks the certificate the peer presented and returns 0 if it is accepted. A connecting engine
// does this whatever the mutual authentication setting; in the other roles the check runs when
// mutual_auth_ is on. The context must already hold the peer's certificate, or the result is
// SC_ERR_NO_PEER_CERT.
int SChannelNT::VerifyPeer() {
  if (!mutual_auth_ && role_ != kConnecting) return 0;
  tls::Certificate* peer = tls::query_peer_certificate(context_);
  if (!peer) {
    Report(static_cast<uint32_t>(tls::kNoCredentials), "error %.8x querying client certificate\n",
           static_cast<uint32_t>(tls::kNoCredentials));
    return SC_ERR_NO_PEER_CERT;
  }
  PrintCertificate(peer, "Remote");
  int result = VerifyChain(peer, 0);
  tls::certificate_release(peer);
  if (result == 0) {
    Trace(L3, "SC(%d): Auth succeeded, ready for command\n", handle_);
    return 0;
  }
  // The detailed code goes to the report, while the caller gets the single code
  // SC_ERR_PEER_REJECTED.
  Report(static_cast<uint32_t>(result), "error %.8x authenticating client credentials\n",
         static_cast<uint32_t>(result));
  return SC_ERR_PEER_REJECTED;
}

// Builds the chain, logs its trust problems by name, then decides in two stages: some trust bits
// reject at once, and the rest is left to the policy check. Returns 0 or SC_ERR_CHAIN.
int SChannelNT::VerifyChain(const tls::Certificate* cert, uint32_t) {
  bool client = role_ == kConnecting;
  tls::ChainOptions options{client, trusted_ca_, crl_};
  tls::Chain* chain = nullptr;
  uint32_t trust = 0;
  uint32_t failure = tls::chain_build(cert, options, &chain, &trust);
  if (failure) {
    Report(failure, "error %.8x returned by CertGetCertificateChain\n", failure);
    return SC_ERR_CHAIN;
  }
  if (trust != 0) {
    char names[1024];
    size_t used = 0;
    bool fits = true, any = false;
    names[0] = 0;
    for (const TrustName& row : kTrustNames) {
      if (!(trust & row.bit)) continue;
      size_t n = strlen(row.name) + (any ? 1 : 0);
      // The room needed is the name, its separator and the terminator. With CERT_TRUST_IS_REVOKED
      // already stored, used is 21; adding CERT_TRUST_IS_UNTRUSTED_ROOT takes 29 with the ';', so
      // 51 bytes must fit.
      if (used + n + 1 > sizeof(names)) {
        fits = false;
        break;
      }
      if (any) names[used++] = ';';
      memcpy(names + used, row.name, strlen(row.name) + 1);
      used += strlen(row.name);
      any = true;
    }
    // Falls back to the raw mask in hex when the list would be cut short, or when no set bit has a
    // row in the table, so the log line still carries the cause.
    if (!fits || !any) snprintf(names, sizeof(names), "%.8X", trust);
    LogText("client certificate error: %s", names);
  }
  int answer = 0;
  // An expired, revoked or wrong-usage certificate is rejected without asking the policy check.
  // Other trust bits are logged above, and whether they matter is up to chain_check_policy.
  if (trust & (tls::kTrustIsNotTimeValid | tls::kTrustIsRevoked | tls::kTrustIsNotValidForUsage)) {
    answer = SC_ERR_CHAIN;
  } else {
    uint32_t policy = 0;
    // Only a client checks a name: a server has no name to expect of its clients.
    failure = tls::chain_check_policy(chain, client ? CheckedName() : nullptr, &policy);
    // Two results are kept apart: failure means the check itself could not run, while policy is
    // its verdict on the chain. Either one can reject the peer.
    if (failure) {
      LogSys("cannot verify chain policy", static_cast<int32_t>(failure));
      answer = SC_ERR_CHAIN;
    } else if (policy != 0 && policy != tls::kPolicyNoRevocationCheck) {
      // A verdict saying just that revocation could not be checked is tolerated, so a peer is not
      // turned away for that alone.
      LogSys("CertVerifyCertificateChainPolicy failed", static_cast<int32_t>(policy));
      answer = SC_ERR_CHAIN;
    }
  }
  tls::chain_free(chain);
  return answer;
}

// Traces the subject and issuer of the certificate, then those of each companion certificate that
// came with it. It affects no decision: a name that cannot be built is reported and the trace goes
// on.
void SChannelNT::PrintCertificate(const tls::Certificate* cert, const char* label) {
  Trace(L3, "\n");
  char name[SC_NAME_SIZE];
  if (!tls::certificate_name(cert, false, name, sizeof(name)))
    Report(tls::kInternalError, "error %.8x building subject name\n", static_cast<uint32_t>(tls::kInternalError));
  Trace(L2, "SC(%d): %s certificate subject: %s\n", handle_, label, name);
  if (!tls::certificate_name(cert, true, name, sizeof(name)))
    Report(tls::kInternalError, "error %.8x building issuer name\n", static_cast<uint32_t>(tls::kInternalError));
  Trace(L2, "SC(%d): %s certificate issuer: %s\n\n", handle_, label, name);
  int count = tls::certificate_companion_count(cert);
  for (int i = 0; i < count; ++i) {
    if (!tls::certificate_companion_name(cert, i, false, name, sizeof(name)))
      Report(tls::kInternalError, "error %.8x building subject name\n", static_cast<uint32_t>(tls::kInternalError));
    Trace(L2, "SC(%d): CA subject: %s\n", handle_, name);
    if (!tls::certificate_companion_name(cert, i, true, name, sizeof(name)))
      Report(tls::kInternalError, "error %.8x building issuer name\n", static_cast<uint32_t>(tls::kInternalError));
    Trace(L2, "SC(%d): CA issuer: %s\n\n", handle_, name);
  }
}

// Frees the extension copies made by DescribeCertificate and resets the count, so a second call
// frees nothing twice. It relies on extension_count matching the filled entries. The subject and
// issuer are left as they are.
void SChannelNT::ClearPeerInfo() {
  for (int i = 0; i < peer_info_.extension_count; ++i) {
    free(peer_info_.extensions[i].oid);
    free(peer_info_.extensions[i].value);
  }
  memset(peer_info_.extensions, 0, sizeof(peer_info_.extensions));
  peer_info_.extension_count = 0;
  peer_info_.valid_from = peer_info_.valid_to = 0;
}

// Fills a record with names, validity and extensions. The subject and issuer must have room for
// SC_NAME_SIZE bytes. The extension texts and values are heap copies owned by the record; for
// peer_info_, ClearPeerInfo frees them.
int SChannelNT::DescribeCertificate(const tls::Certificate* cert, SC_CERT_INFO* record) {
  if (!cert || !record) return SC_ERR_NO_CERT;
  // The engine's own record may still hold copies from an earlier certificate, which must be freed
  // before the count is reset below. Other records are not freed here.
  if (record == &peer_info_) ClearPeerInfo();
  tls::certificate_name(cert, false, record->subject, SC_NAME_SIZE);
  Trace(L3, "SC(%d): subject: %s\n", handle_, record->subject);
  tls::certificate_name(cert, true, record->issuer, SC_NAME_SIZE);
  Trace(L3, "SC(%d): issuer: %s\n", handle_, record->issuer);
  int64_t from = 0, to = 0;
  if (tls::certificate_validity(cert, &from, &to)) {
    record->valid_from = from;
    record->valid_to = to;
    int count = tls::certificate_extension_count(cert);
    record->extension_count = 0;
    for (int i = 0; i < count; ++i) {
      char oid[128];
      const uint8_t* value = nullptr;
      size_t length = 0;
      if (!tls::certificate_extension(cert, i, oid, sizeof(oid), &value, &length)) continue;
      Trace(L3, "%s\n", oid);
      // Extensions beyond the table size are still traced but not stored, so the loop continues
      // instead of stopping.
      if (record->extension_count >= SC_MAX_EXTENSIONS) continue;
      SC_CERT_EXTENSION& ext = record->extensions[record->extension_count++];
      ext.oid = tstrdup(oid);
      ext.length = static_cast<int32_t>(length);
      // An extension with an empty value is stored with a null pointer and length 0, so readers
      // must go by the length.
      ext.value = length ? static_cast<uint8_t*>(tmemdup(value, length)) : nullptr;
    }
  }
  return 0;
}
