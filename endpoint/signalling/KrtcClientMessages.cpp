// The gateway client's call messages: the JSON call messages it posts for its active
// call and the long-poll bodies it receives (call messages, hold and talk events,
// hang-up). Main-loop thread, like the rest of the client.
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <json-c/json.h>

#include "common2/src/base/cmn_text.h"
#include "common2/src/base/xkvlist.h"
#include "core/KsLogger.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/KrtcClient.h"
#include "signalling/SmHTTPconn.h"
#include "signalling/SmSDP.h"
#include "signalling/VodoDN.h"
#include "signalling/sm_unique_id.h"

namespace {

// The SRTP mode of descriptions that come from the gateway.
constexpr int kGatewaySrtpMode = 0xE;
// The status that refuses a call no leg could be made for.
constexpr int kNoLegStatus = 480;

// Gives null for a missing member, a JSON null or a value that is not a string. The text belongs
// to the JSON object and is valid only until that object is released.
const char* member_string(json_object* o, const char* name) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, name, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

bool member_int(json_object* o, const char* name, int* out) {
  json_object* v = nullptr;
  // A missing member or a JSON null leaves *out untouched, so callers preset their default: 0 for
  // "seq", SM_MEDIA_SESSION for "sdpMLineIndex".
  if (!json_object_object_get_ex(o, name, &v) || !v) return false;
  *out = json_object_get_int(v);
  return true;
}

uint32_t random15() {
  uint16_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<uint16_t>(rand());
  return v & 0x7FFFu;
}

}  // namespace

void krtc_log_sdp(const char* label, SmSDP* sdp) {
  if (!sdp) return;
  const CKSString text = sdp->Print();
  ks_log(KS_LOG_INFO, "%s:%sSDP:\n%s\n", label, sdp->m_is_offer ? "offer" : "answer",
         http_mask_secrets(text.GetString(), text.GetLength()).GetString());
}

// Joins two 15-bit draws into a number from 0 to 0x3FFFFFFF, which is never negative as an
// int32_t: first 5 and second 3 give 3 * 32768 + 5 = 98309.
void KrtcClient::DrawTieBreaker() {
  const uint32_t first = random15();
  const uint32_t second = random15();
  m_local_tie_breaker = static_cast<int32_t>(((second << 15) & 0x3FFFFFFFu) | (first & 0x7FFFu));
}

int KrtcClient::StartCall(KSeptSIPconn* call, const char* peer) {
  if (m_active_call) return -491;
  m_call_id = sm_unique_id();
  m_active_call = call;
  m_peer = peer ? peer : "";
  DrawTieBreaker();
  m_seq = 1;
  return 0;
}

// OK and NACK carry no description. Other types ask the active leg for one, move its audio
// candidates out of the SDP into the "Candidates" array and then print what is left. An OK for
// call id x with seq 2 and tie-breaker 98309 becomes SDP, LF,
// {"messageType":"OK","callID":"x","seq":2,"tieBreaker":98309}, LF.
CKSString KrtcClient::BuildMessage(const char* first_line, const char* type) {
  CKSString kind = type ? type : "";
  SmSDP* sdp = nullptr;
  json_object* candidates = nullptr;
  CKSString sdp_text;
  if (cmn_stricmp(kind.GetString(), "OK") != 0 && cmn_stricmp(kind.GetString(), "NACK") != 0 && m_active_call) {
    int code = 0;
    sdp = m_active_call->our_offer_SDP(code, true);
    if (sdp) {
      krtc_log_sdp("Local", sdp);
      if (cmn_stricmp(kind.GetString(), "auto") == 0) kind = sdp->m_is_offer ? "OFFER" : "ANSWER";
      candidates = json_object_new_array();
      if (XKVList* attrs = sdp->GetMediaAttrs(SM_MEDIA_AUDIO)) {
        XKVPair* p = attrs->first;
        while (p) {
          XKVPair* next = p->next;
          if (xkvpair_key_kind(p) == XKV_KEY_TEXT && strcmp(xkvpair_key(p), "candidate") == 0) {
            json_object* c = json_object_new_object();
            json_object_object_add(c, "sdpMLineIndex", json_object_new_int(0));
            json_object_object_add(c, "sdpMid", json_object_new_string("audio"));
            json_object_object_add(c, "candidate",
                                   json_object_new_string(xkvpair_type(p) == XKV_STRING ? xkvpair_string(p) : ""));
            json_object_array_add(candidates, c);
            // Unlinks and frees the pair.
            xkvlist_remove_pair(attrs, p);
          }
          p = next;
        }
      }
      // Printed again, now without the candidate lines.
      sdp->m_raw.Empty();
      sdp_text = sdp->Print();
    } else if (cmn_stricmp(kind.GetString(), "auto") == 0) {
      ks_log(KS_LOG_WARN, "Krtc:auto without local SDP: ANSWER\n");
      kind = "ANSWER";
    }
  }
  json_object* o = json_object_new_object();
  json_object_object_add(o, "messageType", json_object_new_string(kind.GetString()));
  json_object_object_add(o, "callID", json_object_new_string(m_call_id.GetString()));
  if (sdp) {
    json_object_object_add(o, "sdp", json_object_new_string(sdp_text.GetString()));
    json_object_object_add(o, "Candidates", candidates);
  }
  json_object_object_add(o, "seq", json_object_new_int(m_seq));
  json_object_object_add(o, "tieBreaker", json_object_new_int(m_local_tie_breaker));
  // The JSON text belongs to o, so it is copied into out before o is released.
  CKSString out = CKSString(first_line ? first_line : "") + "\n" + json_object_to_json_string_ext(o, 0) + "\n";
  json_object_put(o);
  return out;
}

int KrtcClient::SendMessage(const char* type) {
  if (!m_active_call) {
    ks_log(KS_LOG_ERROR, "Krtc:send(no-gs-conn)\n");
    return -1;
  }
  return Post(kMessage, MessagePath(), BuildMessage("SDP", type));
}

// The path is built before the peer is emptied, otherwise the BYE would lack its "&to=". The leg
// stays active and is remembered in m_bye_call, so that OnPostFailed can drop it if the BYE is
// lost.
int KrtcClient::SendBye() {
  const CKSString path = MessagePath();
  m_bye_call = m_active_call;
  m_peer.Empty();
  return Post(kBye, path, "BYE");
}

CKSString KrtcClient::MessagePath() const {
  CKSString path = CKSString::Sprintf("/message?from=%s", m_client_id.GetString());
  if (!m_peer.IsEmpty()) path += CKSString::Sprintf("&to=%s", m_peer.GetString());
  return path;
}

// The copy is stored first, for OnPostFailed to repeat. A BYE has a slot of its own; a new call
// message overwrites the previous one, which can then no longer be resent.
int KrtcClient::Post(int kind, const CKSString& path, const CKSString& body) {
  Posted& p = PostedOf(kind);
  p.path = path;
  p.body = body;
  p.resent = false;
  return SendRequest(kind, "POST", path.GetString(), body.GetString());
}

// On the first failure the stored text goes out again, and the call is left alone if SendRequest
// takes it. After a second failure, or without a connection for the repeat, the message counts as
// lost and its path is emptied, so that a later failure does not send it.
void KrtcClient::OnPostFailed(int kind) {
  Posted& p = PostedOf(kind);
  if (!p.resent && !p.path.IsEmpty()) {
    p.resent = true;
    if (SendRequest(kind, "POST", p.path.GetString(), p.body.GetString()) >= 0) return;
  }
  ks_log(KS_LOG_ERROR, "Krtc:message-lost(kind=%d)\n", kind);
  p.path.Empty();
  // A hang-up that cannot reach the gateway still ends the call here.
  if (kind == kBye) {
    // Only the leg the BYE was meant for is dropped; a call that became active since then stays.
    if (m_bye_call && m_bye_call == m_active_call) DropCall();
    m_bye_call = nullptr;
  } else if (m_active_call) {
    m_active_call->OnGatewayMessageLost();
  }
}

// Forgets the leg without deleting it. The peer is emptied only with the active call, so a leg
// that merely waited for credentials does not disturb the address of another call.
void KrtcClient::Detach(KSeptSIPconn* call) {
  if (!call) return;
  if (m_active_call == call) {
    m_active_call = nullptr;
    m_peer.Empty();
  }
  if (m_turn_waiter == call) m_turn_waiter = nullptr;
  if (m_bye_call == call) m_bye_call = nullptr;
}

void KrtcClient::DropCall() {
  KSeptSIPconn* call = m_active_call;
  // Cleared before the delete, so that code run by the leg's destructor finds no active call here.
  // Without a call, deleting null does nothing.
  m_active_call = nullptr;
  m_peer.Empty();
  delete call;
}

SmSDP* KrtcClient::SdpFromJson(json_object* message) {
  const char* text = member_string(message, "sdp");
  if (!text) text = "";
  SmSDP* sdp = SmSDP::Parse(text, static_cast<int>(strlen(text)), kGatewaySrtpMode);
  if (!sdp) return nullptr;
  json_object* list = nullptr;
  if (json_object_object_get_ex(message, "Candidates", &list) && json_object_is_type(list, json_type_array)) {
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
      json_object* c = json_object_array_get_idx(list, i);
      const char* candidate = member_string(c, "candidate");
      if (!candidate) continue;
      int index = SM_MEDIA_SESSION;
      member_int(c, "sdpMLineIndex", &index);
      // Index 0 is audio and 1 is video; a missing or other index puts the candidate at session
      // level.
      const int kind = index == 0 ? SM_MEDIA_AUDIO : index == 1 ? SM_MEDIA_VIDEO : SM_MEDIA_SESSION;
      // The array holds the attribute's value without its name, as BuildMessage writes it: "1 1
      // UDP ..." becomes "candidate:1 1 UDP ..." again.
      const CKSString line = CKSString("candidate:") + candidate;
      sdp->AddAttrLine(kind, line.GetString(), line.GetLength());
    }
  }
  sdp->m_raw.Empty();
  return sdp;
}

// The status stays 480 unless a leg was made; then it is the positive status set by NewCall, or
// 200 when that is 0 or less.
KSeptSIPconn* KrtcClient::NewIncomingCall(int* status) {
  *status = kNoLegStatus;
  VodoAccount* account = dynamic_cast<VodoAccount*>(m_account);
  if (!account) return nullptr;
  VodoCallParams params;
  KSeptSIPconn* call = account->NewCall(kVodoCallIncoming, 0, &params);
  if (call) *status = params.status > 0 ? params.status : 200;
  return call;
}

// Tells the bodies apart by their prefix. An EVENT-HOLD without an active call matches no branch
// and ends as an unknown message, while an EVENT-TALK is searched for TURN credentials even then.
void KrtcClient::OnEventText(const char* text, const char* pragma) {
  if (!text) return;
  size_t n = strcspn(text, " \t\r\n");
  CKSString word(text, static_cast<int>(n > 12 ? 12 : n));
  if (n > 12) word += "..";
  ks_log(KS_LOG_INFO, "Krtc:msg(%s,DN:%s)\n", word.GetString(), m_dn.GetString());
  if (strncmp(text, "SDP", 3) == 0) {
    const char* brace = strchr(text, '{');
    if (!brace) {
      ks_log(KS_LOG_ERROR, "JSON error %s:\nhere>%s\n", "no JSON object", text);
      return;
    }
    json_tokener* tokener = json_tokener_new();
    const int length = static_cast<int>(strlen(brace));
    json_object* o = json_tokener_parse_ex(tokener, brace, length);
    const enum json_tokener_error error = json_tokener_get_error(tokener);
    if (!o || error != json_tokener_success) {
      size_t offset = json_tokener_get_parse_end(tokener);
      if (offset > static_cast<size_t>(length)) offset = static_cast<size_t>(length);
      ks_log(KS_LOG_ERROR, "JSON error %s:\nhere>%s\n",
             json_tokener_error_desc(error == json_tokener_success ? json_tokener_continue : error), brace + offset);
      if (o) json_object_put(o);
      json_tokener_free(tokener);
      return;
    }
    json_tokener_free(tokener);
    // Set before OnMessage, because the replies sent from there take their "&to=" from m_peer.
    if (pragma && *pragma) m_peer = pragma;
    OnMessage(o);
    json_object_put(o);
    return;
  }
  if (strncmp(text, "EVENT-HOLD", 10) == 0 && m_active_call) {
    // The other party holds: the call is held by the far end, not by our user.
    m_active_call->SetHoldByPeer();
    m_active_call->Hold(0);
    return;
  }
  if (strncmp(text, "EVENT-TALK", 10) == 0) {
    // Comes first, so that the leg resumes or answers after the credentials in the event were
    // read.
    ParseTurnCreds(text);
    if (m_active_call) {
      if (m_active_call->State() == 'H')
        m_active_call->Retrieve(0);
      else
        m_active_call->Answer(0);
    }
    return;
  }
  if (strncmp(text, "BYE", 3) == 0) {
    DropCall();
    return;
  }
  ks_log(KS_LOG_ERROR, "KRTC error: unknown message\n");
}

// Takes over the message's call id, tie-breaker, seq and TURN credentials first, even without a
// type, and then acts by type: an accepted INVITE is answered with OFFER, an OFFER with ANSWER, an
// ANSWER with OK. A received OK is passed to the leg and sends nothing back.
void KrtcClient::OnMessage(json_object* message) {
  const char* type = member_string(message, "messageType");
  int seq = 0;
  member_int(message, "seq", &seq);
  ks_log(KS_LOG_INFO, "Krtc:got(%s,seq=%d)\n", type ? type : "", seq);
  if (const char* id = member_string(message, "callID")) {
    m_call_id = id;
  } else {
    const char* offerer = member_string(message, "offererSessionId");
    const char* answerer = member_string(message, "answererSessionId");
    if (offerer && *offerer)
      m_call_id = offerer;
    else if (answerer && *answerer)
      m_call_id = answerer;
    else
      m_call_id = sm_unique_id();
  }
  // 0 stands for not drawn yet: StartCall draws for outgoing calls, so a client whose first call
  // is incoming draws here.
  if (m_local_tie_breaker == 0) DrawTieBreaker();
  int tie = 0;
  if (member_int(message, "tieBreaker", &tie)) m_remote_tie_breaker = tie;
  // The reply continues the sender's count: seq 4 is answered with 5, a message without seq with
  // 1.
  m_seq = seq + 1;
  const char* turn_user = member_string(message, "TURNusername");
  const char* turn_password = member_string(message, "TURNpassword");
  if (turn_user && turn_password) SetTurnCreds(turn_user, turn_password);
  if (!type) return;
  if (cmn_stricmp(type, "INVITE") == 0) {
    if (m_active_call) {
      m_active_call->Retrieve(0);
      return;
    }
    int st = 0;
    m_active_call = NewIncomingCall(&st);
    if (m_active_call && st <= 200) {
      int code = 0;
      SmSDP* offer = m_active_call->our_offer_SDP(code, true);
      // A code above 200, such as 488, becomes the status and refuses the call. Otherwise
      // QueueINVITEResponse decides when there is no offer or the code is 0; in the remaining case
      // st keeps the value from NewIncomingCall.
      if (code <= 200) {
        m_active_call->on_dialog_accepted();
        if (!offer || code == 0)
          st = m_active_call->QueueINVITEResponse(200);
      } else {
        st = code;
      }
    }
    // Only exactly 200 sends the offer now. A status below it, such as 180, sends nothing here and
    // keeps the leg.
    if (st == 200) {
      SendMessage("OFFER");
    } else if (st > 200) {
      ks_log(KS_LOG_ERROR, "Krtc:REJECTED(st=%d)\n", st);
      if (!m_active_call) {
        // Without a leg SendMessage posts nothing: the NACK goes out directly.
        Post(kMessage, MessagePath(), BuildMessage("SDP", "NACK"));
      } else {
        SendMessage("NACK");
      }
      // Follows the NACK, since DropCall empties the peer that addresses it.
      DropCall();
    }
    return;
  }
  if (cmn_stricmp(type, "OFFER") == 0) {
    SmSDP* sdp = SdpFromJson(message);
    if (sdp) sdp->m_is_offer = 1;
    krtc_log_sdp("Remote", sdp);
    int st = 0;
    if (m_active_call) {
      // A result of 0 leaves the status to QueueINVITEResponse, another result is the status
      // itself, and a description that could not be made counts as 488.
      st = sdp ? m_active_call->on_SDP_offer(sdp) : 488;
      if (st == 0) st = m_active_call->QueueINVITEResponse(200);
    } else {
      m_active_call = NewIncomingCall(&st);
      if (!m_active_call || st > 200) {
        delete sdp;
      } else {
        const int r = sdp ? m_active_call->on_SDP_offer(sdp) : 488;
        if (r > 200) {
          st = r;
        } else {
          m_active_call->on_dialog_accepted();
          if (r == 0) st = m_active_call->QueueINVITEResponse(200);
        }
      }
    }
    if (st == 200) {
      SendMessage("ANSWER");
    } else if (st > 200) {
      ks_log(KS_LOG_ERROR, "Krtc:REJECTED(st=%d)\n", st);
      // A refused offer ends the call even if it was already running before this message.
      SendBye();
      DropCall();
    }
    return;
  }
  if (cmn_stricmp(type, "ANSWER") == 0) {
    if (!m_active_call) {
      ks_log(KS_LOG_ERROR, "Krtc:no-active-conn\n");
      return;
    }
    SmSDP* sdp = SdpFromJson(message);
    krtc_log_sdp("Remote", sdp);
    // The answer goes through the same method as an offer, but only 200 is success here; even 0
    // leads to a BYE. The leg is not deleted at this point: OnPostFailed drops it if the BYE
    // cannot be delivered.
    const int r = sdp ? m_active_call->on_SDP_offer(sdp) : 488;
    if (r == 200) {
      m_active_call->on_dialog_ACKed();
      SendMessage("OK");
    } else {
      ks_log(KS_LOG_ERROR, "Krtc:FAILED(rc=%d)\n", r);
      SendBye();
    }
    return;
  }
  if (cmn_stricmp(type, "OK") == 0) {
    if (!m_active_call) {
      ks_log(KS_LOG_ERROR, "Krtc:no-active-conn\n");
      return;
    }
    m_active_call->on_dialog_ACKed();
  }
}
