// A test call leg: the core's call (KSeptSIPconn, which is the call dialog's leg) with
// every dialog question answered by the test. It records every event and history line,
// answers with chosen codes, holds a fixed local description, and answers INFO, NOTIFY
// and REFER itself. Main-loop thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "signalling/KSeptSIPconn.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/SmCallLeg.h"
#include "signalling/SmSDP.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/CKSIPWURI.h"

namespace sm_test {

// Scripts one side of a call so that a test can steer a real dialog and then look at what it did.
// The dialog calls the overridden methods; each answers from the public settings, and many also
// note the call in the public records, so a test sets the former before the step it drives and
// reads the latter afterwards. The text here is the one session description the leg has: it is
// parsed once per leg for offers and sent as it stands in a body. INFO, NOTIFY and REFER are
// answered through the attached dialog.
inline const char* local_sdp_text() {
  return "v=0\r\no=- 7 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=audio 9000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

class TestLeg : public KSeptSIPconn {
 public:
  TestLeg(int call_id, int account_id) : KSeptSIPconn(call_id, account_id) {
    m_leg_id = call_id;
    m_local = SmSDP::Parse(local_sdp_text(), static_cast<int>(strlen(local_sdp_text())), 0);
  }
  // Received descriptions die with the leg, so a test must not keep pointers from remote or early
  // beyond it.
  ~TestLeg() override {
    delete m_local;
    for (SmSDP* s : remote) delete s;
    for (SmSDP* s : early) delete s;
    if (deleted) *deleted = true;
  }

  void SetDialog(SM_PhoneDialog* dialog) override {
    SmCallLeg::SetDialog(dialog);
    // min_sdp_183 is read only here, so changing it after the dialog is attached has no effect.
    if (dialog && min_sdp_183) dialog->SetMinSDPCode(183);
  }
  int on_dialog_event(int event, SM_PhoneDialog*, TKSIPTransactionDescriptor*) override {
    // Recorded before the refusal is decided, so a refused event is in the list too.
    events.push_back(event);
    return refuse_event == event ? -1 : 0;
  }
  int RecordIncoming(CKSIPWMessage* message, bool foreign) override {
    std::string line = foreign ? "<+ " : "<< ";
    // The method is a pointer and a length, hence the explicit string. An INVITE gives "<<
    // INVITE", a foreign 200 gives "<+ 200", and a null message leaves the bare prefix.
    if (message) line += message->IsRequest() ? std::string(message->m_method.ptr, message->m_method.len)
                                              : std::to_string(message->GetStatusCode());
    history.push_back(line);
    return 0;
  }
  int RecordOutgoing(int code, bool foreign, const char* text, int length) override {
    // Only the presence of text is noted, not its content: 180 with a non-null text and length 0
    // gives ">> 180 text", with length -1 just ">> 180".
    history.push_back(std::string(foreign ? "+> " : ">> ") + std::to_string(code) + (length < 0 || !text ? "" : " text"));
    return 0;
  }
  int GetExtraHeaders(int code, SM_PhoneDialog*, CKHdrSet*& headers) override {
    // 100 is left out because SIP never sends it reliably; 101 to 199 qualify.
    if (reliable && code > 100 && code < 200) return 1;
    (void)headers;
    return 0;
  }
  int CheckReINVITE(SM_PhoneDialog*, CKSIPWMessage*) override { return check_reinvite ? check_reinvite() : 200; }
  int AcceptReplacement(SM_PhoneDialog*) override { return accept_replacement; }
  int QueueINVITEResponse(int code) override {
    queued = code;
    return 0;
  }
  int on_dialog_ACKed() override {
    ++acked;
    return 200;
  }
  int on_dialog_accepted() override {
    ++accepted;
    return 0;
  }
  int OnINFO(TKSIPTransactionDescriptor* info, CKSIPWMessage*) override {
    return m_dialog ? m_dialog->Respond(info, 200, nullptr, nullptr, 0) : -1;
  }
  int OnNOTIFY(TKSIPTransactionDescriptor* info, CKSIPWMessage*) override {
    ++notifies;
    return m_dialog ? m_dialog->Respond(info, 200, nullptr, nullptr, 0) : -1;
  }
  int OnREFER(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) override {
    SM_PhoneDialog* dialog = m_dialog;
    if (!dialog) return -1;
    int code = dialog->OnREFER(request, info);
    refer_result = code;
    // A code of 0 sends no response here.
    return code != 0 ? dialog->Respond(info, code, nullptr, nullptr, 0) : 0;
  }
  int CheckReferTarget(const CKSIPWURI& uri, const CKSIPWEndPoint&, const char* to_text, CKSString& host,
                       int& port, CKSString&) override {
    refer_to = to_text ? to_text : "";
    host = CKSString(uri.m_host.ptr, uri.m_host.len);
    port = uri.m_port;
    return refer_target_code;
  }
  int SendOfferOrREFER(SM_PhoneDialog*, CKHdrSet*, CKSString& content_type, CKSString& body) override {
    content_type = "application/sdp";
    body = local_sdp_text();
    return 0;
  }
  int CanNotifyTransferDone(SM_PhoneDialog*) override { return 0; }
  // On success code is left as the caller set it, and the leg keeps ownership of the result. An
  // unready description wins over offer_code: with sdp_ready false and offer_code 488, code
  // becomes 0.
  SmSDP* our_offer_SDP(int& code, bool reuse) override {
    reuses.push_back(reuse);
    if (!sdp_ready) {
      code = 0;
      return nullptr;
    }
    if (offer_code > 200) {
      code = offer_code;
      return nullptr;
    }
    return m_local;
  }
  // Takes ownership even when sdp_code is a rejection.
  int on_SDP_offer(SmSDP* sdp) override {
    remote.push_back(sdp);
    return sdp_code;
  }
  int OnEarlySDP(SmSDP* sdp) override {
    early.push_back(sdp);
    return 200;
  }

  // What the dialog told it.
  std::vector<int> events;
  std::vector<std::string> history;
  std::vector<SmSDP*> remote;
  std::vector<SmSDP*> early;
  std::vector<bool> reuses;
  int queued = -1;
  int acked = 0;
  int accepted = 0;
  int notifies = 0;
  int refer_result = -1;
  std::string refer_to;
  // How it answers.
  bool min_sdp_183 = true;
  bool reliable = false;
  bool sdp_ready = true;
  int offer_code = 200;
  int sdp_code = 200;
  int accept_replacement = 200;
  int refer_target_code = 202;
  int refuse_event = -1;
  std::function<int()> check_reinvite;
  // Set to true by the destructor; the target must outlive the leg.
  bool* deleted = nullptr;

 private:
  SmSDP* m_local = nullptr;
};

}  // namespace sm_test
