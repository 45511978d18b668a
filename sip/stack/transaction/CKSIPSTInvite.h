// The server transaction of an INVITE: reports it to the TU, sends 100 Trying by
// itself when the TU is silent for 200 ms, sends the TU's responses, resends the latest
// one on retransmitted INVITEs, retransmits final responses over UDP on Timer G until
// the ACK or Timer H, reports the ACK (a 2xx also leads to Completed so that its ACK is
// matched here), and retransmits reliable provisional responses until their PRACK.
// Static 6-state, 14-event machine. Stack thread only.
#pragma once

#include "CKSIPServerTransaction.h"
#include "TKSIPTransactionFSM.h"

class CKSIPSTInvite : public CKSIPServerTransaction, public TKSIPTransactionFSM<CKSIPSTInvite> {
 public:
  enum { kStates = 6, kEvents = 14 };
  // The transition table (rows: states, columns: events) and the trace tag.
  static const TKFSMCell kTable[kStates][kEvents];
  static constexpr char kTag[] = "STI";

  CKSIPSTInvite();
  ~CKSIPSTInvite() override;

  virtual int Send100Trying();
  virtual int NotifyRequest();
  virtual int HandleRetransmission();
  virtual int NotifyAck();
  virtual int SendProvisional();
  virtual int SendFinal();
  virtual int Send2xx();
  virtual int AutoTrying();
  virtual int TimerGExpired();
  virtual int TimerHExpired();
  virtual int TimerIExpired();
  virtual int NotifyTransportError();
  virtual int Noop();
  virtual int RetransmitReliableProvisional();
  virtual int HandleT_PRACK();
  virtual int Finish();
  virtual int HandleT_TIMER_C();
  // The PRACK of the reliable provisional response in flight (RSeq = last RSeq) stops
  // its retransmission; always 0.
  virtual int AcknowledgeReliableProvisional(int rseq, int context, const int* prack_id);

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  int Respond(int status, const CKXPtr<char>& text, int length, const char* to_tag) override;
  void OnTimer(int timer_id, int argument) override;

  int GetAutoTryingTimerId() const { return m_autoTryingTimer; }
  int GetTimerGInterval() const { return m_timerG; }
  int GetReliableProvisionalTimerId() const { return m_rprTimer; }
  int GetReliableProvisionalInterval() const { return m_rprInterval; }

 protected:
  int RunAction(int action, int old_state) override;
  // Final responses: trace, send, Timer H, and Timer G when it applies.
  int SendFinalWithTimers(bool timer_g);

  int m_autoTryingTimer = 0;
  int m_timerG = 0;
  int m_rprTimer = 0;
  int m_rprInterval = 0;
  int m_timerC = 0;
};
