/*
 * Turns the REQUEST event of a server transaction into an error response built by the message
 * factory and passed to the transaction's own Respond, so its state machine sends it.
 */
#include "CKSIPErrorTU.h"

#include "CKSIPServerTransaction.h"
#include "message/CKSIPWMessageFactory.h"
#include "util/ksip_trace.h"

int CKSIPErrorTU::OnTransactionEvent(int event, CKSIPTransaction* transaction) {
  if (event != REQUEST || !transaction || !transaction->IsServer()) return 0;
  return AnswerRequest(transaction);
}

int CKSIPErrorTU::AnswerRequest(CKSIPTransaction* transaction) {
  if (!transaction || !transaction->GetRequest()) return -1;
  int status = transaction->GetErrorStatus();
  if (status <= 0) status = 500;
  CKXPtr<char> text;
  int length = m_factory ? m_factory->MakeResponse(text, transaction->GetRequest(), status, nullptr, 0, nullptr,
                                                   nullptr, nullptr, 0)
                         : -1;
  // The IsServer check protects the cast below when AnswerRequest is called directly, without the
  // filter in OnTransactionEvent.
  if (length > 0 && !text.IsEmpty() && transaction->IsServer()) {
    static_cast<CKSIPServerTransaction*>(transaction)->Respond(status, text, length, nullptr);
    return 0;
  }
  ksip_trace1("ksip:CKSIPErrorTU:ERROR - failed to generate %d response for TRN=%d\n", status, transaction->GetId());
  return -1;
}
