/*
 * Links the core's accounts and calls to the frame. Delegate walks the configured Connectivity
 * sets and makes a connection for each one with a user, which is either opened directly or left to
 * a ZavoCTRL link on the main loop. State and call events may arise on other threads, so they
 * travel to the frame as posted events, and direct row updates are handed to the GUI thread.
 * ZavoEndpoint keeps the default connection and its chooser, while the C handlers at the end turn
 * connector-mode callbacks into the same kinds of events.
 */
#include "ZavoConnection.h"

#include <string.h>
#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/thread.h>

#include <vector>

#include "ZavoAppState.h"
#include "ZavoCTRL.h"
#include "ZavoEvents.h"
#include "ZavoFrame.h"
#include "common2/src/base/cmn_text.h"
#include "endpoint/core/KSeptMLC.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "endpoint/core/KsXML.h"

namespace {

// Passing a null pointer to "%s" is undefined, so the log shows a word in its place.
const char* or_null(const char* text) { return text ? text : "NULL"; }

const char* attribute(KsXML* set, const char* name) {
  if (!set || !set->attributes) return nullptr;
  int flag = 0;
  return xkvlist_get_string(set->attributes, name, &flag);
}

// Slot updates belong to the GUI thread; from another thread (the control link on the
// main loop) they are handed over. The texts are copied for the hand-over.
void update_slot(ZavoConnSlot* slot, int state, int code, const char* text) {
  ZavoFrame* frame = zavo_app().frame.load();
  if (!slot || !frame) return;
  if (wxThread::IsMain()) {
    frame->UpdateConnSlot(slot, state, code, text);
    return;
  }
  // Remembered separately because the string copy cannot tell a null text from an empty one.
  const bool has_text = text != nullptr;
  std::string copy = text ? text : "";
  frame->CallAfter([frame, slot, state, code, has_text, copy] {
    frame->UpdateConnSlot(slot, state, code, has_text ? copy.c_str() : nullptr);
  });
}

void set_slot_labels(ZavoConnSlot* slot, const char* user, const char* server) {
  ZavoFrame* frame = zavo_app().frame.load();
  // Touches the frame directly, so callers have to be on the GUI thread.
  if (slot && frame) frame->SetConnSlotLabels(slot, user, server);
}

}  // namespace

bool zavo_set_is_gateway(KsXML* set) {
  const char* protocol = attribute(set, "protocol");
  return protocol && cmn_stricmp(protocol, "https") == 0;
}

int zavo_slot_status(int activation_flag, int state) {
  // With flag 1, ready gives 1 and trying gives 0; with flag 0, even ready gives -1, because
  // deactivation outweighs the state.
  if (activation_flag <= 0 || state == KS_CONNECTION_DISABLED) return -1;
  if (state == KS_CONNECTION_STANDALONE || state == KS_CONNECTION_READY) return 1;
  return 0;
}

ZavoConnection::ZavoConnection() : KsConnection(-1) {
  ZavoFrame* frame = zavo_app().frame.load();
  // Without a frame the slot stays null, which the row helpers above accept.
  if (frame) m_slot = frame->AddConnSlot(this);
}

ZavoConnection::~ZavoConnection() = default;

int ZavoConnection::open(KsXML* set, KsXML* proxy_section) {
  const char* user = attribute(set, "user");
  const char* server = attribute(set, "server");
  const char* protocol = attribute(set, "protocol");
  ks_log(KS_LOG_INFO, "ZavoConn:Open(user=%s,server=%s)", or_null(user), or_null(server));
  set_slot_labels(m_slot, user, server);
  // The base version is called on purpose: this class's preconfig would label the row "ctrl" and
  // show it as delegating.
  const int r = KsConnection::preconfig(user, proxy_section);
  if (r != KS_SUCCESS) {
    update_slot(m_slot, KS_CONNECTION_FAILED, 0, "config error!");
    return r;
  }
  return connect_configured(server, protocol);
}

int ZavoConnection::preconfig(const char* user, KsXML* proxy_section) {
  // The server is not known yet; the controlling application names it later, so the row shows
  // "ctrl" for now.
  set_slot_labels(m_slot, user, "ctrl");
  const int r = KsConnection::preconfig(user, proxy_section);
  if (r != KS_SUCCESS)
    update_slot(m_slot, KS_CONNECTION_FAILED, 0, "config error!");
  else
    update_slot(m_slot, KS_CONNECTION_TRYING, 0, "delegating...");
  return r;
}

int ZavoConnection::connect_configured(const char* server, const char* protocol) {
  ks_log(KS_LOG_INFO, "ZavoConn:Connect(server=%s,protocol=%s)", or_null(server), or_null(protocol));
  {
    // Held only for the two assignments, so the GUI thread's Server and Protocol calls do not wait
    // while the base connects.
    std::lock_guard<std::mutex> hold(m_texts_lock);
    m_server = server ? server : "";
    m_protocol = protocol ? protocol : "";
  }
  const int r = KsConnection::connect_configured(server, protocol);
  m_activation = 1;
  // Success on a disabled account is shown as disabled, not as connecting. An account that was
  // already initialized counts as connecting below.
  if (r == KS_SUCCESS && GetState() == KS_CONNECTION_DISABLED) {
    PostState(KS_CONNECTION_DISABLED, "disabled");
  } else if (r == KS_SUCCESS || r == KS_ALREADY_INITIALIZED) {
    PostState(KS_CONNECTION_TRYING, "connecting...");
  } else {
    // Back to -1, so GetSlotStatus reports the row as inactive and not merely as unusable.
    m_activation = -1;
    PostState(KS_CONNECTION_FAILED, "config error");
  }
  return r;
}

void ZavoConnection::PostState(int state, const char* text) {
  ks_connection_event record;
  memset(&record, 0, sizeof(record));
  record.account_id = GetAccountId();
  record.text = text;
  record.state = state;
  ZavoConnEvent event(m_slot, record);
  // The core may have reported a newer state of the account before this is handled.
  event.SetLocal();
  zavo_post_to_frame(event);
}

void ZavoConnection::on_connection_event(ks_connection_event* event) {
  // Built from the record itself, as this may run on a core thread and the frame handles the event
  // later.
  if (event) zavo_post_to_frame(ZavoConnEvent(m_slot, *event));
}

void ZavoConnection::on_session_event(ks_session_event* event) {
  if (event) zavo_post_to_frame(ZavoSessionEvent(this, *event));
}

namespace {
std::vector<ZavoConnection*> g_delegated;
std::vector<ZavoCTRL*> g_links;

// The link's socket and timers belong to the main loop.
void delegate_link(void* data) {
  // The pair lives on Delegate's stack, so the call that runs this has to finish before Delegate
  // moves on.
  auto* args = static_cast<std::pair<ZavoCTRL*, const char*>*>(data);
  args->first->Delegate(args->second);
}

void delete_links(void*) {
  for (ZavoCTRL* link : g_links) delete link;
  g_links.clear();
}
}  // namespace

const std::vector<ZavoConnection*>& ZavoConnection::Delegated() { return g_delegated; }

void ZavoConnection::DeleteDelegated() {
  // Links go before connections, because each link holds a plain pointer to its connection.
  ks_mlc_call(&delete_links, nullptr);
  for (ZavoConnection* c : g_delegated) delete c;
  g_delegated.clear();
}

void ZavoConnection::Delegate() {
  ZavoAppState& app = zavo_app();
  // Set before the early return, so the label has a value even without a configuration or
  // endpoint.
  app.connection_kind = u"(SIP)";
  KsEpConfig* config = app.config;
  ZavoEndpoint* endpoint = app.endpoint;
  if (!config || !endpoint) return;
  KsXML* proxy = nullptr;
  // Each step continues from the previous set and refreshes the proxy section that goes with it.
  for (KsXML* set = config->GetConnectivitySet(nullptr, &proxy); set; set = config->GetConnectivitySet(set, &proxy)) {
    const char* user = attribute(set, "user");
    const char* ctrl = attribute(set, "ctrl");
    if (!user || !*user) continue;
    // One gateway set is enough to label the whole program "(WebRTC)"; later SIP sets do not
    // change it back. Sets without a user are skipped before this and have no say.
    if (zavo_set_is_gateway(set)) app.connection_kind = u"(WebRTC)";
    KsConnection* made = endpoint->CreateConnection();
    // Valid because ZavoEndpoint::CreateConnection makes nothing but ZavoConnection objects.
    ZavoConnection* c = static_cast<ZavoConnection*>(made);
    // Listed before it is opened, so a connection whose configuration fails is still found and
    // deleted by DeleteDelegated.
    g_delegated.push_back(c);
    if (!ctrl) {
      c->open(set, proxy);
      continue;
    }
    ks_log(KS_LOG_INFO, "ZavoConn:Delegate(DN=%s,ctrl=%s)", user, ctrl);
    c->preconfig(user, proxy);
    ZavoCTRL* link = new ZavoCTRL(user, c, c->Id());
    g_links.push_back(link);
    std::pair<ZavoCTRL*, const char*> args(link, ctrl);
    ks_mlc_call(&delegate_link, &args);
  }
}

void ZavoConnection::Deactivate() {
  // Only a connection that is not ready has its row set here.
  if (GetState() != KS_CONNECTION_READY) update_slot(m_slot, KS_CONNECTION_SHUTDOWN, 0, "inactive");
  disconnect(0);
  // The flag alone turns the slot status to -1. Server and protocol texts are kept, which is what
  // lets Reconnect work afterwards.
  m_activation = 0;
}

int ZavoConnection::Reconnect() {
  // Copies: connect_configured stores the texts it is given.
  const std::string server = Server();
  const std::string protocol = Protocol();
  // Empty stands for a value that was absent when stored, so it is turned back into null.
  return connect_configured(server.empty() ? nullptr : server.c_str(), protocol.empty() ? nullptr : protocol.c_str());
}

std::string ZavoConnection::Server() const {
  std::lock_guard<std::mutex> hold(m_texts_lock);
  return m_server;
}

std::string ZavoConnection::Protocol() const {
  std::lock_guard<std::mutex> hold(m_texts_lock);
  return m_protocol;
}

int ZavoConnection::GetSlotStatus() { return zavo_slot_status(m_activation, GetState()); }

ZavoEndpoint::~ZavoEndpoint() = default;

KsConnection* ZavoEndpoint::CreateConnection() { return new ZavoConnection; }

void ZavoEndpoint::on_device_event(ks_device_event* event) {
  if (!event) return;
  ks_log(KS_LOG_DEBUG, "on_device_event(action=%d,bitmask=%x)", event->action,
         static_cast<unsigned>(event->dev_type_bitmask));
  // Other device actions are logged and otherwise ignored.
  if (event->action == KS_DEVICE_LIST_CHANGED)
    PostCommand(ZAVO_CMD_DEVICE_LIST_CHANGED);
  else if (event->action == KS_DEVICE_INIT_FAILED)
    PostCommand(ZAVO_CMD_DEVICE_INIT_FAILED);
}

void ZavoEndpoint::PostCommand(int id) { zavo_post_to_frame(wxCommandEvent(wxEVT_MENU, id)); }

KsConnection* ZavoEndpoint::FindConnection(int account_id) { return KsEndpointCore::FindConnection(account_id, 0); }

bool ZavoEndpoint::IsUsable(KsConnection* connection) {
  if (!connection) return false;
  const int state = connection->GetState();
  return state == KS_CONNECTION_STANDALONE || state == KS_CONNECTION_READY;
}

void ZavoEndpoint::SetDefaultConnection(int id) {
  KsConnection* before = m_default;
  // An id without a connection clears the default, since IsUsable rejects null.
  if (id > 0) m_default = FindConnection(id);
  if (!IsUsable(m_default)) m_default = nullptr;
  // Comes after the validation, so the refill can replace a default that was just dropped with the
  // first usable connection. With id 0 the default would stay empty.
  if (id < 0) FillConnectionChoice(nullptr);
  // Compared with the value on entry, so repeated validations that change nothing write no log
  // lines.
  if (m_default == before) return;
  if (!m_default)
    ks_log(KS_LOG_WARN, "no DefaultZavoConn");
  else
    ks_log(KS_LOG_INFO, "DefaultZavoConn=%d,%s", m_default->GetAccountId(), m_default->GetUser().GetString());
}

void ZavoEndpoint::FillConnectionChoice(wxComboBox* box) {
  if (box) m_chooser = box;
  if (!m_chooser) return;
  m_chooser->Clear();
  std::vector<KsConnection*> connections;
  {
    // The list is copied so that the lock is not held while states are queried and the box is
    // filled.
    std::lock_guard<std::mutex> hold(m_connections_lock);
    connections = m_connections;
  }
  int selected = -1;
  int added = 0;
  for (KsConnection* c : connections) {
    if (!IsUsable(c)) continue;
    if (!m_default) m_default = c;
    // The index counts added items, not connections: with A unusable and B and C usable, a default
    // of C is selected at 1, not 2.
    if (c == m_default) selected = added;
    // The box owns the client data and deletes it when cleared, so the items carry the account id
    // and not a connection pointer.
    m_chooser->Append(wxString::FromUTF8(c->GetUser().GetString()), new ZavoIntClientData(c->GetAccountId()));
    ++added;
  }
  if (selected >= 0) m_chooser->SetSelection(selected);
  // With fewer than two entries there is nothing to choose.
  m_chooser->Enable(added >= 2);
}

extern "C" {

void ExitApplicationEventHandler(int* code, int) {
  ks_log(KS_LOG_DEBUG, "ExitApplicationEventHandler()");
  if (!code) return;
  ZavoAppState& app = zavo_app();
  if (*code == KS_EXIT_QUIT) {
    // 0 keeps the program running and only refreshes the tray icon, 1 quits and asks for a
    // relaunch, and other values quit without one.
    if (app.auto_restart != 0) {
      // Set before the quit is posted, so that the quit handler sees it.
      if (app.auto_restart == 1) app.relaunch_requested = true;
      ZavoEndpoint::PostCommand(ZAVO_CMD_QUIT);
    } else if (wxTheApp) {
      // The tray belongs to the GUI thread. The pointer is tested when the call runs, because
      // OnExit may have cleared it by then.
      wxTheApp->CallAfter([] {
        if (zavo_app().refresh_tray) zavo_app().refresh_tray();
      });
    }
  } else if (*code == KS_EXIT_RESTART_CORE) {
    ZavoEndpoint::PostCommand(ZAVO_CMD_RESTART_CORE);
  }
}

void ConnectionEventHandler(ks_connection_event* event, int) {
  ks_log(KS_LOG_DEBUG, "ConnectionEventHandler()");
  // Connector mode has no ZavoConnection behind the event, so no row is named; session events
  // below pass a null connection for the same reason.
  if (event) zavo_post_to_frame(ZavoConnEvent(nullptr, *event));
}

void SessionEventHandler(ks_session_event* event, int) {
  ks_log(KS_LOG_DEBUG, "SessionEventHandler()");
  if (event) zavo_post_to_frame(ZavoSessionEvent(nullptr, *event));
}

void ConnectorEventHandler(ks_connector_event* event, int) {
  ks_log(KS_LOG_DEBUG, "ConnectorEventHandler()");
  if (event) zavo_post_to_frame(ZavoConnectorEvent(*event));
}

}  // extern "C"
