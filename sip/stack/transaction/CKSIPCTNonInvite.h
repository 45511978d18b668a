// The client transaction of every request but INVITE and ACK: sends the request,
// retransmits it over UDP on Timer E (500 ms doubling up to 4000 ms), gives up on
// Timer F (32000 ms), reports responses and ends at once after the first final one.
// Static 6-state, 8-event machine. Stack thread only.
#pragma once

#include "CKSIPClientTransaction.h"
#include "TKSIPTransactionFSM.h"

class CKSIPCTNonInvite : public CKSIPClientTransaction, public TKSIPTransactionFSM<CKSIPCTNonInvite> {
 public:
  enum { kStates = 6, kEvents = 8 };
  // The transition table (rows: states, columns: events) and the trace tag.
  static const TKFSMCell kTable[kStates][kEvents];
  static constexpr char kTag[] = "CTNI";

  CKSIPCTNonInvite();
  ~CKSIPCTNonInvite() override;

  virtual int StartTimersAndSend();
  virtual int Retransmit();
  virtual int NotifyProvisional();
  virtual int NotifyFinal();
  virtual int NotifyTimeout();
  virtual int NotifyTransportError();
  virtual int Complete();
  virtual int Finish();
  virtual void SetTimerF(int ms);

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  int SendRequest(CKSIPWMessage* request, int type, const char* host, int port) override;
  void OnTimer(int timer_id, int argument) override;

  int GetTimerEInterval() const { return m_timerE; }
  int GetTimerFId() const { return m_timerF; }

 protected:
  int RunAction(int action, int old_state) override;

  int m_timerE = 0;
  int m_timerF = 0;
};
