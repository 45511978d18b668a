/*
 * Opens an outgoing connection from a private copy of the caller's parameters, with host, port and
 * protocol filled in. With a usable local port range it tries the ports in ascending order until
 * conn_connect gives a socket; otherwise it leaves the local port unset and connects once.
 */
#include "SmConnProtoTCP.h"

#include <stdio.h>

#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/api/conn_connection.h"
#include "core/KSeptBase.h"
#include "signalling/sm_log.h"

namespace {

// Changes an existing entry, or adds one when the key is missing, so repeated calls leave one
// value per key.
void put_string(XKVList* list, const char* key, const char* text) {
  if (xkvlist_set_string(list, key, text) == 0) xkvlist_add_string(list, key, text);
}

// The "transport" sub-list, made when missing; none when a "transport" is no list.
XKVList* transport_of(XKVList* list) {
  // A non-zero flag without a list means the key exists with another type; adding a second
  // "transport" would then be wrong, so null goes back.
  int flag = 0;
  XKVList* t = xkvlist_get_list(list, "transport", &flag);
  if (t || flag != 0) return t;
  t = xkvlist_new();
  if (t && xkvlist_add_list_ref(list, "transport", t) != 1) {
    xkvlist_free(t);
    return nullptr;
  }
  return t;
}

}  // namespace

int SmConnProtoTCP::ConnectWithParams(const char* host, int port, XKVList* params, cl2_socket_cb connectCb,
                                      cl2_socket_cb exceptionCb, cl2_socket_cb, cl2_socket_cb, cl2_request_cb,
                                      void* user) {
  // The copy keeps the port trials out of the caller's list; it is freed on each way out.
  XKVList* list = params ? xkvlist_copy(params) : xkvlist_new();
  if (!list) return -1;
  char text[16];
  snprintf(text, sizeof text, "%d", port);
  put_string(list, "host", host ? host : "");
  put_string(list, "port", text);
  put_string(list, "protocol", "tcp");
  const int low = ks_tcp_port_min.load();
  const int high = ks_tcp_port_max.load();
  int socket = -1;
  // A range with no positive upper end, or one turned upside down, counts as not configured.
  if (high <= 0 || high < low) {
    socket = conn_connect(1, list, connectCb, exceptionCb, static_cast<conn_queue*>(user));
  } else {
    XKVList* transport = transport_of(list);
    if (!transport) {
      xkvlist_free(list);
      return -1;
    }
    if (!m_localAddress.IsEmpty()) put_string(transport, "address", m_localAddress.GetString());
    put_string(transport, "port", "*");
    // With 5000..5002 and 5000 taken, the second pass overwrites the port with 5001 and a socket
    // ends the loop.
    for (int p = low; p <= high && socket < 0; ++p) {
      snprintf(text, sizeof text, "%d", p);
      put_string(transport, "port", text);
      sm_log("trying client-side port %d\n", p);
      socket = conn_connect(1, list, connectCb, exceptionCb, static_cast<conn_queue*>(user));
    }
    if (socket < 0) sm_log("Could not allocate client-side TCP port from range %d..%d\n", low, high);
  }
  if (socket >= 0 && GetTOS() != 0) ApplyTOS(socket);
  xkvlist_free(list);
  return socket;
}
