// The transaction user of requests that stand outside any dialog (PUBLISH): one object
// per method and DN, counting its live client transactions, answering one digest
// challenge in its life by sending the request again with the same body parameters, and
// reporting each outcome to the DN (OnTransactionResult: 1 for a 2xx, -status for a
// final failure, -1 for a timeout; provisional responses are not reported). It deletes
// itself when its last transaction is gone and tells the DN (PublishDone). A derived
// class builds the body. Main-loop thread only.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "sip/stack/transaction/CKSIPTransactionUser.h"

class CKHdrSet;
class CKSIPWMessage;
class VodoDN;
typedef struct XKVList XKVList;

class SM_SimpleTRN : public CKSIPTransactionUser {
 public:
  SM_SimpleTRN(int method, VodoDN* dn);
  SM_SimpleTRN(const SM_SimpleTRN&) = delete;
  SM_SimpleTRN& operator=(const SM_SimpleTRN&) = delete;

  int OnTransactionEvent(int event, CKSIPTransaction* transaction) override { return OnEvent(event, transaction); }
  virtual int OnEvent(int event, CKSIPTransaction* transaction);
  virtual ~SM_SimpleTRN();
  // A request of the transaction user (nothing here).
  virtual void OnRequest(CKSIPTransaction*) {}
  // The body of a request from the body parameters (may add headers); 0, or negative
  // when no request can be made.
  virtual int BuildBody(XKVList* params, CKHdrSet* headers, CKSString& content_type, CKSString& body) = 0;

  // "REQUEST", "Response", "timer", "TransportERR", "TIMEOUT", "ACK", "DESTROY",
  // "COMPLETE"; "" for other numbers.
  static const char* EventName(int event);
  // Proxy-Authorization ('p') or Authorization with the answer's value; every header
  // of that kind goes first.
  void AddCredentials(CKHdrSet* headers) const;

  int Method() const { return m_method; }
  const char* MethodName() const { return m_method_name; }
  int LiveTransactions() const { return m_live; }
  bool ChallengeAnswered() const { return m_challenge_answered != 0; }
  const CKSString& Credentials() const { return m_credentials; }

 private:
  friend int sm_send_simple_request(int method, VodoDN* dn, const char* target, XKVList* params);

  int32_t m_method;
  const char* m_method_name;
  int32_t m_live = 0;
  VodoDN* m_dn;
  CKSString m_credentials;
  CKSString m_request_uri_text;
  CKSString m_target;
  uint8_t m_challenge_answered = 0;
  XKVList* m_params = nullptr;
};

// Answers of sm_send_simple_request.
enum {
  kSimpleRequestSent = 0,
  kSimpleRequestNoAddressing = 484,
  kSimpleRequestNoObject = 486,
  kSimpleRequestNotMade = 500,
};

// Builds and sends one request of the method for the DN to the target (the DN's own
// object for the method carries it). Takes the body parameters over. 0 when built and
// handed to a transaction, 484 without addressing for the DN, 486 when the DN has no
// object for the method, 500 when the request cannot be made.
int sm_send_simple_request(int method, VodoDN* dn, const char* target, XKVList* params);
