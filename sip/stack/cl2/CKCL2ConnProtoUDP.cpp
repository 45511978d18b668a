/*
 * Opens datagram sockets through the connection library and moves datagrams between them and the
 * owner. A newly opened socket is given the owner's queue as user data; datagrams collect there
 * until the owner calls DrainQueue, which works out each sender and calls the owner's OnReceive.
 * The peer address and port are shared by both directions: connecting sets them to the target, and
 * each drained datagram overwrites them with its sender.
 */
#include "CKCL2ConnProtoUDP.h"

#include "CKCL2ConnProtocolHandler.h"
#include "common2/src/conn/instance/ConnInfo.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "conn_local_address.h"
#include "common2/src/conn/ports/conn_queue.h"
#include "common2/src/base/xkvlist.h"

namespace {

// Library results of 1000 and above are failures.
bool failed(int r) { return r >= 1000; }

// The socket address of a host and port; false when it cannot be had.
bool sockaddr_of(const char* host, int port, CONN_ADDRESS* out) {
  // Two steps: host and port become a library address, which is then turned into the socket form
  // used for binding and writing. If either step fails, the caller gives up before it touches a
  // socket.
  CONN_ADDRESS a;
  if (failed(ConnInitHostPortAddress(&a, host, port))) return false;
  return !failed(ConnAddressGetSockAddr(&a, out));
}

}  // namespace

int CKCL2ConnProtoUDP::Connect(const char* host, int port, cl2_socket_cb connectCb, cl2_socket_cb exceptionCb,
                               cl2_socket_cb inputCb, cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) {
  // Without parameters there is nothing to borrow, so this form opens a new socket.
  return ConnectWithParams(host, port, nullptr, connectCb, exceptionCb, inputCb, outputCb, requestCb, user);
}

// Sends nothing to the target. The connect, input and output callbacks are unused:
// CKCL2Connector::Connect reports a UDP connection itself once this returns.
int CKCL2ConnProtoUDP::ConnectWithParams(const char* host, int port, XKVList* params, cl2_socket_cb,
                                         cl2_socket_cb exceptionCb, cl2_socket_cb, cl2_socket_cb,
                                         cl2_request_cb requestCb, void* user) {
  CONN_ADDRESS target;
  if (!sockaddr_of(host, port, &target)) return -1;
  char text[CONN_ADDRESS_TEXT_SIZE + 1] = "";
  if (failed(ConnAddressGetHost(&target, text, sizeof(text)))) return -1;
  m_peerAddress = text;
  conn_bracket_ipv6_address(m_peerAddress);
  m_peerPort = static_cast<uint16_t>(port);
  if (params) {
    int flag = 0;
    int borrowed = xkvlist_get_int(params, "reuse-udp-listening-socket", &flag);
    // A flag of 1 with the number 7 answers socket 7 and opens nothing.
    // CKCL2Connector::BorrowedSocket makes the same test; the two must agree, or the connector
    // would close the listener's socket as its own.
    if (flag == 1 && borrowed > 0) return borrowed;
  }
  int socket = conn_bind_sockaddr(nullptr, nullptr, exceptionCb, requestCb, static_cast<conn_queue*>(user));
  // The result is ignored, so a socket that refuses the type of service is still used.
  if (socket >= 0 && s_tos != 0) ApplyTOS(socket);
  return socket;
}

// Closes whatever it is given; the connector rules out a borrowed socket before calling.
int CKCL2ConnProtoUDP::Close(int socket) { return conn_close(socket); }

int CKCL2ConnProtoUDP::AttachAccepted(int socket, cl2_socket_cb, cl2_socket_cb, cl2_socket_cb, cl2_request_cb,
                                      void*) {
  return socket;
}

int CKCL2ConnProtoUDP::Listen(int port, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb, cl2_socket_cb inputCb,
                              cl2_socket_cb outputCb, cl2_request_cb requestCb, void* user) {
  return ListenWithParams(port, nullptr, acceptCb, exceptionCb, inputCb, outputCb, requestCb, user);
}

int CKCL2ConnProtoUDP::ListenWithParams(int port, XKVList*, cl2_socket_cb, cl2_socket_cb exceptionCb, cl2_socket_cb,
                                        cl2_socket_cb, cl2_request_cb requestCb, void* user) {
  CONN_ADDRESS a, local;
  if (!m_localAddress.IsEmpty()) {
    // A bind address that cannot be resolved fails the call; it does not fall back to any address.
    if (!sockaddr_of(m_localAddress.GetString(), port, &local)) return -1;
  } else {
    if (failed(ConnInitPortAddress(&a, port)) || failed(ConnAddressGetSockAddrLocal(&a, &local))) return -1;
  }
  CONN_INFO info = {};
  info.flags = 1;
  info.protocol = 2;  // the UDP transport
  CONN_HANDLE socket = -1;
  if (failed(ConnCreateServer(&info, nullptr, &local, 0, &socket))) return -1;
  conn_set_exception_handler(socket, exceptionCb);
  // Received datagrams wait in the owner's queue; the request callback gets it.
  conn_set_input_queue(socket, requestCb, static_cast<conn_queue*>(user));
  if (s_tos != 0) ApplyTOS(socket);
  return socket;
}

int CKCL2ConnProtoUDP::OnConnected(int socket, cl2_request_cb requestCb) {
  if (requestCb) conn_set_request_handler(socket, requestCb);
  return 0;
}

// Takes nodes until the queue is empty. Each node taken is freed once, whether it was delivered,
// had an unreadable sender or found no owner.
int CKCL2ConnProtoUDP::DrainQueue(conn_queue* queue) {
  if (!queue) return 0;
  while (conn_queue_node* node = conn_queue_get(queue)) {
    if (m_owner) {
      uint8_t peer[32] = {};
      CONN_ADDRESS from;
      char text[CONN_ADDRESS_TEXT_SIZE + 1] = "";
      int port = 0;
      // A sender that cannot be read stops the draining; the rest stays queued.
      if (conn_get_peer_data(node, peer) > 999 || failed(ConnInitSocketAddress(&from, peer, 32)) ||
          failed(ConnAddressGetHost(&from, text, sizeof(text))) || failed(ConnAddressGetPort(&from, &port))) {
        conn_queue_free_node(node);
        return 0;
      }
      m_peerAddress = text;
      conn_bracket_ipv6_address(m_peerAddress);
      m_peerPort = static_cast<uint16_t>(port);
      // OnReceive may destroy this object, so what is needed afterwards is kept in locals.
      CKCL2ConnProtocolHandler* owner = m_owner;
      bool gone = false;
      bool* outer = owner->WatchDestruction(&gone);
      owner->OnReceive(node->socket, node->data, node->length, m_peerAddress.GetString(), m_peerPort);
      // The node has left the queue and belongs to this loop, so it is freed even when the owner
      // is gone, but only after the receiver has read its data.
      conn_queue_free_node(node);
      // The owner, this object and the queue went with a receiver that closed them.
      if (gone) {
        // The destructor set only the innermost flag, so an enclosing watcher has to be told from
        // here.
        if (outer) *outer = true;
        return 0;
      }
      // Without this the owner would keep a pointer to a local flag that is about to go out of
      // scope.
      owner->WatchDestruction(outer);
      continue;
    }
    conn_queue_free_node(node);
  }
  return 0;
}

// Resolves the destination on each call and answers 0 for success, not a byte count: a library
// result of 999 gives 0, 1000 gives -1.
int CKCL2ConnProtoUDP::Write(int socket, const char* data, int length, const char* host, int port) {
  if (!data || length == 0 || !host || port <= 0) return -1;
  CONN_ADDRESS to;
  if (!sockaddr_of(host, port, &to)) return -1;
  return failed(ConnWrite(socket, data, length, &to)) ? -1 : 0;
}
