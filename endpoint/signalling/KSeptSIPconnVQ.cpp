// The call's voice quality: the alarm (the audio leg's MOS estimate against the
// threshold), the end-of-call report published to the collector, and the statistics.
#include <string.h>
#include <time.h>

#include "KSeptSIPconn.h"
#include "common2/src/base/xkvlist.h"
#include "core/KSeptBase.h"
#include "core/KsEpConfig.h"
#include "core/KSeptMLC.h"
#include "core/KsLogger.h"
#include "core/ks_events.h"
#include "media/KSeptMediaLeg.h"
#include "signalling/KSeptAccount.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/SM_SimpleTRN.h"
#include "signalling/SmSDP.h"
#include "sip/stack/message/CKSIPWEndPoint.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"

namespace {

// The first is read as a network option and must be 1 for a report to go out; the second is a text
// option naming the target.
enum { kOptVqPublish = 11, kOptVqCollector = 12 };
// The jitter buffer's ceiling in the report.
constexpr unsigned kJitterBufferCap = 2000;

CKSString span_text(const TKSpan& span) {
  return span.ptr && span.len > 0 ? CKSString(span.ptr, span.len) : CKSString();
}

// "name <uri>", or the URI alone without a display name.
CKSString party_text(const CKSIPWEndPoint& party) {
  const CKSString name = span_text(party.m_display);
  const CKSString uri = span_text(party.m_uriText);
  return name.IsEmpty() ? uri : name + " <" + uri + ">";
}

// Used before an address is printed, so that an unset one leaves the field empty or lets a
// fallback step in.
bool known(const SmIPaddr& address) { return address.Family() != 0 && !address.IsUnset(); }

// The address alone, without its port.
CKSString host_text(SmIPaddr address) {
  // The parameter is a copy, so clearing the port leaves the caller's address intact; VQReportBody
  // still reads the port from its own.
  address.SetPort(0);
  return address.ToString(false);
}

// The remote description's audio entry of the payload type, else its first one.
const SmSDPcodec* remote_audio(const SmSDP* sdp, int payload_type) {
  if (!sdp) return nullptr;
  for (int i = 0; i < sdp->m_codec_count; ++i)
    if (sdp->m_codecs[i].kind == 0 && sdp->m_codecs[i].payload_type == payload_type) return &sdp->m_codecs[i];
  // The full mask accepts whichever audio codec comes first.
  return sdp->FindMedia(0, 0xFFFFFFFFu);
}

// The text takes 20 characters plus the terminator, which fits the buffer.
CKSString utc_text() {
  char text[32];
  const time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// Gives one line of the report with its line end, or an empty string when the leg has no codec
// name, so that the caller can append the result without a test.
CKSString KSeptSIPconn::SessionDesc(KSeptMediaLeg* leg) {
  const char* name = leg ? leg->CodecName() : nullptr;
  if (!name || !*name) return CKSString();
  // A leg that does not tell its payload type has the one its description negotiated.
  int pt = leg->PayloadType();
  const SmSDPcodec* local = pt < 0 && m_local_sdp ? m_local_sdp->FindMedia(0, 0xFFFFFFFFu) : nullptr;
  if (local) pt = local->payload_type;
  // With no payload type from either source the line reads PT=255 and SR=0, since the clock is
  // printed only next to a known type.
  CKSString line = CKSString::Sprintf("SessionDesc: PT=%d PD=%s SR=%d", pt >= 0 ? pt : 255, name,
                                      pt >= 0 ? leg->CodecClock() : 0);
  // The format parameters come from the remote description, matched by the type found above.
  const SmSDPcodec* remote = remote_audio(m_remote_sdp, pt);
  if (remote && remote->fmtp && *remote->fmtp) line += CKSString::Sprintf(" FMTP=\"%s\"", remote->fmtp);
  return line + "\r\n";
}

// Builds the report text from the leg, the kept statistics and both descriptions. It also
// refreshes m_audio_stats as a side effect. Each part has a fallback, so a missing leg still
// yields a complete body.
CKSString KSeptSIPconn::VQReportBody(const char* call_id, const char* local_id, const char* remote_id) {
  KSeptMediaLeg* leg = m_audio_leg;
  RTPstatistics stats = m_audio_stats;
  // The leg fills a copy, which is stored back only on success; a failed read cannot spoil the
  // figures kept from earlier.
  if (leg && leg->Statistics(&stats) >= 0) m_audio_stats = stats;
  CKSString body = "VQSessionReport: CallTerm\r\n";
  body += CKSString::Sprintf("CallID: %s\r\n", call_id ? call_id : "");
  body += CKSString::Sprintf("LocalID: %s\r\n", local_id ? local_id : "");
  body += CKSString::Sprintf("RemoteID: %s\r\n", remote_id ? remote_id : "");
  // The originator is whoever placed the call: the local party on an outgoing call, the remote one
  // otherwise.
  body += CKSString::Sprintf("OrigID: %s\r\n", (m_outgoing ? local_id : remote_id) ? (m_outgoing ? local_id : remote_id) : "");
  // The leg's own address of its family; the process's RTP address while it knows none.
  SmIPaddr local = leg ? leg->LocalRtpAddress() : SmIPaddr();
  CKSString local_text = !known(local) ? CKSString() : host_text(local);
  if (local_text.IsEmpty())
    if (KSeptBase* base = KSeptBase::Instance()) local_text = base->LocalAddressText();
  // The leg's own SSRC wins; zero counts as unknown and falls back to the one in the statistics.
  const uint32_t local_ssrc = leg && leg->LocalSSRC() ? leg->LocalSSRC() : stats.local_ssrc;
  body += CKSString::Sprintf("LocalAddr: IP=%s", local_text.GetString());
  body += CKSString::Sprintf(" PORT=%d SSRC=%x\r\n", leg ? leg->LocalRtpPort() : 0, local_ssrc);
  // The far end as the leg sends to it, else as its description announced it.
  SmIPaddr remote = leg ? leg->RemoteRtpAddress() : SmIPaddr();
  CKSString remote_text;
  int remote_port = 0;
  if (known(remote)) {
    remote_text = host_text(remote);
    remote_port = remote.GetPort();
  } else if (const SmSDPcodec* entry = remote_audio(m_remote_sdp, leg ? leg->PayloadType() : -1)) {
    // An address on the media entry overrides the one for the whole session, as SDP defines.
    // m_remote_sdp cannot be null here, because remote_audio found an entry in it.
    const SmIPaddr& where = known(entry->address) ? entry->address : m_remote_sdp->m_address;
    if (known(where)) remote_text = host_text(where);
    remote_port = entry->port;
  }
  body += CKSString::Sprintf("RemoteAddr: IP=%s PORT=%d SSRC=%x\r\n", remote_text.GetString(), remote_port,
                             stats.remote_ssrc);
  body += "LocalMetrics:\r\n";
  body += SessionDesc(leg);
  body += CKSString::Sprintf("Timestamps: START=%s STOP=%s\r\n", m_start_time.GetString(), m_stop_time.GetString());
  // Without RTCP from the far end nothing is known of its side.
  const bool remote_known = stats.remote_ssrc != 0;
  // These are the values reported when the far end is unknown: R factors of 0 and MOS at 1.0, the
  // bottom of its scale.
  int rlq = 0, rcq = 0;
  double moslq = 1.0, moscq = 1.0;
  if (remote_known) {
    const int nominal = leg ? leg->JitterBufferNominal() : 0;
    const int maximum = leg ? leg->JitterBufferMaximum() : 0;
    // The line is left out unless both sizes are known. The maximum is capped first and the
    // nominal size then held to it: 80 and 3000 give JBN=80 JBM=2000, while 300 and 200 give 200
    // for both.
    if (nominal > 0 && maximum > 0) {
      const unsigned jbm = static_cast<unsigned>(maximum) < kJitterBufferCap ? static_cast<unsigned>(maximum)
                                                                              : kJitterBufferCap;
      const unsigned jbn = static_cast<unsigned>(nominal) < jbm ? static_cast<unsigned>(nominal) : jbm;
      body += CKSString::Sprintf("JitterBuffer:JBA=3 JBN=%u JBM=%u JBX=2000\r\n", jbn, jbm);
    }
    // The loss is kept as a fraction and reported in percent: 0.025 prints as 2.5.
    body += CKSString::Sprintf("PacketLoss: NLR=%.1f\r\n", 100.0 * static_cast<double>(stats.fraction_lost));
    // Jitter is in timestamp units of the codec's RTP clock.
    const int clock = leg ? leg->CodecClock() : 8000;
    // Units per millisecond: a clock of 8000 gives 8, so a jitter of 160 is reported as 20 ms. A
    // clock below 1000, zero included, is taken as 8 units, which keeps the division below from
    // dividing by zero.
    const int per_ms = clock >= 1000 ? clock / 1000 : 8;
    body += CKSString::Sprintf("Delay: RTD=%d IAJ=%d\r\n", stats.rtt_ms > 0 ? stats.rtt_ms : 0,
                               static_cast<int>(stats.jitter / static_cast<uint32_t>(per_ms)));
    rlq = stats.r_no_delay;
    moslq = stats.mos_no_delay;
    // The conversational figures, which include delay, also need a local SSRC; without one they
    // stay at 0 and 1.0 while the listening figures are still reported.
    if (local_ssrc != 0) {
      rcq = stats.r_delay;
      moscq = stats.mos_delay;
    }
  }
  body += CKSString::Sprintf("QualityEst: RLQ=%d MOSLQ=%.1f RCQ=%d MOSCQ=%.1f QoEEstAlg=P.564\r\n", rlq, moslq, rcq,
                             moscq);
  body += "\r\n";
  return body;
}

// Publishes the report and returns the result of the send, or -1 when publishing is off or the
// call does not qualify. It has to run while the audio leg still exists.
int KSeptSIPconn::BuildVQReport() {
  KSeptBase* base = KSeptBase::Instance();
  KsEpConfig* config = base ? base->Options() : nullptr;
  if (!config || config->GetNetworkOption(kOptVqPublish) != 1) return -1;
  // Only a call that was answered and ended with status 200 is reported.
  if (!m_answered || m_status_code != 200 || !m_audio_leg || !m_account) return -1;
  // A stop time already recorded is kept. It must be set before the body is built, which prints
  // it.
  if (m_stop_time.IsEmpty()) m_stop_time = utc_text();
  const char* configured = config->GetTextOption(kOptVqCollector);
  const CKSString target = configured && *configured ? configured : "collector";
  CKSString call_id, local_id, remote_id;
  // Without a dialog the three identifiers stay empty and the report is still sent.
  if (m_dialog) {
    call_id = m_dialog->GetCallId();
    local_id = party_text(m_dialog->GetLocalEndPoint());
    remote_id = party_text(m_dialog->GetRemoteEndPoint());
  }
  XKVList* request = xkvlist_new();
  xkvlist_add_string(request, "Event", "vq-rtcpxr");
  xkvlist_append_pair(request, xkvpair_new_string_ikey(KSIP_HDR_MAX_FORWARDS, "70"));
  xkvlist_add_string(request, ">", VQReportBody(call_id.GetString(), local_id.GetString(), remote_id.GetString()).GetString());
  const int result = sm_send_simple_request(KSIP_METHOD_PUBLISH, m_account, target.GetString(), request);
  ks_log(result == 0 ? KS_LOG_INFO : KS_LOG_ERROR, "publish_VQ_report(%s):%d\n", target.GetString(), result);
  return result;
}

// Returns 1 only when the alarm changed and an event was reported, else 0. With a threshold of
// 3.5, readings of 3.2, 3.1 and 3.6 raise the alarm, do nothing and clear it.
int KSeptSIPconn::CheckVoiceQuality(const char*) {
  if (!m_audio_leg || strcmp(m_audio_leg->StateName(), "active") != 0) return 0;
  const float mos = m_audio_leg->CurrentMOS();
  // MOS runs from 1 to 5; a value outside that is no estimate and must not move the alarm.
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

// Kind 1 means video and any other value audio. Returns -1 without touching the output when the
// leg is missing or inactive, else 0, even if the leg's own figures could not be read.
int KSeptSIPconn::statistics(int kind, ks_call_statistics* out) {
  KSeptMediaLeg* leg = kind == 1 ? m_video_leg : m_audio_leg;
  // A reference, so the leg writes straight into the call's kept statistics, where a later VQ
  // report finds the audio figures.
  RTPstatistics& kept = kind == 1 ? m_video_stats : m_audio_stats;
  const char* name = kind == 1 ? "video" : "audio";
  const int channel = !leg ? -1 : kind == 1 ? leg->VideoChannel() : leg->VoiceChannel();
  // A leg that counts its packets itself is active without an engine channel.
  const bool active = leg && (channel >= 0 || leg->KeepsOwnCounters());
  // The log names the reason for a refusal, such as "no-video-channel" or "audio-inactive".
  CKSString what = !leg ? CKSString("no-") + name + "-channel" : CKSString(name);
  if (leg && !active) what += "-inactive";
  ks_log(KS_LOG_INFO, "KSeptSIPconn(%d):statistics(%s)\n", m_call_id, what.GetString());
  if (!active) return -1;
  // Zeroed so that a group not filled below keeps its presence flag at 0; readers should test the
  // flag before the numbers.
  ks_call_statistics record{};
  const bool valid = leg->Statistics(&kept) >= 0;
  if (valid) {
    record.local_valid = 1;
    record.fraction_lost = kept.fraction_lost;
    record.cumulative_lost = kept.cumulative_lost;
    record.jitter = static_cast<int32_t>(kept.jitter);
    record.packets_sent = kept.packets_sent;
    record.octets_sent = kept.bytes_sent;
    record.rtt_ms = kept.rtt_ms;
    record.mos_total = kept.mos_delay;
    record.mos_interval = leg->CurrentMOS();
    ks_log(KS_LOG_INFO, "  frac=%.2f lost=%d jitter=%d count=%d/%d rtt=%dms\n",
           static_cast<double>(record.fraction_lost), record.cumulative_lost, record.jitter, record.packets_sent,
           record.octets_sent, record.rtt_ms);
  }
  // The remote groups depend on their own flags in the kept statistics, not on whether the read
  // above succeeded.
  if (kept.sender_report_present) {
    record.remote_sr_present = 1;
    record.remote_packets_sent = kept.remote_packets_sent;
    record.remote_octets_sent = kept.remote_octets_sent;
    ks_log(KS_LOG_INFO, "  remote SR: count=%d/%d\n", record.remote_packets_sent, record.remote_octets_sent);
  }
  if (kept.remote_report_present) {
    record.remote_rr_present = 1;
    record.remote_fraction_lost = kept.remote_fraction_lost;
    record.remote_cumulative_lost = kept.remote_cumulative_lost;
    record.remote_jitter = kept.remote_jitter;
    ks_log(KS_LOG_INFO, "  remote RR: frac=%.2f lost=%d jitter=%d\n", static_cast<double>(record.remote_fraction_lost),
           record.remote_cumulative_lost, record.remote_jitter);
  }
  if (kind == 1) {
    // The engine's frame counts are logged only; an engine error leaves the record as is.
    static const struct {
      bool outgoing;
      const char* operation;
      const char* line;
    } directions[] = {
        {false, "GetReceiveCodecStastistics", "  video frames in:  key=%d delta=%d\n"},
        {true, "GetSendCodecStastistics", "  video frames out: key=%d delta=%d\n"},
    };
    for (const auto& d : directions) {
      int key = 0, delta = 0, error = 0;
      // A failure in one direction is logged and the other is still asked.
      if (leg->VideoFrameCounts(d.outgoing, &key, &delta, &error) < 0)
        ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", d.operation, error);
      else
        ks_log(KS_LOG_INFO, d.line, key, delta);
    }
  } else {
    if (valid)
      ks_log(KS_LOG_INFO, "  local MOS: interval=%.1f total=%.1f\n", static_cast<double>(record.mos_interval),
             static_cast<double>(record.mos_total));
    record.receive_present = 1;
    record.packets_received = kept.packets_received;
    leg->DecodingStats(&record);
    char last[32] = "";
    // The time is formatted only after DecodingStats has filled the record; with no packet
    // received yet the log shows an empty text.
    if (record.last_receive != 0) ks_format_time(last, sizeof last, "%H:%M:%S.$ms", record.last_receive, 0);
    ks_log(KS_LOG_INFO, "   received: pkts=%d last@%s decoded10ms: normal=%d plc=%d cng=%d silence=%d\n",
           record.packets_received, last, record.decoded_normal, record.decoded_plc, record.decoded_cng,
           record.decoded_silence);
  }
  if (const char* codec = leg->CodecName()) {
    record.codec_present = 1;
    // Stored as the leg tells it, without the fallback to the local description that SessionDesc
    // uses, so it can be negative.
    record.payload_type = leg->PayloadType();
    record.codec_name = codec;
    ks_log(KS_LOG_INFO, " codec info: pt=%d name=%s\n", record.payload_type, codec);
  }
  // A null output is allowed: the call then only refreshes the kept statistics and writes the log.
  if (out) *out = record;
  return 0;
}
