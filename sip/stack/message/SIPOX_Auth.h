// HTTP Digest authentication of SIP requests (RFC 2617 as RFC 3261 section 22 uses
// it): reading a "Digest" challenge or credentials value into a parameter list,
// computing the request digest (MD5 or md5-sess, qop auth or auth-int, or the RFC 2069
// form without qop), writing an Authorization value or a challenge, and checking
// received credentials. The class keeps no state; the endpoint makes one where it
// needs it, on the stack's thread.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"

// 32 lower-case hex digits and the NUL.
#define KSIP_DIGEST_HEX_SIZE 33
typedef char KSIP_HASHHEX[KSIP_DIGEST_HEX_SIZE];

class SIPOX_Auth {
 public:
  SIPOX_Auth() {}
  virtual ~SIPOX_Auth();

  // The parameters of a Digest value (keys as written, quotes removed), with
  // "algorithm" = "MD5" added when absent; a new list the caller frees with
  // xkvlist_free, or null when the value holds no Digest scheme or names an algorithm
  // other than MD5 and MD5-sess (such a challenge is not answered).
  XKVList* ParseChallenge(const CKSString& value);
  // Computes "response" over the list's parameters and stores it; "uri" is set to
  // request_uri when the list has none. The nonce count is "00000001".
  void ComputeResponse(XKVList* params, const char* method, const char* request_uri, const char* password);
  // "Digest username=...,response=..." from the list, into out; quoted values are
  // escaped. Empty when the algorithm is not MD5 or MD5-sess or the qop is not a token:
  // the request then fails as for an unknown scheme.
  CKSString& MakeAuthorization(CKSString& out, XKVList* params);
  // "Digest realm=...,nonce=..." with the optional qop (written as given), algorithm
  // and opaque (an empty one included) into out.
  CKSString& MakeChallenge(CKSString& out, const char* realm, const char* nonce, const char* algorithm,
                           const char* qop, const char* opaque);
  // Server side: 1 when received credentials (a ParseChallenge list of an Authorization
  // value) sign exactly request_uri and their response matches the one computed with
  // password (compared in constant time), else 0. Nonce issue, expiry and replay
  // checks stay with the caller. The list's "response" is replaced by the computed one.
  int VerifyResponse(XKVList* credentials, const char* method, const char* request_uri, const char* password);
};

extern "C" {

// HA1 = MD5(user ":" realm ":" password), and for md5-sess MD5(HA1 bytes ":" nonce ":"
// cnonce), as hex. Null texts count as empty; each text is read to at most 32767 bytes.
void DigestCalcHA1(const char* algorithm, const char* user, const char* realm, const char* password,
                   const char* nonce, const char* cnonce, KSIP_HASHHEX session_key);
// The request digest from HA1 (hex), with the entity-body hash (hex) for auth-int.
void DigestCalcResponse(const KSIP_HASHHEX ha1, const char* nonce, const char* nonce_count, const char* cnonce,
                        const char* qop, const char* method, const char* uri, const KSIP_HASHHEX entity_hash,
                        KSIP_HASHHEX response);
// 16 digest bytes as 32 lower-case hex digits and a NUL.
void CvtHex(const uint8_t bin[16], KSIP_HASHHEX hex);

}  // extern "C"
