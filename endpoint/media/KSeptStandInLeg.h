// A media leg without an engine: it opens a real port pair, sets SRTP up, and once
// started sends a frame of G.711 silence every 20 ms while neither side holds the
// stream; what arrives is only counted. Its ICE gathers nothing: a timer stands for the
// gathering and the leg writes host candidates of its own ports. Calls use it until the
// engine-driven leg takes over, and the signalling tests run against it. Main-loop
// thread only.
#pragma once
#include <stdint.h>

#include <memory>
#include <vector>

#include "KSeptMediaLeg.h"
#include "RTPconn.h"

class KSeptStandInLeg : public RTPconn, public KSeptMediaLeg {
 public:
  KSeptStandInLeg(int kind, long leg_id, void* owner);
  ~KSeptStandInLeg() override;

  using KSeptMediaLeg::LegId;

  // RTPconn
  bool OpenPorts() override;
  CKSString Name() override;
  void OnRTP(conn_queue_node* node) override;
  void OnRTCP(conn_queue_node* node) override;
  bool IsCodecSet() override { return m_codec != nullptr; }

  // KSeptMediaLeg
  int LocalRtpPort() const override { return m_rtp_port; }
  void SetLocalRtpPort(int port) override { m_sdp_port = port; }
  const char* StateName() const override;
  bool IsHeld() const override { return m_held; }
  bool IsCodecSet() const override { return m_codec != nullptr; }
  int Configure(const SmIPaddr& address, int rtp_port, int rtcp_port, int direction, int local_pt,
                int remote_pt) override;
  int SetCodec(SMcodecBase* codec) override;
  int AddSupplementaryCodec(SMcodecBase* codec) override;
  void Refresh() override {}
  int SetupSRTP(const SmCryptoDescr* local, const SmCryptoDescr* remote) override;
  int SetupDTLS(const SmCryptoDescr* descriptor) override;
  int Start() override;
  int Hold() override;
  int Resume() override;
  void Stop(bool final_stop) override;
  const char* CodecName() const override;
  int CodecClock() const override;
  int ReceiveClass() const override;
  int Statistics(RTPstatistics* out) override;
  bool KeepsOwnCounters() const override { return true; }
  // The last receive time only: nothing is decoded here.
  int DecodingStats(ks_call_statistics* record) override;
  void RenewSSRC() override;
  uint32_t LocalSSRC() const override { return m_ssrc; }
  int SetupIce(const pj_ice_strans_cfg& config, KSeptIceOwner* owner) override;
  int IceState() const override { return m_sim_ice_state; }
  int IceComponent() const override { return m_kind + 1; }
  void IceSetupRemote(const SmSDP* remote) override;
  void StopIce() override;
  void DestroyIce() override;
  void AddLocalCandidates(SmSDP* local) override;
  void RemoveIceAttributes(SmSDP* local) override;

  // What the tests read.
  void* Owner() const { return m_owner; }
  bool Started() const { return m_started; }
  int Volume() const { return m_volume; }
  bool Muted() const { return m_muted; }
  int Direction() const { return m_options; }
  int SendPayloadType() const { return m_send_pt; }
  int PayloadType() const override { return m_send_pt; }
  int SdpPort() const { return m_sdp_port; }
  long PacketsSent() const { return m_sent; }
  long PacketsReceived() const { return m_received; }
  // Received packets that libsrtp authenticated (a clear leg counts none).
  long PacketsAuthenticated() const { return m_authenticated; }
  long RtcpReceived() const { return m_rtcp_received; }
  size_t SupplementaryCodecs() const { return m_supplements.size(); }
  const CKSString& IceUfrag() const { return m_ufrag; }

 private:
  static void OnSendTimer(void* data);
  static void OnGatheringTimer(void* data);
  void ArmSendTimer();
  void SendSilence();
  bool Sending() const;

  void* m_owner;
  std::unique_ptr<SMcodecBase> m_codec;
  std::vector<std::unique_ptr<SMcodecBase>> m_supplements;
  int m_sdp_port = 0;
  int m_local_pt = -1;
  int m_send_pt = -1;
  // The byte of a silent sample in the codec's law; 0 when the codec sends nothing here.
  uint8_t m_silence = 0;
  bool m_started = false;
  bool m_held = false;
  int64_t m_last_receive = 0;  // steady ms
  uint32_t m_send_timer = 0;
  int64_t m_sched_next = 0;  // when the next frame is due (steady ms)
  uint32_t m_ssrc = 0;
  uint16_t m_sequence = 0;
  uint32_t m_timestamp = 0;
  long m_sent = 0;
  long m_received = 0;
  long m_received_bytes = 0;
  uint32_t m_remote_ssrc = 0;
  long m_authenticated = 0;
  long m_rtcp_received = 0;
  // Sequence numbers seen, extended over wraps, for the expected count.
  bool m_seen_any = false;
  uint32_t m_first_seq = 0;
  uint32_t m_highest_seq = 0;
  // Simulated ICE, in the transport's states: 0 none, 1 gathering, 2 stopped, 3 session
  // ready, 5 running.
  int m_sim_ice_state = 0;
  uint32_t m_gathering_timer = 0;
  KSeptIceOwner* m_ice_owner = nullptr;
  CKSString m_ufrag;
  CKSString m_pwd;
};

// Test seam of the simulated gathering: how long it takes and whether it fails.
void ksept_standin_set_gathering(int delay_ms, bool fail);
