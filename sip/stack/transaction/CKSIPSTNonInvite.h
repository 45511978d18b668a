// The server transaction of every request but INVITE and ACK: reports the request to
// its TU once, sends the TU's responses, answers retransmitted requests with the latest
// response and keeps the final one for Timer J (32000 ms over UDP, none on reliable
// transports). Static 6-state, 6-event machine. Stack thread only.
#pragma once

#include "CKFSM.h"
#include "CKSIPServerTransaction.h"

class CKSIPSTNonInvite : public CKSIPServerTransaction, public CKFSM {
 public:
  enum { kStates = 6, kEvents = 6 };

  CKSIPSTNonInvite();
  ~CKSIPSTNonInvite() override;

  virtual int NotifyRequest();
  virtual int SendProvisional();
  virtual int SendFinal();
  virtual int ResendResponse();
  virtual int TransportError();
  virtual int TimerJExpired();
  virtual int Finish();

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  int Respond(int status, const CKXPtr<char>& text, int length, const char* to_tag) override;
  void OnTimer(int timer_id, int argument) override;
  // A final response that waited for a new connection ends the transaction once sent.
  int KSIPOXH_HandleConnect(CKSIPTransport* transport) override;

  int AllocTables() override { return 0; }
  void FreeTables() override {}
  int NextState(int state, int event) override;
  int SetCell(int, int, int, int) override { return -1; }
  int Action(int state, int event) override;
  int OnTransition(int old_state, int event, int new_state, int action) override;
  void OnNoTransition(int state, int event) override;

 protected:
  int RunAction(int action, int old_state) override;
};
