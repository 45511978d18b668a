/*
 * Runs one media stream on timers of the main loop instead of an engine. Start needs open ports
 * and a codec, then sets off a one-shot timer that re-arms itself; each firing steps the RTP clock
 * and sends a frame if Sending allows it. Arriving packets only update counters and sequence
 * marks, from which Statistics works out loss and ReceiveClass the liveness. ICE is a small state
 * number moved by SetupIce, the gathering timer, IceSetupRemote, StopIce and DestroyIce. Both
 * timers hold a bare pointer to the leg, so they must be cancelled before it goes away.
 */
#include "KSeptStandInLeg.h"

#include <string.h>
#include <sys/random.h>

#include <chrono>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "RTPstatistics.h"
#include "SMcodecBase.h"
#include "core/ks_call_statistics.h"
#include "core/ks_time.h"
#include "signalling/SmSDP.h"
#include "signalling/sipconn_glue.h"
#include "sm_codec.h"

namespace {

constexpr int kFrameMs = 20;
constexpr int kFrameSamples = 160;  // 20 ms at 8 kHz
// Frames sent at once at most when the loop ran late, so a stall does not become a burst.
constexpr int kMaxCatchUp = 3;

int g_gathering_delay_ms = 30;
bool g_gathering_fails = false;

uint32_t random32() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    // Only SSRC and sequence starts come from here; uniqueness within the process suffices.
    static uint32_t fallback = 0x5ee0c0de;
    fallback = fallback * 1103515245u + 12345u;
    value = fallback ^ static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return value;
}

// The alphabet has exactly 64 characters, so the remainder favours none of them. The lengths used
// here, 8 and 24, exceed the ICE minimums of 4 for the fragment and 22 for the password.
CKSString random_text(int length) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  CKSString text;
  for (int i = 0; i < length; ++i) {
    const char c[2] = {alphabet[random32() % 64], 0};
    text += c;
  }
  return text;
}

// The steady clock keeps the send schedule and the receive age unaffected when the wall clock is
// set.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}


}  // namespace

void ksept_standin_set_gathering(int delay_ms, bool fail) {
  g_gathering_delay_ms = delay_ms < 0 ? 0 : delay_ms;
  g_gathering_fails = fail;
}

KSeptStandInLeg::KSeptStandInLeg(int kind, long leg_id, void* owner)
    : RTPconn(leg_id), KSeptMediaLeg(kind, leg_id), m_owner(owner) {
  m_ssrc = random32();
  m_sequence = static_cast<uint16_t>(random32());
  m_timestamp = random32();
}

KSeptStandInLeg::~KSeptStandInLeg() {
  if (m_send_timer) conn_delete_timer(m_send_timer);
  m_send_timer = 0;
  DestroyIce();
  CloseRtpPort();
  CloseRtcpPort();
}

bool KSeptStandInLeg::OpenPorts() {
  if (m_rtp_socket >= 0) return true;
  // IPv6 is chosen only when the IPv4 address is unset and the IPv6 one is set; with both or
  // neither set, the pair is IPv4.
  const int version = sipconn_local[0].rtp.IsUnset() && !sipconn_local[1].rtp.IsUnset() ? 6 : 4;
  return rtp_open_port_pair(this, version);
}

CKSString KSeptStandInLeg::Name() { return CKSString::Sprintf("RTP(leg=%ld)", LegId()); }

const char* KSeptStandInLeg::StateName() const {
  // Held is tested first, so a leg held before its start reports held rather than ready or idle.
  if (m_held) return "held";
  if (m_started) return "active";
  if (m_codec) return "ready";
  return "idle";
}

int KSeptStandInLeg::Configure(const SmIPaddr& address, int rtp_port, int rtcp_port, int direction, int local_pt,
                               int remote_pt) {
  if (rtp_port < 0 || rtp_port > 65535 || rtcp_port < 0 || rtcp_port > 65535) return -1;
  setup(address, rtp_port, rtcp_port, direction, 255, 255);
  m_local_pt = local_pt;
  // An invalid remote type falls back to the local one. If that is out of range too, SetCodec
  // replaces it with the G.711 default, 8 for A-law or 0.
  m_send_pt = remote_pt >= 0 && remote_pt <= 127 ? remote_pt : local_pt;
  return 0;
}

int KSeptStandInLeg::SetCodec(SMcodecBase* codec) {
  if (!codec) return -1;
  // The leg owns the codec from here and deletes the one it had. A null codec was refused above,
  // leaving the old codec in place.
  m_codec.reset(codec);
  switch (codec->CodecId()) {
    case SM_CODEC_PCMU: m_silence = 0xFF; break;
    case SM_CODEC_PCMA: m_silence = 0xD5; break;
    default: m_silence = 0; break;  // nothing to say in other codecs
  }
  if (m_send_pt < 0 || m_send_pt > 127) m_send_pt = codec->CodecId() == SM_CODEC_PCMA ? 8 : 0;
  return 0;
}

int KSeptStandInLeg::AddSupplementaryCodec(SMcodecBase* codec) {
  if (!codec) return -1;
  m_supplements.emplace_back(codec);
  return 0;
}

int KSeptStandInLeg::SetupSRTP(const SmCryptoDescr* local, const SmCryptoDescr* remote) {
  if (!local || !remote) return -1;
  return SetupCrypto(local, remote);
}

int KSeptStandInLeg::SetupDTLS(const SmCryptoDescr* descriptor) {
  (void)descriptor;
  // No handshake here: the stream stays secure and silent rather than falling back to clear.
  m_secure = true;
  cmn_log(1, "RTPleg[%ld]:dtls-srtp-unavailable\n", LegId());
  return -1;
}

int KSeptStandInLeg::Start() {
  // The result is a SIP-style status: 500 without a socket, 488 without a codec. A repeated start
  // answers 200 without arming a second timer, which would double the frame rate.
  if (m_rtp_socket < 0) return 500;
  if (!m_codec) return 488;
  if (m_started) return 200;
  m_started = true;
  cmn_log(0, "RTPleg[%ld]:start(%s,pt=%d)->%s\n", LegId(), m_silence ? "silence" : "quiet", m_send_pt,
          m_remote_rtp.ToString(true).GetString());
  // The first frame is due immediately, so the first timer is armed with no wait.
  m_sched_next = now_ms();
  ArmSendTimer();
  return 200;
}

int KSeptStandInLeg::Hold() {
  // The timer keeps running while held; only Sending turns false, so resuming needs no new start.
  m_held = true;
  return 200;
}

int KSeptStandInLeg::Resume() {
  m_held = false;
  return 200;
}

void KSeptStandInLeg::Stop(bool final_stop) {
  // Cancelled before the ports close, so no send can follow. A stop that is not final keeps ports,
  // codec, ICE and the sequence and timestamp, and a later Start carries on from them.
  if (m_send_timer) conn_delete_timer(m_send_timer);
  m_send_timer = 0;
  m_started = false;
  if (final_stop) {
    DestroyIce();
    CloseRtpPort();
    CloseRtcpPort();
  }
}

const char* KSeptStandInLeg::CodecName() const {
  if (!m_codec) return nullptr;
  const char* name = sm_codec_sdp_name(m_codec->CodecId());
  return name && strcmp(name, "?") != 0 ? name : nullptr;
}

int KSeptStandInLeg::CodecClock() const { return m_codec ? m_codec->ClockRate() : 8000; }

int KSeptStandInLeg::ReceiveClass() const {
  if (!m_started || m_held) return -1;
  // Fine while frames arrived within the last second.
  return m_received > 0 && now_ms() - m_last_receive < 1000 ? 2 : 0;
}

int KSeptStandInLeg::Statistics(RTPstatistics* out) {
  if (!out) return -1;
  *out = RTPstatistics();
  // With sequences 10, 11 and 13 the expected count is 13 - 10 + 1 = 4; 3 arrived, so 1 is lost
  // and the fraction is 0.25. Duplicates can push the received count above the expected one, and
  // the loss then stays at 0.
  const int64_t expected = m_seen_any ? static_cast<int64_t>(m_highest_seq) - m_first_seq + 1 : 0;
  const int64_t lost = expected > m_received ? expected - m_received : 0;
  out->packets_sent = static_cast<int32_t>(m_sent);
  out->bytes_sent = static_cast<int32_t>(m_sent * kFrameSamples);
  out->packets_received = static_cast<int32_t>(m_received);
  out->bytes_received = static_cast<int32_t>(m_received_bytes);
  out->cumulative_lost = static_cast<int32_t>(lost);
  out->fraction_lost = expected ? static_cast<float>(lost) / static_cast<float>(expected) : 0;
  if (m_received + lost >= 1) out->loss_ratio = static_cast<float>(lost) / static_cast<float>(m_received + lost);
  out->local_ssrc = m_ssrc;
  out->remote_ssrc = m_remote_ssrc;
  out->ComputeMOS(m_codec ? m_codec->CodecId() : 0);
  return 0;
}

int KSeptStandInLeg::DecodingStats(ks_call_statistics* record) {
  if (!record) return -1;
  // The leg keeps steady-clock stamps; the record wants the endpoint's clock.
  record->last_receive = m_received > 0 ? ks_time_ms64() - (now_ms() - m_last_receive) : 0;
  // The result is -1 even though last_receive was written, because no decoding counters are
  // filled.
  return -1;
}

void KSeptStandInLeg::RenewSSRC() { m_ssrc = random32(); }

bool KSeptStandInLeg::Sending() const {
  // A zero silence byte marks a codec this leg cannot speak, and a zero remote port means there is
  // no destination yet; both keep the stream quiet while the timer runs.
  return m_started && !m_held && !m_remote_held && m_silence != 0 && m_rtp_socket >= 0 && m_remote_rtp.GetPort() != 0;
}

void KSeptStandInLeg::ArmSendTimer() {
  // The wait is measured from the planned time, not from the last firing, so timer delays do not
  // add up into drift.
  const int64_t wait = m_sched_next - now_ms();
  m_send_timer = conn_set_timer(wait > 0 ? static_cast<int>(wait) : 0, &KSeptStandInLeg::OnSendTimer, this);
}

void KSeptStandInLeg::OnSendTimer(void* data) {
  KSeptStandInLeg* leg = static_cast<KSeptStandInLeg*>(data);
  leg->m_send_timer = 0;
  if (!leg->m_started) return;
  const int64_t now = now_ms();
  int frames = 0;
  // Catches up on every missed slot. Due at 1000 and run at 1100, the loop passes 6 slots: at most
  // 3 frames go out, the timestamp grows by 960 and the next frame is due at 1120.
  while (leg->m_sched_next <= now) {
    // Time runs on while held, as a real stream's timestamps do.
    if (frames < kMaxCatchUp && leg->Sending()) leg->SendSilence();
    leg->m_timestamp += kFrameSamples;
    leg->m_sched_next += kFrameMs;
    ++frames;
  }
  leg->ArmSendTimer();
}

void KSeptStandInLeg::SendSilence() {
  uint8_t packet[12 + kFrameSamples];
  // Version 2 with no padding, extension or contributing sources, hence the fixed 12-byte header.
  // Multi-byte fields go out in network order.
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>(m_send_pt & 0x7F);
  packet[2] = static_cast<uint8_t>(m_sequence >> 8);
  packet[3] = static_cast<uint8_t>(m_sequence);
  for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(m_timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(m_ssrc >> (24 - 8 * i));
  memset(packet + 12, m_silence, kFrameSamples);
  // The sequence moves on even when the send fails, while the sent count takes successes only.
  // Slots that send nothing advance the timestamp alone.
  ++m_sequence;
  if (SendRTP(packet, sizeof packet)) ++m_sent;
}

void KSeptStandInLeg::OnRTP(conn_queue_node* node) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(node->data);
  const int length = node->length;
  // RTCP multiplexed on the RTP port (payload types 200..204 with the marker bit).
  if (length >= 2 && bytes[1] >= 200 && bytes[1] <= 204) {
    ++m_rtcp_received;
    conn_queue_free_node(node);
    return;
  }
  if (length >= 12 && (bytes[0] >> 6) == 2) {
    ++m_received;
    m_received_bytes += length - 12;
    m_last_receive = now_ms();
    m_remote_ssrc = static_cast<uint32_t>(bytes[8] << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11]);
    if (HasInboundSession()) ++m_authenticated;
    const uint16_t sequence = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    if (!m_seen_any) {
      m_seen_any = true;
      m_first_seq = m_highest_seq = sequence;
    } else {
      const uint16_t highest16 = static_cast<uint16_t>(m_highest_seq);
      // The 16-bit difference handles wraps: after 65534, sequence 1 gives 3 and the extended mark
      // becomes 65537. A difference of 0 is a duplicate and one of 0x8000 or more a late packet;
      // neither moves the mark.
      const uint16_t ahead = static_cast<uint16_t>(sequence - highest16);
      if (ahead != 0 && ahead < 0x8000) m_highest_seq += ahead;
    }
  }
  conn_queue_free_node(node);
}

void KSeptStandInLeg::OnRTCP(conn_queue_node* node) {
  ++m_rtcp_received;
  conn_queue_free_node(node);
}

// ---- simulated ICE ---------------------------------------------------------------------

int KSeptStandInLeg::SetupIce(const pj_ice_strans_cfg& config, KSeptIceOwner* owner) {
  (void)config;
  // Returns -1 on failure, 0 while gathering, when the owner hears the outcome later, and 1 when
  // the session is ready at once and no callback follows. A repeated call during gathering only
  // replaces the owner.
  if (m_rtp_socket < 0) return -1;
  m_ice_owner = owner;
  if (m_sim_ice_state == 1) return 0;
  if (m_sim_ice_state >= 2) {
    // Gathered before (a restart): the session starts again at once, nothing to wait for.
    if (m_sim_ice_state == 2) m_sim_ice_state = 3;
    return 1;
  }
  if (m_ufrag.IsEmpty()) {
    m_ufrag = random_text(8);
    m_pwd = random_text(24);
  }
  m_gathering_timer = conn_set_timer(g_gathering_delay_ms, &KSeptStandInLeg::OnGatheringTimer, this);
  if (!m_gathering_timer) return -1;
  m_sim_ice_state = 1;
  cmn_log(0, "RTPleg[%ld]:gathering(%s)\n", LegId(), m_kind == 1 ? "video" : "audio");
  return 0;
}

void KSeptStandInLeg::OnGatheringTimer(void* data) {
  KSeptStandInLeg* leg = static_cast<KSeptStandInLeg*>(data);
  leg->m_gathering_timer = 0;
  // Owner, component and outcome are copied to locals so that the callback at the end needs
  // nothing from the leg.
  KSeptIceOwner* owner = leg->m_ice_owner;
  const int component = leg->IceComponent();
  const bool failed = g_gathering_fails;
  // Gathered means the session is ready too, as with a real transport.
  leg->m_sim_ice_state = failed ? 0 : 3;
  cmn_log(0, "RTPleg[%ld]:gathering-%s\n", leg->LegId(), failed ? "failed" : "done");
  // The owner may delete the leg from its handler: nothing of the leg is touched after.
  if (!owner) return;
  if (failed)
    owner->OnCandidateGatheringFailed(component);
  else
    owner->OnCandidateGatheringDone(component);
}

void KSeptStandInLeg::IceSetupRemote(const SmSDP* remote) {
  // Without a ready session there is nothing to pair with the remote description, so the call is
  // ignored. A remote hold or a description without candidates drops ICE altogether.
  if (m_sim_ice_state < 3) return;
  if (m_remote_held) {
    cmn_log(0, "RTPleg[%ld]:remove-ice(SDP:hold)\n", LegId());
    DestroyIce();
    return;
  }
  int count = 0;
  XKVList* attrs = remote ? remote->GetMediaAttrs(m_kind) : nullptr;
  for (XKVPair* p = attrs ? attrs->first : nullptr; p; p = p->next)
    if (xkvpair_key_kind(p) == XKV_KEY_TEXT && strcmp(xkvpair_key(p), "candidate") == 0) ++count;
  if (count == 0) {
    cmn_log(0, "RTPleg[%ld]:remove-ice(no-candidates)\n", LegId());
    DestroyIce();
    return;
  }
  // No checks to run: the remote candidates are taken as they are.
  m_sim_ice_state = 5;
  cmn_log(0, "RTPleg[%ld]:ice-running(count=%d)\n", LegId(), count);
}

void KSeptStandInLeg::StopIce() {
  // Keeps the credentials, unlike DestroyIce, so a later SetupIce can return to the ready state
  // without gathering again.
  if (m_sim_ice_state > 2) m_sim_ice_state = 2;
}

void KSeptStandInLeg::DestroyIce() {
  // A pending gathering is cancelled silently: the owner gets neither callback. Clearing the
  // credentials makes the next SetupIce create fresh ones.
  if (m_gathering_timer) conn_delete_timer(m_gathering_timer);
  m_gathering_timer = 0;
  m_sim_ice_state = 0;
  m_ice_owner = nullptr;
  m_ufrag = CKSString();
  m_pwd = CKSString();
}

void KSeptStandInLeg::AddLocalCandidates(SmSDP* local) {
  if (!local || m_sim_ice_state < 3) return;
  const int family = m_ip_version == 6 ? 1 : 0;
  // The configured text wins over the numeric address, and loopback stands in when no usable local
  // address is set.
  CKSString address = sipconn_local[family].rtp_text;
  if (address.IsEmpty()) address = sipconn_local[family].rtp.ToString(false);
  if (address.IsEmpty() || sipconn_local[family].rtp.IsUnset()) address = family ? "::1" : "127.0.0.1";
  local->SetMediaAttr(m_kind, "ice-ufrag", m_ufrag.GetString());
  local->SetMediaAttr(m_kind, "ice-pwd", m_pwd.GetString());
  local->SetMediaAttr(m_kind, "candidate",
                      CKSString::Sprintf("1 1 UDP 2130706431 %s %d typ host", address.GetString(), m_rtp_port).GetString());
  local->SetMediaAttr(m_kind, "candidate",
                      CKSString::Sprintf("1 2 UDP 2130706430 %s %d typ host", address.GetString(), m_rtcp_port).GetString());
}

void KSeptStandInLeg::RemoveIceAttributes(SmSDP* local) {
  if (!local) return;
  for (const char* name : {"ice-ufrag", "ice-pwd", "candidate"}) local->RemoveMediaAttr(m_kind, name);
}
