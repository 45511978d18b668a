// A thin user agent on the INVITE dialog, standing in for the endpoint's call dialog:
// it records its dialog events and the messages it builds, and answers as a test
// asks: an incoming call with 180 then 200 and a fixed SDP, a CANCEL with 200 and
// 487, a BYE with 200, a 2xx with its ACK, a reliable provisional response with a
// PRACK, a session refresh and a 491 resend with a re-INVITE.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "CKSIPDialogInvite.h"
#include "dialog_test_support.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"

namespace dialog_test {

inline const char* kFixedSdp =
    "v=0\r\n"
    "o=agent 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

class InviteAgent : public CKSIPDialogInvite {
 public:
  InviteAgent(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions, CKSIPDialogManager* manager)
      : CKSIPDialogInvite(factory, transactions, manager) {}

  void OnInviteEvent(int code, TKSIPTransactionDescriptor* d) override {
    events.push_back(code);
    TKSIPTransactionDescriptor desc = d ? *d : TKSIPTransactionDescriptor();
    descriptors.push_back(desc);
    if (on_event) on_event(code, desc);
    React(code, desc);
  }
  void OnRequestBuilt(int method, const char* content_type, const char* body, int length, CKHdrSet& headers,
                      TKSIPTransactionDescriptor* info, CKSIPWMessage* message) override {
    CKSIPDialogInvite::OnRequestBuilt(method, content_type, body, length, headers, info, message);
    Record(std::string(message->MessageStart(), static_cast<size_t>(message->MessageLength())));
  }
  void OnResponseBuilt(TKSIPTransactionDescriptor& descriptor, int status, const char* content_type,
                       const char* body, int length, CKHdrSet& headers, int flags, const char* text,
                       int text_length) override {
    CKSIPDialogInvite::OnResponseBuilt(descriptor, status, content_type, body, length, headers, flags, text,
                                       text_length);
    Record(std::string(text, static_cast<size_t>(text_length)));
  }
  int GetTransport(int& type, CKSString& host, int& port) override {
    if (target_port == 0) return CKSIPDialogInvite::GetTransport(type, host, port);
    type = target_type;
    host = target_host.c_str();
    port = target_port;
    return 0;
  }

  // The built messages whose first line starts with the text.
  std::vector<std::string> Built(const std::string& start) const {
    std::vector<std::string> out;
    for (const auto& b : built)
      if (b.compare(0, start.size(), start) == 0) out.push_back(b);
    return out;
  }
  bool Saw(int code) const { return std::find(events.begin(), events.end(), code) != events.end(); }
  int Count(int code) const { return static_cast<int>(std::count(events.begin(), events.end(), code)); }
  std::string Events() const {
    std::string out;
    for (int e : events) out += (out.empty() ? "" : " ") + std::to_string(e);
    return out;
  }
  int ReInvite() {
    TKSIPTransactionDescriptor info;
    return SendRequest(KSIP_METHOD_INVITE, "application/sdp", kFixedSdp, static_cast<int>(strlen(kFixedSdp)), nullptr,
                       &info);
  }

  // What the agent does by itself.
  bool answer = false;               // an incoming call: 180, then 200 with the SDP
  bool ring = false;                 // an incoming call: 180 only
  bool reliable_183 = false;         // an incoming call: a 183 first (reliable when agreed)
  bool answer_on_prack = false;      // the 200 to the INVITE after the PRACK's 200
  bool ack_2xx = true;               // a 2xx to this side's INVITE: the ACK
  bool answer_bye = true;            // a BYE: 200
  bool answer_cancel = true;         // a CANCEL while called: 200, then 487 to the INVITE
  bool answer_requests = true;       // other in-dialog requests: 200
  bool prack = false;                // a reliable provisional response: PRACK
  bool refresh = false;              // a session refresh: re-INVITE
  bool resend_491 = false;           // the 491 resend time: re-INVITE
  int ring_status = 180;              // 0: the call is answered without a provisional response
  std::function<void(int, const TKSIPTransactionDescriptor&)> on_event;

  std::vector<int> events;
  std::vector<TKSIPTransactionDescriptor> descriptors;
  std::vector<std::string> built;
  TKSIPTransactionDescriptor invite;  // the incoming INVITE's descriptor
  int target_type = 1;
  std::string target_host;
  int target_port = 0;

 private:
  void Record(const std::string& text) {
    BuiltMessages::Instance().AddBuilt(text, IdentityOf(*this));
    built.push_back(text);
  }
  void Answer2xx(TKSIPTransactionDescriptor& d) {
    SendResponse(d, 200, "application/sdp", kFixedSdp, static_cast<int>(strlen(kFixedSdp)), nullptr, 0);
  }
  void React(int code, TKSIPTransactionDescriptor& d) {
    switch (code) {
      case 12:  // incoming call
        invite = d;
        if (reliable_183) {
          SendResponse(d, 183, "application/sdp", kFixedSdp, static_cast<int>(strlen(kFixedSdp)), nullptr, 0);
          if (!answer_on_prack && answer) Answer2xx(d);
        } else if (answer || ring) {
          if (ring_status != 0) SendResponse(d, ring_status, nullptr, nullptr, 0, nullptr, 0);
          if (answer) Answer2xx(d);
        }
        break;
      case 25:  // re-INVITE
        if (answer_requests) Answer2xx(d);
        break;
      case 16:  // CANCEL while called
        if (answer_cancel) {
          SendResponse(d, 200, nullptr, nullptr, 0, nullptr, 0);
          TKSIPTransactionDescriptor i = invite;
          SendResponse(i, 487, nullptr, nullptr, 0, nullptr, 0);
        }
        break;
      case 1:  // provisional response while calling
        if (prack && d.transaction && (d.transaction->GetFlags() & KSIP_TRN_FLAG_100REL) &&
            d.transaction->GetLastResponse() && d.transaction->GetLastResponse()->GetStatusCode() > 100)
          SendPRACK(d, nullptr, nullptr, 0, nullptr, nullptr);
        break;
      case 62:  // PRACK while called
      case 66:
        if (answer_requests) SendResponse(d, 200, nullptr, nullptr, 0, nullptr, 0);
        break;
      case 63:  // the PRACK's 200 went out
        if (answer_on_prack && answer) {
          TKSIPTransactionDescriptor i = invite;
          Answer2xx(i);
        }
        break;
      case 4:   // 2xx while calling
      case 9:   // 2xx while canceling
        if (ack_2xx) SendACK(nullptr, nullptr, 0, nullptr);
        break;
      case 33:  // 2xx in the call
        if (ack_2xx && d.method == KSIP_METHOD_INVITE) SendACK(nullptr, nullptr, 0, nullptr);
        break;
      case 43:  // BYE in the call
      case 71:  // BYE while called
        if (answer_bye) SendResponse(d, 200, nullptr, nullptr, 0, nullptr, 0);
        break;
      case 24:  // other request in the call
      case 72:  // early request
        if (answer_requests) SendResponse(d, 200, nullptr, nullptr, 0, nullptr, 0);
        break;
      case KSIP_DI_E_SE_REFRESH:
        if (refresh) ReInvite();
        break;
      case KSIP_DI_E_491_RESEND:
        if (resend_491) ReInvite();
        break;
      default: break;
    }
  }
};

}  // namespace dialog_test
