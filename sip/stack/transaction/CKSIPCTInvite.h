// The client transaction of an INVITE: sends it, retransmits it over UDP on Timer A
// (500 ms doubling), times out on Timer B (32000 ms) while nothing came back, passes
// responses to the TU, builds and sends the ACK of a non-2xx final response itself,
// carries the TU's ACK of a 2xx, absorbs retransmitted final responses until Timer D,
// and checks reliable provisional responses when asked to. Static 6-state, 10-event
// machine. Stack thread only.
#pragma once
#include <stdint.h>

#include "CKSIPClientTransaction.h"
#include "TKSIPTransactionFSM.h"

class CKSIPCTInvite : public CKSIPClientTransaction, public TKSIPTransactionFSM<CKSIPCTInvite> {
 public:
  enum { kStates = 6, kEvents = 10 };
  // The transition table (rows: states, columns: events) and the trace tag.
  static const TKFSMCell kTable[kStates][kEvents];
  static constexpr char kTag[] = "CTI";

  CKSIPCTInvite();
  ~CKSIPCTInvite() override;

  virtual int RetransmitAck();
  virtual int StartTimersAndSend();
  virtual int Retransmit();
  virtual int NotifyProvisional(int old_state);
  virtual int AckFinal(int old_state);
  virtual int ResendAck();
  virtual int Notify2xx(int old_state);
  virtual int Handle2xxRetransmission();
  virtual int NotifyTimeout();
  virtual int TimerDExpired();
  virtual int Complete();
  virtual int NotifyTransportError();
  virtual int Noop();
  virtual int Finish();
  virtual void SetTimerB(int ms);
  // -1 when the port or the type is 0 or the host is empty; else 0 and the target.
  virtual int GetTarget(CKSString& host, int& port, int& type);
  virtual void SetTarget(const char* host, int port, int type);

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  int SendRequest(CKSIPWMessage* request, int type, const char* host, int port) override;
  void OnDataSent() override;
  void OnTimer(int timer_id, int argument) override;

  int GetTimerAInterval() const { return m_timerA; }
  int GetTimerBId() const { return m_timerB; }
  int GetCleanupTimerId() const { return m_cleanupTimer; }
  const char* GetAckText() const { return m_ackData; }
  int GetAckLength() const { return m_ackLength; }
  int64_t GetStartTime() const { return m_startTime; }

 protected:
  int RunAction(int action, int old_state) override;
  // The ACK to send from now on: a buffer shared (or a copy of caller-owned text).
  int KeepAck(const CKXPtr<char>& buffer, const char* text, int length);
  // Sends the ACK with the ACK hook disarmed, so that the send does not end the
  // transaction from inside OnDataSent.
  int SendOwnAck();

  int m_timerA = 0;
  CKXPtr<char> m_ackText;
  const char* m_ackData = nullptr;
  int m_ackLength = 0;
  unsigned char m_ackHookArmed = 1;
  unsigned char m_ackDelivered = 0;
  int m_timerB = 0;
  CKSString m_targetHost;
  int m_targetPort = 0;
  int m_targetType = 0;
  int m_cleanupTimer = 0;
  int64_t m_startTime = 0;
};
