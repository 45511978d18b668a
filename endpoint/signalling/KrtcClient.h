// The WebRTC-gateway client of a gateway account: it signs the account's directory
// number in over HTTP, keeps a long poll open for the gateway's messages, fetches TURN
// credentials for the calls' ICE agents and signs out. It owns up to four SmHTTPconn
// so that the poll and the other requests run side by side; a poll that lost its
// connection is re-issued after a growing pause (its one timer).
//
// Threads: created by its account on the main loop, and used, answered and deleted
// there; only the state letter is read by other threads (the account's close).
#pragma once
#include <stdint.h>

#include <atomic>

#include "common2/src/base/CKSString.h"

struct XKVList;
struct json_object;
class SmHTTPconn;
class SmSDP;
class KSeptSIPconn;
class VodoDN;

// What the client reports to its account.
class KrtcUser {
 public:
  virtual ~KrtcUser() {}
  // result: a positive HTTP status when signed in, else a failure code; final: a retry
  // would not help.
  virtual void on_sign_in(int result, const char* text, bool final) = 0;
  virtual void on_signed_out() = 0;
};

// Logs the description ("Local" or "Remote", offer or answer) with its SDES keys hidden.
void krtc_log_sdp(const char* label, SmSDP* sdp);

class KrtcClient {
 public:
  // Request kinds: the code that travels with a request to its response.
  enum Kind {
    kSignIn = 1,
    kSignOut = 2,
    kPoll = 3,
    kMessage = 4,
    kTurnCreds = 5,
    kBye = 6,
  };
  static constexpr int kConnections = 4;
  static constexpr int kMaxBody = 32767;
  // The pause before a poll that lost its connection: doubling up to the last.
  static constexpr int kFirstPollRetryMs = 1000;
  static constexpr int kLastPollRetryMs = 30000;

  // account: its callbacks, and (as a VodoDN) its settings.
  KrtcClient(const char* gateway, const char* proxy, const char* query, int use_tls, KrtcUser* account);
  virtual ~KrtcClient();
  KrtcClient(const KrtcClient&) = delete;
  KrtcClient& operator=(const KrtcClient&) = delete;

  void SignIn(const char* dn);
  void SignOut();
  void Wait();
  // 0 credentials still good, -491 another call active or a request of another call
  // pending, below 0 not sent, 1 asked (the leg goes on from ResumeOutgoing).
  int RequestTurnCreds(KSeptSIPconn* call);
  void OnTurnCreds();
  const char* GetTurnString(const char* name);
  int GetTurnInt(const char* name);
  // 0 or 1 sent or kept for its connection, -1 no connection could take it.
  int SendRequest(int kind, const char* method, const char* path, const char* body);
  void OnResponse(int kind, const CKSString& text);
  void OnConnectionFailed(int kind);
  bool ParseTurnCreds(const char* text);
  void SetTurnCreds(const char* user, const char* password);
  // The credentials count as expired: the next call or retrieve asks for new ones.
  void ExpireTurnCreds() { m_turn_expiry = 0; }

  // ---- call messages: one active call at a time ------------------------------------
  // -491 while a call is active, else 0 (a new call id, seq 1).
  int StartCall(KSeptSIPconn* call, const char* peer);
  // "OFFER", "ANSWER", "OK", "NACK" or "auto" (the leg's description decides); the
  // result of SendRequest, -1 without a call.
  int SendMessage(const char* type);
  int SendBye();
  // Deletes the active call's leg.
  void DropCall();
  // A leg that goes: no pointer of the client names it any more.
  void Detach(KSeptSIPconn* call);
  // first line, LF, the JSON object, LF.
  CKSString BuildMessage(const char* first_line, const char* type);
  // A new description (owned by the caller) from the message's "sdp" and "Candidates".
  SmSDP* SdpFromJson(json_object* message);
  // A long-poll body and the Pragma of its response (null for none).
  void OnEventText(const char* text, const char* pragma);
  void OnMessage(json_object* message);
  CKSString GetCallID() const { return m_call_id; }
  const CKSString& Peer() const { return m_peer; }
  int Seq() const { return m_seq; }
  int LocalTieBreaker() const { return m_local_tie_breaker; }
  int RemoteTieBreaker() const { return m_remote_tie_breaker; }
  KSeptSIPconn* ActiveCall() const { return m_active_call; }

  char State() const { return m_state.load(); }
  // A sign-in under way or signed in: a sign-out is worth sending.
  bool IsActive() const;
  const CKSString& Gateway() const { return m_gateway; }
  const CKSString& Query() const { return m_query; }
  const CKSString& ClientId() const { return m_client_id; }
  const CKSString& PathPrefix() const { return m_path_prefix; }
  const CKSString& DN() const { return m_dn; }
  int64_t TurnExpiry() const { return m_turn_expiry; }
  SmHTTPconn* Connection(int i) const { return i >= 0 && i < kConnections ? m_conns[i] : nullptr; }
  int PollRetryMs() const { return m_poll_retry_ms; }
  bool PollTimerArmed() const { return m_poll_timer != 0; }

 private:
  VodoDN* Settings() const;
  void DrawTieBreaker();
  // An incoming leg through the account; its status in *status.
  KSeptSIPconn* NewIncomingCall(int* status);
  void SignInFailed(int result, const char* text, bool final);
  void ArmPollRetry();
  static void PollTimerFired(void* data);

  KrtcUser* m_account;
  std::atomic<char> m_state;
  CKSString m_gateway;
  CKSString m_query;
  CKSString m_dn;
  CKSString m_client_id;
  SmHTTPconn* m_conns[kConnections];
  int32_t m_use_tls;
  int32_t m_token_mode;
  CKSString m_proxy;
  CKSString m_peer;
  CKSString m_call_id;
  CKSString m_path_prefix;
  int32_t m_seq;
  int32_t m_remote_tie_breaker;
  int32_t m_local_tie_breaker;
  XKVList* m_cookies;
  KSeptSIPconn* m_active_call;
  // The leg waiting for TURN credentials, and the one whose hang-up awaits its answer.
  KSeptSIPconn* m_turn_waiter = nullptr;
  KSeptSIPconn* m_bye_call = nullptr;
  int32_t m_turn_port;
  int32_t m_turn_relay_type;
  CKSString m_turn_host;
  CKSString m_turn_user;
  CKSString m_turn_password;
  int64_t m_turn_expiry;
  // A sign-in request without its answer yet (read by the account's close).
  std::atomic<bool> m_signing_in;
  uint32_t m_poll_timer;
  int m_poll_retry_ms;
  // The last call message and BYE as posted: a connection failure before their answer
  // sends them once more (the same text, so the same seq).
  struct Posted {
    CKSString path;
    CKSString body;
    bool resent = false;
  };
  Posted m_posted[2];
  Posted& PostedOf(int kind) { return m_posted[kind == kBye ? 1 : 0]; }
  int Post(int kind, const CKSString& path, const CKSString& body);
  // "/message?from=<client id>" with "&to=<peer>" when there is one.
  CKSString MessagePath() const;
  void OnPostFailed(int kind);
};
