// The call's DTMF digits (telephone events or tones through the voice engine, or INFO
// requests one after the other) and its INFO requests both ways.
#include <string.h>

#include "KSeptSIPconn.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"
#include "core/KsLogger.h"
#include "core/ks_names.h"
#include "media/KSeptMediaLeg.h"
#include "media/KSeptVoiceEngine.h"
#include "platform/voice/webrtc_voice.h"
#include "signalling/SM_PhoneDialog.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/ksip_method.h"

namespace {

// A character's place here is the event code sent for it: '0' to '9' give 0 to 9, '*' 10, '#' 11,
// 'A' to 'D' 12 to 15 and '!' 16. Reordering the string changes what goes out on the wire.
const char kDtmfCharacters[] = "0123456789*#ABCD!";
const char kDtmfRelayType[] = "application/dtmf-relay";
// The session option of the DTMF method: 0 audio tones, 1 rfc2833, 2 INFO.
constexpr int kOptDtmfMethod = 0;
constexpr int kDtmfToneMs = 160;
constexpr int kDtmfAttenuationDb = 10;
// Lies outside the 7-bit range of RTP payload types, so it cannot clash with a negotiated one.
constexpr int kNoTelephoneEvent = 255;

CKSString span_text(const TKSpan& s) { return s.ptr && s.len > 0 ? CKSString(s.ptr, s.len) : CKSString(); }

// Whether the text holds the word somewhere after its first character.
bool holds_after_first(const CKSString& text, const char* word) { return text.Find(word) > 0; }

}  // namespace

// The zero test is needed because strchr also finds the terminator, which would give 17 as a code.
// Lower-case letters are not in the table and give -1.
int ks_dtmf_index(char c) {
  const char* p = c ? strchr(kDtmfCharacters, c) : nullptr;
  return p ? static_cast<int>(p - kDtmfCharacters) : -1;
}

// Returns 0 when the digits were queued for INFO, 1 when they went through the voice engine, -1
// for null digits or an unknown method and -2 at a character outside the table. Digits ahead of
// the bad one are already sent by then: "12x3" plays 1 and 2.
int KSeptSIPconn::DTMF(const char* digits) {
  const int method = SessionOption(kOptDtmfMethod);
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):DTMF(%s,%s)\n", m_call_id,
         !digits ? "NULL" : ks_dtmf_log_filter ? "x" : digits, ks_dtmf_method_name(method));
  if (!digits) return -1;
  if (method == 2 && m_dialog) {
    // One INFO at a time, from the main loop: each answer sends the next digit.
    m_dtmf_queue += digits;
    ks_mlc_post('D', m_call_id, -1, nullptr);
    return 0;
  }
  bool out_of_band;
  // Method 2 gets here only without a dialog to carry an INFO; it is then handled like method 1.
  if (method == 1 || method == 2) {
    out_of_band = true;
    if (!m_audio_leg || m_audio_leg->TelephoneEventPayloadType() == kNoTelephoneEvent) {
      ks_log(KS_LOG_INFO, "NTE payload not negotiated, using audio-tones\n");
      out_of_band = false;
    }
  } else if (method == 0) {
    out_of_band = false;
  } else {
    return -1;
  }
  KSeptVoiceEngine* voice = KSeptBase::GetVoiceEngine();
  webrtc::VoEDtmf* dtmf = voice ? voice->Dtmf() : nullptr;
  const int channel = m_audio_leg ? m_audio_leg->VoiceChannel() : -1;
  for (const char* p = digits; *p; ++p) {
    const int code = ks_dtmf_index(*p);
    if (code < 0) return -2;
    // An engine error is logged and the loop goes on, so a result of 1 does not prove that each
    // digit was sent.
    if (!dtmf || dtmf->SendTelephoneEvent(channel, code, out_of_band, kDtmfToneMs, kDtmfAttenuationDb) != 0)
      ks_log(KS_LOG_ERROR, "VoEDTMF:%s error %d\n", "SendTelephoneEvent", dtmf ? dtmf->LastError() : -1);
  }
  return 1;
}

// Sends at most one digit per call. The digit leaves the queue before it is sent, so one that is
// unknown or fails is dropped and the loop tries the one after it.
int KSeptSIPconn::nextDTMF() {
  while (!m_dtmf_queue.IsEmpty()) {
    const char digit = m_dtmf_queue[0];
    m_dtmf_queue = m_dtmf_queue.Mid(1);
    if (ks_dtmf_index(digit) < 0) continue;
    const CKSString body = CKSString::Sprintf("Signal=%c\r\nDuration=200\r\n", digit);
    const int r =
        m_dialog ? m_dialog->SendRequest(KSIP_METHOD_INFO, kDtmfRelayType, body, body.GetLength(), nullptr, nullptr)
                 : -1;
    if (r >= 0) return 0;
    ks_log(KS_LOG_ERROR, "KSeptSIPconn(%d):nextDTMF:failed(%d)\n", m_call_id, r);
  }
  return 0;
}

int KSeptSIPconn::sendINFO(const char* description) {
  XKVList* list = xkvlist_from_text(description ? description : "");
  int flag = 0;
  const char* type = xkvlist_get_string(list, "type", &flag);
  const char* text = xkvlist_get_string(list, "body", &flag);
  CKSString body(text ? text : "");
  // The command line carried the body's line ends as marks.
  body.Replace("\xC2\xBB", "\r\n");
  // The first mark stands for CR LF, this one for a bare LF.
  body.Replace("\xE2\x80\xBA", "\n");
  const int r = m_dialog ? m_dialog->SendRequest(KSIP_METHOD_INFO, type && *type ? type : nullptr, body,
                                                 body.GetLength(), nullptr, nullptr)
                         : -1;
  // Freed only now because the request above still uses the type text taken from the list.
  xkvlist_free(list);
  if (r < 0) ks_log(KS_LOG_ERROR, "KSeptSIPconn(%d):sendINFO:failed(%d)\n", m_call_id, r);
  return r;
}

int KSeptSIPconn::OnINFO(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) {
  const CKSString type = request ? span_text(request->m_contentType.Value()) : CKSString();
  const CKSString body = request ? span_text(request->Body()) : CKSString();
  // In "application/media_control+xml" the word starts at position 12, so it counts; a match at
  // position 0 would not. Without a video leg the request goes to the application side like any
  // other.
  if (m_video_leg && holds_after_first(type, "media_control") && holds_after_first(body, "picture_fast_update")) {
    ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):INFO:picture_fast_update\n", m_call_id);
    m_video_leg->SendKeyFrame();
  } else if (KSeptBase* base = KSeptBase::Instance()) {
    base->OnIncomingInfo(this, type, body);
  }
  // The answer is 200 whichever branch ran, even when nobody took the content.
  return m_dialog ? m_dialog->Respond(info, 200, nullptr, nullptr, 0) : -1;
}
