// The gateway-event fuzz program's call leg: in place of the endpoint's call (whose
// header this one shadows there) it answers the client's questions from a script the
// input sets, holds the descriptions it is handed and counts the verbs.
#pragma once
#include "signalling/SmSDP.h"

class KrtcClient;

class KSeptSIPconn {
 public:
  // status: what the leg answers the client's offer, remote-description and queue
  // questions with; offer: the local description it hands out (owned by the leg).
  KSeptSIPconn(int status, SmSDP* offer) : m_status(status), m_offer(offer) {}
  ~KSeptSIPconn() {
    delete m_offer;
    delete m_remote;
    ++s_deleted;
  }
  KSeptSIPconn(const KSeptSIPconn&) = delete;
  KSeptSIPconn& operator=(const KSeptSIPconn&) = delete;

  SmSDP* our_offer_SDP(int& code, bool) {
    code = m_offer ? 200 : m_status;
    return m_offer;
  }
  int on_SDP_offer(SmSDP* sdp) {
    delete m_remote;
    m_remote = sdp;
    return m_status;
  }
  int on_dialog_accepted() { return ++m_verbs, 0; }
  int on_dialog_ACKed() { return ++m_verbs, 0; }
  int QueueINVITEResponse(int) { return 0; }
  int Hold(int) { return m_state = 'H', ++m_verbs, 0; }
  int Retrieve(int) { return m_state = 'C', ++m_verbs, 0; }
  int Answer(int) { return m_state = 'C', ++m_verbs, 0; }
  char State() const { return m_state; }
  void ResumeOutgoing() { ++m_verbs; }
  void OnGatewayMessageLost() {}
  void DetachGateway(KrtcClient*) {}
  void SetHoldByPeer() {}

  static int s_deleted;

 private:
  int m_status;
  SmSDP* m_offer;
  SmSDP* m_remote = nullptr;
  char m_state = 'R';
  int m_verbs = 0;
};
