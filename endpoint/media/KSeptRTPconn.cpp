/*
 * Runs one audio or video leg of a call on a WebRTC engine channel. The call first gives it the
 * remote address and codecs; a start then opens the channel, and a codec or telephone-event change
 * stops that channel until the next start. Received packets pass through OnRTP and OnRTCP into the
 * engine, while the engine's own output comes back through SendPacket and SendRTCPPacket and
 * leaves by socket or ICE. A timer that Checkpoint re-arms watches for silence, stuck playback and
 * a lagging decoder. m_mutex covers changes to the supplementary codecs and the last RTCP packets,
 * which the statistics read.
 */
#include "KSeptRTPconn.h"

#include <limits.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>

#include "common2/src/base/tbuf.h"
#include "common2/src/base/tmalloc.h"
#include "common2/src/conn/api/conn_connection.h"
#include "common2/src/conn/ports/conn_socket.h"
#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/SBpacket.h"
#include "core/ks_call_statistics.h"
#include "core/ks_time.h"
#include "KSeptCodec.h"
#include "KSeptH264codec.h"
#include "KSeptStandInLeg.h"
#include "RTCPpacket.h"
#include "RTPpacket.h"
#include "signalling/KSeptAccount.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SIPconnector.h"
#include "signalling/SmCryptoDescr.h"
#include "signalling/SmSDP.h"
#include "signalling/SmSIPhistory.h"
#include "sm_codec.h"

namespace {

// Option numbers of the endpoint configuration.
constexpr int kOptionRestartAudio = 15;  // restart_audio_if_stuck
constexpr int kOptionHoldMethod = 22;    // hold_method
constexpr int kOptionAudioQos = 2;       // audio_qos
constexpr int kOptionVideoQos = 3;       // video_qos

// Delay before the first checkpoint after a start, and also the polling interval while the audio
// of the channel has not started yet.
constexpr int kFirstCheckpointMs = 250;
// Regular checkpoint interval. The bit rate in the audio line is computed with it, so the two have
// to change together.
constexpr int kCheckpointMs = 960;
// A little under ten checkpoint intervals (10 x 960 = 9600 ms): the tenth checkpoint after a
// detailed one is due even if timers run slightly early, while the ninth, at 8640 ms, is not.
constexpr int kDetailedLogMs = 9525;
constexpr int kKeyFrameRequestMs = 5000;
// Decoder delay from which a key frame is asked for, just longer than one checkpoint interval.
constexpr long kKeyFrameDelayMs = 961;
// Packets the engine must have accepted since the last checkpoint before an idle decoder counts as
// stuck; with fewer, the stream may simply be pausing.
constexpr int kStuckPackets = 12;

// The process-wide trace intervals (set from the rtpt category): errors, RTP, RTCP.
int error_interval() { return ks_rtp_trace_interval[0].load(); }
int rtp_interval() { return ks_rtp_trace_interval[1].load(); }
int rtcp_interval() { return ks_rtp_trace_interval[2].load(); }

// Asks the far end's encoder for a full picture. Checkpoint sends it through the call's signalling
// when the H.264 decoder lags too far behind.
const char kPictureFastUpdate[] =
    "type=application/media_control+xml,body='<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
    "<media_control><vc_primitive><to_encoder><picture_fast_update/></to_encoder></vc_primitive></media_control>'";

// A short or failed read from getrandom falls through to the substitute below, so a caller gets a
// number in either case.
uint32_t default_random() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // Without the system's source the SSRC only has to differ between legs.
  static std::atomic<uint32_t> fallback{0x3a5c0f17u};
  // The counter moves on with each call, so two draws within the same millisecond still differ
  // although the clock value is the same.
  return fallback.fetch_add(0x9e3779b9u) ^ static_cast<uint32_t>(ks_time_ms64());
}
std::atomic<ksept_ssrc_random_t> g_ssrc_random{&default_random};

// The timer carries the leg as a plain pointer. ArmCheckpoint passes it as a KSeptRTPconn, and it
// must be cast back to just that type: with several base classes, a pointer to one of them could
// have another address.
void on_checkpoint_timer(void* data) { KSeptRTPconn::Checkpoint(static_cast<KSeptRTPconn*>(data), true); }

bool unspecified(const SmIPaddr& address) { return address.IsUnset() || address.IsAny(); }

// Puts raw bytes into a zeroed queue node, the form the packet classes take. The caller owns the
// node until a packet object takes it over.
conn_queue_node* copy_node(const void* data, size_t length) {
  conn_queue_node* node = static_cast<conn_queue_node*>(tcalloc(1, sizeof(conn_queue_node)));
  SBpacket::Assign(node, static_cast<const uint8_t*>(data), static_cast<int>(length));
  return node;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------

void KSeptAudioDecodeStats::SetDifference(const webrtc::AudioDecodingCallStats& newer,
                                          const webrtc::AudioDecodingCallStats& older) {
  // The engine's counters are running totals; the difference tells what happened between two
  // readings. For example, 500 calls after 404 give 96, which is one checkpoint interval of 960 ms
  // at 10 ms per call.
  calls_to_silence_generator = newer.calls_to_silence_generator - older.calls_to_silence_generator;
  calls_to_neteq = newer.calls_to_neteq - older.calls_to_neteq;
  decoded_normal = newer.decoded_normal - older.decoded_normal;
  decoded_plc = newer.decoded_plc - older.decoded_plc;
  decoded_cng = newer.decoded_cng - older.decoded_cng;
  decoded_plc_cng = newer.decoded_plc_cng - older.decoded_plc_cng;
}

// Limits a kind of log line to one per interval. A zero stamp means nothing was logged yet, so the
// first call is due. The stamp moves when the answer is true: with a stamp of 5000 and an interval
// of 1000, 5999 is refused, 6000 is granted and becomes the new stamp. A caller that gets true
// should therefore write its line.
bool rtp_trace_due(int64_t* stamp, int64_t now, int interval) {
  if (*stamp != 0 && now - *stamp < interval) return false;
  *stamp = now;
  return true;
}

void ksept_rtpconn_set_ssrc_random(ksept_ssrc_random_t source) {
  // Null brings the default source back, so the stored pointer can be called without a check.
  g_ssrc_random = source ? source : &default_random;
}

namespace {
std::atomic<bool> g_engine_legs{true};
}  // namespace

void ksept_media_use_engine_legs(bool on) { g_engine_legs = on; }

// The owner must arrive as the address of its KSeptIceOwner part, because a cast from a void
// pointer adjusts nothing. The dynamic cast then finds the call around it; an owner of another
// class gives a leg without a call, which the methods that reach for the call allow for.
KSeptMediaLeg* ksept_create_media_leg(int kind, long leg_id, void* owner) {
  if (kind != 0 && kind != 1) return nullptr;
  // Consulted at creation, so switching it later leaves existing legs as they are.
  if (!g_engine_legs.load()) return new KSeptStandInLeg(kind, leg_id, owner);
  // The call hands itself over as its ICE owner.
  KSeptSIPconn* call = owner ? dynamic_cast<KSeptSIPconn*>(static_cast<KSeptIceOwner*>(owner)) : nullptr;
  return new KSeptRTPconn(kind, leg_id, call);
}

// ---- construction ------------------------------------------------------------------------

KSeptRTPconn::KSeptRTPconn(int kind, long leg_id_value, KSeptSIPconn* call)
    : RTPconn(leg_id_value), KSeptMediaLeg(kind, leg_id_value), m_call(call) {
  // The voice and video bases each have a leg_id of their own, which the engine wrappers see when
  // they are handed this leg.
  KSeptVoiceLeg::leg_id = leg_id_value;
  KSeptVideoLeg::leg_id = leg_id_value;
  call_id = call ? call->CallId() : -1;
  // The engine sends through this object: its packets come back into SendPacket and
  // SendRTCPPacket.
  transport = this;
  NewLocalSSRC();
  ks_log(KS_LOG_INFO, "new KSeptRTPconn(%s,%ld)\n", SmSDP::MediaTypeName(kind), leg_id_value);
  // EndpointOption answers -1 without a configuration; the clamp turns that into no restarts. The
  // budget belongs to the leg as a whole: Checkpoint lowers it and a new start does not refill it.
  if (kind == 0) m_restart_budget = std::max(0, EndpointOption(kOptionRestartAudio));
}

// Takes things down from the top: media first, then the timer, whose callback would otherwise
// reach a deleted leg, then a leftover channel, and the ports last, since the engine may send
// until its channel is gone.
KSeptRTPconn::~KSeptRTPconn() {
  ks_log(KS_LOG_INFO, "~KSeptRTPconn(%s,%ld)\n", SmSDP::MediaTypeName(m_kind), LegId());
  Shutdown();
  // A start whose channel failed still armed the checkpoint.
  if (m_checkpoint_timer) CancelCheckpoint(m_checkpoint_timer);
  m_checkpoint_timer = 0;
  // Shutdown passes over a leg that is not active, so an audio channel left by a failed start is
  // released here.
  if (m_kind == 0 && channel >= 0) EngineReleaseChannel();
  CloseRtpPort();
  CloseRtcpPort();
}

bool KSeptRTPconn::OpenPorts() {
  KSeptBase* base = KSeptBase::Instance();
  return rtp_open_port_pair(this, base ? base->IpPreference() : 4);
}

CKSString KSeptRTPconn::Name() { return CKSString::Sprintf("RTP(leg=%ld)", LegId()); }

// The order of the tests is the rule: hold hides everything else, and "ready" shows for a leg that
// was asked to start but has no running channel, be it postponed, failed or stopped since.
const char* KSeptRTPconn::StateName() const {
  if (m_held) return "held";
  if (m_active.load()) return "active";
  if (m_ready) return "ready";
  return "idle";
}

// ---- remote side and codecs ----------------------------------------------------------------

void KSeptRTPconn::setup(const SmIPaddr& address, int rtp_port, int rtcp_port, int options, int receive_nte,
                         int send_nte) {
  // Compared before the base class is given the new type, because the old one is needed. Just a
  // different type from the dynamic range 96 to 127 on a running audio leg counts: with 101 in
  // use, 101 again changes nothing, 96 stops the channel, and 255 (none) leaves it running.
  const bool changed =
      m_active.load() && m_kind == 0 && send_nte >= 96 && send_nte <= 127 && send_nte != m_send_nte;
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):setup(%s,port=%d,opts:%x,NTEpt=%d%s)\n", LegId(),
         address.ToString(false).GetString(), rtp_port, options, send_nte, changed ? "/changed" : "");
  // The new type goes into a new channel at the next start.
  if (changed) StopAudio(false);
  RTPconn::setup(address, rtp_port, rtcp_port, options, receive_nte, send_nte);
  // An address of all zeros is the old way of signalling hold, and an unset one leaves nowhere to
  // send to, so both count as held by the remote side.
  if (unspecified(address)) {
    m_remote_held = 1;
  } else {
    // Two direction bits decide: 0x200 lets this leg send (SendPacket tests it too) and 0x400
    // stands for the other direction. Options 0x600 or 0x200 leave the leg unheld, 0x000 means
    // held, and 0x400 alone depends on the configuration.
    switch (options & 0x600) {
      case 0: m_remote_held = 1; break;
      // A remote that only sends holds us, unless holds are signalled otherwise here.
      case 0x400: m_remote_held = EndpointOption(kOptionHoldMethod) > 0 ? 0 : 1; break;
      default: m_remote_held = 0; break;
    }
  }
  // The base class marks "no telephone events" with 255, the engine side of the leg with -1.
  te_payload_type = m_send_nte == 255 ? -1 : m_send_nte;
}

int KSeptRTPconn::Configure(const SmIPaddr& address, int rtp_port, int rtcp_port, int direction, int local_pt,
                            int remote_pt) {
  // Port 0 is accepted; values that do not fit into 16 bits are refused before anything is stored,
  // so a failed call leaves the earlier set-up in force.
  if (rtp_port < 0 || rtp_port > 65535 || rtcp_port < 0 || rtcp_port > 65535) return -1;
  // These two numbers serve as a fallback for codecs that are not a KSeptCodec and so carry no
  // payload types themselves. The telephone-event types are passed on unchanged, as they come from
  // SetupCodecSuppl.
  m_codec_pt_in = local_pt;
  m_codec_pt_out = remote_pt;
  setup(address, rtp_port, rtcp_port, direction, m_receive_nte, m_send_nte);
  return 0;
}

// The payload type expected in received packets. 255 for a missing codec can equal no real type,
// since RTP has seven bits for it, so callers may compare without testing for null first.
int KSeptRTPconn::RecvPt(const SMcodecBase* codec, int fallback) {
  if (!codec) return 255;
  const KSeptCodec* k = dynamic_cast<const KSeptCodec*>(codec);
  return k ? k->RecvPayloadType() : fallback;
}

// The counterpart for sending. The two sides may number the same codec differently, for example 97
// inwards and 103 outwards, which is why the directions are asked separately.
int KSeptRTPconn::SendPt(const SMcodecBase* codec, int fallback) {
  if (!codec) return 255;
  const KSeptCodec* k = dynamic_cast<const KSeptCodec*>(codec);
  return k ? k->SendPayloadType() : fallback;
}

// Takes the codec over unless it is null: it is either kept or deleted here, so the caller must
// not touch it afterwards. The result is 1, which SetCodec turns into the interface's 0.
int KSeptRTPconn::SetupCodec(SMcodecBase* codec) {
  if (!codec) return -1;
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):setup-codec(%s)\n", LegId(), sm_codec_display_name(codec->CodecId()));
  m_codec_set = 1;
  KSeptCodec* incoming = dynamic_cast<KSeptCodec*>(codec);
  int diff = 0;
  // Zero means that the running channel can go on with the codec it has. Where one of the two is
  // not a KSeptCodec just the ids can be compared, and any non-zero value serves as "different".
  if (m_codec) {
    if (m_kcodec && incoming)
      diff = m_kcodec->Compare(incoming);
    else
      diff = m_codec->CodecId() != codec->CodecId() ? 8 : 0;
  }
  if (diff != 0) {
    ks_log(KS_LOG_INFO, "old-%s-codec(%s),diff=%d\n", StateName(), sm_codec_display_name(m_codec->CodecId()), diff);
    // The channel that uses the old codec stops before the codec goes.
    if (m_active.load()) {
      if (m_kind == 1)
        StopVideo(false);
      else
        StopAudio(false);
    }
    // Frees the old codec, which is why the channel had to stop first. Nothing restarts here; the
    // call starts the leg again once the whole description has been applied.
    m_codec.reset(codec);
    m_kcodec = incoming;
  } else if (!m_codec) {
    m_codec.reset(codec);
    m_kcodec = incoming;
  } else {
    // An equal codec is dropped in favour of the old one, because a running channel may still
    // point to that object. A repeated offer therefore does not interrupt the media.
    delete codec;
  }
  this->codec = m_kcodec;
  // The supplementary codecs belong to one negotiation: setting the main codec clears them, so
  // they have to be added after it. They are declared outside the locked block in order to be
  // destroyed after the mutex has been released.
  std::unique_ptr<SMcodecBase> old_suppl, old_fec;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    old_suppl = std::move(m_suppl);
    old_fec = std::move(m_fec);
  }
  return 1;
}

int KSeptRTPconn::SetCodec(SMcodecBase* codec) { return SetupCodec(codec) < 0 ? -1 : 0; }

int KSeptRTPconn::SetupCodecSuppl(SMcodecBase* codec) {
  if (!codec) return -1;
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):setup-codec-suppl(%s)\n", LegId(), sm_codec_display_name(codec->CodecId()));
  const int id = codec->CodecId();
  // Read while this method still owns the codec; once it is in its slot, a later set-up may
  // replace and free it.
  const int nte_in = RecvPt(codec, 255), nte_out = SendPt(codec, 255);
  std::unique_ptr<SMcodecBase> replaced;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // FEC has its own slot, and other supplementary codecs share the second one, where the newest
    // displaces its predecessor. As above, the displaced codec is freed outside the lock.
    std::unique_ptr<SMcodecBase>& slot = id == SM_CODEC_ULPFEC ? m_fec : m_suppl;
    replaced = std::move(slot);
    slot.reset(codec);
  }
  // Telephone events carry their types into the remote side's set-up.
  if (id == SM_CODEC_NTE && (nte_in != m_receive_nte || nte_out != m_send_nte)) {
    // A copy, so that the argument does not refer to the very member that the set-up is about to
    // store into. With a changed type this call also stops a running audio channel.
    SmIPaddr address = m_remote_rtp;
    setup(address, m_remote_rtp.GetPort(), m_remote_rtcp.GetPort(), m_options, nte_in, nte_out);
  }
  return 0;
}

int KSeptRTPconn::AddSupplementaryCodec(SMcodecBase* codec) { return SetupCodecSuppl(codec) < 0 ? -1 : 0; }

// 0 stands for an empty slot, here and in FecCodecId.
int KSeptRTPconn::SupplementaryCodecId() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_suppl ? m_suppl->CodecId() : 0;
}

int KSeptRTPconn::FecCodecId() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fec ? m_fec->CodecId() : 0;
}

bool KSeptRTPconn::HasLastSentRTCP() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_last_rtcp_out != nullptr;
}

bool KSeptRTPconn::HasLastReceivedRTCP() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_last_rtcp_in != nullptr;
}

void KSeptRTPconn::Refresh() {
  // Matters just for a running video channel that was built with FEC. An offer without FEC shows
  // up like this: SetupCodec empties both slots, the call puts back what was negotiated, and one
  // slot stays empty.
  if (m_kind != 1 || !m_active.load() || !m_fec_on) return;
  bool complete;
  {
    // Held for the look at the slots and released before StopVideo, because the packet paths take
    // the same mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    complete = m_suppl && m_fec;
  }
  // The next start builds a channel without FEC.
  if (!complete) StopVideo(false);
}

int KSeptRTPconn::SetupSRTP(const SmCryptoDescr* local, const SmCryptoDescr* remote) {
  // Both directions are needed, so one missing descriptor fails before any keys are set up.
  if (!local || !remote) return -1;
  return SetupCrypto(local, remote);
}

int KSeptRTPconn::SetupDTLS(const SmCryptoDescr* descriptor) {
  SmCryptoDescr copy;
  if (descriptor) copy.CopyFrom(*descriptor);
  SetupDtlsSrtp(&copy);
  return -1;
}

// The codec table answers "?" for an id it has no name for; that becomes null, so callers have one
// sign for "no name". The pointer leads into the table and not into the codec, and so survives a
// codec change.
const char* KSeptRTPconn::CodecName() const {
  if (!m_codec) return nullptr;
  const char* name = sm_codec_sdp_name(m_codec->CodecId());
  return name && strcmp(name, "?") != 0 ? name : nullptr;
}

int KSeptRTPconn::CodecClock() const { return m_codec ? m_codec->ClockRate() : 8000; }

// ---- start, stop, hold ------------------------------------------------------------------

int KSeptRTPconn::StartPostponed() {
  // Without a usable remote address no channel is opened, yet the start counts as accepted: the
  // leg becomes "ready", returns 200, and a later start, after an address has arrived, opens the
  // channel.
  if (unspecified(m_remote_rtp)) {
    ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):start-postponed(ip::0)\n", LegId());
  } else {
    if (m_kind == 1)
      StartVideo();
    else
      StartAudio();
    // Armed even if the channel could not be opened, as the results above are not looked at. An
    // audio checkpoint then keeps polling at the short interval.
    StartSupervision();
  }
  m_ready = 1;
  return 200;
}

void KSeptRTPconn::StartAudio() {
  // The ring tone has to end before the voice of the call is played.
  if (KSeptVoiceEngine* voice = Voice()) voice->StopRingtone();
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):start-audio\n", LegId());
  m_mos = 0;
  // Comes before the channel set-up, which is handed this leg and can read the account's texts
  // from it.
  FillMediaTexts();
  // On failure the leg stays inactive and the rest is skipped, so neither the history nor the
  // video leg hears of audio that does not exist.
  if (EngineSetupChannel() != 0) return;
  MediaActive();
  m_active = true;
  // The new channel counts its packets from zero, so the base values of the voice quality
  // calculation do so too.
  m_base_received = 0;
  m_base_lost = 0;
  SetQos();
  // VoiceQualityCheckpoint gives no score for the first four seconds after this moment.
  m_audio_start = Now();
  // Whichever leg starts second makes the link between sound and picture: audio asks the video leg
  // here, and StartVideo does it from the other side. While one channel is absent the attempt does
  // nothing.
  KSeptRTPconn* other = OtherLeg();
  if (other && other->Kind() == 1) other->ConnectAudioToVideo(this);
}

int KSeptRTPconn::StartVideo() {
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):start-video\n", LegId());
  const int status = VideoStartChannel();
  if (status != 0) return status;
  // The video side of the leg reads its channel under this second name; StopVideo resets both.
  video_channel = channel;
  m_active = true;
  SetQos();
  KSeptRTPconn* other = OtherLeg();
  if (other && other->Kind() == 0) ConnectAudioToVideo(other);
  // Viewports and renderers the leg kept from an earlier channel show this one.
  VideoAttachRendering();
  return 0;
}

void KSeptRTPconn::StopAudio(bool final_stop) {
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):stop-audio%s\n", LegId(), final_stop ? "(final)" : "");
  // Goes first, so that no checkpoint meets a half-stopped leg. On a final stop it also runs one
  // last checkpoint, which needs the channel to be open still.
  StopSupervision(final_stop);
  // Fetches the closing counters for the call's history before the channel takes them along. A
  // final stop leaves this to the last checkpoint.
  if (m_active.load() && !final_stop) UpdateDecodeStats();
  const int32_t counters[4] = {m_decode_stats.decoded_normal, m_decode_stats.decoded_plc, m_decode_stats.decoded_cng,
                               m_decode_stats.decoded_plc_cng};
  MediaInactive(counters);
  // The video channel must let go of the audio channel while that still exists.
  KSeptRTPconn* other = OtherLeg();
  if (other && other->Kind() == 1) other->DisconnectAudio();
  EngineReleaseChannel();
  m_active = false;
  // A new SSRC asked for during the channel's life could not be used then. Now that the channel
  // number is -1, NewLocalSSRC can draw one for the next channel.
  if (m_new_ssrc_pending) NewLocalSSRC();
  m_audio_start = 0;
}

void KSeptRTPconn::StopVideo(bool final_stop) {
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):stop-video%s\n", LegId(), final_stop ? "(final)" : "");
  StopSupervision(final_stop);
  // Viewports and renderers show this channel, so they come off before it is stopped. The flag
  // tells the base object whether the leg may start again and want them back.
  VideoDetachRendering(final_stop);
  KSeptRTPconn* other = OtherLeg();
  if (other && other->Kind() == 0) DisconnectAudio();
  VideoStopChannel();
  channel = -1;
  video_channel = -1;
  // The link ended with the channel. Clearing the flag also covers the case in which no audio leg
  // was found above.
  m_audio_linked = false;
  m_active = false;
  if (m_new_ssrc_pending) NewLocalSSRC();
  // The engine let go of the channel's render filter with the channel.
  if (final_stop && render_filter) {
    KSeptViEfilter::Release(render_filter);
    render_filter = nullptr;
  }
}

int KSeptRTPconn::hold() {
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):hold\n", LegId());
  StopMedia();
  // Set after StopMedia, which clears the flag; the other way round the hold would be lost.
  m_held = 1;
  return 200;
}

int KSeptRTPconn::retrieve() {
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):retrieve\n", LegId());
  m_held = 0;
  // 1 means that media was already running and nothing had to be done; otherwise the answer of the
  // start is passed on.
  if (m_active.load()) return 1;
  return StartPostponed();
}

void KSeptRTPconn::StopMedia() {
  if (m_active.load()) {
    if (m_kind == 1)
      StopVideo(false);
    else
      StopAudio(false);
  }
  // A plain stop ends a hold as well, so a stopped leg does not keep reporting "held".
  m_held = 0;
}

void KSeptRTPconn::Stop(bool final_stop) {
  if (final_stop)
    Shutdown();
  else
    StopMedia();
}

// The final stop. A leg that is not active has no channel to end here, but a video leg may still
// have viewports, renderers and a render filter from an earlier channel, so those are let go in
// either case. Calling it again finds the filter pointer null.
void KSeptRTPconn::Shutdown() {
  if (m_kind == 1) {
    if (m_active.load()) {
      StopVideo(true);
    } else {
      VideoDetachRendering(true);
      KSeptViEfilter::Release(render_filter);
      render_filter = nullptr;
    }
    return;
  }
  if (m_active.load()) StopAudio(true);
}

int KSeptRTPconn::SetupIce(const pj_ice_strans_cfg& config, KSeptIceOwner* owner) {
  return setup_pjnath(&config, owner, IceComponent());
}

// ---- controls ----------------------------------------------------------------------------

void KSeptRTPconn::NewLocalSSRC() {
  if (channel >= 0) {
    // The channel keeps its SSRC; the stop that ends it draws the next one.
    m_new_ssrc_pending = 1;
    return;
  }
  // Loaded once, so both draws come from the same source even if another one is installed
  // meanwhile.
  const ksept_ssrc_random_t source = g_ssrc_random.load();
  const uint32_t r1 = source(), r2 = source();
  // Joins the low 15 bits of each draw into a 30-bit number. With r1 = 0x12345 and r2 = 0x8001 the
  // parts are 0x2345 and 0x0001, and the result is 0xA345.
  local_ssrc = ((r2 & 0x7FFFu) << 15) | (r1 & 0x7FFFu);
}

void KSeptRTPconn::SetQos() {
  // The value is the whole TOS byte, with the DSCP in its upper six bits: 184 is logged as 0xB8
  // and marks packets with DSCP 46. Values below 1, including the -1 of a missing configuration,
  // leave the sockets alone. A failure is logged and does not prevent the start.
  const int value = NetworkOption(m_kind == 1 ? kOptionVideoQos : kOptionAudioQos);
  if (value < 1) return;
  // The byte has eight bits: a larger value is refused rather than reported as set.
  const bool rtp = value <= 255 && conn_set_tos(m_rtp_socket, value) == 0 && m_rtp_socket >= 0;
  const bool rtcp = value <= 255 && conn_set_tos(m_rtcp_socket, value) == 0 && m_rtcp_socket >= 0;
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%d):%sQOS(0x%02X)%s/%s\n", static_cast<int>(LegId()), m_kind == 1 ? "Video" : "Audio",
         value, rtp ? "ok" : "failed", rtcp ? "ok" : "failed");
}

int KSeptRTPconn::SetVolume(int volume) {
  // Keeps the low 16 bits, the range of the interface: 65535 stays, while 65536 wraps to 0.
  const int v = volume & 0xFFFF;
  const float scaling = static_cast<float>(ks_ringer_scale(v));
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):volume(arg=%d,scaling=%.2f)\n", LegId(), v, static_cast<double>(scaling));
  const int status = EngineSetOutputScaling(scaling);
  if (status < 0)
    ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "SetChannelOutputVolumeScaling", EngineLastError());
  // Remembered for later channels if the engine took it. After a failure it becomes 1.0, the value
  // that ApplyVolumeAndMute treats as nothing to do. The requested volume itself is stored either
  // way.
  m_volume_scaling = status == 0 ? scaling : 1.0f;
  m_volume = v;
  return status;
}

int KSeptRTPconn::SetMute(bool mute) {
  // Mute is a property of the engine channel, so without one the request fails and the remembered
  // state does not change.
  if (channel < 0) return -1;
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):mute(%s)\n", LegId(), mute ? "true" : "false");
  const int status = EngineSetInputMute(mute);
  if (status < 0) ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "SetInputMute", EngineLastError());
  // If the engine refuses, the leg counts as not muted: the user should not be told that the
  // microphone is off while it may still be open.
  m_mute_state = status == 0 && mute ? 1 : 0;
  m_muted = m_mute_state != 0;
  return status;
}

// Asks the engine, as the channel's state is what counts, and falls back on the last known state
// if the engine cannot answer. A successful answer also refreshes that state, although the method
// is const.
bool KSeptRTPconn::GetMute() const {
  bool muted = false;
  if (EngineGetInputMute(&muted) < 0)
    ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "GetInputMute", const_cast<KSeptRTPconn*>(this)->EngineLastError());
  else
    m_mute_state = muted ? 1 : 0;
  return m_mute_state != 0;
}

// Carries the leg's volume and mute over to a channel. The engine keeps them per channel, so after
// a hold or a restart they would otherwise be lost. Values equal to the defaults are not sent.
void KSeptRTPconn::ApplyVolumeAndMute() {
  if (channel < 0) return;
  if (m_volume_scaling != 1.0f) {
    ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):scaling=%.2f\n", LegId(), static_cast<double>(m_volume_scaling));
    if (EngineSetOutputScaling(m_volume_scaling) < 0)
      ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "SetChannelOutputVolumeScaling", EngineLastError());
  }
  if (m_mute_state) {
    ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):muted\n", LegId());
    if (EngineSetInputMute(true) < 0)
      ks_log(KS_LOG_ERROR, "VoEVolumeCtrl:%s error %d\n", "SetInputMute", EngineLastError());
  }
}

void KSeptRTPconn::ConnectAudioToVideo(KSeptRTPconn* audio) {
  // Does nothing until both channels are open, so either leg can try it when it starts, whatever
  // the order.
  if (!audio || audio->channel < 0 || channel < 0) return;
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):connect-audio(ch:%d)-to(ch:%d)\n", LegId(), audio->channel, channel);
  if (VideoConnectAudio(audio->channel) < 0)
    ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "ConnectAudioChannel", VideoLastError());
  else
    m_audio_linked = true;
}

void KSeptRTPconn::DisconnectAudio() {
  if (channel < 0) return;
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):disconnect-audio-from(ch:%d)\n", LegId(), channel);
  // The end of a call disconnects twice (the audio leg's stop, then the video leg's own):
  // the engine hears of it only while an audio channel is connected.
  if (!m_audio_linked) return;
  // Cleared before the engine is asked, so a failed disconnect is logged once and not tried again
  // by the second call.
  m_audio_linked = false;
  if (VideoDisconnectAudio() < 0)
    ks_log(KS_LOG_ERROR, "ViEBase:%s error %d\n", "DisconnectAudioChannel", VideoLastError());
}

void KSeptRTPconn::picture_fast_update() {
  ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):picture_fast_update\n", LegId());
  if (VideoSendKeyFrame() < 0) ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "SendKeyFrame", VideoLastError());
}

// ---- packet paths --------------------------------------------------------------------------

const char* KSeptRTPconn::ReceiveCodecName(int pt) {
  // The main codec wins if both have the same type. Null leaves the packet without a codec name in
  // the trace, which is harmless as the name is used for the log text alone.
  if (m_codec && RecvPt(m_codec.get(), m_codec_pt_in) == pt) return sm_codec_sdp_name(m_codec->CodecId());
  if (m_suppl && RecvPt(m_suppl.get(), 255) == pt) return sm_codec_sdp_name(m_suppl->CodecId());
  return nullptr;
}

CKSString KSeptRTPconn::ReceiveDescription(RTPpacket* packet) {
  char memory[1024];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  if (packet->Source().GetPort() != 0) tbuf_printf(&out, "from %s ", packet->Source().ToString(true).GetString());
  packet->Print(&out, ks_rtp_trace_detail.load(), -1, ReceiveCodecName(packet->payload_type));
  CKSString text(out.data ? out.data : "");
  tbuf_free(&out);
  return text;
}

CKSString KSeptRTPconn::SendDescription(RTPpacket* packet) {
  char memory[1024];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  packet->Print(&out, ks_rtp_trace_detail.load(), -1, nullptr);
  CKSString text(out.data ? out.data : "");
  tbuf_free(&out);
  return text;
}

void KSeptRTPconn::OnRTP(conn_queue_node* node) {
  if (!node) return;
  const int64_t now = Now();
  // On success the packet owns the node and deleting the packet is enough; on null the node still
  // belongs to this method and has to be freed itself. The skip branch below follows this split.
  RTPpacket* packet = rtp_packet_parse(node, m_receive_nte);
  bool pass = false;
  if (packet && channel >= 0) {
    const int pt = packet->payload_type;
    // Types below 96 pass without a test. Dynamic types mean something just by agreement, so they
    // must be those of the main codec, the supplementary codec or telephone events.
    pass = pt < 96 || pt == RecvPt(m_codec.get(), m_codec_pt_in) || pt == RecvPt(m_suppl.get(), 255) ||
           pt == m_receive_nte;
  }
  // A skipped packet leaves the counters and the receive time untouched, so traffic the leg cannot
  // use does not hold off the inactivity timeout.
  if (!pass) {
    if (rtp_trace_due(&m_trace_skipped, now, rtp_interval())) {
      if (packet)
        ks_log(KS_LOG_INFO, "skipped RTP(leg=%ld) %s\n", LegId(), ReceiveDescription(packet).GetString());
      else
        ks_log(KS_LOG_INFO, "got non-RTP(leg=%ld):%s\n", LegId(),
               ksept_hex_text(node->data, node->length).GetString());
    }
    if (packet)
      delete packet;
    else
      conn_queue_free_node(node);
    return;
  }
  const int codec_id = m_codec ? m_codec->CodecId() : 0;
  KSeptH264nal nal;
  if (codec_id == SM_CODEC_H264) nal = ksept_h264_nal_info(packet);
  int interval = rtp_interval();
  // Marked packets are traced without regard to the interval, unless it is INT_MAX: that setting
  // stays in force for them too. The same rule applies to sent packets.
  if (packet->trace_always && interval < INT_MAX) interval = 0;
  const bool traced = rtp_trace_due(&m_trace_rtp_in, now, interval);
  if (traced) ks_log(KS_LOG_INFO, "got RTP(leg=%ld) %s\n", LegId(), ReceiveDescription(packet).GetString());
  int status;
  if (m_kind == 1) {
    if (codec_id == SM_CODEC_H264 && packet->payload_offset <= packet->Length()) {
      // The engine's one-byte generic header (bit 0 key, bit 1 start) and an Annex B start
      // code go before the payload; the engine hands the rest to the decoder.
      const int head = packet->payload_offset;
      // Five bytes more: one for the generic header and four for the start code. A packet of 112
      // bytes with a 12-byte RTP header becomes 117: the RTP header at 0 to 11, the generic byte
      // at 12, the start code at 13 to 16 and the 100 bytes of payload from 17.
      std::vector<uint8_t> bytes(static_cast<size_t>(packet->Length() + 5));
      memcpy(bytes.data(), packet->Data(), static_cast<size_t>(head));
      // For the first packet of a key picture, key and start are both set and the byte is 3; a
      // later packet of the same picture has 1.
      bytes[static_cast<size_t>(head)] = static_cast<uint8_t>((nal.key ? 1 : 0) | (nal.start ? 2 : 0));
      const uint8_t start_code[4] = {0, 0, 0, 1};
      memcpy(bytes.data() + head + 1, start_code, 4);
      memcpy(bytes.data() + head + 5, packet->Data() + head, static_cast<size_t>(packet->Length() - head));
      status = channel >= 0 ? VideoReceivedRTP(bytes.data(), static_cast<int>(bytes.size())) : -4;
    } else {
      status = channel >= 0 ? VideoReceivedRTP(packet->Data(), packet->Length()) : -4;
    }
  } else {
    // 18 is the static payload type of G.729. Other packets of the stream, such as telephone
    // events, must not go through the speech decoder.
    KSeptG729codec* g729 = codec_id == SM_CODEC_G729 && packet->payload_type == 18
                               ? dynamic_cast<KSeptG729codec*>(m_codec.get())
                               : nullptr;
    // A payload without a whole frame counts as received, not accepted.
    if (g729 && g729->Decode(packet) < 0)
      status = -1;
    else
      status = channel >= 0 ? EngineReceivedRTP(packet->Data(), packet->Length()) : -4;
  }
  if (status != 0 && traced) ks_log(KS_LOG_INFO, "  rejected by WebRTC (rc:%d)\n", status);
  // Two counts with different uses: the accepted packets are reset at each checkpoint and show
  // whether the decoder should have work, while the received ones tell Checkpoint whether anything
  // has arrived at all.
  if (status == 0) ++m_accepted_packets;
  ++m_received_packets;
  delete packet;
  // Set for packets the engine rejected as well, since they too show that the far end is still
  // sending.
  m_last_receive = now;
}

void KSeptRTPconn::OnRTCP(conn_queue_node* node) {
  if (!node) return;
  const int64_t now = Now();
  RTCPpacket* packet = new RTCPpacket(node);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Frees the previous packet and keeps this one for GetStatistics, so the method must not
    // delete it at its end.
    m_last_rtcp_in.reset(packet);
  }
  // Only this thread replaces the kept packet: it is read on without the lock.
  if (const RTCPsenderInfo* sender = packet->SenderInfo()) m_remote_ssrc = sender->ssrc;
  // A BYE, or feedback of any format but 15, is traced at the error interval. Format 15 is
  // application-layer feedback, which bandwidth estimates use and which comes too often to be
  // remarkable.
  const bool alarming = packet->HasBye(0) || packet->HasFeedback(0, ~(1u << 15));
  if (rtp_trace_due(&m_trace_rtcp_in, now, alarming ? error_interval() : rtcp_interval())) {
    char memory[1024];
    tbuf_t out;
    tbuf_init(&out, memory, sizeof memory, 1);
    if (packet->Source().GetPort() != 0) tbuf_printf(&out, "from %s ", packet->Source().ToString(true).GetString());
    packet->Print(&out);
    ks_log(KS_LOG_INFO, "got RTCP(leg=%ld) %s\n", LegId(), out.data ? out.data : "");
    tbuf_free(&out);
  }
  // Before the test for an active leg, so RTCP counts as a sign of life for the inactivity timeout
  // even while no channel takes it.
  m_last_receive = now;
  if (!m_active.load() || channel < 0) return;
  if (m_kind == 0) {
    if (EngineReceivedRTCP(packet->Data(), packet->Length()) < 0)
      ks_log(KS_LOG_ERROR, "VoENetwork:%s error %d\n", "ReceivedRTCPPacket", EngineLastError());
    return;
  }
  if (VideoReceivedRTCP(packet->Data(), packet->Length()) < 0)
    ks_log(KS_LOG_ERROR, "ViENetwork:%s error %d\n", "ReceivedRTCPPacket", VideoLastError());
  const RTCPpktFB* fb = packet->FindFeedback(0, 1u << 4);
  // Format 4 of payload-specific feedback is a FIR; of transport feedback it is not.
  if (fb && fb->packet_type == RTCP_PSFB && VideoSendKeyFrame() < 0)
    ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "SendKeyFrame", VideoLastError());
}

// Called by the engine with a finished RTP packet. Dropped and unsent packets still return their
// full length, so the engine carries on as if they had gone out; -1 is kept for input that is
// missing, too long or not RTP.
int KSeptRTPconn::SendPacket(int, const void* data, size_t length) {
  if (!data || length > static_cast<size_t>(RTP_MAX_PACKET)) return -1;
  const int64_t now = Now();
  conn_queue_node* node = copy_node(data, length);
  RTPpacket* packet = rtp_packet_parse(node, m_send_nte);
  if (!packet) {
    conn_queue_free_node(node);
    return -1;
  }
  const int pt = packet->payload_type;
  bool may = false;
  // Sending needs a socket and the direction bit 0x200, which a remote hold takes away. The
  // payload type is then checked as in OnRTP, but against the numbers of the sending direction.
  if (m_rtp_socket >= 0 && (m_options & 0x200)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    may = pt < 96 || pt == SendPt(m_codec.get(), m_codec_pt_out) || pt == m_send_nte || pt == SendPt(m_suppl.get(), 255);
  }
  if (!may) {
    if (rtp_trace_due(&m_trace_errors, now, error_interval()))
      ks_log(KS_LOG_INFO, "dropped RTP(leg=%ld) %s\n", LegId(), SendDescription(packet).GetString());
    delete packet;
    return static_cast<int>(length);
  }
  // Built only for a line that is written: most packets write none.
  auto destination = [this]() {
    return IceState() < 4 ? CKSString::Sprintf(" to %s", m_remote_rtp.ToString(true).GetString()) : CKSString(" via ICE");
  };
  const int codec_id = m_codec ? m_codec->CodecId() : 0;
  if (codec_id == SM_CODEC_G729 && pt == 18) {
    KSeptG729codec* g729 = dynamic_cast<KSeptG729codec*>(m_codec.get());
    // Works on the packet itself, so it has to happen before the bytes are taken for sending. A
    // packet that cannot be encoded is dropped, as sending it would give the far end a payload it
    // does not expect.
    if (g729 && g729->Encode(packet) < 0) {
      if (rtp_trace_due(&m_trace_errors, now, error_interval()))
        ks_log(KS_LOG_INFO, "dropped RTP(leg=%ld) %s\n", LegId(), SendDescription(packet).GetString());
      delete packet;
      return static_cast<int>(length);
    }
  } else if (codec_id == SM_CODEC_H264 && packet->payload_length >= 1) {
    // The engine's header byte: its bit 0 (end of the access unit) becomes the marker.
    const uint8_t header = packet->Payload()[0];
    // The header byte is meant for the two engines and must not reach the network. With a payload
    // of 1001 bytes that begins with 0x01, 1000 bytes are sent and the marker is set. It was read
    // beforehand because this line removes it.
    packet->SetPayload(packet->payload_length - 1, packet->Payload() + 1);
    packet->SetMarker((header & 1) != 0);
    ksept_h264_nal_info(packet);
  }
  if (SendRTP(packet->Data(), packet->Length())) {
    int interval = rtp_interval();
    if (packet->trace_always && interval < INT_MAX) interval = 0;
    if (rtp_trace_due(&m_trace_rtp_out, now, interval))
      ks_log(KS_LOG_INFO, "sent RTP(leg=%ld)%s %s\n", LegId(), destination().GetString(),
             SendDescription(packet).GetString());
    // Counted after a successful send. Checkpoint takes these two counters and sets them to zero,
    // possibly while this method runs, hence the atomic additions. The bytes are payload without
    // RTP headers.
    m_sent_packets.fetch_add(1);
    m_sent_bytes.fetch_add(packet->payload_length);
  } else if (rtp_trace_due(&m_trace_errors, now, error_interval())) {
    ks_log(KS_LOG_WARN, "send-failed(err=%d%s) for RTP(leg=%ld) %s\n", LastResult(), destination().GetString(),
           LegId(), SendDescription(packet).GetString());
  }
  delete packet;
  return static_cast<int>(length);
}

int KSeptRTPconn::SendRTCPPacket(int, const void* data, size_t length) {
  if (!data || length > static_cast<size_t>(RTP_MAX_PACKET)) return -1;
  const int64_t now = Now();
  RTCPpacket* packet = new RTCPpacket(copy_node(data, length));
  // Follows the SSRC the engine really uses. GetStatistics searches the far end's reports with it
  // and would miss them with an outdated one.
  if (const RTCPsenderInfo* sender = packet->SenderInfo()) local_ssrc = sender->ssrc;
  const bool sent = m_active.load() && SendRTCP(packet->Data(), packet->Length());
  const bool alarming = packet->HasBye(0) || packet->HasFeedback(0, ~(1u << 15));
  bool trace = rtp_trace_due(&m_trace_rtcp_out, now, alarming ? error_interval() : rtcp_interval());
  char memory[1024];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  // The text is made before the packet is handed over below, where another thread could replace
  // it, and whether or not a trace is due: the voice quality check further down can still ask for
  // one.
  packet->Print(&out);
  const CKSString text(out.data ? out.data : "");
  tbuf_free(&out);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_rtcp_out.reset(packet);
  }
  // Outgoing RTCP serves as the clock of the voice quality calculation, so a score covers the time
  // between two of these packets. It may turn the trace on.
  if (m_kind == 0) VoiceQualityCheckpoint(&trace);
  if (!trace) return static_cast<int>(length);
  if (!sent)
    ks_log(KS_LOG_INFO, "dropped RTCP(leg=%ld) %s\n", LegId(), text.GetString());
  else if (IceState() < 4)
    ks_log(KS_LOG_INFO, "sent RTCP(leg=%ld) to %s %s\n", LegId(), m_remote_rtcp.ToString(true).GetString(),
           text.GetString());
  else
    ks_log(KS_LOG_INFO, "sent RTCP(leg=%ld) via ICE %s\n", LegId(), text.GetString());
  return static_cast<int>(length);
}

// ---- supervision --------------------------------------------------------------------------

void KSeptRTPconn::StartSupervision() {
  // One timer per leg: a repeated start must not set up a second chain of checkpoints.
  if (m_checkpoint_timer) return;
  m_checkpoint_timer = ArmCheckpoint(kFirstCheckpointMs);
  // The decoding and jitter-buffer figures are the voice engine's: a video leg's channel
  // number names no voice channel there.
  if (m_kind == 0) {
    // A first reading that serves as the baseline, so the first checkpoint reports what has
    // happened since the start.
    UpdateDecodeStats();
    webrtc::NetworkStatistics unused{};
    EngineNetworkStatistics(&unused);
  }
  // Makes the first regular checkpoint a detailed one.
  m_detail_stamp = 0;
  // Inactivity is counted from the start. An old receive time, for example from before a long
  // hold, would otherwise end the call at the first checkpoint.
  m_last_receive = Now();
}

// The timer is cancelled before the last checkpoint, which runs without timer mode and so arms no
// new one. If no timer was pending, that final report is left out.
void KSeptRTPconn::StopSupervision(bool final_stop) {
  if (!m_checkpoint_timer) return;
  CancelCheckpoint(m_checkpoint_timer);
  m_checkpoint_timer = 0;
  if (final_stop) Checkpoint(this, false);
}

void KSeptRTPconn::UpdateDecodeStats() {
  webrtc::AudioDecodingCallStats now{};
  if (EngineDecodingStatistics(&now) < 0) {
    ks_log(KS_LOG_ERROR, "VoENetEqStats:%s error %d\n", "GetDecodingCallStatistics", EngineLastError());
    // Zero calls make RxRateText treat the interval as empty instead of judging by old numbers.
    m_decode_stats.calls_to_silence_generator = m_decode_stats.calls_to_neteq = 0;
    m_decode_delta.calls_to_silence_generator = m_decode_delta.calls_to_neteq = 0;
    return;
  }
  // Needs the previous totals, so it comes before the next line overwrites them.
  m_decode_delta.SetDifference(now, m_decode_stats);
  static_cast<webrtc::AudioDecodingCallStats&>(m_decode_stats) = now;
}

namespace {

// Used for the totals as well as for the interval, since both have the same base type. Frames
// counted as decoded_plc_cng are shown as silence.
CKSString decode_text(const webrtc::AudioDecodingCallStats& s) {
  CKSString text = CKSString::Sprintf("  NetEQ/total=%d", s.calls_to_neteq);
  text += CKSString::Sprintf("(decoded:normal=%d", s.decoded_normal);
  text += CKSString::Sprintf(",plc=%d", s.decoded_plc);
  text += CKSString::Sprintf(",cng=%d", s.decoded_cng);
  text += CKSString::Sprintf(",silence=%d),", s.decoded_plc_cng);
  text += CKSString::Sprintf("disengaged=%d\n", s.calls_to_silence_generator);
  return text;
}

}  // namespace

// Timer mode is the regular run: it may end the call, restart audio and arm the next run. Without
// it, this is the closing report of a final stop and does none of these.
void KSeptRTPconn::Checkpoint(KSeptRTPconn* leg, bool timer_mode) {
  const int64_t now = leg->Now();
  // The timer has fired and its number is spent. Clearing it keeps StopSupervision from cancelling
  // it, and from running a checkpoint inside this one, when audio is restarted below.
  leg->m_checkpoint_timer = 0;
  const int timeout = leg->RtpInactivityMs();
  if (timeout > 0 && timer_mode) {
    // With a timeout of 30000 and the last packet at 100000, left is 0 at 130000, which still
    // passes, and -1 at 130001, which ends the call with status 408. A held leg expects no packets
    // and is exempt.
    const int32_t left = static_cast<int32_t>(leg->m_last_receive.load() + timeout - now);
    if (left < 0 && leg->m_active.load() && !leg->m_held) {
      ks_log(KS_LOG_WARN, "KSeptRTPconn(%ld):inactivity timeout\n", leg->LegId());
      // The call may end, and this leg with it.
      leg->DropCall(408);
      return;
    }
  }
  const bool detailed = !timer_mode || rtp_trace_due(&leg->m_detail_stamp, now, kDetailedLogMs);
  if (leg->m_kind == 0) {
    // While the channel has no audio yet there is nothing to judge, so the leg looks again soon.
    // The counters are left alone and go into the first full checkpoint.
    if (!leg->EngineAudioStarted()) {
      if (timer_mode) leg->m_checkpoint_timer = leg->ArmCheckpoint(kFirstCheckpointMs);
      return;
    }
    // Reads and clears in one step, so a packet sent in between is counted in the next interval
    // instead of being lost.
    const int sent_packets = leg->m_sent_packets.exchange(0);
    const int sent_bytes = leg->m_sent_bytes.exchange(0);
    CKSString line = CKSString::Sprintf("voe:checkpoint,sent[%d]=", leg->channel);
    line += CKSString::Sprintf("%d/%d", sent_packets, sent_bytes);
    // Bits per millisecond are kilobits per second: 48 packets of 160 bytes are 7680 bytes, and
    // 7680 x 8 / 960 gives 64.0.
    if (timer_mode) line += CKSString::Sprintf("(%.1fkbps)", sent_bytes * 8.0 / kCheckpointMs);
    const int64_t gap = now - leg->m_last_receive.load();
    // A stream that has flowed may pause for 8 seconds; one from which nothing has come yet is
    // reported after 4.
    const bool no_rtp = leg->m_received_packets > 0 ? gap > 8000 : gap > 4000;
    if (no_rtp) line += CKSString::Sprintf(",DLR:%.2fsec", gap / 1000.0);
    ks_log(detailed || no_rtp ? KS_LOG_INFO : KS_LOG_DEBUG, "%s\n", line.GetString());

    leg->UpdateDecodeStats();
    webrtc::NetworkStatistics network{};
    const bool network_ok = leg->EngineNetworkStatistics(&network) >= 0;
    if (network_ok) {
      // The minimum is that of the latest reading, while the maximum is the highest seen so far.
      leg->m_neteq_min_wait = network.minWaitingTimeMs;
      leg->m_neteq_max_wait = std::max(leg->m_neteq_max_wait, network.maxWaitingTimeMs);
    } else {
      ks_log(KS_LOG_ERROR, "VoENetEqStats:%s error %d\n", "GetNetworkStatistics", leg->EngineLastError());
      leg->m_neteq_min_wait = 0;
    }
    // Packets went in but nobody fetched decoded audio during the interval, so the fault lies on
    // the playback side and not in the network.
    const bool stuck = leg->m_decode_delta.calls_to_neteq == 0 && leg->m_accepted_packets >= kStuckPackets;
    if (detailed || stuck) {
      CKSString text = decode_text(leg->m_decode_stats);
      // In the first interval the difference equals the total, and printing both would repeat the
      // same figures.
      if (leg->m_decode_delta.calls_to_neteq != leg->m_decode_stats.calls_to_neteq) {
        text += CKSString::Sprintf("  -/interval=%d", leg->m_decode_delta.calls_to_neteq);
        text += decode_text(leg->m_decode_delta);
      }
      if (network_ok) {
        text += CKSString::Sprintf("  jitterBuffer=%dms", network.currentBufferSize);
        text += CKSString::Sprintf("(optimal=%d),", network.preferredBufferSize);
        text += CKSString::Sprintf("peaks-found=%s\n", network.jitterPeaksFound ? "yes" : "no");
        text += CKSString::Sprintf("  rate/Q14:(loss=%d", network.currentPacketLossRate);
        text += CKSString::Sprintf(",discard=%d", network.currentDiscardRate);
        text += CKSString::Sprintf(",expand=%d", network.currentExpandRate);
        text += CKSString::Sprintf(",preempt=%d", network.currentPreemptiveRate);
        text += CKSString::Sprintf(",accelerate=%d)\n", network.currentAccelerateRate);
        text += CKSString::Sprintf("  clockDriftPPM=%d", network.clockDriftPPM);
        text += CKSString::Sprintf(",waitTime:(min=%d", network.minWaitingTimeMs);
        text += CKSString::Sprintf(",mean=%d", network.meanWaitingTimeMs);
        text += CKSString::Sprintf(",median=%d", network.medianWaitingTimeMs);
        text += CKSString::Sprintf(",max=%dms)\n", network.maxWaitingTimeMs);
      }
      ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):AudioDecodingStats(pkts=%d):\n%s", leg->LegId(),
             leg->m_accepted_packets, text.GetString());
      // A report caused by stuck playback also puts off the next detailed one.
      leg->m_detail_stamp = now;
    }
    if (timer_mode && stuck) {
      if (leg->m_restart_budget > 0) {
        ks_log(KS_LOG_WARN, "WARNING: playback error detected, restarting\n");
        // Builds a new channel with the same settings. Neither call arms a timer, so supervision
        // goes on through the end of this method. The budget ensures that a lasting fault does not
        // restart the channel again and again.
        leg->StopAudio(false);
        --leg->m_restart_budget;
        leg->StartAudio();
      } else {
        ks_log(KS_LOG_WARN, "WARNING: playback error detected\n");
      }
    } else if (timer_mode && no_rtp) {
      // 1.0 is the bottom of the scale. The score is set here because VoiceQualityCheckpoint
      // derives its value from counted packets, which says little when none arrive.
      leg->m_mos = 1.0f;
      leg->CheckVoiceQuality("no-RTP");
    }
  } else if (leg->m_kind == 1) {
    const int frames = leg->m_video_frames.load();
    // The frame counter keeps running; the difference to the last checkpoint gives the frames of
    // this interval, which RxRateText reports as well.
    leg->m_video_frames_interval = frames - leg->m_video_frames_last;
    leg->m_video_frames_last = frames;
    if (detailed) {
      ks_log(KS_LOG_INFO, "KSeptRTPconn(%ld):videoRx=%d(total:%d)\n", leg->LegId(), leg->m_video_frames_interval,
             frames);
      leg->m_detail_stamp = now;
    }
    KSeptH264codec* h264 = dynamic_cast<KSeptH264codec*>(leg->m_codec.get());
    // Without new frames the delay tells nothing about the decoder, so nothing is requested.
    if (timer_mode && leg->m_video_frames_interval > 0 && h264) {
      const long delay = h264->DecoderDelay();
      // Repeated no sooner than 5 seconds after the last request, which gives the far end time to
      // react. A delay of 1200 ms with the last request 3000 ms ago stays quiet; at 5001 ms it
      // asks again.
      const bool request = delay >= kKeyFrameDelayMs &&
                           (leg->m_keyframe_request == 0 || now - leg->m_keyframe_request > kKeyFrameRequestMs);
      if ((delay > 20 && detailed) || request) ks_log(KS_LOG_INFO, "H264decoder:delay=%ldms\n", delay);
      if (request) {
        leg->SendInfo(kPictureFastUpdate);
        leg->m_keyframe_request = now;
      }
    }
  }
  if (timer_mode) leg->m_checkpoint_timer = leg->ArmCheckpoint(kCheckpointMs);
  // Makes the count one per interval for the next test for stuck playback.
  leg->m_accepted_packets = 0;
}

void KSeptRTPconn::VoiceQualityCheckpoint(bool* trace) {
  RTPstatistics stats;
  if (GetStatistics(&stats) < 0) return;
  // The statistics are totals, so the base values of the last call are taken off. If 950 packets
  // arrived and 50 were lost since then, total is 1000 and loss 0.05; an interval without packets
  // counts as no loss instead of dividing by zero.
  const int received = stats.packets_received - m_base_received;
  const int lost = stats.cumulative_lost - m_base_lost;
  const int total = received + lost;
  const double loss = total > 0 ? static_cast<double>(lost) / total : 0;
  const int64_t dt = m_audio_start ? Now() - m_audio_start : 0;
  char text[64];
  float mos = 0;
  // The first four seconds give no score, and neither does an interval of 12 packets or fewer; mos
  // then stays 0, which means "none".
  if (dt >= 4000) {
    snprintf(text, sizeof text, "tsf:%.1f", static_cast<double>(stats.mos_delay));
    if (total > 12) mos = stats.MOSFromLoss(loss, m_codec ? m_codec->CodecId() : 0);
  } else {
    snprintf(text, sizeof text, "dt:%ldms", static_cast<long>(dt));
  }
  char before[32], after[32];
  snprintf(before, sizeof before, "%.1f", static_cast<double>(m_mos));
  snprintf(after, sizeof after, "%.1f", static_cast<double>(mos));
  m_mos = mos;
  // Compared as printed, with one decimal, so that small movements cause no messages: from 4.12 to
  // 4.14 both read 4.1, while 4.16 reads 4.2 and is reported. A change also forces the trace line.
  if (mos != 0 && strcmp(before, after) != 0) {
    if (trace) *trace = true;
    char line[64];
    snprintf(line, sizeof line, "%c:%d,MOS=%.1f", 'i', call_id, static_cast<double>(mos));
    PostLine(line);
  }
  // The next call measures from here, whether or not this one gave a score.
  m_base_received = stats.packets_received;
  m_base_lost = stats.cumulative_lost;
  if (trace && *trace)
    ks_log(KS_LOG_INFO, "VQcpt:RTP(leg=%ld):recv=%d,lost=%d(%.1f%%),MOS=%.1f(%s)", LegId(), received, lost,
           100 * loss, static_cast<double>(m_mos), text);
}

// Returns 0 for audio, 2 for video and below 0 on failure, so callers should test the sign. First
// come the engine's figures, then what the far end said in its last RTCP packet.
int KSeptRTPconn::GetStatistics(RTPstatistics* out) {
  if (!out) return -1;
  int result;
  if (m_kind == 0) {
    webrtc::CallStatistics call{};
    if (EngineRTCPStatistics(&call) < 0) {
      ks_log(KS_LOG_ERROR, "VoERTP_RTCP:%s error %d\n", "GetRTCPStatistics", EngineLastError());
      return -1;
    }
    // RTCP gives the fraction in 1/256 steps: 64 becomes 0.25.
    out->fraction_lost = call.fractionLost / 256.0f;
    out->cumulative_lost = static_cast<int32_t>(call.cumulativeLost);
    out->jitter = call.jitterSamples;
    out->rtt_ms = static_cast<int32_t>(call.rttMs);
    out->bytes_sent = static_cast<int32_t>(call.bytesSent);
    out->packets_sent = call.packetsSent;
    out->bytes_received = static_cast<int32_t>(call.bytesReceived);
    out->packets_received = call.packetsReceived;
    // Received plus lost is what should have arrived. A sum below 1 leaves the ratio at 0, which
    // covers a fresh channel and also a negative loss count, as duplicates can produce.
    const double sum = static_cast<double>(out->packets_received) + out->cumulative_lost;
    out->loss_ratio = sum >= 1 ? static_cast<float>(out->cumulative_lost / sum) : 0;
    // Works on the fields filled in above, so it has to follow them.
    out->ComputeMOS(m_codec ? m_codec->CodecId() : 0);
    result = 0;
  } else if (m_kind == 1) {
    // Both queries run even if the first fails, so the caller gets the figures that are available,
    // but success needs both.
    const int received = VideoReceivedStatistics(out);
    const int rtp = VideoRtpStatistics(out);
    if (rtp < 0) ks_log(KS_LOG_ERROR, "ViERTP_RTCP:%s error %d\n", "GetRTPStatistics", VideoLastError());
    result = received == 0 && rtp == 0 ? 2 : -1;
  } else {
    return -1;
  }
  out->remote_ssrc = m_remote_ssrc.load();
  out->local_ssrc = local_ssrc;
  // OnRTCP may replace and free the kept packet at any moment, so the lock is held until the last
  // field has been copied from it.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_last_rtcp_in) {
    if (const RTCPsenderInfo* sender = m_last_rtcp_in->SenderInfo()) {
      out->sender_report_present = 1;
      out->remote_packets_sent = static_cast<int32_t>(sender->packet_count);
      out->remote_octets_sent = static_cast<int32_t>(sender->octet_count);
    }
    const RTCPreportBlock* block = m_last_rtcp_in->FindReportBlock(local_ssrc);
    // The SSRC is compared again, so a block about another stream is not taken for this leg's. If
    // no block fits, the remote fields are not written.
    if (block && block->ssrc == local_ssrc) {
      out->remote_report_present = 1;
      out->remote_fraction_lost = block->fraction_lost / 256.0f;
      out->remote_cumulative_lost = block->cumulative_lost;
      out->remote_jitter = static_cast<int32_t>(block->jitter);
    }
  }
  return result;
}

int KSeptRTPconn::GetDecodingStats(ks_call_statistics* record) {
  if (!record) return -1;
  record->last_receive = m_last_receive.load();
  webrtc::AudioDecodingCallStats now{};
  // Reads the engine directly and leaves m_decode_stats alone; storing the result there would
  // shorten the interval the next checkpoint reports on.
  if (EngineDecodingStatistics(&now) < 0) {
    ks_log(KS_LOG_ERROR, "VoENetEqStats:%s error %d\n", "GetDecodingCallStatistics", EngineLastError());
    return -1;
  }
  record->decoded_normal = now.decoded_normal;
  record->decoded_plc = now.decoded_plc;
  record->decoded_cng = now.decoded_cng;
  record->decoded_silence = now.decoded_plc_cng;
  return 0;
}

int KSeptRTPconn::VideoFrameCounts(bool outgoing, int* key_frames, int* delta_frames, int* error) {
  unsigned key = 0, delta = 0;
  if (m_kind != 1 || VideoCodecStatistics(outgoing, &key, &delta) < 0) {
    // The engine's last error belongs to a failed video query; for an audio leg no engine was
    // asked, hence -1.
    if (error) *error = m_kind == 1 ? VideoLastError() : -1;
    return -1;
  }
  if (key_frames) *key_frames = static_cast<int>(key);
  if (delta_frames) *delta_frames = static_cast<int>(delta);
  return 0;
}

// A video leg answers with the frames of the last interval, an audio leg with 5 for speech, 0 for
// quiet and 1 for a mixture. Of 96 calls, 85 normal and 3 PLC give 0.92 and thus 5; 80 CNG and 10
// silence give 0.94 quiet and thus 0. Without any calls quiet keeps its initial 1, so the answer
// is 0.
int KSeptRTPconn::RxRateText() const {
  if (m_kind == 1) return m_video_frames_interval;
  if (m_kind != 0) return -1;
  const webrtc::AudioDecodingCallStats& d = m_decode_delta;
  const int total = d.calls_to_neteq;
  double rate = 0, quiet = 1;
  if (total > 0) {
    rate = static_cast<double>(d.decoded_normal + d.decoded_plc) / total;
    quiet = static_cast<double>(d.decoded_cng + d.decoded_plc_cng) / total;
  }
  ks_log(KS_LOG_DEBUG, "Rx(leg=%ld)rate=%.2f(total=%d,ok=%d,plc=%d,cng=%d,silence=%d)", LegId(), rate, total,
         d.decoded_normal, d.decoded_plc, d.decoded_cng, d.decoded_plc_cng);
  if (rate >= 0.9) return 5;
  if (quiet >= 0.9) return 0;
  return 1;
}

// ---- what the leg reaches -------------------------------------------------------------------

KSeptVoiceEngine* KSeptRTPconn::Voice() const { return KSeptBase::GetVoiceEngine(); }

int KSeptRTPconn::EngineSetupChannel() {
  KSeptVoiceEngine* voice = Voice();
  if (!voice || !voice->Base()) return -1;
  const int r = voice->SetupChannel(&channel, this);
  // The engine writes the channel number into the leg, so its status and the number both have to
  // be good.
  return r != 0 || channel < 0 ? -1 : 0;
}

// May be called without an open channel. Then there is nothing to hand back to the engine, and the
// leg deletes its tone itself. The number is reset in either case, so a second call is harmless.
void KSeptRTPconn::EngineReleaseChannel() {
  KSeptVoiceEngine* voice = Voice();
  if (voice && channel >= 0) {
    voice->ReleaseChannel(this);
  } else {
    delete tone;
    tone = nullptr;
  }
  channel = -1;
}

bool KSeptRTPconn::EngineAudioStarted() { return channel >= 0 && ksept_voe_audio_started(channel); }

int KSeptRTPconn::EngineReceivedRTP(const uint8_t* data, int length) {
  KSeptVoiceEngine* voice = Voice();
  webrtc::VoENetwork* network = voice ? voice->Network() : nullptr;
  // The same code that OnRTP uses for a missing channel, so the trace can tell it from an ordinary
  // failure of the engine.
  if (!network) return -4;
  return network->ReceivedRTPPacket(channel, data, static_cast<size_t>(length));
}

int KSeptRTPconn::EngineReceivedRTCP(const uint8_t* data, int length) {
  KSeptVoiceEngine* voice = Voice();
  webrtc::VoENetwork* network = voice ? voice->Network() : nullptr;
  if (!network) return -1;
  return network->ReceivedRTCPPacket(channel, data, static_cast<size_t>(length));
}

int KSeptRTPconn::EngineSetOutputScaling(float scaling) {
  KSeptVoiceEngine* voice = Voice();
  webrtc::VoEVolumeControl* volume = voice ? voice->Volume() : nullptr;
  // Without an engine the wrappers of this group fail with -1 instead of calling through null;
  // EngineLastError then answers -1 too.
  return volume ? volume->SetChannelOutputVolumeScaling(channel, scaling) : -1;
}

int KSeptRTPconn::EngineSetInputMute(bool mute) {
  KSeptVoiceEngine* voice = Voice();
  webrtc::VoEVolumeControl* volume = voice ? voice->Volume() : nullptr;
  return volume ? volume->SetInputMute(channel, mute) : -1;
}

int KSeptRTPconn::EngineGetInputMute(bool* mute) const {
  KSeptVoiceEngine* voice = Voice();
  webrtc::VoEVolumeControl* volume = voice ? voice->Volume() : nullptr;
  return volume ? volume->GetInputMute(channel, *mute) : -1;
}

int KSeptRTPconn::EngineRTCPStatistics(webrtc::CallStatistics* out) {
  KSeptVoiceEngine* voice = Voice();
  webrtc::VoERTP_RTCP* rtp = voice ? voice->RtpRtcp() : nullptr;
  return rtp && channel >= 0 ? rtp->GetRTCPStatistics(channel, *out) : -1;
}

int KSeptRTPconn::EngineNetworkStatistics(webrtc::NetworkStatistics* out) {
  KSeptVoiceEngine* voice = Voice();
  if (!voice || !voice->Engine() || channel < 0) return -1;
  // GetInterface counts a reference, so each successful call needs its Release, which is why the
  // result is held in a variable until after that.
  webrtc::VoENetEqStats* stats = webrtc::VoENetEqStats::GetInterface(voice->Engine());
  if (!stats) return -1;
  const int r = stats->GetNetworkStatistics(channel, *out);
  stats->Release();
  return r;
}

int KSeptRTPconn::EngineDecodingStatistics(webrtc::AudioDecodingCallStats* out) {
  KSeptVoiceEngine* voice = Voice();
  if (!voice || !voice->Engine() || channel < 0) return -1;
  webrtc::VoENetEqStats* stats = webrtc::VoENetEqStats::GetInterface(voice->Engine());
  if (!stats) return -1;
  // Same pattern as above: the reference is given back before the engine's result is returned.
  const int r = stats->GetDecodingCallStatistics(channel, *out);
  stats->Release();
  return r;
}

int KSeptRTPconn::EngineLastError() {
  KSeptVoiceEngine* voice = Voice();
  return voice ? voice->LastError() : -1;
}

KSeptVideoEngine* KSeptRTPconn::Video() const { return KSeptBase::GetVideoEngine(); }

int KSeptRTPconn::VideoStartChannel() {
  KSeptVideoEngine* video = Video();
  if (!video || !video->Base()) return -1;
  // Like the voice side: the number is written into the leg, and a good status with a negative
  // number still counts as failure.
  const int r = video->StartChannel(&channel, this);
  return r != 0 || channel < 0 ? -1 : 0;
}

void KSeptRTPconn::VideoStopChannel() {
  KSeptVideoEngine* video = Video();
  // The leg's number is reset even when there is no engine left to stop the channel.
  if (video && channel >= 0) video->StopChannel(&channel, this);
  channel = -1;
}

int KSeptRTPconn::VideoReceivedRTP(const uint8_t* data, int length) {
  KSeptVideoEngine* video = Video();
  webrtc::ViENetwork* network = video ? video->Network() : nullptr;
  if (!network || channel < 0) return -4;
  // The packet's arrival time is not kept.
  return network->ReceivedRTPPacket(channel, data, length, webrtc::PacketTime());
}

int KSeptRTPconn::VideoReceivedRTCP(const uint8_t* data, int length) {
  KSeptVideoEngine* video = Video();
  webrtc::ViENetwork* network = video ? video->Network() : nullptr;
  return network && channel >= 0 ? network->ReceivedRTCPPacket(channel, data, length) : -1;
}

int KSeptRTPconn::VideoSendKeyFrame() {
  KSeptVideoEngine* video = Video();
  // This local codec hides the leg's member of the same name; it is the engine's codec interface
  // and not the negotiated codec.
  webrtc::ViECodec* codec = video ? video->Codec() : nullptr;
  return codec && channel >= 0 ? codec->SendKeyFrame(channel) : -1;
}

int KSeptRTPconn::VideoConnectAudio(int audio_channel) {
  KSeptVideoEngine* video = Video();
  webrtc::ViEBase* base = video ? video->Base() : nullptr;
  return base && channel >= 0 ? base->ConnectAudioChannel(channel, audio_channel) : -1;
}

int KSeptRTPconn::VideoDisconnectAudio() {
  KSeptVideoEngine* video = Video();
  webrtc::ViEBase* base = video ? video->Base() : nullptr;
  return base && channel >= 0 ? base->DisconnectAudioChannel(channel) : -1;
}

int KSeptRTPconn::VideoReceivedStatistics(RTPstatistics* out) {
  KSeptVideoEngine* video = Video();
  webrtc::ViERTP_RTCP* rtp = video ? video->RtpRtcp() : nullptr;
  if (!rtp || channel < 0 || !out) return -1;
  unsigned short fraction = 0;
  unsigned int cumulative = 0, extended_max = 0, jitter = 0;
  int rtt = 0;
  // The engine fills the variables by reference. They are copied out after success, so a failure
  // leaves the caller's record unchanged.
  if (rtp->GetReceivedRTCPStatistics(channel, fraction, cumulative, extended_max, jitter, rtt) != 0) return -1;
  out->fraction_lost = fraction / 256.0f;
  out->cumulative_lost = static_cast<int32_t>(cumulative);
  out->jitter = jitter;
  out->rtt_ms = rtt;
  return 0;
}

int KSeptRTPconn::VideoRtpStatistics(RTPstatistics* out) {
  KSeptVideoEngine* video = Video();
  webrtc::ViERTP_RTCP* rtp = video ? video->RtpRtcp() : nullptr;
  if (!rtp || channel < 0 || !out) return -1;
  unsigned int bytes_sent = 0, packets_sent = 0, bytes_received = 0, packets_received = 0;
  if (rtp->GetRTPStatistics(channel, bytes_sent, packets_sent, bytes_received, packets_received) != 0) return -1;
  out->bytes_sent = static_cast<int32_t>(bytes_sent);
  out->packets_sent = static_cast<int32_t>(packets_sent);
  out->bytes_received = static_cast<int32_t>(bytes_received);
  out->packets_received = static_cast<int32_t>(packets_received);
  return 0;
}

int KSeptRTPconn::VideoCodecStatistics(bool outgoing, unsigned* key_frames, unsigned* delta_frames) {
  KSeptVideoEngine* video = Video();
  webrtc::ViECodec* codec = video ? video->Codec() : nullptr;
  if (!codec || channel < 0 || !key_frames || !delta_frames) return -1;
  // Sending figures come from the encoder, receiving ones from the decoder.
  return outgoing ? codec->GetSendCodecStatistics(channel, *key_frames, *delta_frames)
                  : codec->GetReceiveCodecStatistics(channel, *key_frames, *delta_frames);
}

int KSeptRTPconn::VideoLastError() {
  KSeptVideoEngine* video = Video();
  return video ? video->LastError() : -1;
}

void KSeptRTPconn::VideoAttachRendering() {
  KSeptBase* base = KSeptBase::Instance();
  if (!base) return;
  // A viewport and a renderer are independent of each other, and a leg may have both. They survive
  // a stop that is not final, which is how a resumed leg finds its picture again.
  if (viewport_id != -1) base->AddRendererFiltered(this, true);
  if (renderer) base->AttachRenderer(this);
}

void KSeptRTPconn::VideoDetachRendering(bool final_stop) {
  KSeptBase* base = KSeptBase::Instance();
  if (!base) return;
  if (viewport_id != -1) base->RemoveViewport(this, final_stop);
  if (renderer) base->RemoveRenderer(this, final_stop);
}

int KSeptRTPconn::EndpointOption(int number) {
  KSeptBase* base = KSeptBase::Instance();
  KsEpConfig* options = base ? base->Options() : nullptr;
  // -1 for a missing configuration fits the callers: the restart budget is clamped to 0, and the
  // hold test asks for a value above 0.
  return options ? options->GetEndpointOption(number) : -1;
}

int KSeptRTPconn::NetworkOption(int number) {
  KSeptBase* base = KSeptBase::Instance();
  KsEpConfig* options = base ? base->Options() : nullptr;
  return options ? options->GetNetworkOption(number) : -1;
}

int KSeptRTPconn::RtpInactivityMs() {
  KSeptBase* base = KSeptBase::Instance();
  // 0 switches the inactivity check in Checkpoint off.
  return base ? base->RtpInactivityMs() : 0;
}

void KSeptRTPconn::FillMediaTexts() {
  if (!m_call) return;
  // The account is looked up and read under the lock, since it may be changed or removed
  // elsewhere. If it is not found, the leg keeps the texts it has.
  mxAcct.Lock();
  if (KSeptAccount* account = ks_account_find(m_call->AccountId())) {
    play = account->m_play_file;
    record = account->m_record_file;
    dn = account->User();
  }
  mxAcct.Unlock();
}

// Null whenever there is no partner to work with: no call, a call of another class, no second leg,
// or a leg that is not a KSeptRTPconn. Callers also check the kind.
KSeptRTPconn* KSeptRTPconn::OtherLeg() {
  SIPconnector* connector = dynamic_cast<SIPconnector*>(m_call);
  if (!connector) return nullptr;
  return dynamic_cast<KSeptRTPconn*>(m_kind == 0 ? connector->VideoLeg() : connector->AudioLeg());
}

void KSeptRTPconn::DropCall(int status) {
  if (!m_call) return;
  // The status goes in first, so that it is in place when the call ends. Drop may destroy this
  // leg, so nothing may follow it here or in the caller.
  m_call->SetEndStatus(status);
  m_call->Drop();
}

void KSeptRTPconn::SendInfo(const char* text) {
  if (m_call) m_call->sendINFO(text);
}

void KSeptRTPconn::CheckVoiceQuality(const char* reason) {
  if (m_call) m_call->CheckVoiceQuality(reason);
}

void KSeptRTPconn::MediaActive() {
  if (m_call && m_call->History()) m_call->History()->MediaActive();
}

void KSeptRTPconn::MediaInactive(const int32_t counters[4]) {
  if (m_call && m_call->History()) m_call->History()->MediaInactive(counters);
}

void KSeptRTPconn::PostLine(const char* line) { ks_mlc_send_line(line); }

int64_t KSeptRTPconn::Now() { return ks_time_ms64(); }

// Hands over this leg as the timer's data, so the timer must be cancelled before the leg goes; the
// destructor sees to that.
uint32_t KSeptRTPconn::ArmCheckpoint(int ms) { return conn_set_timer(ms, &on_checkpoint_timer, this); }

void KSeptRTPconn::CancelCheckpoint(uint32_t timer) { conn_delete_timer(timer); }
