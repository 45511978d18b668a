// One call of the endpoint: the signalling half (SIPconnector) of a call between the
// local user and one remote party, bound to one INVITE dialog (SM_PhoneDialog). It adds
// what makes a call a call: the state letter, the call tree (by id, under mxCall) and the
// global call list (in creation order, under mxCalls), creation of incoming calls with
// the busy, headset and auto-answer rules, ringing, answer, hang-up, early media, the
// dialog events, the retry commands, placement of outgoing calls, hold and retrieve, the
// session events and the queries of the endpoint API.
//
// Calls are driven on the main-loop thread; the API threads read their state under
// mxCall, and ks_send_dtmf and the per-call mute and volume act under mxCall. The dialog
// owns the call and deletes it when it goes. The (id, account id) constructor makes a
// bare call without dialog or account, for the core's tests.
#pragma once
#include <stdint.h>

#include <atomic>

#include "common2/src/base/CKSString.h"
#include "common2/src/base/cmn_tree.h"
#include "common2/src/base/xkvlist.h"
#include "core/ks_call_statistics.h"
#include "media/RTPstatistics.h"
#include "signalling/SIPconnector.h"

class CKHdrSet;
class CKSIPWMessage;
class KSeptCodec;
class KSeptAccount;
class KrtcClient;
struct KSeptVideoLeg;
class SmSIPhistory;
class SmSIPmessage;
struct VodoCallParams;

// The call tree: call id to call; created by InitCallTable, guarded by mxCall.
extern cmn_tree_t* ks_call_tree;

// The media-leg factory the calls use; tests install recording legs. Answers the
// previous one (null: ksept_create_media_leg).
typedef KSeptMediaLeg* (*ksept_media_leg_factory_t)(int kind, long leg_id, void* owner);
ksept_media_leg_factory_t ksept_set_media_leg_factory(ksept_media_leg_factory_t factory);

// Creation flags of a call.
enum { KSEPT_CALL_INCOMING = 1, KSEPT_CALL_NO_VIDEO = 2 };

// The event code of a DTMF character (its place in "0123456789*#ABCD!"), -1 for any other.
int ks_dtmf_index(char c);

class KSeptSIPconn : public SIPconnector {
 public:
  // A bare call (tests of the core): linked into the tree and the global list at once.
  KSeptSIPconn(int call_id, int account_id);
  // A call of an account: flags KSEPT_CALL_*, the dialog and (incoming) the INVITE in
  // the parameters. Leaves the status to answer the INVITE with in StatusCode().
  KSeptSIPconn(int call_id, KSeptAccount* account, int flags, VodoCallParams* params);
  ~KSeptSIPconn() override;
  KSeptSIPconn(const KSeptSIPconn&) = delete;
  KSeptSIPconn& operator=(const KSeptSIPconn&) = delete;

  // The codec factory: a new codec object of the id (G.729, H.264 and Opus of their own
  // classes), owned by the caller.
  static KSeptCodec* CreateCodec(int codec_id);

  int CallId() const { return m_call_id; }
  int AccountId() const { return m_account_id; }
  KSeptAccount* Account() const { return m_account; }
  // The state letter: i outgoing initiated, r incoming new, R ringing, a answering,
  // C connected, H held, < remote video offer waiting, > own video offer waiting, F finished.
  char State() const { return m_state; }
  void SetState(char state) { m_state = state; }
  bool HasVideo() const { return m_has_video; }
  void SetHasVideo(bool on) { m_has_video = on; }
  // The answer to a local hold re-INVITE is still awaited.
  bool RequestPending() const { return m_request_pending; }
  void SetRequestPending(bool on) { m_request_pending = on; }
  // In use: states <, >, C, a, i.
  bool InUse() const;
  bool IsInUse() const { return InUse(); }
  // The code the INVITE is answered with (180, 200 or a rejection).
  int StatusCode() const { return m_status_code; }
  // Why the call ends (0: the user hung up; 408 from the media leg's inactivity hang-up);
  // the BYE of the hang-up gives it as its Reason cause.
  void SetEndStatus(int status) { m_end_status = status; }
  int EndStatus() const { return m_end_status; }
  const CKSString& SipCallId() const { return m_sip_call_id; }
  const CKSString& RemoteParty() const { return m_remote_party; }
  const CKSString& RequestURI() const { return m_request_uri; }
  const CKSString& RetryCommand() const { return m_retry_command; }
  int HoldOrigin() const { return m_hold_origin; }
  bool DisconnectPending() const { return m_disconnect_pending != 0; }

  // The main-loop verbs (their commands are in the command channel's table).
  virtual int Drop();
  virtual int Hold(int retry);
  virtual int Retrieve(int retry);
  virtual int Answer(int video);
  virtual int Xfer1step(const char* destination);
  virtual int XferStart(const char* text);
  virtual int DoXferOnHoldResp(int value);
  virtual int XferMerge(KSeptSIPconn* other);
  // REFER to the destination as a new call would address it; -1 when it cannot be.
  int ReferTo(const char* destination);
  // REFER in the call's dialog with this Refer-To and our Referred-By; -1 without stack.
  int SendREFER(const char* refer_to);
  // The Request-URI text of the call, else its dialog's remote URI text.
  CKSString TargetURI();
  // An INVITE server transaction still waiting for its ACK is given up.
  void DropStaleAckWait();
  const CKSString& TransferTarget() const { return m_xfer_target; }
  virtual int AnswerVideoOffer(int answer);
  virtual int nextDTMF();
  virtual int sendINFO(const char* description);
  virtual int CheckVoiceQuality(const char* text);
  virtual int AddVideo();
  virtual int RemoveVideo();
  // Sends the local description as a re-INVITE; on success the state becomes s.
  int SendVideoReINVITE(char s);
  // Local offers and answers: video feedback, the hold form, the H.264 choice.
  SmSDP* AddLocalAttrs(int audio_port, int video_port);
  SmSDP* CheckVideoOffer(const SmSDP* remote, const SmSDP* local);
  SmSDP* MakeOfferFor(int audio_port, int video_port) override { return AddLocalAttrs(audio_port, video_port); }
  SmSDP* MakeAnswerFor(const SmSDP* remote, const SmSDP* local) override { return CheckVideoOffer(remote, local); }
  // Runs on the caller's thread under mxCall; below 0 on failure.
  virtual int DTMF(const char* digits);
  // The call's video leg as the video control sees it, null without one.
  virtual KSeptVideoLeg* VideoLeg();
  // Audio leg mute (-1 without audio leg) and playout volume.
  virtual int GetMute();
  virtual int SetMute(int mute);
  virtual int GetVolume();
  virtual int SetVolume(int volume);
  // The statistics record of the leg of a kind (0 audio, 1 video), logged as it is
  // filled: 0, or -1 and nothing filled when the leg is missing or has no channel.
  virtual int statistics(int kind, ks_call_statistics* out);
  // The leg figures behind the records, as last read.
  const RTPstatistics& GetStatsRecord(bool video) const { return video ? m_video_stats : m_audio_stats; }
  // Ends the call at once: the end report, then the dialog hangs up (and deletes the call).
  virtual void Abort();
  virtual CKSString GetHeader(const char* name);
  virtual CKSString GetCallInfo(const char* expected_receive);
  virtual CKSString AudioCodecName();
  virtual CKSString VideoCodecName();
  virtual CKSString GetAudioCodecText();
  // rtpmap text ("pcmu/8000") of the audio or video leg's codec, empty without the leg.
  CKSString GetCodecText(bool video);
  virtual CKSString GetSDPtext();
  virtual void DeleteVideoOfferTimer();
  // The dialog id that a new call of this call's account gets (transfer consultation).
  virtual int NextDialogId();
  // The end of the call: statistics stored; the disconnected report, once.
  virtual void EndOfCall();
  // The end-of-call voice-quality report (PUBLISH to the collector), once per answered
  // call with an audio leg: the send result, or -1 when no report is due.
  virtual int BuildVQReport();
  // The report's body for the dialog's Call-ID and parties.
  CKSString VQReportBody(const char* call_id, const char* local_id, const char* remote_id);
  // The report's SessionDesc line of a leg; empty without a codec.
  CKSString SessionDesc(KSeptMediaLeg* leg);

  // The call's SIP history, registered under the call id; retired when the call goes.
  SmSIPhistory* History() const { return m_history; }
  // Every message of the call, as its dialog sees it: "<<" received, "<+" received
  // again, ">>" sent, "+>" sent again; a sent one from its bytes or as an event code.
  virtual void RecordIncoming(const char* prefix, CKSIPWMessage* message);
  virtual void RecordOutgoing(const char* prefix, int code, const char* bytes, int length);

  // ---- what the dialog asks of the call (SmCallLeg) -----------------------------------
  void SetDialog(SM_PhoneDialog* dialog) override;
  int on_dialog_event(int event, SM_PhoneDialog* dialog, TKSIPTransactionDescriptor* info) override;
  int RecordIncoming(CKSIPWMessage* message, bool foreign) override;
  int RecordOutgoing(int method_or_code, bool foreign, const char* text, int length) override;
  int GetExtraHeaders(int method_or_code, SM_PhoneDialog* dialog, CKHdrSet*& headers) override;
  int CheckReINVITE(SM_PhoneDialog* dialog, CKSIPWMessage* request) override;
  int AcceptReplacement(SM_PhoneDialog* new_dialog) override;
  int on_dialog_ACKed() override;
  int on_dialog_accepted() override;
  int OnINFO(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) override;
  int OnNOTIFY(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) override;
  int OnREFER(TKSIPTransactionDescriptor* info, CKSIPWMessage* request) override;
  int CheckReferTarget(const CKSIPWURI& request_uri, const CKSIPWEndPoint& from, const char* to_text,
                       CKSString& host, int& port, CKSString& from_text) override;
  int SendOfferOrREFER(SM_PhoneDialog* new_dialog, CKHdrSet* headers, CKSString& content_type,
                       CKSString& body) override;
  int CanNotifyTransferDone(SM_PhoneDialog* dialog) override;
  int on_SDP_offer(SmSDP* sdp) override;
  int OnEarlySDP(SmSDP* sdp) override;
  int handle_remote_SDP() override;

  // ---- placement, hold --------------------------------------------------------------
  // 0 sent, 503 without SIP stack, a negative code of the addressing or the dialog.
  int SendINVITE(const char* destination);
  // Ends a call that cannot be placed (its dialog goes, and the call with it).
  void NewINVITE(const char* destination, const char* reason);
  // The gateway path's continuation once TURN credentials are fresh; SIP calls have
  // nothing pending there.
  void ResumeOutgoing();
  // The gateway call (the account's client), null for SIP calls.
  KrtcClient* GatewayCall() const { return m_krtc; }
  // The client goes before the call: the call no longer names it.
  void DetachGateway(KrtcClient* client) {
    if (m_krtc == client) m_krtc = nullptr;
  }
  // The next Hold comes from the other party's hold event (held with local-hold 0).
  void SetHoldByPeer() { m_hold_by_peer = true; }
  // A call message the gateway never got, even when sent again: an outgoing call whose
  // offer is lost cannot go on.
  void OnGatewayMessageLost();
  int SendReINVITE();
  // The remote description's hold kind with the configured method.
  int IsHoldSDP(const SmSDP* sdp);
  void EnterHeld(int local_hold);
  void LeaveHeld();
  // A remote re-offer in > or C: 0 to go on, else the result.
  int OnMediaEvent();
  void StartEarlyMedia();
  // Reports a session event (has_video -1: the remembered media indicator).
  void ReportEvent(int code, int has_video, int local_hold);

  // ---- lists -----------------------------------------------------------------------
  // Creates the call tree when missing (under mxCall).
  static void InitCallTable();
  // The call of an id; the caller holds mxCall.
  static KSeptSIPconn* Find(int call_id);
  // The first call of the global list; the caller holds mxCalls.
  static KSeptSIPconn* First();
  KSeptSIPconn* Next() const { return m_next; }
  // The newest call and the one before a call (the caller holds mxCalls).
  static KSeptSIPconn* Last();
  KSeptSIPconn* Prev() const { return m_prev; }
  // Whether the call reports its last session event; an account closed with skip clears it.
  bool FinalEvent() const { return m_final_event; }
  void SetFinalEvent(bool on) { m_final_event = on; }
  // Dials for an account (command N); an installed hook (tests) takes its place.
  typedef int (*MakeCallHook)(KSeptAccount* account, const char* text);
  static int MakeCall(KSeptAccount* account, const char* text);
  static MakeCallHook SetMakeCallHook(MakeCallHook hook);
  // Every call's mute; minus the number of calls where it failed. Takes mxCalls.
  static int MuteAll(int mute);
  // The first call in use (id), 0 when calls exist but none is in use, -1 when none.
  static int FindInUse();
  // Calls not in F.
  static int CountLive();
  // The first call of the global list in the state, or null (the caller holds mxCalls).
  static KSeptSIPconn* FindByState(char state);

 protected:
  // SIPconnector
  CKSString TextOption(const char* name) override;
  int IntOption(const char* name, int fallback) override;
  int SdpOptionWord() override;
  void SetReasonText(const char* text) override;
  void GatheringResult(int result) override;
  KSeptMediaLeg* CreateLeg(int kind) override;
  void DeleteLeg(KSeptMediaLeg* leg) override;
  int LegSetUp(int kind, KSeptMediaLeg* leg) override;
  void do_send_ICE_queued_resp(int code) override;

  // A session option of the configuration (-1 when absent or no engine).
  static int SessionOption(int number);
  void TableInsert();
  void LinkGlobal();
  void ArmTimer(uint32_t& id, int code, int ms);
  static void AutoAnswerFired(void* data);
  void OnTimer(int code);
  // Incoming-call rules of the constructor.
  void SetupIncoming(VodoCallParams* params);
  bool FromOwnServer();
  // The steering NOTIFYs and the transfer progress.
  int OnReferNOTIFY(TKSIPTransactionDescriptor* info, CKSIPWMessage* request);
  int OnTalkNOTIFY(TKSIPTransactionDescriptor* info);
  int OnDtmfNOTIFY(TKSIPTransactionDescriptor* info, CKSIPWMessage* request);
  bool Is3pcc();
  // Credentials for a challenged INVITE (dialog event 2).
  void AuthRetry(TKSIPTransactionDescriptor* info);
  CKHdrSet* RequestHeaders();
  // A new answer to the remote description from the local one; false on failure.
  bool RebuildAnswer();
  int HoldMethod();
  // The local offer and the INVITE (or the wait for gathering); a call that cannot be
  // offered ends with the failure text (its "%d" the offer's code).
  void SendOffer(const CKSString& destination, const char* offer_failure);
  // Why a placement failed: "KRTC error" for a refused gateway offer, else "failed(%d)".
  CKSString FailureText(int result) const;
  static int Place(KSeptAccount* account, const char* text);
  // "address:port" of the audio section.
  static CKSString AudioWhere(const SmSDP* sdp);
  SMcodecBase* MakeCodec(int codec_id) override;

  int m_account_id;
  KSeptAccount* m_account = nullptr;
  // Written on the main loop, read by the API's callers on their own threads.
  std::atomic<char> m_state;
  std::atomic<bool> m_has_video;
  std::atomic<bool> m_request_pending;
  std::atomic<bool> m_final_event{true};
  CKSString m_pending_destination;
  char m_pending_reinvite = 0;
  int m_volume = 50;
  int m_media_indicator = -1;
  int m_video_offer = -1;
  int m_hold_origin = -1;
  CKSString m_sip_call_id;
  CKSString m_remote_party;
  CKSString m_request_uri;
  CKSString m_retry_command;
  XKVList* m_extra_headers = nullptr;
  uint32_t m_video_offer_timer = 0;
  uint32_t m_drop_timer = 0;
  uint32_t m_creation_timer = 0;
  uint32_t m_auto_answer_timer = 0;
  uint8_t m_disconnect_pending = 1;
  float m_mos_threshold = 0;
  int m_vq_alarm = 12;
  SmSIPmessage* m_initial_invite = nullptr;
  RTPstatistics m_audio_stats{};
  RTPstatistics m_video_stats{};
  CKSString m_start_time;
  CKSString m_stop_time;
  bool m_outgoing = false;
  bool m_auth_sent = false;
  CKSString m_audio_where;
  // Digits waiting to go out as INFO requests, oldest first.
  CKSString m_dtmf_queue;
  // Transfer: where to (or the referred user), and what waits for the hold answer
  // (1 REFER, 2 the consultation call).
  CKSString m_xfer_target;
  int m_xfer_mode = 0;
  bool m_bare = false;
  // The call was connected once (an outgoing call's status stays 200 before its answer).
  bool m_answered = false;
  int m_end_status = 0;
  KrtcClient* m_krtc = nullptr;
  bool m_hold_by_peer = false;

 private:
  SmSIPhistory* m_history;
  KSeptSIPconn* m_prev;
  KSeptSIPconn* m_next;
  bool m_in_tree = false;
  bool m_linked = false;
};
