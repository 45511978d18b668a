// The GUI's connection (one configured account) and the GUI mode's endpoint core. The
// connection shows itself in its row of the frame's status tab and reports the core's
// account and call events to the frame as posted events; the endpoint makes these
// connections, posts device changes as frame commands and keeps the default connection
// the frame dials through.
//
// Threads: construction, open and the default-connection choice on the GUI thread;
// connect_configured and Deactivate also on the main loop (control link); the event
// overrides on whatever thread raises the change (the main loop as a rule): they only
// build and post events.
#pragma once
#include <wx/clntdata.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/core/KsConnection.h"
#include "endpoint/core/KsEndpointCore.h"

class wxComboBox;
class ZavoConnSlot;
struct ks_connector_event;

class ZavoConnection : public KsConnection {
 public:
  ZavoConnection();
  ~ZavoConnection() override;

  int open(KsXML* set, KsXML* proxy_section) override;
  int preconfig(const char* user, KsXML* proxy_section) override;
  int connect_configured(const char* server, const char* protocol) override;
  void on_connection_event(ks_connection_event* event) override;
  void on_session_event(ks_session_event* event) override;

  // Start-up of GUI mode: one connection per Connectivity set with a user, opened, or only
  // prepared when the set names a controlling application; sets the connection-kind label.
  // GUI thread, once, after the core started.
  static void Delegate();
  // The connections Delegate made, in set order; they live for the process (tests delete
  // them with DeleteDelegated after the core's shutdown).
  static const std::vector<ZavoConnection*>& Delegated();
  // Also deletes the control links (on the main loop while it runs).
  static void DeleteDelegated();

  void Deactivate();
  int Reconnect();
  // 1 usable (standalone or ready), 0 not, -1 inactive (deactivated, never activated,
  // configuration error, or disabled).
  int GetSlotStatus();

  // -1 never connected or configuration error, 1 connected, 0 deactivated.
  int ActivationFlag() const { return m_activation; }
  ZavoConnSlot* Slot() const { return m_slot; }
  // Copies: the control link stores them on the main loop.
  std::string Server() const;
  std::string Protocol() const;

 private:
  // The row update and the event of one outcome of connect_configured.
  void PostState(int state, const char* text);

  mutable std::mutex m_texts_lock;  // m_server and m_protocol
  std::string m_server;
  std::string m_protocol;
  std::atomic<int> m_activation{-1};
  ZavoConnSlot* m_slot = nullptr;
};

// Whether a Connectivity set is a WebRTC-gateway one (protocol "https", any case).
bool zavo_set_is_gateway(KsXML* set);

// The GUI slot status from an activation flag and a connection state (a plain rule).
int zavo_slot_status(int activation_flag, int state);

// An integer on a combo-box item: the account id of a connection, the id of a device.
class ZavoIntClientData : public wxClientData {
 public:
  explicit ZavoIntClientData(int value) : m_value(value) {}
  int Value() const { return m_value; }

 private:
  int m_value;
};

class ZavoEndpoint : public KsEndpointCore {
 public:
  ZavoEndpoint() = default;
  ~ZavoEndpoint() override;

  using KsEndpointCore::FindConnection;

  KsConnection* CreateConnection() override;
  void on_device_event(ks_device_event* event) override;

  // Posts a menu command with the id to the frame; nothing without a frame. Any thread.
  static void PostCommand(int id);
  // id > 0 choose that account's connection; < 0 re-validate and refill the chooser;
  // 0 re-validate only. GUI thread.
  void SetDefaultConnection(int id);
  KsConnection* FindConnection(int account_id);
  // Remembers the chooser when given one, then fills the remembered one.
  void FillConnectionChoice(wxComboBox* box);
  static bool IsUsable(KsConnection* connection);

  KsConnection* DefaultConnection() const { return m_default; }
  wxComboBox* Chooser() const { return m_chooser; }
  // The chooser's window is going.
  void ForgetChooser() { m_chooser = nullptr; }

 private:
  wxComboBox* m_chooser = nullptr;
  KsConnection* m_default = nullptr;
};

// The connector-mode callbacks (context values ignored). Any thread.
extern "C" {
void ExitApplicationEventHandler(int* code, int context);
void ConnectionEventHandler(ks_connection_event* event, int context);
void SessionEventHandler(ks_session_event* event, int context);
void ConnectorEventHandler(ks_connector_event* event, int context);
}
