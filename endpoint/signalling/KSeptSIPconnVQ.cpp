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
