// The subscription of one DN (a mailbox): the SUBSCRIBE built from the DN's options
// (target with "$DN" and ";expire=", extra headers, a body), NOTIFYs answered through
// the DN (200 without asking it once the owner closes), one answered digest challenge,
// refreshes, and every outcome reported to the DN (SIPsubsResult: 1 accepted, -1
// timeout, -502 not sent, -status rejected). A NOTIFY that comes before the answer to
// the SUBSCRIBE is taken as acceptance. The owner ends it with Terminate and marks it
// closing; the dialog then removes itself (100 ms after a 2xx, at once otherwise) and
// the destructor tells the DN (SIPsubsDeleted). Main-loop thread only.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "signalling/SM_DialogTRNout.h"
#include "sip/dialog/CKSIPDialogSubscribe.h"

class SIPstackSM;
class VodoDN;

class SM_DialogSUBSCRIBE : public CKSIPDialogSubscribe, public SM_DialogTRNout {
 public:
  // Registered with the dialog layer at once (Call-ID and dialog id); value is unused.
  SM_DialogSUBSCRIBE(VodoDN* dn, int value);
  ~SM_DialogSUBSCRIBE() override;

  // A positive expiry replaces the expiry; then Subscribe without event package.
  void Start(const char* target, int expiry);
  // Sends the SUBSCRIBE. A target without addressing sends and reports nothing.
  void Subscribe(const char* target, const char* event_package);
  // Set by the owner when it ends the subscription.
  void SetClosing() { m_closing = 1; }
  bool IsClosing() const { return m_closing != 0; }

  static const char* EventName(int event);

  // The Request-URI user must be the DN.
  bool Match(CKSIPWMessage* request) override;
  // A NOTIFY before the final answer to the SUBSCRIBE establishes the subscription.
  int AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) override;
  void OnTransitionDone(int old_state, int event, int new_state, int action,
                        TKSIPTransactionDescriptor& descriptor) override;
  void OnSubscribeEvent(int event, TKSIPTransactionDescriptor* descriptor) override;
  void OnDialogEnded() override;

  int DialogId() const { return m_id; }
  int Expiry() const { return m_expiry; }
  const CKSString& RequestURIText() const { return m_request_uri_text; }
  bool DestroyTimerArmed() const { return m_destroy_timer != 0; }

 protected:
  void RecordResponse(TKSIPTransactionDescriptor& descriptor);
  int AnswerChallengeAndRetry(TKSIPTransactionDescriptor& descriptor);
  void StartDestroyTimer(int ms);
  // Answers a request of the dialog and records the answer.
  void Answer(TKSIPTransactionDescriptor& descriptor, int status);

 private:
  static void DestroyTimerFired(void* data);

  int32_t m_id = 0;
  int32_t m_expiry = 1800;
  CKSString m_request_uri_text;
  CKSString m_event_package;
  VodoDN* m_dn;
  uint8_t m_challenge_answered = 0;
  uint8_t m_notify_first = 0;
  uint8_t m_closing = 0;
  uint32_t m_destroy_timer = 0;
};
