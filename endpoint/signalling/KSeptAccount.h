// The account base: one directory number (DN) of the endpoint registered with one server,
// a SIP registrar or proxy (KSeptAcctSIP) or a WebRTC gateway. It owns what every kind
// shares: identity and settings, the server address (through SRV and address
// resolution), the STUN/TURN options of the calls' ICE agents, the account state with
// its retry timer ('R'), the exit sequence (timer 'x') that deletes the account, the
// account's calls, and the events to the application.
//
// Threads: the account table creates accounts under mxAcct on the API thread; Connect
// (setup and start), every timer, the SRV answer and the dialogs' callbacks run on the
// main-loop thread. Close may come from any thread: it only takes mxCalls for its walk
// over the calls and posts its timer and stack work to the main loop. State and the
// report flag are atomic because the API reads them while the main loop writes them.
#pragma once
#include <stdint.h>

#include <atomic>

#include "common2/src/base/CKSString.h"
#include "core/ks_events.h"
#include "core/ks_settings.h"
#include "signalling/SmDNS.h"
#include "signalling/VodoDN.h"

class KsConnection;
class KSeptSIPconn;
class KSeptSIPstack;

// Endpoint failure codes of accounts (beside SIP status codes).
enum {
  KSEPT_ERR_CONNECTION = 440,
  KSEPT_ERR_INTERFACE = 515,
  KSEPT_ERR_CONFIGURATION = 630,
  KSEPT_ERR_RESOLVE = 640,
  KSEPT_ERR_SIP_PORT = 650,
};

// A deep copy of the connect settings: the configuration's texts may go with a reload
// before the main loop runs the account's connect.
struct KSeptAccountSettings {
  void Assign(const ks_account_settings* from);
  const ks_account_settings* View() const { return &view; }

  ks_account_settings view{};
  CKSString server, user, password, protocol, display_name, stun_server, turn_server, turn_user, turn_password,
      domain, http_proxy, token;
};

class KSeptAccount : public VodoAccount, public VodoPC, public SmDNS::DNSobserver {
 public:
  typedef KSeptAccount* (*Factory)(int id, int app_id, const ks_account_settings* settings);
  // The account of a new table slot: a gateway or a SIP account by protocol and server
  // scheme; an installed factory (tests) takes the place of the built-in kinds.
  static KSeptAccount* Create(int id, int app_id, const ks_account_settings* settings);
  // Fills a new account of a chosen kind from the settings (creation's copy; factories
  // of other kinds use it too). Answers the account.
  static KSeptAccount* Populate(KSeptAccount* account, int app_id, const ks_account_settings* settings);
  // Answers the previous factory.
  static Factory SetFactory(Factory factory);
  // What creation decides, without making an account: true for a gateway; the transport
  // and the server as the account keeps them.
  static bool ChooseKind(const char* protocol, const char* server, CKSString* transport, CKSString* kept_server);

  KSeptAccount(int id, int app_id);
  // Detaches the connection, tells the engine (slot and count), deletes the retry timer.
  ~KSeptAccount() override;
  KSeptAccount(const KSeptAccount&) = delete;
  KSeptAccount& operator=(const KSeptAccount&) = delete;

  int Id() const { return m_id; }
  int AppId() const { return m_app_id; }
  KsConnection* Connection() const { return m_connection; }
  void SetConnection(KsConnection* connection) { m_connection = connection; }
  // "%s@%s" of user and server (SIP), "%s:%s@%s" with the transport (gateway).
  const CKSString& Ident() const { return m_ident; }
  const CKSString& User() const { return m_user; }
  const CKSString& Server() const { return m_server; }
  const CKSString& Transport() const { return m_transport; }
  int Expiry() const { return m_expiry; }
  int RetryInterval() const { return m_retry_interval; }
  int ErrorCode() const { return m_error; }
  int IpVersion() const { return m_ip_version; }
  // The account's ICE setting for its calls (0 off).
  int IceEnabled() const { return m_settings.view.ice_enabled; }
  bool IsVodo() const { return m_vodo != 0; }
  XKVList* IceOptions() const { return m_ice_options; }
  bool RetryTimerArmed() const { return m_retry_timer != 0; }
  bool ExitTimerArmed() const { return m_exit_timer.load() != 0; }
  int Reported() const { return m_reported; }

  // VodoDN
  CKSString GetUser() override { return m_user; }
  VodoPC* GetPeerConnection() override { return this; }
  SIPstackSM* GetStack() override { return nullptr; }
  bool GetCredentials(CKSString& user, CKSString& password) override;
  int GetIntOption(const char* name) override;
  const char* GetTextOption(const char* name) override;
  XKVList* GetListOption(const char*) override { return nullptr; }
  // VodoAccount
  KSeptSIPconn* NewCall(int, int, VodoCallParams*) override { return nullptr; }
  // "<vodo:[dn]@[addr]:[port]>" for a vodo account, null otherwise.
  const char* SecureContact() override;
  // VodoPC
  CKSString PeerServer(int) override { return m_server; }
  CKSString PeerDomain() override { return m_domain; }
  // SmDNS::DNSobserver
  void on_SRV_resolved(int result) override;

  // "SIP" or "Krtc".
  virtual const char* KindName() { return ""; }
  virtual KSeptSIPstack* GetSIPstack() { return nullptr; }
  // The kind's set-up: below 0 on a refusal, else 0 with the outcome in state and code.
  virtual int setup(const ks_account_settings*) { return 0; }
  // 6 for a disabled account, else 0.
  virtual int Start();
  virtual void AfterStart() {}
  virtual void DescribeRegistration(CKSString& out) { out.Empty(); }
  // skip: end without the shutdown event and without the calls' final events.
  virtual void Close(int skip);
  virtual void ExitStep();
  // Whether a registration, subscription or gateway client still exists.
  virtual bool IsBusy() { return false; }
  virtual void Register() {}
  virtual void Unregister() { ArmExitTimer(); }
  virtual void ReRegister() {}
  // Below 0: already subscribed.
  virtual int subscribeMailbox(const ks_mailbox_settings*, int*) { return -1; }
  virtual int unsubscribeMailbox(int) { return -1; }
  virtual int PrepareSubscribe() { return -1; }
  virtual void SubscribeMailboxNow(int) {}
  virtual void UnsubscribeMailboxNow(int) {}
  virtual void MoveHistory(int) {}
  virtual void AddDialogRef(int, int) {}
  virtual int FindDialogRef(const char*) { return -1; }
  // 0 when no call is active, the id of a call it put on hold, -1 when the device is busy.
  virtual int AutoHold() { return 0; }
  // The dialog id that the next call of this account gets.
  virtual int NextDialogId() { return 0; }
  virtual uint32_t GetMediaCaps();
  // The call in use that a new call would meet: the endpoint's or, with
  // x-multi-sessions 1, the account's own.
  virtual KSeptSIPconn* FindActiveCall();

  // The main loop's 'C': setup with the settings kept at creation, then Start.
  virtual int Connect();
  // setup then, unless the server waits for its SRV answer, Start; the value of setup
  // when negative, 0 while waiting, else that of Start.
  int Connect(const ks_account_settings* settings);
  // The state of ks_connection_state_name.
  virtual int GetState() { return m_state; }

  // State of the server address: 0 usable, 2 disabled, 3 waiting for SRV, 4 failed (the
  // error code set). server is rewritten to the address form on 0.
  int BuildServerURI(CKSString& server, const char* transport, int* ip_version, int* tls, bool wait);
  void SetupSTUNTURN(const ks_account_settings* settings);
  // result: below 0 a failure (-1 a timeout), above 0 a success, 0 nothing.
  void ScheduleRetry(int result, const char* text, bool final);
  void OnRetryTimer();
  void ArmExitTimer();
  void OnUnregistered();
  void ReportState(int operation, int code, const char* text, int mailbox_id);
  virtual void ConnectionEvent(ks_connection_event* event);
  virtual void SessionEvent(ks_session_event* event, KSeptSIPconn* call = nullptr);
  // The account's call by state letters ("Ci!F"): letters in order, each the newest call
  // in that state; '!' and letters: the newest call in none of them. The id, -1 when none.
  virtual int FindCall(const char* letters);
  // Every call of the account ends (main-loop 'X').
  virtual void AbortCalls();
  // The text of a failure code.
  static const char* ErrorText(int code);

  // The texts a connection stores for its calls (SetMediaFile).
  CKSString m_play_file;
  CKSString m_record_file;

 protected:
  void SetState(int state) { m_state = state; }
  void ArmRetryTimer(int ms);
  void DeleteRetryTimer();
  static void RetryTimerFired(void* data);
  static void ExitTimerFired(void* data);

  CKSString m_user;
  CKSString m_display_name;
  CKSString m_password;
  CKSString m_server;
  CKSString m_transport;
  CKSString m_domain;
  CKSString m_token;
  int m_id;
  int m_app_id;
  int m_ip_version;
  int m_vodo;
  CKSString m_ident;
  int m_ice_prepared;
  XKVList* m_ice_options;
  int m_expiry;
  int m_retry_interval;
  std::atomic<int> m_reported;
  std::atomic<int> m_state;
  int m_error;
  uint32_t m_retry_timer;
  std::atomic<uint32_t> m_exit_timer;
  CKSString m_spare1;
  CKSString m_spare2;
  KsConnection* m_connection;
  // The endpoint's User-Agent text, taken at setup (the configuration rebuilds its own).
  CKSString m_user_agent;
  KSeptAccountSettings m_settings;
};
