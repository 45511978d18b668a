// The control link: a connection (account) delegated to a controlling application. The
// endpoint connects out to the controller's host and port, introduces itself with its DN
// and then answers each command line with one reply line. Commands and replies are
// XKVLists in their one-line text form, ended by CR LF. Commands place and steer calls,
// change configuration settings, query calls and SIP messages and wait for session
// events, which the link records per call on the call's SIP history record.
//
// The front end derives its own link class and overrides the connection hooks and call
// verbs; NoCTRL is the link that does nothing, one process-wide instance of it lives as
// long as the process. Everything of a link runs on the main-loop thread (ConnLib's
// connection events, input and timers arrive there); the look-ups take the table locks.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "common2/src/conn/ports/conn_queue.h"

class KsConnection;
struct ks_session_event;
typedef struct XKVList XKVList;

class KSeptCTRL : public conn_queue {
 public:
  // Controller silence before a ping, before the link drops; the pause before reconnecting.
  static constexpr int kPingAfterMs = 3600;
  static constexpr int kDropAfterMs = 9000;
  static constexpr int kReconnectMs = 3600;
  static constexpr int kPingPeriodMs = 1000;
  static constexpr int kWaitMs = 2000;
  // The longest line taken from a controller; a longer one closes the link.
  static constexpr int kMaxLine = 65536;

  KSeptCTRL(const char* dn, KsConnection* connection, int app_connection_id);
  // Closes the link handle, deletes the timers.
  virtual ~KSeptCTRL();
  KSeptCTRL(const KSeptCTRL&) = delete;
  KSeptCTRL& operator=(const KSeptCTRL&) = delete;

  // The controller's server instruction: the account's SIP server and its transport.
  virtual void server(KsConnection* connection, const char* address, const char* transport) = 0;
  // A connect that failed at once (its result).
  virtual void OnConnectFailed(int result);
  virtual int Qready();
  // The call verbs: each answers a reply (caller frees).
  virtual XKVList* call(const char* destination);
  virtual XKVList* answer(int call_id);
  virtual XKVList* release(int call_id);
  virtual XKVList* hold(int call_id);
  virtual XKVList* retrieve(int call_id);
  virtual XKVList* dtmf(int call_id, const char* digits);
  virtual XKVList* INFO(int call_id, const char* type, const char* body);
  virtual XKVList* blindXfer(int call_id, const char* destination);
  virtual XKVList* startXfer(int call_id, const char* destination);
  virtual XKVList* transfer(int call_id, int held_call_id);
  // Null when the operation is unknown to the link.
  virtual XKVList* duz(const char* operation, int call_id, XKVList* command);
  virtual XKVList* SIPunreg();
  virtual XKVList* SIPreg();
  virtual XKVList* SIPunsub();
  virtual XKVList* SIPsub();
  virtual KsConnection* GetConnection();
  virtual bool IsInService();
  virtual XKVList* config(XKVList* command);
  // 0, or 4 without a configuration or for a path that names nothing.
  virtual int SetConfigValue(const char* path, const char* value);
  virtual int ReloadConfig();
  virtual void quit();
  virtual int restart();

  // "host:port": connects. 0, or -5 without a ':'.
  int Delegate(const char* host_port);
  // The link works for the account from now on; with acknowledge the controller is told.
  void OnLink(int account_id, int acknowledge);
  // Records a session event of one of the link's calls; answers a pending wait.
  void OnSessionEvent(ks_session_event* event);
  // The one-shot dial options (an XKVList text), cleared by reading them.
  CKSString GetDialOptions();
  // Handles one parsed command; the reply (caller frees) or null when none is due.
  XKVList* ParseCommand(XKVList* command);
  // The call a command names: "id", "ps", "dlg", else the first call matching the letters.
  int FindCall(XKVList* command, int link, const char* letters);
  // Writes one line (CR LF added); 0, or -1 when not connected.
  int Send(const char* line);

  // Hands the event to every link whose account or application connection it concerns.
  static void DispatchSessionEvent(ks_session_event* event);

  const CKSString& DN() const { return m_dn; }
  const CKSString& Host() const { return m_host; }
  int Port() const { return m_port; }
  int Link() const { return m_link; }
  int Handle() const { return m_handle; }
  int AppConnectionId() const { return m_app_id; }
  const CKSString& ServerAddress() const { return m_server_address; }
  const CKSString& ServerTransport() const { return m_server_transport; }

  // ConnLib's callbacks and timer procedures (main loop).
  static int OnConnected(int handle);
  static int OnException(int handle);
  static int OnRequest(int handle, conn_queue* queue);
  static void OnReconnectTimer(void* link);
  static void OnPingTimer(void* link);
  static void OnWaitTimer(void* link);

 protected:
  // The status or id replies of the call verbs.
  XKVList* VerbResult(int result, int call_id);
  // The connection a call verb drives, or null with the refusal to answer.
  KsConnection* VerbConnection(XKVList** refusal);

 private:
  void Connect();
  // Closes the handle (the peer's close, or ours) and runs the disconnect step.
  void CloseLink();
  void DisconnectStep();
  void OnLine(const char* data, int length);
  void RefreshLink();
  void MoveTo(int account_id);
  XKVList* WaitSE(int call_id, XKVList* command);
  // The wait's answer for the call; clears the call's error text and the wait.
  XKVList* WaitReply(int call_id);
  void SendReply(XKVList* reply);
  void ClearWait();

  CKSString m_host;
  int32_t m_port = -1;
  CKSString m_server_address;
  CKSString m_server_transport;
  uint32_t m_wait_timer = 0;
  int32_t m_wait_state = -1;
  int32_t m_wait_call = -1;
  XKVList* m_pending = nullptr;
  CKSString m_dn;
  KsConnection* m_connection;
  int32_t m_app_id;
  int32_t m_link = -1;
  CKSString m_dial_options;
  int64_t m_last_input = 0;
  int32_t m_handle = -1;
  int32_t m_server_count = 0;
  uint32_t m_reconnect_timer = 0;
  uint32_t m_ping_timer = 0;
};

// The link whose server instruction does nothing; the process's one instance has DN
// "null", no connection and application connection id -1.
class NoCTRL : public KSeptCTRL {
 public:
  NoCTRL(const char* dn, KsConnection* connection, int app_connection_id)
      : KSeptCTRL(dn, connection, app_connection_id) {}
  void server(KsConnection*, const char*, const char*) override {}
  static NoCTRL* Instance();
};

// A line as the link logs it: values of keys that name secrets (password, pswd, secret,
// token, ...key) read "*****"; other lines unchanged.
CKSString ks_ctrl_masked(const char* line);
