// The account base as the endpoint core sees it: one SIP (or gateway) account of one
// connection, placed in the core's account table, driven by the main-loop commands and
// asked by the API verbs. The concrete accounts (SIP, WebRTC gateway) derive from it;
// until they exist an installable factory makes the accounts (tests install doubles).
//
// Accounts are created under mxAcct on the caller's thread; everything else of theirs
// runs on the main-loop thread or under mxAcct.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "core/ks_events.h"
#include "core/ks_settings.h"

class KsConnection;

class KSeptAccount {
 public:
  typedef KSeptAccount* (*Factory)(int id, int app_id, const ks_account_settings* settings);
  // The account of a new table slot, made by the installed factory; null without one.
  static KSeptAccount* Create(int id, int app_id, const ks_account_settings* settings);
  // Answers the previous factory.
  static Factory SetFactory(Factory factory);

  KSeptAccount(int id, int app_id);
  // Tells the engine (slot and count), detaches the connection.
  virtual ~KSeptAccount();
  KSeptAccount(const KSeptAccount&) = delete;
  KSeptAccount& operator=(const KSeptAccount&) = delete;

  int Id() const { return m_id; }
  int AppId() const { return m_app_id; }
  KsConnection* Connection() const { return m_connection; }
  void SetConnection(KsConnection* connection) { m_connection = connection; }
  // "%s@%s" of user and server.
  const CKSString& Ident() const { return m_ident; }
  const CKSString& User() const { return m_user; }

  // The account's set-up, SIP stack, listeners and start (on the main loop, under mxAcct);
  // 0 or a negative failure code.
  virtual int Connect();
  // skip: leave without unregistering.
  virtual void Close(int skip);
  // Connection states of the API (ks_connection_state_name).
  virtual int GetState();
  virtual void Register();
  virtual void Unregister();
  virtual void ReRegister();
  virtual void AbortCalls();
  virtual void SubscribeMailboxNow(int mailbox_id);
  virtual void UnsubscribeMailboxNow(int mailbox_id);
  // Below 0: another call is active and cannot be put on hold.
  virtual int AutoHold();
  // The dialog id that the next call of this account will get.
  virtual int NextDialogId();
  // Below 0: already subscribed.
  virtual int PrepareSubscribe();
  virtual int subscribeMailbox(const ks_mailbox_settings* settings, int* mailbox_id);
  virtual int unsubscribeMailbox(int mailbox_id);
  // The account's call chosen by state letters ("Ci!F"); -1 when none.
  virtual int FindCall(const char* letters);
  virtual int FindDialogRef(const char* reference);
  virtual void MoveHistory(int previous_link);
  // Raises the account's event on its connection.
  virtual void ConnectionEvent(ks_connection_event* event);
  virtual void SessionEvent(ks_session_event* event);

  // The texts a connection stores for its calls (SetMediaFile).
  CKSString m_play_file;
  CKSString m_record_file;

 protected:
  int m_id;
  int m_app_id;
  KsConnection* m_connection;
  CKSString m_ident;
  CKSString m_user;
};
