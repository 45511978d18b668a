// TMCManager: the process-wide registry of management connections, a map from ConnLib
// connection handle to its TMCServerProxy. It owns the proxies and gives them the three
// callbacks that ConnLib reaches through two small adapters (connected, disconnected)
// and the handle's request handler (input).
//
// No locks: every operation, and every callback, runs on the thread that dispatches
// ConnLib's callbacks and timers; callers keep to that thread.
#pragma once
#include "CKIntMap.h"
#include "TMCServerProxy.h"

#define TMC_MANAGER_NODES 5
#define TMC_MANAGER_STEP 5
#define TMC_POLL_SECONDS 60
#define TMC_POLL_FLAGS 23

class TMCManager {
 public:
  typedef CKIntMap<TMCServerProxy*> ProxyMap;

  TMCManager();
  // Closes and deletes every proxy.
  virtual ~TMCManager();

  // The handle of a new connected (mode 0) or connecting (mode 1) proxy, or -1. The
  // consumer must outlive the proxy unless the proxy owns it.
  int AddServer(const char* host, int port, TMCBaseConsumer* consumer, int mode, XKVList* parameters);
  TMCServerProxy* FindServer(int handle) const;
  int IsRegistered(int handle) const;
  // Closes, deletes and unregisters the proxy; 0 also for an unknown handle.
  int RemoveServer(int handle);
  // The polling path, which the callbacks make unneeded: polls or drains every proxy.
  int PollAll();
  int ReceiveAll();
  int Count() const { return m_proxies.Count(); }
  const ProxyMap& Proxies() const { return m_proxies; }

  // The callbacks given to the proxies.
  static int OnConnected(int handle);
  static int OnDisconnected(int handle);
  static int OnInput(int handle, conn_queue* queue);
  // What ConnLib calls for connection events: look the proxy up and run its stored
  // callback; -1 when the proxy or the callback is missing.
  static int ConnectedAdapter(int handle);
  static int DisconnectedAdapter(int handle);

 protected:
  ProxyMap m_proxies;
};

// Made on first use; null only when out of memory.
TMCManager* tmc_manager_instance(void);
// The instance if one exists, else null; never makes one.
TMCManager* tmc_manager_existing(void);
// Deletes the instance (closing every proxy); the next use makes a new one.
void tmc_manager_delete(void);

extern "C" {

// Opens a connection whose records go to the callback. The handle, or -1 (nothing
// opened) without a callback, with an empty host, a port not above 0 or no manager.
int tmc_open_server(const char* host, int port, tmc_record_callback_t callback, int mode,
                    XKVList* parameters);
int tmc_open(const char* host, int port, tmc_record_callback_t callback, int mode);
// 0.
int tmc_close_server(int handle);
// Polls one connection for up to 60 seconds: conn_poll_seconds's answer.
int tmc_poll_server(int handle);

// Sending on a registered handle: the packed length, or -1 for a missing record, an
// invalid or unregistered handle, or a failed send.
int tmc_send_record(int handle, TMCRecord* record);
int tmc_send(int handle, int32_t type, int32_t subtype, int32_t flags, int32_t value1, int32_t value2,
             const char* text, const void* payload, int32_t payload_length);
int tmc_request_201(int handle);
int tmc_request_202(int handle, int32_t number);
int tmc_request_203(int handle, int32_t number, const TMCRequestBlock* block);
int tmc_request_250(int handle);
int tmc_request_251(int handle, int32_t number);
int tmc_request_252(int handle, int32_t number, const TMCRequestBlock* block);

}  // extern "C"
