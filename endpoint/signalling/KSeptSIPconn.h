// The call as the endpoint core sees it: one call leg, identified by its call id (the
// number of its INVITE dialog), in the call tree (by id, under mxCall) and in the global
// call list (in creation order, under mxCalls). The concrete call leg derives from it;
// tests derive doubles.
//
// Calls are driven on the main-loop thread; the API threads read their state under
// mxCall, and ks_send_dtmf and the per-call mute and volume act under mxCall.
#pragma once
#include <stdint.h>

#include <atomic>

#include "common2/src/base/CKSString.h"
#include "common2/src/base/cmn_tree.h"
#include "media/RTPstatistics.h"

class CKSIPWMessage;
class KSeptCodec;
class KSeptAccount;
struct KSeptVideoLeg;
class SmSIPhistory;

// The call tree: call id to call; created by InitCallTable, guarded by mxCall.
extern cmn_tree_t* ks_call_tree;

class KSeptSIPconn {
 public:
  // Links the call into the tree and the global list.
  KSeptSIPconn(int call_id, int account_id);
  // Unlinks it.
  virtual ~KSeptSIPconn();
  KSeptSIPconn(const KSeptSIPconn&) = delete;
  KSeptSIPconn& operator=(const KSeptSIPconn&) = delete;

  // The codec factory: a new codec object of the id (G.729, H.264 and Opus of their own
  // classes), owned by the caller.
  static KSeptCodec* CreateCodec(int codec_id);

  int CallId() const { return m_call_id; }
  int AccountId() const { return m_account_id; }
  // The state letter: i outgoing initiated, r incoming new, R ringing, a answering,
  // C connected, H held, < remote video offer waiting, > own video offer waiting, F finished.
  char State() const { return m_state; }
  void SetState(char state) { m_state = state; }
  bool HasVideo() const { return m_has_video; }
  void SetHasVideo(bool on) { m_has_video = on; }
  // A hold or retrieve request of the call is still pending.
  bool RequestPending() const { return m_request_pending; }
  void SetRequestPending(bool on) { m_request_pending = on; }
  // In use: states <, >, C, a, i.
  bool InUse() const;

  // The main-loop verbs (their commands are in the command channel's table).
  virtual int Drop();
  virtual int Hold(int retry);
  virtual int Retrieve(int retry);
  virtual int Answer(int video);
  virtual int Xfer1step(const char* destination);
  virtual int XferStart(const char* text);
  virtual int DoXferOnHoldResp(int value);
  virtual int XferMerge(KSeptSIPconn* other);
  virtual int AnswerVideoOffer(int answer);
  virtual int nextDTMF();
  virtual int sendINFO(const char* description);
  virtual int CheckVoiceQuality(const char* text);
  virtual int AddVideo();
  virtual int RemoveVideo();
  // Runs on the caller's thread under mxCall; below 0 on failure.
  virtual int DTMF(const char* digits);
  // The call's video leg, null without one.
  virtual KSeptVideoLeg* VideoLeg() { return nullptr; }
  // Audio leg mute (-1 without audio leg) and playout volume.
  virtual int GetMute();
  virtual int SetMute(int mute);
  virtual int GetVolume();
  virtual int SetVolume(int volume);
  // kind 0 audio, 1 video; below 0 when the leg is missing.
  virtual int statistics(int kind, RTPstatistics* out);
  // Ends the call at once (stop of the engine).
  virtual void Abort();
  virtual CKSString GetHeader(const char* name);
  virtual CKSString GetCallInfo(const char* expected_receive);
  virtual CKSString AudioCodecName();
  virtual CKSString VideoCodecName();
  virtual CKSString GetAudioCodecText();
  virtual CKSString GetSDPtext();
  virtual void DeleteVideoOfferTimer();
  // The dialog id that a new call of this call's account gets (transfer consultation).
  virtual int NextDialogId();

  // The call's SIP history, registered under the call id; retired when the call goes.
  SmSIPhistory* History() const { return m_history; }
  // Every message of the call, as its dialog sees it: "<<" received, "<+" received
  // again, ">>" sent, "+>" sent again; a sent one from its bytes or as an event code.
  virtual void RecordIncoming(const char* prefix, CKSIPWMessage* message);
  virtual void RecordOutgoing(const char* prefix, int code, const char* bytes, int length);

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
  // Dials for an account (command N); the call leg's placement, installable.
  typedef int (*MakeCallHook)(KSeptAccount* account, const char* text);
  static int MakeCall(KSeptAccount* account, const char* text);
  static MakeCallHook SetMakeCallHook(MakeCallHook hook);
  // Every call's mute; 4 when any failed, else 0. Takes mxCalls.
  static int MuteAll(int mute);
  // The first call in use (id), 0 when calls exist but none is in use, -1 when none.
  static int FindInUse();

 protected:
  int m_call_id;
  int m_account_id;
  char m_state;
  bool m_has_video;
  bool m_request_pending;
  std::atomic<bool> m_final_event{true};

 private:
  SmSIPhistory* m_history;
  KSeptSIPconn* m_prev;
  KSeptSIPconn* m_next;
};
