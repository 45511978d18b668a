// One media leg of a call (kind 0 audio, 1 video) as the call's signalling half drives
// it: ports, configuration from the negotiated description, codecs, SRTP, start, hold,
// resume, stop, and the leg's ICE stream transport. The media leg (`KSeptRTPconn`) and
// the tests' legs implement it; the call leg owns its legs through it. Main-loop thread.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "core/SmIPaddr.h"
#include "media/RTPstatistics.h"

struct ks_call_statistics;

class SMcodecBase;
class SmCryptoDescr;
class SmSDP;
struct pj_ice_strans_cfg;

// What a leg needs of the call that set its ICE up: the call's remote description and
// the ICE events, each with the leg's ICE component id.
class KSeptIceOwner {
 public:
  virtual ~KSeptIceOwner() = default;
  virtual void OnCandidateGatheringDone(int component) = 0;
  virtual void OnCandidateGatheringFailed(int component) = 0;
  // Negotiation or keep-alive failed while not running: the call hangs up.
  virtual void OnIceFailed(int component) { (void)component; }
  // The call's remote description, none before one arrived (it decides the ICE role).
  virtual const SmSDP* RemoteSDP() const { return nullptr; }
};

class KSeptMediaLeg {
 public:
  KSeptMediaLeg(int kind, long leg_id) : m_kind(kind), m_leg_id(leg_id) {}
  virtual ~KSeptMediaLeg() = default;
  KSeptMediaLeg(const KSeptMediaLeg&) = delete;
  KSeptMediaLeg& operator=(const KSeptMediaLeg&) = delete;

  int Kind() const { return m_kind; }
  long LegId() const { return m_leg_id; }

  // The even/odd port pair; false when none is free.
  virtual bool OpenPorts() = 0;
  virtual int LocalRtpPort() const = 0;
  virtual void SetLocalRtpPort(int port) = 0;
  // "held", "active", "ready", "idle".
  virtual const char* StateName() const = 0;
  virtual bool IsHeld() const = 0;
  virtual bool IsCodecSet() const = 0;

  // The remote side: address, RTP and RTCP ports, direction bits, payload types.
  virtual int Configure(const SmIPaddr& address, int rtp_port, int rtcp_port, int direction, int local_pt,
                        int remote_pt) = 0;
  // The leg takes the codec over; below 0 on failure.
  virtual int SetCodec(SMcodecBase* codec) = 0;
  virtual int AddSupplementaryCodec(SMcodecBase* codec) = 0;
  virtual void Refresh() = 0;
  // SRTP from the local (outbound) and remote (inbound) descriptors; below 0 on failure.
  virtual int SetupSRTP(const SmCryptoDescr* local, const SmCryptoDescr* remote) = 0;
  virtual int SetupDTLS(const SmCryptoDescr* descriptor) = 0;

  // 200 or an error code.
  virtual int Start() = 0;
  virtual int Hold() = 0;
  virtual int Resume() = 0;
  virtual void Stop(bool final_stop) = 0;

  // ICE: 0 gathering started, 1 already gathered and reported, -1 failure.
  virtual int SetupIce(const pj_ice_strans_cfg& config, KSeptIceOwner* owner) = 0;
  // 3 or more: negotiated.
  virtual int IceState() const = 0;
  virtual int IceComponent() const = 0;
  virtual void IceSetupRemote(const SmSDP* remote) = 0;
  // Ends the session, keeping the local credentials.
  virtual void StopIce() = 0;
  virtual void DestroyIce() = 0;
  virtual void AddLocalCandidates(SmSDP* local) = 0;
  virtual void RemoveIceAttributes(SmSDP* local) = 0;

  // What the call asks besides (the defaults keep the values only).
  // Microphone mute: 0 or below 0 on failure.
  virtual int SetMute(bool mute) { m_muted = mute; return 0; }
  virtual bool GetMute() const { return m_muted; }
  // Output volume (0..65535): 0 or below 0.
  virtual int SetVolume(int volume) { m_volume = volume; return 0; }
  // The codec in use: SDP name (static text of the codec table: the call's statistics
  // keep the pointer past the leg's end) and clock rate; null name when none.
  virtual const char* CodecName() const { return nullptr; }
  virtual int CodecClock() const { return 8000; }
  // How well the leg receives: below 0 nothing expected, 0 nothing, 1 little, 2 or more fine.
  virtual int ReceiveClass() const { return 2; }
  // Counters of the leg; below 0 when it has none.
  virtual int Statistics(RTPstatistics* out) { (void)out; return -1; }
  // True for a leg that counts its packets itself: its statistics need no engine channel.
  virtual bool KeepsOwnCounters() const { return false; }
  // An audio leg's last receive time and its decoding counters (10-ms frames: normal,
  // PLC, CNG, silence) into the call's record; the time is filled even when the
  // counters cannot be read (below 0).
  virtual int DecodingStats(ks_call_statistics* record) { (void)record; return -1; }
  // A video leg's key and delta frame counts of the engine's decoder (incoming) or
  // encoder (outgoing): 0, or below 0 with the engine's error code in *error.
  virtual int VideoFrameCounts(bool outgoing, int* key_frames, int* delta_frames, int* error) {
    (void)outgoing, (void)key_frames, (void)delta_frames;
    if (error) *error = -1;
    return -1;
  }
  // A new local SSRC (the leg's stream is renewed by a remote offer).
  virtual void RenewSSRC() {}
  virtual uint32_t LocalSSRC() const { return 0; }
  // The video engine's channel of a video leg, -1 without one.
  virtual int VideoChannel() const { return -1; }
  // The voice engine's channel of an audio leg, -1 without one.
  virtual int VoiceChannel() const { return -1; }
  // The negotiated telephone-event payload type; 255 when none was.
  virtual int TelephoneEventPayloadType() const { return 255; }
  // A video leg's encoder sends a key frame next (the far end's decoder lost track).
  virtual void SendKeyFrame() {}
  // The leg's current MOS estimate (1.0 to 5.0); 0 while it has none.
  virtual float CurrentMOS() const { return 0.0f; }
  // The payload type of the codec in use; -1 without one.
  virtual int PayloadType() const { return -1; }
  // The leg's own local RTP address and the far end's RTP address (with its port); unset
  // while the leg does not know them (the call falls back to the descriptions).
  virtual SmIPaddr LocalRtpAddress() const { return SmIPaddr(); }
  virtual SmIPaddr RemoteRtpAddress() const { return SmIPaddr(); }
  // The jitter buffer's nominal and maximum delay in ms; 0 while unknown.
  virtual int JitterBufferNominal() const { return 0; }
  virtual int JitterBufferMaximum() const { return 0; }

 protected:
  int m_kind;
  long m_leg_id;
  bool m_muted = false;
  int m_volume = 50;
};

// The process's media legs: a new leg of the kind (0 audio, 1 video) with its leg id and
// the call that owns it (a KSeptIceOwner), ports not yet opened; null when none can be made.
KSeptMediaLeg* ksept_create_media_leg(int kind, long leg_id, void* owner);
