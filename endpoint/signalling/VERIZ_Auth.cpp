/*
 * Answers a 401 or 407 digest challenge with credentials for the repeated request. sip_answer_into
 * drives it: AnswerChallenge finds the challenge, fills in its parameters and computes the
 * response, and sip_put_credentials writes the result into the headers. Between the two the answer
 * travels as one string whose first character, 'a' or 'p', tells the Authorization from the
 * Proxy-Authorization header.
 */
#include "VERIZ_Auth.h"

#include <string.h>

#include <string>

#include "VodoDN.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/xkvlist.h"
#include "platform/os/plat_random.h"
#include "sip/stack/message/CKHdrIterator.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/SIPOX_Auth.h"
#include "sip/stack/message/ksip_header.h"

namespace {

bool first_value(CKSIPWMessage* message, int header_id, CKSString& text) {
  CKHdrIterator it(message->MessageStart(), &message->Headers(), header_id);
  if (!it.Found()) return false;
  std::string value;
  const char* v = it.GetValue();
  // Dropping line breaks joins a folded header into one line.
  for (int i = 0; i < it.GetValueLength(); ++i)
    if (v[i] != '\r' && v[i] != '\n') value += v[i];
  text = CKSString(value.c_str());
  return true;
}

// The qop option list of a challenge ("auth,auth-int"): true when "auth" is one of them.
bool offers_auth(const char* qop) {
  std::string list(qop);
  size_t start = 0;
  // Whole names are compared after trimming blanks, so "auth-int" alone does not pass for "auth".
  // After the last name start is size + 1, which ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    size_t a = name.find_first_not_of(" \t");
    size_t b = name.find_last_not_of(" \t");
    if (a != std::string::npos && name.compare(a, b - a + 1, "auth") == 0) return true;
    start = end + 1;
  }
  return false;
}

void put_text(XKVList* list, const char* key, const char* text) {
  // Deleting first keeps the challenge's own value from standing beside the new one.
  xkvlist_delete(list, key);
  xkvlist_add_string(list, key, text);
}

}  // namespace

VERIZ_Auth::~VERIZ_Auth() = default;

char sip_find_challenge(CKSIPWMessage* message, CKSString& text) {
  if (!message || !message->MessageStart()) return 0;
  switch (message->GetStatusCode()) {
    case 401:
      return first_value(message, KSIP_HDR_WWW_AUTHENTICATE, text) ? 'a' : 0;
    case 407:
      return first_value(message, KSIP_HDR_PROXY_AUTHENTICATE, text) ? 'p' : 0;
    default:
      // Any other message is searched for credentials it already carries, with the same two
      // markers.
      if (first_value(message, KSIP_HDR_AUTHORIZATION, text)) return 'a';
      return first_value(message, KSIP_HDR_PROXY_AUTHORIZATION, text) ? 'p' : 0;
  }
}

int VERIZ_Auth::AnswerChallenge(const char* method, const char* uri, CKSIPWMessage* response, CKSString& answer) {
  const int status = response ? response->GetStatusCode() : 0;
  CKSString user, password;
  if (!m_dn || !m_dn->GetCredentials(user, password) || user.IsEmpty()) {
    cmn_log(0, "SIPauth(%d): no auth=(user/pswd) for dn=%s\n", status, m_dn ? m_dn->GetUser().GetString() : "");
    return -1;
  }
  CKSString challenge;
  const char kind = sip_find_challenge(response, challenge);
  if (!kind) {
    cmn_log(0, "SIPauth(%d): no Proxy/WWW-Authenticate header found\n", status);
    return -1;
  }
  SIPOX_Auth digest;
  XKVList* params = digest.ParseChallenge(challenge);
  if (!params) {
    cmn_log(0, "SIPauth(%d): not a Digest authentication\n", status);
    return -1;
  }
  const char* qop = xkvlist_get_string(params, "qop", nullptr);
  if (qop) {
    if (!offers_auth(qop)) {
      cmn_log(0, "SIPauth(%d): qop='%s' not supported\n", status, qop);
      xkvlist_free(params);
      return -1;
    }
    // The server may offer a list such as "auth,auth-int", but the answer must name the one option
    // used. A challenge without qop is answered without it.
    put_text(params, "qop", "auth");
  }
  // The cnonce only has to be unpredictable to others; the kernel's generator gives that.
  uint32_t number = 0;
  if (plat::random_bytes(&number, sizeof(number)) != 0) {
    cmn_log(0, "SIPauth(%d): no random cnonce\n", status);
    xkvlist_free(params);
    return -1;
  }
  char cnonce[16];
  snprintf(cnonce, sizeof(cnonce), "%08x", number);
  put_text(params, "cnonce", cnonce);
  put_text(params, "username", user.GetString());
  // Runs after qop, cnonce and username are in place, since the digest draws on the parameters.
  // Method and uri are hashed too, so they must be those of the request that will carry the
  // answer.
  digest.ComputeResponse(params, method, uri, password.GetString());
  CKSString value;
  digest.MakeAuthorization(value, params);
  xkvlist_free(params);
  // The marker goes in front of the header value; sip_put_credentials strips it again.
  answer = CKSString(kind, 1);
  answer += value;
  return 0;
}

void sip_put_credentials(CKHdrSet& headers, const CKSString& answer) {
  if (answer.IsEmpty()) return;
  const int header = answer[0] == 'p' ? KSIP_HDR_PROXY_AUTHORIZATION : KSIP_HDR_AUTHORIZATION;
  // Credentials for an earlier challenge are replaced, not joined by a second header. The other
  // kind stays, so a request can answer both a proxy and a server.
  headers.RemoveHeader(header);
  headers.AddHeader(header, answer.Mid(1), true);
}

int sip_answer_into(VodoDN* dn, const char* method, const char* uri, CKSIPWMessage* response, CKHdrSet& headers) {
  if (!response) return -1;
  const int status = response->GetStatusCode();
  // Checked here because sip_find_challenge would otherwise take an Authorization header for a
  // challenge. The headers are changed just when an answer was made.
  if (status != 401 && status != 407) return -1;
  CKSString answer;
  VERIZ_Auth auth(dn);
  if (auth.AnswerChallenge(method, uri, response, answer) < 0 || answer.IsEmpty()) return -1;
  sip_put_credentials(headers, answer);
  return 0;
}
