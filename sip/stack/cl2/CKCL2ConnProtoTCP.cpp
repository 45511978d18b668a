/*
 * Opens, accepts and drains TCP connections for a CL2 handler on top of the conn library. Connect
 * and Listen go through their WithParams forms, which work on a private copy of the parameter list
 * and free it before returning. An outgoing socket gets its request handler only in OnConnected,
 * while accepted and listening sockets get theirs at once. Received data waits in a conn_queue
 * until DrainQueue hands it to the owner with the peer address that OnConnected stored.
 */
#include "CKCL2ConnProtoTCP.h"

#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

#include "CKCL2ConnProtocolHandler.h"
#include "util/CKSIPConfiguration.h"
#include "common2/src/conn/api/conn_connection.h"
#include "conn_local_address.h"
#include "common2/src/conn/options/conn_params.h"
#include "common2/src/conn/framing/conn_protocol.h"
#include "common2/src/conn/ports/conn_queue.h"
#include "common2/src/conn/ports/conn_socket.h"
#include "platform/net/plat_socket.h"
#include "common2/src/base/xkvlist.h"

namespace {

// The caller's parameters copied, or a new list; none when neither can be had.
XKVList* copy_params(XKVList* params) { return params ? xkvlist_copy(params) : xkvlist_new(); }

// Replaces the key's value, or adds the key.
void put_string(XKVList* list, const char* key, const char* text) {
  // A result of 0 from the set call is taken as a missing key, so the add happens only then and
  // the key is not entered twice.
  if (xkvlist_set_string(list, key, text) == 0) xkvlist_add_string(list, key, text);
}
void put_int(XKVList* list, const char* key, int value) {
  if (xkvlist_set_int(list, key, value) == 0) xkvlist_add_int(list, key, value);
}

// The "transport" sub-list, made when missing; none when it cannot be had.
XKVList* transport_of(XKVList* list) {
  int flag = 0;
  XKVList* t = xkvlist_get_list(list, "transport", &flag);
  if (t) return t;
  if (flag != 0) return nullptr;  // a "transport" that is no list
  t = xkvlist_new();
  if (!t) return nullptr;
  // Once the add answers 1 the sub-list belongs to the parent and goes with it; on any other
  // result it is still ours to free.
  if (xkvlist_add_list_ref(list, "transport", t) != 1) {
    xkvlist_free(t);
    return nullptr;
  }
  return t;
}

}  // namespace

int CKCL2ConnProtoTCP::Connect(const char* host, int port, cl2_socket_cb connectCb, cl2_socket_cb exceptionCb,
                               cl2_socket_cb inputCb, cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) {
  return ConnectWithParams(host, port, nullptr, connectCb, exceptionCb, inputCb, outputCb, requestCb, user);
}

int CKCL2ConnProtoTCP::ConnectWithParams(const char* host, int port, XKVList* params, cl2_socket_cb connectCb,
                                         cl2_socket_cb exceptionCb, cl2_socket_cb, cl2_socket_cb, cl2_request_cb,
                                         void* user) {
  // All edits below go to this copy, so the caller's list stays as it was and can be used again.
  // Every path after this point must reach the xkvlist_free.
  XKVList* list = copy_params(params);
  if (!list) return -1;
  char portText[16];
  snprintf(portText, sizeof(portText), "%d", port);
  put_string(list, "host", host ? host : "");
  put_string(list, "port", portText);
  put_string(list, "protocol", "tcp");
  if (!m_localAddress.IsEmpty()) {
    // Without a transport sub-list the connection is still tried, just not from the configured
    // local address. Port 0 leaves the source port to the system.
    if (XKVList* t = transport_of(list)) {
      put_string(t, "address", m_localAddress.GetString());
      put_int(t, "port", 0);
    }
  }
  // The request callback comes with OnConnected, once the connection is up.
  int socket = conn_connect(1, list, connectCb, exceptionCb, static_cast<conn_queue*>(user));
  // Handle 0 counts as valid here; only negative values mean failure.
  if (socket >= 0 && s_tos != 0) ApplyTOS(socket);
  xkvlist_free(list);
  return socket;
}

int CKCL2ConnProtoTCP::Close(int socket) { return conn_close(socket); }

int CKCL2ConnProtoTCP::AttachAccepted(int socket, cl2_socket_cb exceptionCb, cl2_socket_cb, cl2_socket_cb,
                                      cl2_request_cb requestCb, void* user) {
  conn_set_protocol(socket, conn_protocol_descriptor("stream"));
  conn_set_exception_handler(socket, exceptionCb);
  conn_set_request_handler(socket, requestCb);
  connection* record = conn_get_connection(socket);
  if (!record) return -1;
  // An accepted connection starts on its listener's queue: what already waits there
  // for this socket moves along.
  conn_queue* queue = static_cast<conn_queue*>(user);
  // Must run before the record's queue is replaced on the next line, since the old queue is known
  // only from there. With no old queue, or the same one, there is nothing to move.
  if (queue && record->queue && record->queue != queue) conn_queue_move_socket(queue, record->queue, socket);
  record->queue = queue;
  return socket;
}

int CKCL2ConnProtoTCP::Listen(int port, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb,
                              cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) {
  return ListenWithParams(port, nullptr, acceptCb, exceptionCb, inputCb, outputCb, requestCb, user);
}

int CKCL2ConnProtoTCP::ListenWithParams(int port, XKVList* params, cl2_socket_cb acceptCb,
                                        cl2_socket_cb exceptionCb, cl2_socket_cb, cl2_socket_cb,
                                        cl2_request_cb requestCb, void* user) {
  XKVList* list = copy_params(params);
  if (!list) return -1;
  if (!m_localAddress.IsEmpty()) {
    if (XKVList* t = transport_of(list)) put_string(t, "address", m_localAddress.GetString());
  }
  conn_params_set_port_backlog(list, port, 5);
  int socket = conn_create_server(1, list, acceptCb, exceptionCb, static_cast<conn_queue*>(user));
  // A listen whose bind failed may still answer a handle, with a rebind timer behind it
  // and no port bound: that is no listener, and the caller must hear so.
  int bound = 0;
  // For port 5060 only a bound port of 5060 passes; for port 0 any positive bound port does,
  // because the system picks it. Otherwise the handle is closed and the caller gets -1.
  if (socket >= 0 && (ConnControlGetSockPort(socket, &bound) != 0 || bound <= 0 || (port != 0 && bound != port))) {
    conn_close(socket);
    socket = -1;
  }
  if (socket >= 0) {
    conn_set_protocol(socket, conn_protocol_descriptor("stream"));
    conn_set_request_handler(socket, requestCb);
    if (s_tos != 0) ApplyTOS(socket);
  }
  xkvlist_free(list);
  return socket;
}

int CKCL2ConnProtoTCP::OnConnected(int socket, cl2_request_cb requestCb) {
  conn_set_request_handler(socket, requestCb);
  if (socket >= 0 && s_tos != 0) ApplyTOS(socket);
  if (CKSIPConfiguration::Instance()->GetTcpKeepAlive() != 0) {
    int on = 1;
    plat::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, static_cast<int>(sizeof(on)));
  }
  // When the peer lookup fails, the stored address and port keep their earlier values and the
  // result is still 0.
  char text[1024] = "";
  int port = 0;
  if (conn_get_peer_address_text(socket, text, &port) == 0) {
    m_peerAddress = text;
    conn_bracket_ipv6_address(m_peerAddress);
    m_peerPort = static_cast<uint16_t>(port);
  }
  return 0;
}

int CKCL2ConnProtoTCP::DrainQueue(conn_queue* queue) {
  if (!queue) return 0;
  while (conn_queue_node* node = conn_queue_get(queue)) {
    // Kept in a local because OnReceive may destroy this object, after which m_owner can no longer
    // be read. The flag lives on the stack for the same reason.
    CKCL2ConnProtocolHandler* owner = m_owner;
    bool gone = false;
    bool* outer = nullptr;
    if (owner) {
      // The owner sets the flag if it is destroyed during OnReceive. The earlier watcher is kept,
      // since a receiver may drain again from inside its callback and the outer loop needs its own
      // flag back.
      outer = owner->WatchDestruction(&gone);
      owner->OnReceive(node->socket, node->data, node->length, m_peerAddress.GetString(), m_peerPort);
    }
    // Freed before the check, so the node is released on both paths; it has already left the
    // queue.
    conn_queue_free_node(node);
    // The owner, this object and the queue went with a receiver that closed them.
    if (gone) {
      // The inner loop's flag had replaced the outer one, so the news is passed on by hand;
      // otherwise the outer loop would go on using the destroyed owner and queue.
      if (outer) *outer = true;
      return 0;
    }
    if (owner) owner->WatchDestruction(outer);
  }
  return 0;
}

int CKCL2ConnProtoTCP::Write(int socket, const char* data, int length, const char*, int) {
  // Host and port are ignored because a stream has one fixed peer. Any nonzero result of
  // conn_write becomes -1.
  return conn_write(socket, data, length) == 0 ? 0 : -1;
}
