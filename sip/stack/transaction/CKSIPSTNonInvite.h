// The server transaction of every request but INVITE and ACK: reports the request to
// its TU once, sends the TU's responses, answers retransmitted requests with the latest
// response and keeps the final one for Timer J (32000 ms over UDP, none on reliable
// transports). Static 6-state, 6-event machine. Stack thread only.
#pragma once

#include "CKSIPServerTransaction.h"
#include "TKSIPTransactionFSM.h"

class CKSIPSTNonInvite : public CKSIPServerTransaction, public TKSIPTransactionFSM<CKSIPSTNonInvite> {
 public:
  enum { kStates = 6, kEvents = 6 };
  // The transition table (rows: states, columns: events) and the trace tag.
  static const TKFSMCell kTable[kStates][kEvents];
  static constexpr char kTag[] = "STNI";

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

 protected:
  int RunAction(int action, int old_state) override;
};
