#include "SIPOX_Auth.h"

#include <stdio.h>
#include <string.h>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "util/ksip_md5.h"
#include "ksip_text.h"
#include "common2/src/base/tbuf.h"
#include "common2/src/base/xkvlist_text.h"

static const char kNonceCount[] = "00000001";
static const int kMaxDigestText = 32767;

static const char* or_empty(const char* text) { return text ? text : ""; }

static void md5_text(ksip_md5_t* md5, const char* text) {
  text = or_empty(text);
  ksip_md5_update(md5, text, strnlen(text, kMaxDigestText));
}

static void md5_colon(ksip_md5_t* md5) { ksip_md5_update(md5, ":", 1); }

extern "C" {

void CvtHex(const uint8_t bin[16], KSIP_HASHHEX hex) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[bin[i] >> 4];
    hex[2 * i + 1] = kHex[bin[i] & 0x0F];
  }
  hex[32] = '\0';
}

void DigestCalcHA1(const char* algorithm, const char* user, const char* realm, const char* password,
                   const char* nonce, const char* cnonce, KSIP_HASHHEX session_key) {
  ksip_md5_t md5;
  uint8_t ha1[KSIP_MD5_DIGEST_SIZE];
  ksip_md5_init(&md5);
  md5_text(&md5, user);
  md5_colon(&md5);
  md5_text(&md5, realm);
  md5_colon(&md5);
  md5_text(&md5, password);
  ksip_md5_final(ha1, &md5);
  // The password never reaches the log, nor does any HA1.
  cmn_log(0, "DigestHA1 '%s:%s:****'\n", or_empty(user), or_empty(realm));
  if (cmn_stricmp(or_empty(algorithm), "md5-sess") == 0) {
    ksip_md5_init(&md5);
    ksip_md5_update(&md5, ha1, sizeof ha1);
    md5_colon(&md5);
    md5_text(&md5, nonce);
    md5_colon(&md5);
    md5_text(&md5, cnonce);
    ksip_md5_final(ha1, &md5);
    cmn_log(0, "Digest(md5-sess) '****:%s:%s'\n", or_empty(nonce), or_empty(cnonce));
  }
  CvtHex(ha1, session_key);
  explicit_bzero(ha1, sizeof ha1);
}

void DigestCalcResponse(const KSIP_HASHHEX ha1, const char* nonce, const char* nonce_count, const char* cnonce,
                        const char* qop, const char* method, const char* uri, const KSIP_HASHHEX entity_hash,
                        KSIP_HASHHEX response) {
  ksip_md5_t md5;
  uint8_t digest[KSIP_MD5_DIGEST_SIZE];
  KSIP_HASHHEX ha2;
  qop = or_empty(qop);
  ksip_md5_init(&md5);
  md5_text(&md5, method);
  md5_colon(&md5);
  md5_text(&md5, uri);
  if (cmn_stricmp(qop, "auth-int") == 0) {
    md5_colon(&md5);
    ksip_md5_update(&md5, or_empty(entity_hash), strnlen(or_empty(entity_hash), 32));
  }
  ksip_md5_final(digest, &md5);
  CvtHex(digest, ha2);
  cmn_log(0, "DigestHA2 '%s:%s' %32s\n", or_empty(method), or_empty(uri), ha2);

  ksip_md5_init(&md5);
  ksip_md5_update(&md5, or_empty(ha1), strnlen(or_empty(ha1), 32));
  md5_colon(&md5);
  md5_text(&md5, nonce);
  md5_colon(&md5);
  if (*qop) {
    md5_text(&md5, nonce_count);
    md5_colon(&md5);
    md5_text(&md5, cnonce);
    md5_colon(&md5);
    md5_text(&md5, qop);
    md5_colon(&md5);
  }
  ksip_md5_update(&md5, ha2, 32);
  ksip_md5_final(digest, &md5);
  CvtHex(digest, response);
  // With nonce and cnonce in a log, the response would allow a password search offline.
  if (*qop)
    cmn_log(0, "DigestMD5 '%s:%s:%s:%s' %32s ****\n", or_empty(nonce), or_empty(nonce_count), or_empty(cnonce),
            qop, ha2);
}

}  // extern "C"

SIPOX_Auth::~SIPOX_Auth() {}

// RFC 2617 auth-scheme is case-insensitive: the first "Digest" token (at the start or
// after a blank or comma, followed by a blank or the end); null when there is none.
static const char* find_digest_scheme(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (p != text && p[-1] != ' ' && p[-1] != '\t' && p[-1] != ',') continue;
    if (ksip_strnicmp(p, "Digest", 6) != 0) continue;
    char after = p[6];
    if (after == '\0' || after == ' ' || after == '\t' || after == '\r' || after == '\n') return p + 6;
  }
  return nullptr;
}

// A text value of the list; absent or not a text: empty.
static const char* text_of(XKVList* list, const char* key) {
  int found = 0;
  const char* value = xkvlist_get_string(list, key, &found);
  return found == 1 && value ? value : "";
}

// Replaces the first pair of key by a text pair, or appends one.
static void put_text(XKVList* list, const char* key, const char* value) {
  if (xkvlist_set_string(list, key, value) <= 0) {
    xkvlist_delete(list, key);
    xkvlist_add_string(list, key, value);
  }
}

// RFC 3261 token characters.
static bool is_token(const char* text) {
  if (!text || !*text) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) continue;
    if (!strchr("-.!%*_+`'~", *p)) return false;
  }
  return true;
}

// The algorithms the digest computation knows, in any letter case (and "_" for "-", as
// the computation compares them); anything else would be answered with a wrong digest
// or carry text of the challenger's choosing into the answer.
static bool supported_algorithm(const char* text) {
  return is_token(text) && (cmn_stricmp(text, "MD5") == 0 || cmn_stricmp(text, "md5-sess") == 0);
}

XKVList* SIPOX_Auth::ParseChallenge(const CKSString& value) {
  const char* p = find_digest_scheme(value.GetString());
  if (!p) return nullptr;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  XKVList* list = xkvlist_from_text(p);
  if (!list) return nullptr;
  int found = 0;
  xkvlist_find(list, "algorithm", &found);
  if (found != 1) {
    xkvlist_add_string(list, "algorithm", "MD5");
  } else if (!supported_algorithm(text_of(list, "algorithm"))) {
    // Not answered, as a scheme the stack does not know.
    xkvlist_free(list);
    return nullptr;
  }
  return list;
}

// MD5 of an empty entity body: no caller hands a body to the computation.
static const char kEmptyBodyHash[] = "d41d8cd98f00b204e9800998ecf8427e";

// The digest of the list's parameters with the given nonce count.
static void compute(XKVList* params, const char* method, const char* request_uri, const char* password,
                    const char* nonce_count, KSIP_HASHHEX response) {
  const char* algorithm = text_of(params, "algorithm");
  const char* qop = text_of(params, "qop");
  const char* username = text_of(params, "username");
  const char* realm = text_of(params, "realm");
  const char* nonce = text_of(params, "nonce");
  const char* cnonce = text_of(params, "cnonce");
  if (!*text_of(params, "uri")) put_text(params, "uri", or_empty(request_uri));
  const char* uri = text_of(params, "uri");
  KSIP_HASHHEX ha1;
  DigestCalcHA1(algorithm, username, realm, password, nonce, cnonce, ha1);
  DigestCalcResponse(ha1, nonce, nonce_count, cnonce, qop, method, uri, kEmptyBodyHash, response);
  explicit_bzero(ha1, sizeof ha1);
}

void SIPOX_Auth::ComputeResponse(XKVList* params, const char* method, const char* request_uri,
                                 const char* password) {
  if (!params) return;
  KSIP_HASHHEX response;
  compute(params, method, request_uri, password, kNonceCount, response);
  put_text(params, "response", response);
}

// A quoted-string: quotes and backslashes escaped, line ends left out, so that no
// value (a peer's nonce among them) can end the string or the header early.
static void put_quoted(tbuf_t* out, const char* text) {
  tbuf_printf(out, "\"");
  char run[256];
  int n = 0;
  for (const char* p = or_empty(text); *p; ++p) {
    if (*p == '\r' || *p == '\n') continue;
    if (n > static_cast<int>(sizeof run) - 3) {
      run[n] = '\0';
      tbuf_printf(out, "%s", run);
      n = 0;
    }
    if (*p == '"' || *p == '\\') run[n++] = '\\';
    run[n++] = *p;
  }
  run[n] = '\0';
  tbuf_printf(out, "%s\"", run);
}

// A token value: line ends left out for the same reason.
static void put_token(tbuf_t* out, const char* text) {
  char run[256];
  int n = 0;
  for (const char* p = or_empty(text); *p; ++p) {
    if (*p == '\r' || *p == '\n') continue;
    if (n > static_cast<int>(sizeof run) - 2) {
      run[n] = '\0';
      tbuf_printf(out, "%s", run);
      n = 0;
    }
    run[n++] = *p;
  }
  run[n] = '\0';
  tbuf_printf(out, "%s", run);
}

static void put_field(tbuf_t* out, const char* name, const char* value, bool quoted, bool comma) {
  tbuf_printf(out, "%s=", name);
  if (quoted)
    put_quoted(out, value);
  else
    put_token(out, value);
  if (comma) tbuf_printf(out, ",");
}

static CKSString& take_text(CKSString& out, tbuf_t* buffer) {
  tbuf_terminate(buffer);
  out = CKSString(buffer->data, static_cast<int>(buffer->pos - buffer->data));
  tbuf_free(buffer);
  return out;
}

CKSString& SIPOX_Auth::MakeAuthorization(CKSString& out, XKVList* params) {
  char memory[1024];
  tbuf_t buffer;
  tbuf_init(&buffer, memory, sizeof memory, 1);
  const char* qop = text_of(params, "qop");
  const char* opaque = text_of(params, "opaque");
  const char* algorithm = text_of(params, "algorithm");
  // Tokens go out unquoted, so only a checked token may: an unknown algorithm or a qop
  // that is not a token gives no answer at all.
  if (!supported_algorithm(algorithm) || (*qop && !is_token(qop))) {
    tbuf_free(&buffer);
    out = CKSString();
    return out;
  }
  tbuf_printf(&buffer, "Digest ");
  put_field(&buffer, "username", text_of(params, "username"), true, true);
  put_field(&buffer, "realm", text_of(params, "realm"), true, true);
  put_field(&buffer, "uri", text_of(params, "uri"), true, true);
  put_field(&buffer, "nonce", text_of(params, "nonce"), true, true);
  // md5-sess computes HA1 over the cnonce, so the server needs it even without qop.
  const char* cnonce = text_of(params, "cnonce");
  if (*qop || (*cnonce && cmn_stricmp(algorithm, "md5-sess") == 0))
    put_field(&buffer, "cnonce", cnonce, true, true);
  if (*qop) {
    put_field(&buffer, "nc", kNonceCount, false, true);
    put_field(&buffer, "qop", qop, false, true);
  }
  put_field(&buffer, "algorithm", algorithm, false, true);
  if (*opaque) put_field(&buffer, "opaque", opaque, true, true);
  put_field(&buffer, "response", text_of(params, "response"), true, false);
  return take_text(out, &buffer);
}

CKSString& SIPOX_Auth::MakeChallenge(CKSString& out, const char* realm, const char* nonce, const char* algorithm,
                                     const char* qop, const char* opaque) {
  char memory[1024];
  tbuf_t buffer;
  tbuf_init(&buffer, memory, sizeof memory, 1);
  tbuf_printf(&buffer, "Digest ");
  put_field(&buffer, "realm", realm, true, true);
  if (qop) tbuf_printf(&buffer, "qop=%s,", qop);
  if (algorithm) tbuf_printf(&buffer, "algorithm=%s,", algorithm);
  put_field(&buffer, "nonce", nonce, true, false);
  if (opaque) {
    tbuf_printf(&buffer, ",");
    put_field(&buffer, "opaque", opaque, true, false);
  }
  return take_text(out, &buffer);
}

// The nonce count the client signed: a text, or the decimal digits the list reader
// turned into a number (eight digits, as sent).
static void nonce_count_of(XKVList* list, char out[16]) {
  int found = 0;
  XKVPair* pair = xkvlist_find(list, "nc", &found);
  if (found == 1 && pair && xkvpair_type(pair) == XKV_STRING && xkvpair_string(pair) &&
      strlen(xkvpair_string(pair)) < 16) {
    strcpy(out, xkvpair_string(pair));
  } else if (found == 1 && pair && xkvpair_type(pair) == XKV_INT && xkvpair_int(pair) >= 0 &&
             xkvpair_int(pair) <= 99999999) {
    snprintf(out, 16, "%08d", xkvpair_int(pair));
  } else {
    strcpy(out, kNonceCount);
  }
}

int SIPOX_Auth::VerifyResponse(XKVList* credentials, const char* method, const char* request_uri,
                               const char* password) {
  if (!credentials || !request_uri) return 0;
  KSIP_HASHHEX received;
  const char* sent = text_of(credentials, "response");
  if (strlen(sent) != 32) return 0;
  memcpy(received, sent, sizeof received);
  // Credentials signed for another URI could be replayed against this one.
  if (strcmp(text_of(credentials, "uri"), request_uri) != 0) return 0;
  char nonce_count[16];
  nonce_count_of(credentials, nonce_count);
  xkvlist_delete(credentials, "response");
  KSIP_HASHHEX computed;
  compute(credentials, method, request_uri, password, nonce_count, computed);
  put_text(credentials, "response", computed);
  // Constant time: how many digits matched must not show in the time taken.
  unsigned difference = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned char a = static_cast<unsigned char>(received[i]);
    if (a >= 'A' && a <= 'F') a = static_cast<unsigned char>(a - 'A' + 'a');
    difference |= a ^ static_cast<unsigned char>(computed[i]);
  }
  return difference == 0 ? 1 : 0;
}
