// Answers a server's 401 or 407 with credentials: finds the challenge, checks that it is
// a Digest challenge the endpoint can meet (MD5, qop auth or none) and builds the
// Authorization or Proxy-Authorization value from the DN's user and password. Holds no
// state beyond the DN it answers for; make one on the stack for each answer. The
// caller decides when to answer (once per challenge) and re-sends the request itself.
#pragma once

#include "common2/src/base/CKSString.h"

class CKHdrSet;
class CKSIPWMessage;
class VodoDN;

class VERIZ_Auth {
 public:
  explicit VERIZ_Auth(VodoDN* dn) : m_dn(dn) {}
  virtual ~VERIZ_Auth();

  // 0 with answer = 'a' (Authorization) or 'p' (Proxy-Authorization) followed by the
  // header value; -1 after one log line, answer untouched. uri is the challenged
  // request's Request-URI text, method its method name.
  int AnswerChallenge(const char* method, const char* uri, CKSIPWMessage* response, CKSString& answer);

 private:
  VodoDN* m_dn;
};

// 'a' or 'p' with text = the first challenge (401: WWW-Authenticate, 407:
// Proxy-Authenticate) or, for a request, its Authorization (else Proxy-Authorization)
// value with every CR and LF removed; 0 when the message holds none.
char sip_find_challenge(CKSIPWMessage* message, CKSString& text);

// Puts an AnswerChallenge answer into a request's headers: Proxy-Authorization for 'p',
// else Authorization, replacing an earlier one. Nothing for an empty answer.
void sip_put_credentials(CKHdrSet& headers, const CKSString& answer);
// For a 401 or 407 response: answers it for the DN and puts the credentials into the
// headers of the request to repeat. 0 when they were put in, else -1.
int sip_answer_into(VodoDN* dn, const char* method, const char* uri, CKSIPWMessage* response, CKHdrSet& headers);
