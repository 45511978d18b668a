// The signalling half of a call leg: links the call's INVITE dialog to its media legs,
// builds local offers and answers from the codec list, takes remote descriptions in with
// a version check, sets the media legs up from the negotiated description and runs the
// ICE set-up with the account's STUN and TURN settings (an INVITE response or an offer
// waits while candidates are gathered). The endpoint's call leg derives from it and
// supplies the media-leg factory. Main-loop thread only.
#pragma once
#include <stdint.h>

#include "SmCallLeg.h"
#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"
#include "media/KSeptMediaLeg.h"

class CKSIPWURI;
class SMcodecBase;
class VodoDN;
class SmSDP;
struct SmSDPcodec;
struct pj_ice_strans_cfg;

// Media direction values as the description model stores them.
enum {
  SC_DIR_INACTIVE = 0,
  SC_DIR_RECVONLY = 512,
  SC_DIR_SENDONLY = 1024,
  SC_DIR_SENDRECV = 1536,
  SC_DIR_NONE = 2048,
};

class SIPconnector : public SmCallLeg, public KSeptIceOwner {
 public:
  SIPconnector(int call_id, uint32_t media_mask, XKVList* codecs);
  ~SIPconnector() override;
  SIPconnector(const SIPconnector&) = delete;
  SIPconnector& operator=(const SIPconnector&) = delete;

  // ---- offer and answer ---------------------------------------------------------------
  // The local offer (kept), or none with code: 0 while gathering runs, else the error.
  SmSDP* our_offer_SDP(int& code, bool reuse) override;
  virtual SmSDP* MakeOfferFor(int audio_port, int video_port);
  SmSDP* MakeOffer(int audio_port, int options, int video_port, uint32_t mask);
  SmSDP* MakeReOffer(const SmSDP* base, uint32_t mask, int options);
  void AddLegAttrs(SmSDP* sdp);
  virtual SmSDP* MakeAnswerFor(const SmSDP* remote, const SmSDP* local);
  SmSDP* MakeAnswer(const SmSDP* remote, int options, const SmSDP* local, uint32_t mask);
  // Section port from the leg, candidates again when ICE is negotiated (not for hold
  // values), direction d; a negative d is the hold form with an unspecified address.
  void SetMediaDirection(SmSDP* sdp, int kind, KSeptMediaLeg* leg, int direction);
  virtual void ApplyDTLS(SmSDP* sdp, int kind, KSeptMediaLeg* leg);

  // ---- hold ---------------------------------------------------------------------------
  // Hold methods: 1 "inactive", 2 "rfc2543" (zero address), other: sendonly.
  static int HoldMethodFromText(const char* text);
  // The remote hold kind of a description: 1 by direction, 2 by an unspecified address, 0
  // no hold, -1 without media. sendonly holds only with the default method.
  static int IsHoldSDP(const SmSDP* sdp, int hold_method);
  // Both sections of the local description in the hold form of the method.
  void SetHoldDirection(SmSDP* sdp, int hold_method);
  // Both sections sendrecv again (an address cleared for hold comes back).
  void SetActiveDirection(SmSDP* sdp);

  // ---- remote descriptions -----------------------------------------------------------
  // Takes the description over; 200 when same or outdated answer, else handle_remote_SDP.
  int on_SDP_offer(SmSDP* sdp) override;
  int OnEarlySDP(SmSDP* sdp) override;
  virtual int handle_remote_SDP();
  void RestartICE(const SmSDP* sdp, int kind, KSeptMediaLeg* leg);
  int SIPsetupLeg(int kind, KSeptMediaLeg*& leg, const SmSDPcodec* local, const SmSDPcodec* remote);
  void CloseLeg(int kind, KSeptMediaLeg*& leg);
  int on_dialog_ACKed() override;

  // ---- transfer (the REFER we received) ---------------------------------------------
  // Where the new INVITE goes: the account's proxy with proxy routing, else the Refer-To
  // host and port (1 without one, for SRV); with an account its From (the account's, with
  // the old From's parameters before its tag). 202, or 502 when the account cannot address.
  int OnREFER(VodoDN* account, const CKSIPWURI& refer_to, bool proxy_routing, CKSString& host, int& port,
              const CKSIPWEndPoint& from, CKSString& from_text);
  static void ReferTarget(const CKSIPWURI& refer_to, CKSString& host, int& port);
  // A fresh offer for the new INVITE: 202 with its body, else the offer's error code.
  int SendOfferOrREFER(SM_PhoneDialog* new_dialog, CKHdrSet* headers, CKSString& content_type,
                       CKSString& body) override;

  // ---- ICE ------------------------------------------------------------------------------
  // 200 go on, 0 wait for gathering, else the code to answer with.
  int check_ICE(bool release_remote);
  int setup_ICE_agent();
  void start_ICE_agent();
  void StopICE();
  void PublishLocalSDP();
  void OnCandidateGatheringDone(int component) override;
  void OnCandidateGatheringFailed(int component) override;
  int queue_INVITE_response(int code);
  int QueueINVITEResponse(int code) override { return queue_INVITE_response(code); }
  // "%d:audio/rtp" and the like.
  CKSString RTCPcomponents(int component, int number);
  int ComponentKind(int component) const;

  // ---- readers ----------------------------------------------------------------------
  int CallId() const { return m_call_id; }
  SmSDP* LocalSDP() const { return m_local_sdp; }
  SmSDP* RemoteSDP() const { return m_remote_sdp; }
  KSeptMediaLeg* AudioLeg() const { return m_audio_leg; }
  KSeptMediaLeg* VideoLeg() const { return m_video_leg; }
  bool AudioStarted() const { return m_audio_started != 0; }
  bool IceActive() const { return m_ice_active != 0; }
  int GatheringMask() const { return m_gathering; }
  int QueuedResponse() const { return m_queued_response; }
  int StunPort() const { return m_stun_port; }
  int TurnPort() const { return m_turn_port; }
  const CKSString& StunServer() const { return m_stun_server; }
  const CKSString& TurnServer() const { return m_turn_server; }
  bool ACKed() const { return m_acked != 0; }
  const CKSString& ReasonText() const { return m_reason_text; }
  void SetIceEnabled(int enabled) { m_ice_enabled = enabled; }
  void SetDefaultDirection(int direction) { m_default_direction = direction; }
  void SetExtraDirection(int bits) { m_extra_direction = bits; }

 protected:
  // The account's settings (stun-host, turn-port ...): none / the fallback by default.
  virtual CKSString TextOption(const char* name);
  virtual int IntOption(const char* name, int fallback);
  // The dialog's SIP stack's SDP option word; 0 without a dialog.
  virtual int SdpOptionWord();
  virtual const char* MediaOpText() { return nullptr; }
  virtual int LegOptionHook() { return 0; }
  // The reason text of the dialog's next failure response.
  virtual void SetReasonText(const char* text) { m_reason_text = text ? text : ""; }
  // The queued INVITE response goes out (through the dialog).
  virtual void do_send_ICE_queued_resp(int code);
  // Gathering outcome: 1 success, 0 done (response sent), -1 failed.
  virtual void GatheringResult(int result) { (void)result; }
  // The description for the dialog's next answer.
  virtual void HandSDPToDialog(SmSDP* sdp);
  // Media-leg factory.
  virtual KSeptMediaLeg* CreateLeg(int kind) = 0;
  virtual void DeleteLeg(KSeptMediaLeg* leg) { delete leg; }
  virtual SMcodecBase* MakeCodec(int codec_id);
  virtual int LegPrepared(int kind, KSeptMediaLeg* leg) { (void)kind, (void)leg; return 200; }
  virtual int LegSetUp(int kind, KSeptMediaLeg* leg) { (void)kind, (void)leg; return 200; }
  virtual int StartLeg(int kind, KSeptMediaLeg* leg);
  // Process setting: ptime of the remote side applied (true by default).
  virtual bool UsePtime() { return true; }
  static bool HasIce(const SmSDP* sdp, int kind);

  int m_call_id;
  uint32_t m_media_mask;
  XKVList* m_codecs;  // the core's, not owned
  SmSDP* m_local_sdp = nullptr;
  SmSDP* m_remote_sdp = nullptr;
  int m_ice_enabled = 1;
  uint8_t m_ice_active = 0;
  int m_gathering = 0;
  int m_gathering_failed = 0;
  int m_stun_port = 3478;
  int m_turn_port = 3478;
  CKSString m_stun_server;
  CKSString m_turn_server;
  int m_queued_response = 0;
  int m_extra_direction = 0;
  int m_default_direction = SC_DIR_SENDRECV;
  int m_status_code = 200;
  int m_offer_options = 0;
  KSeptMediaLeg* m_audio_leg = nullptr;
  uint8_t m_audio_started = 0;
  KSeptMediaLeg* m_video_leg = nullptr;
  uint8_t m_video_started = 0;
  uint8_t m_acked = 0;
  CKSString m_reason_text;
};
