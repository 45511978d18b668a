// Video on a running call: adding it by a re-INVITE, removing it, deciding on a remote
// video offer, and the video parts of local offers and answers (feedback attributes, the
// H.264 entry an answer takes).
#include <stdlib.h>
#include <string.h>

#include "KSeptSIPconn.h"
#include "core/KSeptBase.h"
#include "core/KsLogger.h"
#include "core/ks_events.h"
#include "media/KSeptMediaLeg.h"
#include "media/ksept_codecs.h"
#include "media/sm_codec.h"
#include "signalling/KSeptAccount.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/SmSDP.h"

namespace {

constexpr uint32_t kH264Bit = 1u << SM_CODEC_H264;
constexpr uint32_t kVideoRepairMask = (1u << SM_CODEC_RED_VIDEO) | (1u << SM_CODEC_ULPFEC);
constexpr uint32_t kVideoCodecsProper = 0x1F000u;
// The codec-table id that matches nothing: an offered H.264 entry the answer must not take.
constexpr int kNoMatchCodecId = 20;

bool active(const KSeptMediaLeg* leg) { return leg && strcmp(leg->StateName(), "active") == 0; }
const char* leg_name(const KSeptMediaLeg* leg) { return leg ? leg->StateName() : "null"; }

// With H.264 the repair payloads stay out: they do not combine with its packetization.
uint32_t without_repair(uint32_t mask) { return (mask & kH264Bit) ? mask & ~kVideoRepairMask : mask; }

uint32_t core_mask(uint32_t fallback) {
  KSeptBase* base = KSeptBase::Instance();
  return without_repair(base ? base->CodecMask() : fallback);
}

}  // namespace

int KSeptSIPconn::AddVideo() {
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):add-video(st:%c,video:%s)\n", m_call_id, State(), leg_name(m_video_leg));
  if (m_state != 'C' || active(m_video_leg)) return -1;
  if (!m_video_leg) m_video_leg = CreateLeg(1);
  if (!m_video_leg || m_video_leg->LocalRtpPort() <= 0) return -1;
  m_media_mask = core_mask(m_media_mask);
  SmSDP* offer = m_local_sdp ? MakeReOffer(m_local_sdp, m_media_mask, 0) : nullptr;
  if (!offer) return -1;
  offer->m_session_id = m_local_sdp->m_session_id;
  offer->m_session_version = m_local_sdp->m_session_version;
  if (offer->m_mask & kVideoCodecsProper) offer->SetMediaAttr(1, "rtcp-fb", "* nack pli");
  delete m_local_sdp;
  m_local_sdp = offer;
  const int ice = check_ICE(true);
  if (ice == 0) {
    // Sent when gathering ends.
    m_pending_reinvite = '>';
    return 0;
  }
  if (ice == 200) return SendVideoReINVITE('>') >= 0 ? 0 : -1;
  return -1;
}

int KSeptSIPconn::SendVideoReINVITE(char s) {
  const int r = SendReINVITE();
  if (r >= 0) m_state = s;
  m_pending_reinvite = 0;
  return r;
}

int KSeptSIPconn::RemoveVideo() {
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):remove-video(st:%c,video:%s)\n", m_call_id, State(), leg_name(m_video_leg));
  if (m_state == '>') {
    if (m_pending_reinvite == '>') {
      // Not sent yet: nothing to cancel.
      m_pending_reinvite = 0;
      m_state = 'C';
      return 0;
    }
    if (m_dialog) {
      TKSIPTransactionDescriptor invite = m_dialog->GetInviteDescriptor();
      if (invite.id != 0) m_dialog->Cancel(invite, nullptr);
    }
    return 0;
  }
  if (m_state != 'C' || !active(m_video_leg)) return -1;
  CloseLeg(1, m_video_leg);
  m_media_mask &= ~SM_VIDEO_CODEC_MASK;
  SmSDP* offer = m_local_sdp ? MakeReOffer(m_local_sdp, m_media_mask, 0) : nullptr;
  if (!offer) return -1;
  offer->m_session_id = m_local_sdp->m_session_id;
  offer->m_session_version = m_local_sdp->m_session_version;
  delete m_local_sdp;
  m_local_sdp = offer;
  return SendVideoReINVITE('>');
}

int KSeptSIPconn::AnswerVideoOffer(int value) {
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):answer-video-offer(%s,st:%c)\n", m_call_id, value == 1 ? "accept" : "reject",
         State());
  // A decision that comes after the state moved on (the timer, a late command) only logs.
  if (m_state != '<') return -1;
  if (value < 2) m_media_mask = core_mask(m_media_mask);
  const int r = SIPconnector::handle_remote_SDP();
  if (value >= 2 || r > 200) {
    m_media_mask &= ~SM_VIDEO_CODEC_MASK;
    Answer(0);
    ReportEvent(KS_SESSION_MEDIA_REJECTED, 0, -1);
    return 0;
  }
  Answer(1);
  ReportEvent(KS_SESSION_MEDIA_ACCEPTED, 1, -1);
  return 0;
}

SmSDP* KSeptSIPconn::AddLocalAttrs(int audio_port, int video_port) {
  SmSDP* sdp = MakeOffer(audio_port, m_offer_options, video_port, without_repair(m_media_mask));
  if (!sdp) return nullptr;
  if (sdp->m_mask & kVideoCodecsProper) sdp->SetMediaAttr(1, "rtcp-fb", "* nack pli");
  if (m_state == 'H') {
    KSeptSIPconn* other = m_account ? m_account->FindActiveCall() : nullptr;
    if (m_hold_origin == 1 || (other && other != this)) SetHoldDirection(sdp, 1);
  }
  return sdp;
}

SmSDP* KSeptSIPconn::CheckVideoOffer(const SmSDP* remote, const SmSDP* local) {
  // Nothing to answer.
  if (!remote) return nullptr;
  uint32_t mask = m_media_mask;
  const SmSDPcodec* chosen = nullptr;
  if (remote->m_mask & kH264Bit) {
    mask &= ~kVideoRepairMask;
    // The offer is the call's own copy: entries that lose are marked so the answer
    // cannot take them.
    SmSDP* offer = const_cast<SmSDP*>(remote);
    int best = -1;
    for (int i = 0; i < offer->m_codec_count; ++i) {
      const SmSDPcodec& c = offer->m_codecs[i];
      if (c.kind != 1 || c.codec_id != SM_CODEC_H264) continue;
      const int score = ksept_h264_score(c.fmtp);
      if (score > best) {
        best = score;
        chosen = &c;
      }
    }
    if (!chosen) ks_log(KS_LOG_WARN, "H264codec: no usable fmtp found in the offer\n");
    for (int i = 0; i < offer->m_codec_count; ++i) {
      SmSDPcodec& c = offer->m_codecs[i];
      if (c.kind == 1 && c.codec_id == SM_CODEC_H264 && &c != chosen) c.codec_id = kNoMatchCodecId;
    }
  }
  SmSDP* answer = MakeAnswer(remote, m_offer_options, local, mask);
  if (!answer || !chosen) return answer;
  for (int i = 0; i < answer->m_codec_count; ++i) {
    SmSDPcodec& c = answer->m_codecs[i];
    if (c.kind != 1 || c.codec_id != SM_CODEC_H264) continue;
    answer->SetMediaAttr(1, "rtcp-fb", CKSString::Sprintf("%d nack pli", c.payload_type).GetString());
    const CKSString fmtp = ksept_h264_fmtp(chosen->fmtp);
    free(c.fmtp);
    c.fmtp = strdup(fmtp.GetString());
    answer->m_raw = CKSString();
    break;
  }
  return answer;
}
