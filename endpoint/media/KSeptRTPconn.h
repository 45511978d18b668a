// The media leg of one audio or video stream of a call: an RTP leg whose packets go to
// and come from a channel of the voice or video engine. It installs the negotiated codec
// objects, starts and stops the channel (local hold and retrieve among the reasons),
// applies volume, mute and the type-of-service byte, picks the local SSRC and links a
// call's audio and video channels. The packet paths filter payload types, convert
// G.729 and H.264 payloads, count, keep the last RTCP packet of each direction and trace
// at a limited rate. A checkpoint every 960 ms hangs up a call whose media stopped,
// reports missing RTP, restarts a voice channel whose playback stalled, writes the
// statistics lines and asks for H.264 key frames; every RTCP packet the voice engine
// sends estimates the interval's voice quality. ksept_create_media_leg makes these legs
// unless a test asked for the stand-in.
//
// Threads: everything runs on the main-loop thread except SendPacket and SendRTCPPacket,
// which the engines call on their own threads (VoiceQualityCheckpoint inside the latter).
// The leg mutex of the base guards the supplementary and FEC codecs against those
// readers, and the last received RTCP packet against the statistics read.
//
// The engines are reached through the protected Engine* operations, which tests replace.
#pragma once
#include <stdint.h>

#include <atomic>
#include <memory>

#include "KSeptMediaLeg.h"
#include "KSeptVideoEngine.h"
#include "KSeptVoiceEngine.h"
#include "RTPconn.h"
#include "RTPstatistics.h"
#include "core/KSeptVideo.h"
#include "platform/os/webrtc_transport.h"

class KSeptCodec;
class KSeptSIPconn;
class RTCPpacket;
class RTPpacket;

// The decoding counters of the voice engine, and the difference of two readings.
struct KSeptAudioDecodeStats : webrtc::AudioDecodingCallStats {
  KSeptAudioDecodeStats() : webrtc::AudioDecodingCallStats() {}
  void SetDifference(const webrtc::AudioDecodingCallStats& newer, const webrtc::AudioDecodingCallStats& older);
};

// True when a line of a kind is due: its stamp is 0 or at least interval ms old; a due
// line moves the stamp to now.
bool rtp_trace_due(int64_t* stamp, int64_t now, int interval);

class KSeptRTPconn : public RTPconn,
                     public KSeptMediaLeg,
                     public KSeptVoiceLeg,
                     public KSeptVideoLeg,
                     public webrtc::Transport {
 public:
  // call: the owning call (may be null in tests).
  KSeptRTPconn(int kind, long leg_id, KSeptSIPconn* call);
  ~KSeptRTPconn() override;

  using KSeptMediaLeg::LegId;
  using KSeptVoiceLeg::leg_id;

  // ---- RTPconn --------------------------------------------------------------------
  bool OpenPorts() override;
  CKSString Name() override;
  void setup(const SmIPaddr& address, int rtp_port, int rtcp_port, int options, int receive_nte,
             int send_nte) override;
  // 1; the leg owns the codec from here on.
  int SetupCodec(SMcodecBase* codec) override;
  int SetupCodecSuppl(SMcodecBase* codec) override;
  void Refresh() override;
  void OnRTP(conn_queue_node* node) override;
  void OnRTCP(conn_queue_node* node) override;
  bool IsCodecSet() override { return m_codec_set != 0; }
  virtual int StartPostponed();
  virtual int hold();
  virtual int retrieve();

  // ---- webrtc::Transport (engine threads) ----------------------------------------------
  int SendPacket(int channel, const void* data, size_t length) override;
  int SendRTCPPacket(int channel, const void* data, size_t length) override;

  // ---- KSeptMediaLeg ------------------------------------------------------------------
  int LocalRtpPort() const override { return m_rtp_port; }
  void SetLocalRtpPort(int port) override { (void)port; }
  const char* StateName() const override;
  bool IsHeld() const override { return m_held != 0; }
  bool IsCodecSet() const override { return m_codec_set != 0; }
  int Configure(const SmIPaddr& address, int rtp_port, int rtcp_port, int direction, int local_pt,
                int remote_pt) override;
  int SetCodec(SMcodecBase* codec) override;
  int AddSupplementaryCodec(SMcodecBase* codec) override;
  int SetupSRTP(const SmCryptoDescr* local, const SmCryptoDescr* remote) override;
  int SetupDTLS(const SmCryptoDescr* descriptor) override;
  int Start() override { return StartPostponed(); }
  int Hold() override { return hold(); }
  int Resume() override { return retrieve(); }
  void Stop(bool final_stop) override;
  int SetupIce(const pj_ice_strans_cfg& config, KSeptIceOwner* owner) override;
  int IceState() const override { return RTPconn::IceState(); }
  int IceComponent() const override { return m_kind + 1; }
  void IceSetupRemote(const SmSDP* remote) override { RTPconn::IceSetupRemote(remote, m_kind); }
  void StopIce() override { RTPconn::StopIce(); }
  void DestroyIce() override { RTPconn::DestroyIce(); }
  void AddLocalCandidates(SmSDP* local) override { RTPconn::AddLocalCandidates(local, m_kind); }
  void RemoveIceAttributes(SmSDP* local) override { RTPconn::RemoveIceAttributes(local, m_kind); }
  int SetMute(bool mute) override;
  bool GetMute() const override;
  int SetVolume(int volume) override;
  const char* CodecName() const override;
  int CodecClock() const override;
  int ReceiveClass() const override { return RxRateText(); }
  int Statistics(RTPstatistics* out) override { return GetStatistics(out); }
  int DecodingStats(ks_call_statistics* record) override { return GetDecodingStats(record); }
  int VideoFrameCounts(bool outgoing, int* key_frames, int* delta_frames, int* error) override;
  void RenewSSRC() override { NewLocalSSRC(); }
  uint32_t LocalSSRC() const override { return local_ssrc; }
  int VideoChannel() const override { return m_kind == 1 ? channel : -1; }
  int VoiceChannel() const override { return m_kind == 0 ? channel : -1; }
  int TelephoneEventPayloadType() const override { return m_send_nte; }
  void SendKeyFrame() override { picture_fast_update(); }
  float CurrentMOS() const override { return m_mos; }
  int PayloadType() const override { return m_codec ? SendPt(m_codec.get(), m_codec_pt_out) : -1; }

  // ---- KSeptVoiceLeg --------------------------------------------------------------------
  void ApplyVolumeAndMute() override;

  // ---- controls ------------------------------------------------------------------------
  // Stops running media without the final report and clears held.
  void StopMedia();
  void NewLocalSSRC();
  void picture_fast_update();
  // One more rendered picture (the renderers and render filters, on engine threads).
  void CountVideoFrame() override { m_video_frames.fetch_add(1); }
  // Lip sync, on the video leg.
  void ConnectAudioToVideo(KSeptRTPconn* audio);
  void DisconnectAudio();

  // ---- supervision and statistics ---------------------------------------------------------
  void StartSupervision();
  void StopSupervision(bool final_stop);
  static void Checkpoint(KSeptRTPconn* leg, bool timer_mode);
  void UpdateDecodeStats();
  void VoiceQualityCheckpoint(bool* trace);
  // 0 audio, 2 video, -1 on failure.
  int GetStatistics(RTPstatistics* out);
  // The last receive time and the decoding counters (normal, PLC, CNG, PLC-CNG) of a
  // fresh engine query into the call's record; -1 when the query fails (logged).
  int GetDecodingStats(ks_call_statistics* record);
  // 5 receiving well, 0 quiet, 1 otherwise; a video leg its frames of the last interval.
  int RxRateText() const;

  // ---- readers -------------------------------------------------------------------------
  KSeptSIPconn* Call() const { return m_call; }
  SMcodecBase* MainCodec() const { return m_codec.get(); }
  bool Ready() const { return m_ready != 0; }
  bool Active() const { return m_active.load(); }
  float VolumeScaling() const { return m_volume_scaling; }
  bool NewSsrcPending() const { return m_new_ssrc_pending != 0; }
  uint32_t RemoteSSRC() const { return m_remote_ssrc.load(); }
  int RestartBudget() const { return m_restart_budget; }
  float Mos() const { return m_mos; }
  int ReceivedPackets() const { return m_received_packets; }
  // Since the last checkpoint (the stuck-playback check's window); ReceivedPackets is the
  // leg's whole count.
  int AcceptedPackets() const { return m_accepted_packets; }
  int SentPackets() const { return m_sent_packets.load(); }
  int SentBytes() const { return m_sent_bytes.load(); }
  int64_t LastReceiveTime() const { return m_last_receive.load(); }
  uint32_t CheckpointTimer() const { return m_checkpoint_timer; }
  int64_t AudioStartTime() const { return m_audio_start; }
  int NetEqMinWait() const { return m_neteq_min_wait; }
  int NetEqMaxWait() const { return m_neteq_max_wait; }
  const KSeptAudioDecodeStats& DecodeStats() const { return m_decode_stats; }
  const KSeptAudioDecodeStats& DecodeDelta() const { return m_decode_delta; }
  // Copies under the leg mutex: the supplementary and FEC codecs' ids (0: none).
  int SupplementaryCodecId() const;
  int FecCodecId() const;
  bool HasLastSentRTCP() const;
  bool HasLastReceivedRTCP() const;

  // The channel start reads the codecs and keeps the FEC flag.
  friend class KSeptVideoEngine;

 protected:
  // The engines, as the leg uses them. Status 0 on success, below 0 on failure; the
  // defaults reach the endpoint's voice engine glue and the engines behind it.
  virtual KSeptVoiceEngine* Voice() const;
  virtual int EngineSetupChannel();
  virtual void EngineReleaseChannel();
  virtual bool EngineAudioStarted();
  virtual int EngineReceivedRTP(const uint8_t* data, int length);
  virtual int EngineReceivedRTCP(const uint8_t* data, int length);
  virtual int EngineSetOutputScaling(float scaling);
  virtual int EngineSetInputMute(bool mute);
  virtual int EngineGetInputMute(bool* mute) const;
  virtual int EngineRTCPStatistics(webrtc::CallStatistics* out);
  virtual int EngineNetworkStatistics(webrtc::NetworkStatistics* out);
  virtual int EngineDecodingStatistics(webrtc::AudioDecodingCallStats* out);
  virtual int EngineLastError();
  // The video engine, as a video leg uses it; the defaults reach the endpoint's video
  // engine glue. Start: 0 with the channel set, else below 0 without one.
  virtual KSeptVideoEngine* Video() const;
  virtual int VideoStartChannel();
  virtual void VideoStopChannel();
  virtual int VideoReceivedRTP(const uint8_t* data, int length);
  virtual int VideoReceivedRTCP(const uint8_t* data, int length);
  virtual int VideoSendKeyFrame();
  virtual int VideoConnectAudio(int audio_channel);
  virtual int VideoDisconnectAudio();
  // The far end's report about our stream (loss, jitter, round trip), and the packet and
  // byte counts of both directions.
  virtual int VideoReceivedStatistics(RTPstatistics* out);
  virtual int VideoRtpStatistics(RTPstatistics* out);
  // The channel's decoder (incoming) or encoder frame counts.
  virtual int VideoCodecStatistics(bool outgoing, unsigned* key_frames, unsigned* delta_frames);
  virtual int VideoLastError();
  // The endpoint engine's renderers and viewports of the leg's channel.
  virtual void VideoAttachRendering();
  virtual void VideoDetachRendering(bool final_stop);
  // The call: options, other leg, hang-up, INFO, voice quality, history, MOS report.
  virtual int EndpointOption(int number);
  virtual int NetworkOption(int number);
  virtual int RtpInactivityMs();
  virtual KSeptRTPconn* OtherLeg();
  // The account's play and record texts and its number, for the channel's set-up.
  virtual void FillMediaTexts();
  virtual void DropCall(int status);
  virtual void SendInfo(const char* text);
  virtual void CheckVoiceQuality(const char* reason);
  virtual void MediaActive();
  virtual void MediaInactive(const int32_t counters[4]);
  virtual void PostLine(const char* line);
  // Time and the checkpoint timer.
  virtual int64_t Now();
  virtual uint32_t ArmCheckpoint(int ms);
  virtual void CancelCheckpoint(uint32_t timer);

  void StartAudio();
  int StartVideo();
  void StopAudio(bool final_stop);
  void StopVideo(bool final_stop);
  void Shutdown();
  void SetQos();
  // Receive and send payload types of a codec object (255 when it has none).
  static int RecvPt(const SMcodecBase* codec, int fallback);
  static int SendPt(const SMcodecBase* codec, int fallback);
  // The name of the codec whose receive type is pt (the main codec first), or null.
  const char* ReceiveCodecName(int pt);
  CKSString ReceiveDescription(RTPpacket* packet);
  CKSString SendDescription(RTPpacket* packet);

  float m_volume_scaling = 1.0f;
  mutable uint8_t m_mute_state = 0;
  KSeptSIPconn* m_call;
  std::unique_ptr<SMcodecBase> m_codec;
  KSeptCodec* m_kcodec = nullptr;  // m_codec as a codec object of the engines, or null
  int m_codec_pt_in = 255;         // Configure's types, for a codec without records
  int m_codec_pt_out = 255;
  std::unique_ptr<SMcodecBase> m_suppl;  // under the leg mutex
  std::unique_ptr<SMcodecBase> m_fec;    // under the leg mutex
  uint8_t m_codec_set = 0;
  uint8_t m_ready = 0;
  std::atomic<bool> m_active{false};
  uint8_t m_fec_on = 0;
  uint8_t m_held = 0;
  int m_new_ssrc_pending = 0;
  std::atomic<uint32_t> m_remote_ssrc{0};
  uint32_t m_checkpoint_timer = 0;
  std::atomic<int64_t> m_last_receive{0};
  int m_accepted_packets = 0;
  int m_received_packets = 0;
  std::unique_ptr<RTCPpacket> m_last_rtcp_in;   // under the leg mutex
  std::unique_ptr<RTCPpacket> m_last_rtcp_out;  // under the leg mutex
  KSeptAudioDecodeStats m_decode_stats;
  KSeptAudioDecodeStats m_decode_delta;
  std::atomic<int> m_video_frames{0};
  int m_video_frames_last = 0;
  int m_video_frames_interval = 0;
  int64_t m_detail_stamp = 0;
  int64_t m_keyframe_request = 0;
  int m_restart_budget = 0;
  int m_neteq_min_wait = 0;
  int m_neteq_max_wait = 0;
  // Trace stamps: received RTP, sent RTP, received RTCP, skipped or non-RTP, sent RTCP,
  // send failures and drops. The engine threads own the send-side ones.
  int64_t m_trace_rtp_in = 0;
  int64_t m_trace_rtp_out = 0;
  int64_t m_trace_rtcp_in = 0;
  int64_t m_trace_skipped = 0;
  int64_t m_trace_rtcp_out = 0;
  int64_t m_trace_errors = 0;
  std::atomic<int> m_sent_packets{0};
  std::atomic<int> m_sent_bytes{0};
  float m_mos = 0;
  bool m_audio_linked = false;  // a video leg's channel has the call's audio channel connected
  int m_base_received = 0;
  int m_base_lost = 0;
  int64_t m_audio_start = 0;
};

// What ksept_create_media_leg makes: engine-driven legs (true, the default, the call as
// their ICE owner) or the engine-less stand-in legs (false: tests that read the stand-in's
// counters or drive its simulated gathering).
void ksept_media_use_engine_legs(bool on);

// Test seam: the local SSRC's random source (null restores getrandom).
typedef uint32_t (*ksept_ssrc_random_t)();
void ksept_rtpconn_set_ssrc_random(ksept_ssrc_random_t source);
