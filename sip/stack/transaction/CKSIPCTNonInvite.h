// The client transaction of every request but INVITE and ACK: sends the request,
// retransmits it over UDP on Timer E (500 ms doubling up to 4000 ms), gives up on
// Timer F (32000 ms), reports responses and ends at once after the first final one.
// Static 6-state, 8-event machine. Stack thread only.
#pragma once

#include "CKFSM.h"
#include "CKSIPClientTransaction.h"

class CKSIPCTNonInvite : public CKSIPClientTransaction, public CKFSM {
 public:
  enum { kStates = 6, kEvents = 8 };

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

  int AllocTables() override { return 0; }
  void FreeTables() override {}
  int NextState(int state, int event) override;
  int SetCell(int, int, int, int) override { return -1; }
  int Action(int state, int event) override;
  int OnTransition(int old_state, int event, int new_state, int action) override;
  void OnNoTransition(int state, int event) override;

  int GetTimerEInterval() const { return m_timerE; }
  int GetTimerFId() const { return m_timerF; }

 protected:
  int RunAction(int action, int old_state) override;

  int m_timerE = 0;
  int m_timerF = 0;
};
