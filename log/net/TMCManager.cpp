/*
 * Keeps one proxy for each management connection and routes ConnLib's events to it by connection
 * handle. AddServer connects a proxy and files it under its handle; the adapters and OnInput look
 * the handle up again for each event, and OnInput turns queued bytes into records for the proxy.
 * The C functions at the end are thin calls on the same map. Looking up a handle does not create a
 * manager, so one whose proxy has gone simply finds nothing.
 */
#include "TMCManager.h"

#include <new>

#include "common2/src/conn/ports/conn_queue.h"

namespace {

TMCManager* g_tmc_manager = nullptr;

TMCServerProxy* tmc_proxy_of(int handle) {
  return g_tmc_manager ? g_tmc_manager->FindServer(handle) : nullptr;
}

}  // namespace

TMCManager* tmc_manager_instance(void) {
  if (!g_tmc_manager) g_tmc_manager = new (std::nothrow) TMCManager();
  return g_tmc_manager;
}

TMCManager* tmc_manager_existing(void) { return g_tmc_manager; }

void tmc_manager_delete(void) {
  TMCManager* m = g_tmc_manager;
  // Cleared before the delete, so a consumer that calls tmc_close_server while its connection is
  // being closed finds no manager and cannot remove nodes from the map the destructor is walking.
  g_tmc_manager = nullptr;
  delete m;
}

TMCManager::TMCManager() { m_proxies.Init(TMC_MANAGER_NODES, TMC_MANAGER_STEP); }

TMCManager::~TMCManager() {
  // Closing tells each consumer (103) while the map still answers for the others.
  for (ProxyMap::Node* n = m_proxies.First(); n; n = ProxyMap::Next(n)) {
    n->value->Close();
    delete n->value;
    n->value = nullptr;
  }
  m_proxies.Clear();
  m_proxies.Destroy();
}

int TMCManager::AddServer(const char* host, int port, TMCBaseConsumer* consumer, int mode,
                          XKVList* parameters) {
  if (!consumer || !host || !host[0] || port <= 0) return -1;
  TMCServerProxy* proxy = new (std::nothrow) TMCServerProxy(this, consumer, parameters);
  if (!proxy) return -1;
  proxy->SetTarget(host, port, mode);
  // The handle is read only after Connect, so the proxy is registered second. A handle already in
  // the map, or a failed insert, undoes the new connection and leaves the existing entry as it
  // was.
  if (proxy->Connect() != 0) {
    delete proxy;
    return -1;
  }
  const int handle = proxy->GetHandle();
  ProxyMap::Node* node = m_proxies.Has(handle) ? nullptr : m_proxies.Insert(handle);
  if (!node) {
    proxy->Close();
    delete proxy;
    return -1;
  }
  node->value = proxy;
  return handle;
}

TMCServerProxy* TMCManager::FindServer(int handle) const {
  ProxyMap::Node* n = m_proxies.Find(handle);
  return n ? n->value : nullptr;
}

int TMCManager::IsRegistered(int handle) const { return m_proxies.Has(handle); }

int TMCManager::RemoveServer(int handle) {
  ProxyMap::Node* n = m_proxies.Find(handle);
  // An unknown handle is not an error, so closing twice does nothing more, even when a consumer
  // closes the same handle again while proxy->Close runs.
  if (!n) return 0;
  TMCServerProxy* proxy = n->value;
  // Out of the map first: what the close reports finds no proxy for the handle.
  m_proxies.Remove(n);
  proxy->Close();
  delete proxy;
  return 0;
}

int TMCManager::PollAll() {
  // Connections are polled one after another, so the waits add up: three idle ones can take 180
  // seconds.
  for (ProxyMap::Node* n = m_proxies.First(); n; n = ProxyMap::Next(n)) tmc_poll_server(n->key);
  return 0;
}

int TMCManager::ReceiveAll() {
  for (ProxyMap::Node* n = m_proxies.First(); n; n = ProxyMap::Next(n)) n->value->Receive();
  return 0;
}

int TMCManager::OnConnected(int handle) {
  TMCServerProxy* proxy = tmc_proxy_of(handle);
  if (!proxy) return -1;
  // The handler is set before the proxy acts on the connection, so input that follows finds it in
  // place.
  conn_set_request_handler(handle, proxy->m_on_input);
  proxy->OnConnected();
  return 0;
}

int TMCManager::OnDisconnected(int handle) {
  TMCServerProxy* proxy = tmc_proxy_of(handle);
  return proxy ? proxy->ConnectionLost() : -1;
}

int TMCManager::OnInput(int, conn_queue* queue) {
  if (!queue) return 0;
  while (conn_queue_node* node = conn_queue_get(queue)) {
    // Looked up for each node, because delivering one record can make the consumer close the
    // connection; later nodes for that handle are then freed without being unpacked.
    TMCServerProxy* proxy = tmc_proxy_of(node->socket);
    // The length bounds the reader: a message that claims more than it holds fails.
    msg_t* message = proxy ? unpack_message(node->data, node->length) : nullptr;
    TMCRecord* r = message ? tmc_record_new() : nullptr;
    if (r && tmc_record_from_kvlist(message, r) == 0) {
      r->connection = node->socket;
      // Deliver takes the record over, so this function frees it only in the other branch.
      proxy->Deliver(r);
    } else {
      tmc_record_free(r);
    }
    if (message) msg_free(message);
    conn_queue_free_node(node);
  }
  return 0;
}

int TMCManager::ConnectedAdapter(int handle) {
  TMCServerProxy* proxy = tmc_proxy_of(handle);
  if (!proxy || !proxy->m_on_connected) return -1;
  return proxy->m_on_connected(handle) == 0 ? 0 : -1;
}

int TMCManager::DisconnectedAdapter(int handle) {
  TMCServerProxy* proxy = tmc_proxy_of(handle);
  if (!proxy || !proxy->m_on_disconnected) return -1;
  return proxy->m_on_disconnected(handle) == 0 ? 0 : -1;
}

extern "C" {

int tmc_open_server(const char* host, int port, tmc_record_callback_t callback, int mode,
                    XKVList* parameters) {
  // AddServer makes the same tests, but a refusal there would leave the new consumer without an
  // owner, so they are made here before it exists.
  if (!callback || !host || !host[0] || port <= 0) return -1;
  TMCManager* manager = tmc_manager_instance();
  if (!manager) return -1;
  TMCSimpleConsumer* consumer = new (std::nothrow) TMCSimpleConsumer(callback);
  if (!consumer) return -1;
  // From here the proxy owns the consumer, also when AddServer deletes the proxy.
  return manager->AddServer(host, port, consumer, mode, parameters);
}

int tmc_open(const char* host, int port, tmc_record_callback_t callback, int mode) {
  return tmc_open_server(host, port, callback, mode, nullptr);
}

int tmc_close_server(int handle) {
  if (TMCManager* manager = tmc_manager_existing()) manager->RemoveServer(handle);
  return 0;
}

int tmc_poll_server(int handle) { return conn_poll_seconds(handle, TMC_POLL_SECONDS, TMC_POLL_FLAGS); }

// The record stays with the caller: TLogNetOutput::SendPending frees its own after this call.
int tmc_send_record(int handle, TMCRecord* record) {
  TMCServerProxy* proxy = record && !tmc_is_invalid_handle(handle) ? tmc_proxy_of(handle) : nullptr;
  return proxy ? proxy->SendRecord(record) : -1;
}

int tmc_send(int handle, int32_t type, int32_t subtype, int32_t flags, int32_t value1, int32_t value2,
             const char* text, const void* payload, int32_t payload_length) {
  TMCServerProxy* proxy = tmc_is_invalid_handle(handle) ? nullptr : tmc_proxy_of(handle);
  return proxy ? proxy->Send(type, subtype, flags, value1, value2, text, payload, payload_length, 0) : -1;
}

// This and the requests below answer -1 when there is no manager or no proxy for the handle;
// otherwise the proxy's own result goes back unchanged.
int tmc_request_201(int handle) {
  TMCServerProxy* p = tmc_proxy_of(handle);
  return p ? p->Request201() : -1;
}

int tmc_request_202(int handle, int32_t number) {
  TMCServerProxy* p = tmc_proxy_of(handle);
  return p ? p->Request202(number) : -1;
}

int tmc_request_203(int handle, int32_t number, const TMCRequestBlock* block) {
  TMCServerProxy* p = tmc_proxy_of(handle);
  return p ? p->Request203(number, block) : -1;
}

int tmc_request_250(int handle) {
  TMCServerProxy* p = tmc_proxy_of(handle);
  return p ? p->Request250() : -1;
}

int tmc_request_251(int handle, int32_t number) {
  TMCServerProxy* p = tmc_proxy_of(handle);
  return p ? p->Request251(number) : -1;
}

int tmc_request_252(int handle, int32_t number, const TMCRequestBlock* block) {
  TMCServerProxy* p = tmc_proxy_of(handle);
  return p ? p->Request252(number, block) : -1;
}

}  // extern "C"
