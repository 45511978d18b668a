// The call's voice-quality alarm: the audio leg's MOS estimate against the threshold.
#include <string.h>

#include "KSeptSIPconn.h"
#include "core/KsLogger.h"
#include "core/ks_events.h"
#include "media/KSeptMediaLeg.h"

int KSeptSIPconn::CheckVoiceQuality(const char*) {
  if (!m_audio_leg || strcmp(m_audio_leg->StateName(), "active") != 0) return 0;
  const float mos = m_audio_leg->CurrentMOS();
  if (mos < 1.0f || mos > 5.0f) return 0;
  // Without a threshold (0) nothing is below it: the alarm never rises.
  const int alarm = mos < m_mos_threshold ? KS_SESSION_VQ_ALARM_RAISED : KS_SESSION_VQ_ALARM_CLEARED;
  if (alarm == m_vq_alarm) return 0;
  m_vq_alarm = alarm;
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):VQ(mos=%.1f,threshold=%.1f)\n", m_call_id, static_cast<double>(mos),
         static_cast<double>(m_mos_threshold));
  ReportEvent(alarm, -1, -1);
  return 1;
}

int KSeptSIPconn::statistics(int kind, RTPstatistics* out) {
  KSeptMediaLeg* leg = kind == 1 ? m_video_leg : m_audio_leg;
  RTPstatistics& kept = kind == 1 ? m_video_stats : m_audio_stats;
  const char* name = kind == 1 ? "video" : "audio";
  const int channel = !leg ? -1 : kind == 1 ? leg->VideoChannel() : leg->VoiceChannel();
  // A leg that counts its packets itself is active without an engine channel.
  const bool valid = leg && leg->Statistics(&kept) >= 0;
  const bool active = leg && (channel >= 0 || valid);
  CKSString what = !leg ? CKSString("no-") + name + "-channel" : CKSString(name);
  if (leg && !active) what += "-inactive";
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):statistics(%s)\n", m_call_id, what.GetString());
  if (!active) return -1;
  if (out) *out = RTPstatistics{};
  if (valid) {
    ks_log(KS_LOG_INFO, "  frac=%.2f lost=%d jitter=%d count=%d/%d rtt=%dms\n", static_cast<double>(kept.fraction_lost),
           kept.cumulative_lost, static_cast<int>(kept.jitter), kept.packets_sent, kept.packets_received, kept.rtt_ms);
    if (kept.sender_report_present)
      ks_log(KS_LOG_INFO, "  remote SR: count=%d/%d\n", kept.remote_packets_sent, kept.remote_octets_sent);
    if (kept.remote_report_present)
      ks_log(KS_LOG_INFO, "  remote RR: frac=%.2f lost=%d jitter=%d\n", static_cast<double>(kept.remote_fraction_lost),
             kept.remote_cumulative_lost, kept.remote_jitter);
    if (kind == 0) {
      ks_log(KS_LOG_INFO, "  local MOS: interval=%.1f total=%.1f\n", static_cast<double>(leg->CurrentMOS()),
             static_cast<double>(kept.mos_delay));
      ks_log(KS_LOG_INFO, "   received: pkts=%d\n", kept.packets_received);
    }
    if (out) *out = kept;
  }
  if (leg->CodecName()) ks_log(KS_LOG_INFO, " codec info: pt=%d name=%s\n", leg->PayloadType(), leg->CodecName());
  return 0;
}
