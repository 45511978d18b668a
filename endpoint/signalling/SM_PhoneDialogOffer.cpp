// The call dialog's offer/answer half: where the offer of the current exchange was,
// the SDP out of every relevant message (also out of multipart/mixed bodies), the
// local SDP text the leg produces, and which responses, ACKs and PRACKs carry it.
#include <stdarg.h>
#include <strings.h>

#include "SM_PhoneDialog.h"
#include "common2/src/base/cmn_log.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SmCallLeg.h"
#include "signalling/SmSDP.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPHdrIterator.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPTransaction.h"

namespace {

const char kSDPType[] = "application/sdp";

// Logs under message id 0, so the calls below pass only a format and its arguments.
void pd_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  cmn_vlog(0, format, args);
  va_end(args);
}

// A null or empty span becomes an empty string, so callers test IsEmpty() and never see a null
// pointer.
CKSString span_text(const TKSpan& s) { return s.ptr && s.len > 0 ? CKSString(s.ptr, s.len) : CKSString(); }

// The first value of a header, empty when none.
CKSString first_header(CKSIPWMessage* m, int id) {
  if (!m || !m->MessageStart()) return CKSString();
  CKSIPHdrIterator it(m->MessageStart(), &m->Headers(), id);
  return it.First() ? span_text(it.GetValueSpan()) : CKSString();
}

// The SDP of the parts of a multipart/mixed body.
CKSString multipart_sdp(const CKSString& content_type, const CKSString& body) {
  // The text after "boundary=" (9 characters) is taken up to the end of the header value. For
  // multipart/mixed; boundary="abc" that leaves "abc" in quotes; close is then 4 and Mid(1, 3)
  // gives abc.
  const int b = content_type.Find("boundary=");
  if (b < 0) return CKSString();
  CKSString boundary = content_type.Mid(b + 9);
  // A quoted boundary is the text inside the quotes.
  if (boundary.GetLength() >= 2 && boundary[0] == '"') {
    const int close = boundary.Find('"', 1);
    boundary = close > 0 ? boundary.Mid(1, close - 1) : boundary.Mid(1);
  }
  if (boundary.IsEmpty()) return CKSString();
  const CKSString marker = CKSString("--") + boundary;
  CKSString rest = body;
  CKSString sdp;
  while (sdp.IsEmpty()) {
    int at = rest.Find(marker.GetString());
    if (at < 0) break;
    // Steps over the marker and the two characters after it, normally the line end. With boundary
    // abc the marker is --abc, so a marker at 0 gives 7. After the closing --abc-- the two
    // characters are the dashes, and the search for a further marker then ends the loop.
    const int skip = at + marker.GetLength() + 2;
    if (skip > rest.GetLength()) break;
    rest = rest.Mid(skip);
    // A part counts only when another marker follows it. Its text runs up to that marker and so
    // keeps the line end in front of it.
    const int next = rest.Find(marker.GetString());
    if (next < 0) break;
    const CKSString part = rest.Left(next);
    rest = rest.Mid(next);
    // The type is read from the part's very first header, compared without regard to case; 14 is
    // the length of "Content-type: " with its space. A part that begins otherwise ends the search
    // with an empty result.
    if (part.GetLength() < 14 || strncasecmp(part.GetString(), "Content-type: ", 14) != 0) break;
    const int eol = part.Find("\r\n");
    if (eol < 0) break;
    const CKSString type = part.Mid(14, eol - 14);
    if (strcasecmp(type.GetString(), kSDPType) == 0) {
      // From 4 characters after that line end: past the blank line ending the part's headers.
      const int from = eol + 4;
      sdp = from < part.GetLength() ? part.Mid(from) : CKSString();
      if (sdp.IsEmpty()) break;
    }
  }
  return sdp;
}

}  // namespace

CKSString sm_offer_state_name(int value) {
  switch (value) {
    case 0: return "none";
    case 91: return "100rel";
    case 92: return "INVITE(answer-in-100rel)";
    case 96: return "ReINIVTE";
    case 98: return "timeout";
    case 99: return "next";
    default: break;
  }
  // Reached by the remaining values: 1 to 99 are looked up as method ids, while 200 is printed as
  // "200".
  if (value > 0 && value < 100) return ksip_method_name(value);
  return CKSString::Sprintf("%d", value);
}

bool SM_PhoneDialog::Requires100rel(CKSIPWMessage* message) {
  // A null message or a missing Require header gives an empty string, in which nothing is found,
  // so the result is false.
  return first_header(message, KSIP_HDR_REQUIRE).Find("100rel") >= 0;
}

CKSString SM_PhoneDialog::FindSDPText(CKSIPWMessage* message) {
  if (!message) return CKSString();
  const CKSString type = span_text(message->m_contentType.Value());
  const CKSString body = span_text(message->Body());
  if (body.IsEmpty() || type.IsEmpty()) return CKSString();
  if (strcasecmp(type.GetString(), kSDPType) == 0) return body;
  if (type.GetLength() >= 15 && strncmp(type.GetString(), "multipart/mixed", 15) == 0)
    return multipart_sdp(type, body);
  return CKSString();
}

// Moves the offer state on by one message, hands its SDP to the leg and refreshes m_localSDP. The
// result is a SIP status for the caller: 500 without a leg, 488 when the SDP cannot be parsed or
// no usable local one results, 411 when a required SDP is absent, otherwise 200 or the leg's own
// code.
int SM_PhoneDialog::TrackOffer(int context, CKSIPWMessage* message) {
  if (!m_leg) return 500;
  const CKSString text = FindSDPText(message);
  SmSDP* sdp = SmSDP::Parse(text.GetString(), text.GetLength(), m_stack->SRTPMode());
  if (sdp->m_status < 0) {
    delete sdp;
    return 488;
  }
  int code = 200;
  bool reuse = true;
  // The status splits three ways: negative was refused above, 1 or more is a description to
  // process, and 0 means the message has none. The description is deleted here unless it goes to
  // the leg.
  if (sdp->m_status >= 1) {
    bool relay = true;
    bool offer = true;
    const int64_t v = static_cast<int64_t>(sdp->m_session_version);
    switch (context) {
      // An SDP in an ACK is an answer, so the offer state stays as it was.
      case SM_CTX_ACK:
        offer = false;
        break;
      case SM_CTX_INVITE:
      case SM_CTX_UPDATE:
      case SM_CTX_REINVITE:
        m_offerState = SM_OFFER_INVITE;
        break;
      case SM_CTX_PRACK:
        // An SDP in a PRACK is a new offer only if the INVITE carried the first one and the
        // version has risen. With version 5 accepted, 6 moves the state to SM_OFFER_PRACK, which
        // lets RespondWithSDP answer in the PRACK's 200; a repeated 5 goes to the leg as no offer.
        if (m_offerState == SM_OFFER_INVITE && m_remoteSDPVersion < v)
          m_offerState = SM_OFFER_PRACK;
        else
          offer = false;
        break;
      case SM_CTX_PROV:
        if (m_offerState != SM_OFFER_INVITE) {
          // An SDP in an unreliable provisional response to an offerless INVITE is ignored.
          delete sdp;
          return 200;
        }
        // The SDP of an unreliable provisional goes to the leg as early media only. The state
        // stays SM_OFFER_INVITE, so the SDP of the later 2xx is still taken as the answer.
        relay = false;
        offer = false;
        break;
      case SM_CTX_PROV_100REL:
        if (m_offerState == SM_OFFER_INVITE) {
          // This reliable provisional answers the INVITE's offer and completes the exchange; the
          // new state makes the 2xx case ignore any later SDP.
          m_offerState = SM_OFFER_ANSWER_IN_100REL;
          offer = false;
          break;
        }
        [[fallthrough]];  // as a 2xx
      case SM_CTX_2XX:
        if (m_offerState == SM_OFFER_NONE) {
          // Works because the two contexts that get here have the same numbers as their offer
          // states: 91 is SM_OFFER_100REL and 200 is SM_OFFER_200. The first decides that the
          // PRACK carries our answer, the second that the ACK does.
          m_offerState = context;
        } else if (m_offerState == SM_OFFER_ANSWER_IN_100REL) {
          delete sdp;
          pd_log("SIPdialog[%d] offer-in-%s, new SDP(ver=%lld) ignored\n", static_cast<int>(GetDialogId()),
                 sm_offer_state_name(m_offerState).GetString(), static_cast<long long>(v));
          return 200;
        } else {
          // An offer is already placed, for example in our INVITE, so this SDP is its answer.
          offer = false;
        }
        break;
      default:
        break;
    }
    if (offer) sdp->m_is_offer = 1;
    pd_log("SIPdialog[%d] offer-in-%s, RemoteSDP(ver=%lld%s%s)\n", static_cast<int>(GetDialogId()),
           sm_offer_state_name(m_offerState).GetString(), static_cast<long long>(v), offer ? ",offer" : "",
           relay ? "" : ",NR");
    // Returns before the version is recorded or a local SDP is fetched. The leg has the
    // description from here on, as it does after on_SDP_offer below, which is why the version was
    // copied into v beforehand.
    if (!relay) return m_leg->OnEarlySDP(sdp);
    code = m_leg->on_SDP_offer(sdp);
    // A code above 200 is the leg's refusal. Leaving here keeps m_remoteSDPVersion at the last
    // accepted version and m_localSDP at its last text.
    if (code > 200) return code;
    m_remoteSDPVersion = v;
  } else {
    delete sdp;
    switch (context) {
      case SM_CTX_ACK:
        // When our 200 carried the offer, the ACK is where the answer was due, so its absence is
        // an error; otherwise an empty ACK is normal.
        return m_offerState == SM_OFFER_200 ? 411 : 200;
      case SM_CTX_INVITE:
      case SM_CTX_REINVITE:
        // An INVITE without SDP leaves the offer to us. State NONE lets NoteOfferSent record which
        // response carries it. These are the only contexts that pass reuse as false.
        m_offerState = SM_OFFER_NONE;
        reuse = false;
        break;
      case SM_CTX_UPDATE:
        return 411;
      case SM_CTX_2XX:
        // A 2xx may lack an SDP if a reliable provisional already carried one; in other states it
        // is missing.
        return m_offerState == SM_OFFER_100REL || m_offerState == SM_OFFER_ANSWER_IN_100REL ? 200 : 411;
      default:
        break;
    }
  }
  // No local description leaves m_localSDP untouched and still returns the code. The object is not
  // deleted here; only its printed text is kept.
  SmSDP* local = m_leg->our_offer_SDP(code, reuse);
  if (!local) return code;
  if (local->m_status >= 1) {
    m_localSDP = local->Print();
    return code;
  }
  return 488;
}

// An INVITE starts a new exchange and overwrites the state. A response body is an offer only while
// the state is NONE: after an offerless INVITE, a 200 with a body sets SM_OFFER_200, whereas after
// an INVITE with an offer that body is the answer and changes nothing.
void SM_PhoneDialog::NoteOfferSent(int kind, bool has_body) {
  if (kind == SM_OFFER_INVITE) {
    m_offerState = has_body ? SM_OFFER_INVITE : SM_OFFER_NONE;
  } else if (kind == SM_OFFER_100REL || kind == SM_OFFER_200) {
    if (has_body && m_offerState == SM_OFFER_NONE) m_offerState = kind;
  }
}

int SM_PhoneDialog::Respond(TKSIPTransactionDescriptor* info, int code, const char* content_type, const char* body,
                            int length) {
  if (!info || !info->transaction) return -1;
  // Kind 0 means NoteOfferSent changes nothing, as for a plain 180 with a body.
  int kind = code == 200 ? SM_OFFER_200 : 0;
  CKHdrSet* headers = nullptr;
  bool foreign = false;
  if (SmCallLeg* leg = EventLeg(&foreign)) {
    // The leg may refuse the response (negative: nothing is sent and the result is 1) or mark it
    // reliable (positive), in which case a body may count as an offer in a 100rel provisional.
    int r = leg->GetExtraHeaders(code, this, headers);
    if (r < 0) {
      delete headers;
      return 1;
    }
    if (r > 0) kind = SM_OFFER_100REL;
  }
  // The dialog may move on in the send: the descriptor is a copy.
  TKSIPTransactionDescriptor d = *info;
  int r = SendResponse(d, code, length > 0 ? content_type : nullptr, length > 0 ? body : nullptr, length > 0 ? length : 0,
                       headers, 0);
  delete headers;
  NoteOfferSent(kind, length >= 1);
  pd_log("SIPdialog[%d] response(%d), offer-in-%s\n", static_cast<int>(GetDialogId()), code,
         sm_offer_state_name(m_offerState).GetString());
  return r;
}

int SM_PhoneDialog::RespondWithSDP(TKSIPTransactionDescriptor* info, int code) {
  if (!info) return -1;
  CKSIPTransaction* t = info->transaction;
  // The answer to an offer in a PRACK goes in the PRACK's 200.
  const bool placed = m_offerState == SM_OFFER_NONE || m_offerState == SM_OFFER_INVITE ||
                      (m_offerState == SM_OFFER_PRACK && info->method == KSIP_METHOD_PRACK);
  int r;
  // With the default minimum of 180, codes 180, 183 and 200 can carry the SDP, while 100 and 486
  // cannot. Once the exchange was settled in a reliable provisional, placed is false and the 200
  // goes without a body.
  if (placed && code >= m_minSDPCode && code <= 200 && !m_localSDP.IsEmpty())
    r = Respond(info, code, kSDPType, m_localSDP.GetString(), m_localSDP.GetLength());
  else
    r = Respond(info, code, nullptr, nullptr, 0);
  // The server INVITE transaction acts on a 2xx only with this bit: it resends the 2xx itself.
  if (t) t->SetFlags(t->GetFlags() | KSIP_TRN_FLAG_RETRANSMIT_2XX);
  return r;
}

// Answers the pending INVITE from outside its event, so the transaction is looked up instead of
// passed in. Only a connected or called dialog can answer; otherwise the result is -1 and nothing
// is sent.
int SM_PhoneDialog::RespondToINVITE(int code, bool with_sdp) {
  TKSIPTransactionDescriptor invite = GetNackTransaction();
  if (invite.id == 0 || !invite.IsServer()) invite = GetInviteDescriptor();
  if (!invite.transaction || !invite.IsServer()) return -1;
  const int state = GetState();
  if (state == kConnected) {
    if (code > 200) Term(nullptr);
  } else if (state != kCalled) {
    return -1;
  }
  // Unlike RespondWithSDP, this looks at neither the offer state nor m_minSDPCode: a 200 takes any
  // local SDP there is, another code only if the caller asks.
  const bool sdp = (code == 200 || with_sdp) && !m_localSDP.IsEmpty();
  int r = sdp ? Respond(&invite, code, kSDPType, m_localSDP.GetString(), m_localSDP.GetLength())
              : Respond(&invite, code, nullptr, nullptr, 0);
  if (invite.transaction) invite.transaction->SetFlags(invite.transaction->GetFlags() | KSIP_TRN_FLAG_RETRANSMIT_2XX);
  return r;
}

int SM_PhoneDialog::AckResponse(TKSIPTransactionDescriptor* info) {
  if (!info) return -1;
  CKHdrSet* headers = nullptr;
  bool foreign = false;
  if (SmCallLeg* leg = EventLeg(&foreign)) {
    if (leg->GetExtraHeaders(KSIP_METHOD_ACK, this, headers) < 0) {
      delete headers;
      return -1;
    }
  }
  headers = m_stack->AddMaxForwards(headers);
  // Our answer belongs in the ACK only if the 2xx carried the offer, which TrackOffer recorded as
  // SM_OFFER_200. If the INVITE had the offer, the ACK has no body.
  const bool sdp = m_offerState == SM_OFFER_200 && !m_localSDP.IsEmpty();
  TKSIPTransactionDescriptor d = *info;
  int r = SendACKForTransaction(d, sdp ? kSDPType : nullptr, sdp ? m_localSDP.GetString() : nullptr,
                                sdp ? m_localSDP.GetLength() : 0, headers);
  delete headers;
  return r;
}

int SM_PhoneDialog::AckReliableProvisional(TKSIPTransactionDescriptor* info) {
  if (!info) return -1;
  CKHdrSet* headers = nullptr;
  bool foreign = false;
  if (SmCallLeg* leg = EventLeg(&foreign)) {
    if (leg->GetExtraHeaders(KSIP_METHOD_PRACK, this, headers) < 0) {
      delete headers;
      return -1;
    }
  }
  headers = m_stack->AddMaxForwards(headers);
  // The PRACK carries our answer only if the reliable provisional held the offer (91). In state 92
  // that provisional was itself the answer, so no body is sent.
  const bool sdp = m_offerState == SM_OFFER_100REL && !m_localSDP.IsEmpty();
  TKSIPTransactionDescriptor d = *info;
  int r = SendPRACK(d, sdp ? kSDPType : nullptr, sdp ? m_localSDP.GetString() : nullptr,
                    sdp ? m_localSDP.GetLength() : 0, headers, nullptr);
  delete headers;
  return r;
}

void SM_PhoneDialog::SetLocalSDP(SmSDP* sdp) {
  // Null keeps the previous text; the description itself remains the caller's.
  if (sdp) m_localSDP = sdp->Print();
}
