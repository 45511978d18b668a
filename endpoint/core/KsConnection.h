// The front end's handle on one account (one DN at one server): configured from a
// connection set, connected (which places the account in the core's table and has the
// main loop connect it), then used to place and control calls. Every verb checks what it
// cheaply can on the caller's thread and posts a main-loop command line.
//
// A command line carries its text up to the line end, so texts holding CR or LF are
// refused (2), except INFO bodies, whose line ends travel escaped.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "core/ks_events.h"

class KSeptAccount;
class KsXML;

// Options of dial and ks_xfer_init.
struct ks_dial_options {
  int32_t video;              // 0 asks for a call without video
  const char* extra_headers;  // may be null
};

class KsConnection {
 public:
  // id < 0: the next of a process-wide counter from 1000.
  explicit KsConnection(int id = -1);
  virtual ~KsConnection();
  KsConnection(const KsConnection&) = delete;
  KsConnection& operator=(const KsConnection&) = delete;

  virtual int open(KsXML* set, KsXML* proxy_section);
  virtual int preconfig(const char* user, KsXML* proxy_section);
  virtual int connect_configured(const char* server, const char* protocol);
  virtual void disconnect(int skip);
  virtual int subscribe(int ignored, int* mailbox_id);
  virtual int unsubscribe();
  virtual void on_connection_event(ks_connection_event* event);
  virtual void on_session_event(ks_session_event* event);
  virtual void OnHook(int value);

  int connect(const char* server, const char* protocol, KsXML* proxy_section);

  CKSString GetUser();
  int GetAccountId();
  int GetState();
  int GetMailboxState();
  KsXML* GetProxySection();
  int GetCallState(int call_id);
  CKSString GetCallProperty(int call_id, const char* header);
  int SetMediaFile(const char* kind, const char* file);
  void Detach();

  int dial(const char* destination, const ks_dial_options* options, long* dialog_id);
  int answer(int call_id, const int* video);
  int hangup(int call_id);
  int hold(int call_id);
  int retrieve(int call_id);
  int send_dtmf(int call_id, const char* digits);
  int send_sip_info(int call_id, const char* content_type, const char* body);
  int one_step_transfer(int call_id, const char* destination);
  int transfer_init(int call_id, const char* destination, const ks_dial_options* options, long* dialog_id);
  int transfer_complete(int call_id, int other_call_id);
  int answer_video_offer(int call_id, int accept);
  int send_video_offer(int call_id);
  int remove_video_stream(int call_id);

  int Id() const { return m_id; }
  KSeptAccount* Account() const { return m_account; }
  int ProxyIndex() const { return m_proxy_index; }
  int MailboxId() const { return m_mailbox_id; }

 protected:
  KSeptAccount* m_account;
  CKSString m_user;
  CKSString m_address;
  int m_id;
  int m_proxy_index;
  int m_mailbox_id;
};

extern "C" {

int ks_hold(int call_id);
int ks_send_dtmf(int call_id, const char* digits);
int ks_send_sip_info(int call_id, const char* content_type, const char* body);
int ks_1step_xfer(int call_id, const char* destination);
int ks_xfer_init(int call_id, const char* destination, const ks_dial_options* options, long* dialog_id);
int ks_xfer_complete(int call_id, int other_call_id);
int ks_answer_video_offer(int call_id, int accept);
int ks_send_video_offer(int call_id);
int ks_remove_video_stream(int call_id);

}  // extern "C"

// The INFO description: the body with CR LF as "»" and a remaining LF as "›", in a list
// (type=..., body=...) in its text form.
CKSString ks_info_description(const char* content_type, const char* body);
