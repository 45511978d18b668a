/*
 * Reads and writes transport settings as named entries of a caller's XKVList, keeping nothing
 * itself. Setters replace the entry under a key or append one, and getters turn a missing or
 * unreadable entry into null or -1. A setter of several keys writes them in sequence and stops at
 * the first failure, so earlier entries stay in the list.
 */
#include "conn_params.h"

#include <stdio.h>

#include "common2/src/base/xkvlist.h"

namespace {

// The first pair of the key takes the value; without one a pair is appended.
int put_int(XKVList* list, const char* key, int value) {
  if (!list) return -1;
  int rc = xkvlist_set_int(list, key, value);
  // A 0 from the set call means that no pair has the key yet; only that answer leads to an add,
  // and other failures are passed on without appending.
  if (rc == 0) rc = xkvlist_add_int(list, key, value);
  return rc == 1 ? 0 : -1;
}

int put_string(XKVList* list, const char* key, const char* value) {
  if (!list) return -1;
  int rc = xkvlist_set_string(list, key, value);
  if (rc == 0) rc = xkvlist_add_string(list, key, value);
  return rc == 1 ? 0 : -1;
}

const char* get_string(XKVList* list, const char* key) {
  if (!list) return nullptr;
  int flag = 0;
  const char* v = xkvlist_get_string(list, key, &flag);
  return flag == 1 ? v : nullptr;
}

}  // namespace

extern "C" {

int conn_params_set_port_backlog(XKVList* list, int port, int backlog) {
  if (put_int(list, "port", port) != 0) return -1;
  // The port is already stored if this step fails. A backlog of -1 leaves an existing "backlog"
  // entry as it was.
  if (backlog != -1 && put_int(list, "backlog", backlog) != 0) return -1;
  return 0;
}

int conn_params_set_port_text(XKVList* list, const char* port, int backlog) {
  if (put_string(list, "port", port) != 0) return -1;
  if (backlog != -1 && put_int(list, "backlog", backlog) != 0) return -1;
  return 0;
}

int conn_params_get_port(XKVList* list) {
  if (!list) return -1;
  int flag = 0;
  // A text port (conn_params_set_port_text) reads through the list's own conversion.
  int port = xkvlist_get_int(list, "port", &flag);
  return flag == 1 ? port : -1;
}

const char* conn_params_get_path(XKVList* list) { return get_string(list, "path"); }

int conn_params_set_host_port(XKVList* list, const char* host, int port) {
  if (put_string(list, "host", host) != 0) return -1;
  return put_int(list, "port", port);
}

int conn_params_set_path(XKVList* list, const char* path) { return put_string(list, "path", path); }

const char* conn_params_get_host(XKVList* list) {
  if (!list) return nullptr;
  int flag = 0;
  const char* host = xkvlist_get_string(list, "host", &flag);
  // Only a flag of 0, no "host" pair, goes on to "hostname"; a "host" that can't be read as a
  // string gives null.
  if (flag != 0) return flag == 1 ? host : nullptr;
  return get_string(list, "hostname");
}

int conn_params_set_transport_address(XKVList* list, const char* address, int port) {
  if (!list) return -1;
  int flag = 0;
  XKVList* transport = xkvlist_get_list(list, "transport", &flag);
  if (flag == -1 || (flag == 1 && !transport)) return -1;  // a "transport" that holds no list
  if (flag == 0) {
    transport = xkvlist_new();
    if (!transport) return -1;
    if (xkvlist_add_list_ref(list, "transport", transport) != 1) {
      // The new list is still owned here because the attach failed. Once attached, it stays in the
      // parent even when a later step fails.
      xkvlist_free(transport);
      return -1;
    }
  }
  // 16 bytes hold the longest int text, "-2147483648" with 11 characters, and its terminator.
  char text[16];
  snprintf(text, sizeof(text), "%d", port);
  if (put_string(transport, "address", address) != 0) return -1;
  return put_string(transport, "port", text);
}

const char* conn_params_get_address(XKVList* list) { return get_string(list, "address"); }

}  // extern "C"
