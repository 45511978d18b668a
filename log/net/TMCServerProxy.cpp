/*
 * Runs one connection to a management server, from connecting to handing records to a consumer.
 * Connect() opens the connection, and once it is up OnConnected() sends the hello. Outgoing calls
 * run through Send(), which builds a temporary record, and SendRecord(), which packs and writes
 * it. Incoming records pass through Deliver(), which gives them away to the consumer, while
 * closing and loss are reported as records made locally. The handle ties these together: it must
 * be set before anything is sent and kept until the closing record is built.
 */
#include "TMCServerProxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TMCManager.h"
#include "common2/src/conn/framing/conn_protocol.h"
#include "common2/src/conn/ports/conn_queue.h"

namespace {

// xkvlist_set_* replace a pair only; these add it when absent.
void proxy_put_text(XKVList* list, const char* key, const char* text) {
  // A result of 1 means an existing pair was replaced; anything else leads to adding it.
  if (xkvlist_set_string(list, key, text) != 1) xkvlist_add_string(list, key, text);
}

void proxy_put_int(XKVList* list, const char* key, int value) {
  if (xkvlist_set_int(list, key, value) != 1) xkvlist_add_int(list, key, value);
}

}  // namespace

// The proxy keeps its own settings list, so the caller may change or free the one it passed.
TMCServerProxy::TMCServerProxy(TMCManager* manager, TMCBaseConsumer* consumer, XKVList* parameters)
    : m_on_connected(nullptr),
      m_on_disconnected(nullptr),
      m_on_input(nullptr),
      m_mode(TMC_MODE_ASYNC),
      m_state(0),
      m_handle(TMC_INVALID_HANDLE),
      m_consumer(consumer),
      m_manager(manager),
      m_settings(parameters ? xkvlist_copy(parameters) : xkvlist_new()) {
  if (!m_settings) return;
  int host = 0;
  int port = 0;
  xkvlist_find(m_settings, "host", &host);
  xkvlist_find(m_settings, "port", &port);
  // One missing key resets both: a host without a port also ends with port -1, which Connect()
  // refuses.
  if (host != 1 || port != 1) {
    proxy_put_text(m_settings, "host", "");
    proxy_put_int(m_settings, "port", -1);
  }
}

// The consumer is deleted only if it says the proxy owns it. The connection is not closed here;
// Close() does that.
TMCServerProxy::~TMCServerProxy() {
  if (m_settings) xkvlist_free(m_settings);
  if (m_consumer && m_consumer->OwnedByProxy() == 1) delete m_consumer;
}

// An unusable host or port leaves the earlier target in place, but the mode changes either way.
void TMCServerProxy::SetTarget(const char* host, int port, int mode) {
  if (m_settings && host && host[0] && port > 0) {
    proxy_put_text(m_settings, "host", host);
    proxy_put_int(m_settings, "port", port);
  }
  m_mode = mode;
}

int TMCServerProxy::Connect() {
  if (!m_manager || !m_settings) return -1;
  int found = 0;
  const char* host = xkvlist_get_string(m_settings, "host", &found);
  const int port = xkvlist_get_int(m_settings, "port", &found);
  const size_t host_length = host ? strlen(host) : 0;
  // Host names of 1 to 255 characters pass; 256 is refused before ConnLib is called.
  if (host_length < 1 || host_length > TMC_HOST_MAX || port <= 0) return -1;
  // Set before conn_connect because the adapters call through these members.
  m_on_connected = &TMCManager::OnConnected;
  m_on_disconnected = &TMCManager::OnDisconnected;
  m_on_input = &TMCManager::OnInput;
  // In this mode no connected callback is passed, so OnConnected() is called directly below. The
  // handle has to be stored first, since the hello is sent on it.
  if (m_mode == TMC_MODE_SYNC) {
    const int handle = conn_connect(0, m_settings, nullptr, &TMCManager::DisconnectedAdapter, nullptr);
    if (handle < 0) return -1;
    m_handle = handle;
    conn_set_request_handler(handle, m_on_input);
    conn_keep_handle(handle, 1);
    OnConnected();
    return 0;
  }
  if (!m_on_connected || !m_on_disconnected) return -1;
  const int handle = conn_connect(CONN_MODE_ASYNC, m_settings, &TMCManager::ConnectedAdapter,
                                  &TMCManager::DisconnectedAdapter, nullptr);
  // Success here means the attempt has begun. State stays as it was until OnConnected() sets it to
  // 1.
  if (handle < 0) return -1;
  conn_keep_handle(handle, 1);
  m_handle = handle;
  return 0;
}

// The hello repeats the target, with the port as value1 and the host as text. Its send result does
// not affect the return value.
int TMCServerProxy::OnConnected() {
  m_state = 1;
  int found = 0;
  const int port = xkvlist_get_int(m_settings, "port", &found);
  const char* host = xkvlist_get_string(m_settings, "host", &found);
  Send(TMC_TYPE_HELLO, TMC_SUBTYPE_DEFAULT, TMC_FLAG_VALUE1 | TMC_FLAG_TEXT, port, 0, host, nullptr, 0, 0);
  return conn_query_port_flag(m_handle);
}

// State drops to 0 even without a consumer. The record is built here and never sent; its
// connection field needs the handle, so callers must not clear that first.
void TMCServerProxy::OnDisconnected() {
  m_state = 0;
  if (!m_consumer) return;
  TMCRecord* r = tmc_record_new();
  if (!r) return;
  int found = 0;
  const char* host = m_settings ? xkvlist_get_string(m_settings, "host", &found) : nullptr;
  r->type = TMC_TYPE_CLOSED;
  r->flags = TMC_FLAG_VALUE1 | TMC_FLAG_TEXT;
  r->value1 = m_settings ? xkvlist_get_int(m_settings, "port", &found) : 0;
  r->text = host ? strdup(host) : nullptr;
  r->connection = m_handle;
  m_consumer->Deliver(r);
}

// Reports the loss only: state and handle stay unchanged.
int TMCServerProxy::ConnectionLost() {
  if (!m_consumer) return -1;
  TMCRecord* r = tmc_record_new();
  if (!r) return -1;
  r->type = TMC_TYPE_LOST;
  r->connection = m_handle;
  m_consumer->Deliver(r);
  return 0;
}

int TMCServerProxy::Close() {
  // The order matters: OnDisconnected() copies m_handle into its record, so the handle is
  // forgotten last. Without an open connection the consumer still gets its 103.
  if (m_handle != TMC_INVALID_HANDLE) conn_close(m_handle);
  OnDisconnected();
  m_handle = TMC_INVALID_HANDLE;
  return 0;
}

// Takes ownership of the record on every path, so callers must not touch it afterwards.
int TMCServerProxy::Deliver(TMCRecord* record) {
  if (!record || !m_consumer) {
    tmc_record_free(record);
    return -1;
  }
  record->received = tmc_record_now();
  // Done before the hand-over, because the consumer may free the record. A setup value of 65535
  // keeps the protocol, 65536 switches it.
  if (tmc_record_setup_value(record) > TMC_SETUP_SWITCH_ABOVE) setup_protocol(m_handle, m_settings);
  m_consumer->Deliver(record);
  return 0;
}

// The record stays the caller's, though its sent time is overwritten.
int TMCServerProxy::SendRecord(TMCRecord* record) {
  if (!record) return -1;
  record->sent = tmc_record_now();
  msg_t* message = msg_new(record->type);
  if (!message) return -1;
  int result = -1;
  if (tmc_record_to_kvlist(record, message) == 0) {
    const int size = msg_packed_size(message);
    // Up to 65536 bytes are packed into the member buffer, larger messages into a heap block. A
    // size of -1 also picks the member buffer but fails the size > 0 test. Sends on one proxy
    // share that buffer and must not overlap.
    unsigned char* out = size <= TMC_SEND_BUFFER ? m_buffer : static_cast<unsigned char*>(malloc(size_t(size)));
    if (size > 0 && out) {
      const int packed = pack_message(message, out, size);
      if (packed > 0 && conn_write(m_handle, out, packed) == 0) result = packed;
    }
    if (out != m_buffer) free(out);
  }
  msg_free(message);
  return result;
}

// Text and payload are copied, so the caller's pointers need to last just for this call. Text goes
// out only if flags has TMC_FLAG_TEXT; empty text is treated as none.
int TMCServerProxy::Send(int32_t type, int32_t subtype, int32_t flags, int32_t value1, int32_t value2,
                         const char* text, const void* payload, int32_t payload_length, int32_t argument) {
  TMCRecord* r = tmc_record_new();
  if (!r) return -1;
  r->type = type;
  r->subtype = subtype;
  r->flags = flags;
  r->value1 = value1;
  r->value2 = value2;
  r->argument = argument;
  bool made = true;
  if (text && text[0]) made = (r->text = strdup(text)) != nullptr;
  if (made && payload && payload_length > 0) {
    r->payload = malloc(size_t(payload_length));
    made = r->payload != nullptr;
    if (made) {
      memcpy(r->payload, payload, size_t(payload_length));
      r->payload_length = payload_length;
    }
  }
  // A failed copy skips the send but still reaches the free below, which copes with a half-filled
  // record.
  const int result = made ? SendRecord(r) : -1;
  tmc_record_free(r);
  return result;
}

// Without a consumer the queue is left untouched and the result is 0.
int TMCServerProxy::Receive() {
  if (!m_consumer) return 0;
  connection* record = conn_get_connection(m_handle);
  if (!record || !record->queue) return -1;
  while (conn_queue_node* node = conn_queue_get(record->queue)) {
    msg_t* message = unpack_message(node->data, node->length);
    // A message that can't be unpacked ends the loop and leaves later nodes queued, whereas one
    // that fails to convert is dropped and the loop goes on.
    if (!message) {
      printf("Error unpack\n");
      conn_queue_free_node(node);
      return -1;
    }
    TMCRecord* r = tmc_record_new();
    if (!r) {
      msg_free(message);
      conn_queue_free_node(node);
      return -1;
    }
    if (tmc_record_from_kvlist(message, r) != 0) {
      printf("Error convert message\n");
      tmc_record_free(r);
    } else {
      r->connection = m_handle;
      // Deliver() now owns the record, so only the message and the node are freed here.
      Deliver(r);
    }
    msg_free(message);
    conn_queue_free_node(node);
  }
  return 0;
}

// The number travels in the argument field. Without a block, flags is 0 and no optional field is
// sent.
int TMCServerProxy::Request(int32_t type, int32_t number, const TMCRequestBlock* block) {
  if (!block) return Send(type, TMC_SUBTYPE_REQUEST, 0, 0, 0, nullptr, nullptr, 0, number);
  return Send(type, TMC_SUBTYPE_REQUEST, block->flags, block->value1, block->value2, block->text, nullptr, 0,
              number);
}

int TMCServerProxy::Request201() { return Request(TMC_TYPE_REQUEST_201, 0, nullptr); }
int TMCServerProxy::Request202(int32_t number) { return Request(TMC_TYPE_REQUEST_202, number, nullptr); }
// A null block is refused here, because Request() would send it as a request without fields.
int TMCServerProxy::Request203(int32_t number, const TMCRequestBlock* block) {
  return block ? Request(TMC_TYPE_REQUEST_203, number, block) : -1;
}
int TMCServerProxy::Request250() { return Request(TMC_TYPE_REQUEST_250, 0, nullptr); }
int TMCServerProxy::Request251(int32_t number) { return Request(TMC_TYPE_REQUEST_251, number, nullptr); }
int TMCServerProxy::Request252(int32_t number, const TMCRequestBlock* block) {
  return block ? Request(TMC_TYPE_REQUEST_252, number, block) : -1;
}
