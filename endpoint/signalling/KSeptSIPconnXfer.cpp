// The call's transfers both ways (REFER out with its progress NOTIFYs, REFER in that
// places the new call from the same call object) and the in-dialog NOTIFYs by which the
// account's server steers the call ("talk", "hold", "dtmf"). Only the account's own
// server may steer or redirect a call: anyone else who knows the dialog gets 403.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "KSeptSIPconn.h"
#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/ks_events.h"
#include "media/KSeptMediaLeg.h"
#include "media/sm_codec.h"
#include "signalling/KSeptAccount.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/SmSDP.h"
#include "signalling/VodoDN.h"
#include "signalling/sipconn_glue.h"
#include "signalling/sm_message_util.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"

namespace {

// OnDtmfNOTIFY compares this with strcmp, so a type in another letter case does not match and is
// answered 489.
const char kRemoteDtmfType[] = "application/x-korvane-dtmf";
// Session and endpoint options read here.
constexpr int kOptAutoAcceptVideo = 2;
// A value of 1 or more makes CheckReferTarget route the new call to the address that dialogParams
// gives for the account, not to the host named in the REFER.
constexpr int kOptReferToProxy = 19;

// A span is a pointer with a length; a null pointer or a length of zero or less gives an empty
// string, so callers need no test of their own.
CKSString span_text(const TKSpan& s) { return s.ptr && s.len > 0 ? CKSString(s.ptr, s.len) : CKSString(); }

// The event package of an Event value: the token before any parameter.
CKSString event_package(CKSString value) {
  // With "talk ;id=7" the cut at the semicolon leaves "talk ", and the trims leave "talk", which
  // OnNOTIFY can then compare as a whole.
  const int semi = value.Find(';');
  if (semi >= 0) value = value.Left(semi);
  value.TrimLeft();
  value.TrimRight();
  return value;
}

}  // namespace

// ---- transferor -------------------------------------------------------------------------

int KSeptSIPconn::Xfer1step(const char* destination) {
  // Blind transfer. In state 'H' the REFER goes out at once through ReferTo; in another state the
  // target is kept, mode 1 is noted and the call is held first, leaving DoXferOnHoldResp to send
  // it. A return of 0 without a dialog means that nothing was sent.
  if (m_krtc) {
    ks_log(KS_LOG_WARN, "KDuzKRTConn:Xfer1step(not-implemented)\n");
    return 0;
  }
  if (!m_dialog) return 0;
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):Xfer1step(%s)\n", m_call_id, destination ? destination : "");
  m_xfer_target = destination ? destination : "";
  if (m_state != 'H') {
    // The REFER follows the hold answer.
    m_xfer_mode = 1;
    return Hold(1);
  }
  return ReferTo(m_xfer_target.GetString());
}

// Transfer with a consultation call: the new call is made by MakeCall under the same account. It
// needs this call held first, so outside state 'H' mode 2 is noted and DoXferOnHoldResp makes the
// call later.
int KSeptSIPconn::XferStart(const char* text) {
  if (m_krtc) {
    ks_log(KS_LOG_WARN, "KDuzKRTConn:XferStart(not-implemented)\n");
    return 0;
  }
  if (!m_dialog) return 0;
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):XferStart(%s)\n", m_call_id, text ? text : "");
  m_xfer_target = text ? text : "";
  if (m_state == 'H') return MakeCall(m_account, m_xfer_target.GetString());
  m_xfer_mode = 2;
  return Hold(1);
}

// Second half of Xfer1step (mode 1) and XferStart (mode 2). Another mode does nothing except
// forget the stored target.
int KSeptSIPconn::DoXferOnHoldResp(int mode) {
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):do-xfer-on-hold-resp(%d:%s)\n", m_call_id, mode, m_xfer_target.GetString());
  // The copy is needed because the member is emptied before its text is used; the stored target
  // thus serves one transfer only.
  const CKSString target = m_xfer_target;
  m_xfer_target.Empty();
  if (mode == 1) return ReferTo(target.GetString());
  if (mode == 2) return MakeCall(m_account, target.GetString());
  return 0;
}

// Joins the two far parties: the REFER travels in this call's dialog and names the dialog of the
// other call as the one to replace. It returns 0 if this call has no dialog or no other call is
// given, and -1 if the other call has no dialog.
int KSeptSIPconn::XferMerge(KSeptSIPconn* other) {
  if (m_krtc) {
    ks_log(KS_LOG_WARN, "KDuzKRTConn:XferMerge(not-implemented)\n");
    return 0;
  }
  if (!m_dialog || !other) return 0;
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):XferMerge(%d)\n", m_call_id, other->CallId());
  SM_PhoneDialog* consultation = other->m_dialog;
  if (!consultation) return -1;
  CKSString call_id = consultation->GetCallId();
  // Only "@" is escaped: the transferee unescapes exactly what we escape.
  call_id.Replace("@", "%40");
  // For Call-ID a1@h, remote tag 77 and local tag 55 the header part reads
  // Replaces=a1%40h%3Bto-tag%3D77%3Bfrom-tag%3D55. The to-tag must be our remote tag, since the
  // party that receives the Replaces matches it against its own tag. Swapping the two would make
  // it find no dialog.
  const CKSString refer_to = CKSString("<") + other->TargetURI() + "?Replaces=" + call_id + "%3Bto-tag%3D" +
                             consultation->GetRemoteTag() + "%3Bfrom-tag%3D" + consultation->GetLocalTag() + ">";
  return SendREFER(refer_to.GetString());
}

// The stored request URI comes first; the dialog's remote endpoint is the fallback. The result is
// empty when neither has a text, and XferMerge puts it into the Refer-To as it is.
CKSString KSeptSIPconn::TargetURI() {
  if (!m_request_uri.IsEmpty()) return m_request_uri;
  if (!m_dialog) return CKSString();
  const CKSIPWURI& remote = m_dialog->GetRemoteEndPoint().m_uri;
  return remote.GetText() ? CKSString(remote.GetText(), remote.GetLength()) : CKSString();
}

// Lets the stack turn what the user dialled into a full URI by the account's rules, then refers
// the far end to it. Of the many outputs of dialogParams only uri_text is used here.
int KSeptSIPconn::ReferTo(const char* destination) {
  SIPstackSM* stack = m_dialog ? m_dialog->Stack() : nullptr;
  if (!stack || !m_account || !destination) return -1;
  CKSString host, via, uri_text;
  int port = 0, type = 0;
  CKSIPWEndPoint from, to;
  CKSIPWURI uri;
  const int r = stack->dialogParams(m_account, nullptr, destination, host, port, type, via, from, nullptr, to, nullptr,
                                    uri, &uri_text);
  // An empty URI counts as a failure even when the call succeeded, because a REFER without a
  // target would mean nothing to the far end.
  if (r < 0 || uri_text.IsEmpty()) {
    ks_log(KS_LOG_ERROR, "KSeptSIPconn(%d):ReferTo(%s) failed(%d)\n", m_call_id, destination, r);
    return -1;
  }
  return SendREFER(uri_text.GetString());
}

// Shared by ReferTo and XferMerge, which differ only in the Refer-To value. The result is that of
// SendRequest, or -1 when there is no stack or no value.
int KSeptSIPconn::SendREFER(const char* refer_to) {
  SIPstackSM* stack = m_dialog ? m_dialog->Stack() : nullptr;
  if (!stack || !refer_to) return -1;
  CKHdrSet* headers = stack->EnsureHeaderSet(nullptr);
  headers->AddHeader(KSIP_HDR_REFER_TO, refer_to, true);
  const CKSString user = m_account ? m_account->GetUser() : CKSString();
  headers->AddHeader(KSIP_HDR_REFERRED_BY,
                     CKSString::Sprintf("<sip:%s@%s>", user.GetString(), sipconn_local[0].rtp_text.GetString()), true);
  const int r = m_dialog->SendRequest(KSIP_METHOD_REFER, nullptr, nullptr, 0, headers, nullptr);
  // This method owns the header set, so it frees it once SendRequest has returned, whatever the
  // result.
  delete headers;
  return r;
}

// ---- transferee -------------------------------------------------------------------------

int KSeptSIPconn::OnREFER(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) {
  // Without a dialog there is nothing to send a response through, so the caller gets -1 instead of
  // a status.
  if (!m_dialog) return -1;
  // Following a REFER redirects the user's call: only the account's server may ask.
  if (!FromOwnServer()) {
    ks_log(KS_LOG_WARN, "KSeptSIPconn(%d):REFER refused (source %s)\n", m_call_id,
           m_dialog->RemoteSourceHost().GetString());
    return m_dialog->Respond(info, 403, nullptr, nullptr, 0);
  }
  // A nonzero code from the dialog is still to be sent and is answered here; 0 means that no
  // response is left for this method to send.
  const int code = m_dialog->OnREFER(request, info);
  return code != 0 ? m_dialog->Respond(info, code, nullptr, nullptr, 0) : 0;
}

int KSeptSIPconn::CheckReferTarget(const CKSIPWURI& request_uri, const CKSIPWEndPoint& from, const char*,
                                   CKSString& host, int& port, CKSString& from_text) {
  // The user part is kept because SendOfferOrREFER later shows it as the remote party of the new
  // call.
  m_xfer_target = span_text(request_uri.m_user);
  // Stays false if the account, the base instance or its options are absent, which routes the call
  // straight to the host in the REFER.
  bool proxy = false;
  if (m_account)
    if (KSeptBase* base = KSeptBase::Instance())
      if (KsEpConfig* config = base->Options()) proxy = config->GetNetworkOption(kOptReferToProxy) >= 1;
  return SIPconnector::OnREFER(m_account, request_uri, proxy, host, port, from, from_text);
}

// Turns this object into the outgoing leg of the new call once the base has an offer. With a
// result other than 202 the state, the media legs and the remote party stay as they were.
int KSeptSIPconn::SendOfferOrREFER(SM_PhoneDialog* new_dialog, CKHdrSet* headers, CKSString& content_type,
                                   CKSString& body) {
  const int r = SIPconnector::SendOfferOrREFER(new_dialog, headers, content_type, body);
  if (r != 202) return r;
  m_state = 'i';
  m_outgoing = true;
  // Only bit 0 of a positive value asks for 100rel: 1 and 3 set the flag, 2 does not. The test for
  // a positive value matters because -1 has that bit set too.
  const int ringback = SessionOption(20);
  if (new_dialog && ringback > 0 && (ringback & 1)) new_dialog->AddOptionFlags(KSIP_DIOPT_100REL);
  // The legs stay for the new call's answer; they only stop sending to the old peer.
  if (m_audio_leg) m_audio_leg->Stop(false);
  if (m_video_leg) m_video_leg->Stop(false);
  m_remote_party = m_xfer_target;
  if (new_dialog) new_dialog->SetMinSDPCode(183);
  ReportEvent(KS_SESSION_IN_PROGRESS, -1, 0);
  return r;
}

int KSeptSIPconn::CanNotifyTransferDone(SM_PhoneDialog*) { return 0; }

// ---- steering NOTIFYs ---------------------------------------------------------------------

int KSeptSIPconn::OnNOTIFY(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) {
  if (!m_dialog) return -1;
  CKSString event;
  sm_header_values_by_name(event, request, "Event");
  event = event_package(event);
  // The events answer, hold, send digits or take the call back: the server's alone.
  if (!FromOwnServer()) {
    ks_log(KS_LOG_WARN, "KSeptSIPconn(%d):NOTIFY/%s refused (source %s)\n", m_call_id, event.GetString(),
           m_dialog->RemoteSourceHost().GetString());
    return m_dialog->Respond(info, 403, nullptr, nullptr, 0);
  }
  if (strcasecmp(event.GetString(), "talk") == 0) return OnTalkNOTIFY(info);
  if (strcasecmp(event.GetString(), "hold") == 0) {
    // Only a call in state 'C' can be put on hold; elsewhere the request is answered 488 and
    // nothing changes.
    if (m_state != 'C') return m_dialog->Respond(info, 488, nullptr, nullptr, 0);
    // The NOTIFY is answered before the hold begins, and the result of that answer is what the
    // caller gets; the result of Hold is not passed on.
    const int r = m_dialog->Respond(info, 200, nullptr, nullptr, 0);
    DropStaleAckWait();
    Hold(1);
    return r;
  }
  if (strcasecmp(event.GetString(), "dtmf") == 0) return OnDtmfNOTIFY(info, request);
  if (strcasecmp(event.GetString(), "refer") == 0) return OnReferNOTIFY(info, request);
  // Other packages end here, and so does a NOTIFY without an Event header, whose package is empty.
  return m_dialog->Respond(info, 405, nullptr, nullptr, 0);
}

// One event with two uses: it retrieves a call in state 'H' and answers one in state 'R' or 'r'.
// State 'a' gets 486, the remaining states 488.
int KSeptSIPconn::OnTalkNOTIFY(TKSIPTransactionDescriptor* info) {
  if (m_state == 'a') return m_dialog->Respond(info, 486, nullptr, nullptr, 0);
  if (m_state != 'H' && m_state != 'R' && m_state != 'r') return m_dialog->Respond(info, 488, nullptr, nullptr, 0);
  // A negative result means another call of the account stands in the way, so the event is
  // declined with 603 before this call is touched.
  if (m_account && m_account->AutoHold() < 0) {
    KSeptSIPconn* other = m_account->FindActiveCall();
    ks_log(KS_LOG_WARN, "NOTIFY/talk:rejected(busy),call-id=%d,st=%c\n", other ? other->CallId() : 0,
           other ? other->State() : '-');
    return m_dialog->Respond(info, 603, nullptr, nullptr, 0);
  }
  const int r = m_dialog->Respond(info, 200, nullptr, nullptr, 0);
  if (m_state == 'H') {
    DropStaleAckWait();
    Retrieve(1);
  } else {
    // Video is left out only if the call offers it and the option is 0. A call without video bits
    // in its mask gets Answer(1) whatever the option says.
    const bool no_video = (m_media_mask & SM_VIDEO_CODEC_MASK) && SessionOption(kOptAutoAcceptVideo) == 0;
    Answer(no_video ? 0 : 1);
  }
  return r;
}

int KSeptSIPconn::OnDtmfNOTIFY(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) {
  CKSString type;
  CKSString body;
  sm_message_body(body, request, &type);
  // The body holds the digits, which may be a PIN, so the filter replaces it with "x" in the log.
  ks_log(KS_LOG_INFO, "NOTIFY/dtmf(%s) %s\n", type.GetString(), ks_dtmf_log_filter ? "x" : body.GetString());
  // Leaving out the first letter lets "Signal=" and "signal=" both match. That letter must be
  // there, so a match at position 0 is refused along with no match at all.
  const int at = body.Find("ignal=");
  if (at <= 0 || strcmp(type.GetString(), kRemoteDtmfType) != 0)
    return m_dialog->Respond(info, 489, nullptr, nullptr, 0);
  // The mark is 6 characters long: in "Signal=5" with a line end it is found at 1, the text from 7
  // on is kept, and the trim leaves "5".
  CKSString digits = body.Mid(at + 6);
  digits.TrimRight();
  const int r = m_dialog->Respond(info, 200, nullptr, nullptr, 0);
  DTMF(digits.GetString());
  return r;
}

// Follows the progress of a REFER we sent. Every such NOTIFY is answered 200 first; the body is
// read only once the subscription has terminated, as earlier ones carry no final result.
int KSeptSIPconn::OnReferNOTIFY(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) {
  const int r = m_dialog->Respond(info, 200, nullptr, nullptr, 0);
  CKSString state;
  sm_header_values_by_name(state, request, "Subscription-State");
  if (state.Find("terminated") < 0) return r;
  CKSString body;
  sm_message_body(body, request, nullptr);
  // "SIP/2.0 503 ...": the status code is the three characters after the version.
  const int status = body.GetLength() >= 11 ? atoi(body.Mid(8, 3).GetString()) : 0;
  // A 503 takes the held call back, so the user can talk to the far end again. A body under 11
  // characters gives status 0, which neither retrieves the call nor logs a completed transfer.
  if (status > 200) {
    ks_log(KS_LOG_WARN, "KSeptSIPconn(%d):transfer-failed(%d)\n", m_call_id, status);
    Retrieve(1);
  } else if (status == 200) {
    ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):transfer-completed\n", m_call_id);
  }
  return r;
}

// Run before Hold or Retrieve, because an INVITE still waiting for its ACK would block a new one
// in the same dialog. An id of 0 means that none was waiting.
void KSeptSIPconn::DropStaleAckWait() {
  if (!m_dialog) return;
  if (const uint32_t id = m_dialog->DropUnackedInvite(nullptr))
    ks_log(KS_LOG_WARN, "KSeptSIPconn(%d): assuming ACK was lost, dropping TRN[%d]\n", m_call_id, static_cast<int>(id));
}

// ---- the base's share of an incoming REFER ---------------------------------------------

void SIPconnector::ReferTarget(const CKSIPWURI& refer_to, CKSString& host, int& port) {
  // The host is empty if the URI has none. A port of 5070 is passed on unchanged, while 0 becomes
  // 1.
  host = span_text(refer_to.m_host);
  // No port asks the stack for SRV resolution.
  port = refer_to.m_port > 0 ? refer_to.m_port : 1;
}

// Chooses where the new call goes and which From it carries. It returns 202 to go ahead, or 502 if
// there is no stack or the account's parameters cannot be worked out. Without an account from_text
// is left untouched.
int SIPconnector::OnREFER(VodoDN* account, const CKSIPWURI& refer_to, bool proxy_routing, CKSString& host, int& port,
                          const CKSIPWEndPoint& from, CKSString& from_text) {
  if (!account) {
    ReferTarget(refer_to, host, port);
    return 202;
  }
  SIPstackSM* stack = m_dialog ? m_dialog->Stack() : nullptr;
  if (!stack) return 502;
  // The old From's parameters stay, its tag goes: the new dialog gets its own.
  CKSString params = span_text(from.m_params);
  // Parameters reading ";x=1;tag=9" are cut to ";x=1".
  const int tag = params.Find(";tag=");
  if (tag >= 0) params = params.Left(tag);
  CKSString proxy_host, via, own_from;
  int proxy_port = 0, type = 0;
  CKSIPWEndPoint parsed_from, to;
  CKSIPWURI uri;
  // The destination is a mere placeholder: only the account's own From and its proxy address are
  // taken from this call, and the URI built for it is ignored.
  if (stack->dialogParams(account, nullptr, "whatever", proxy_host, proxy_port, type, via, parsed_from, &own_from, to,
                          nullptr, uri, nullptr) < 0)
    return 502;
  from_text = own_from + params;
  if (proxy_routing) {
    host = proxy_host;
    port = proxy_port;
  } else {
    ReferTarget(refer_to, host, port);
  }
  return 202;
}

// Prepares the body of the new call's INVITE. ICE is stopped and the ACK mark cleared first, since
// both belong to the session being replaced.
int SIPconnector::SendOfferOrREFER(SM_PhoneDialog*, CKHdrSet*, CKSString& content_type, CKSString& body) {
  StopICE();
  m_acked = 0;
  int code = 0;
  // With no offer to give, our_offer_SDP may set the code that is returned below; otherwise it
  // stays 0. Callers must therefore test for 202 and not for a nonzero value.
  SmSDP* offer = our_offer_SDP(code, false);
  if (offer) {
    content_type = "application/sdp";
    body = offer->Print();
    return 202;
  }
  if (m_ice_active || m_gathering)
    ks_log(KS_LOG_INFO, "ICE: offer SDP not ready yet (gathering=%d)\n", m_gathering);
  else
    ks_log(KS_LOG_ERROR, "REFER error -- %s\n", "could not make offer SDP");
  return code;
}
