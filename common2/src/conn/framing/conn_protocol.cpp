/*
 * Turns protocol names, received bytes and configuration entries into protocol kinds or
 * descriptors, and puts the chosen descriptor on a connection through ConnIoCtl. The static
 * descriptors are empty tables told apart by address alone, so they must stay single objects.
 * setup_protocol joins the pieces: it resolves the list's "protocol" entry, sets the descriptor,
 * then configures it with the same list. The two default pointers and the saved client parameters
 * are process-wide state that conn_setup_client_protocol replaces.
 */
#include "conn_protocol.h"

#include <stddef.h>
#include <string.h>

#include "api/ConnLibEntry.h"
#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/conf_file.h"
#include "api/conn_trace.h"
#include "common2/src/base/xkvlist.h"

namespace {

protocol g_udp = {};
protocol g_simple = {};
protocol g_setup = {};
protocol g_tcp = {};
protocol g_addp = {};
protocol g_kpl = {};

protocol* g_client_default = nullptr;  // null: simple
protocol* g_server_default = nullptr;  // null: setup
XKVList* g_client_params = nullptr;    // saved by conn_setup_client_protocol

struct ProtocolName {
  const char* name;
  int kind;
  protocol* descriptor;
};

// "default" has no descriptor here because conn_protocol_descriptor looks up the current client
// default at each call. "stream" and "tcp" share one kind and one descriptor, so the kind cannot
// tell which name was used.
const ProtocolName kNames[] = {
    {"simple", CONN_PROTO_SIMPLE, &g_simple},
    {"default", CONN_PROTO_DEFAULT, nullptr},
    {"addp", CONN_PROTO_ADDP, &g_addp},
    {"kpl", CONN_PROTO_KPL, &g_kpl},
    {"tcp", CONN_PROTO_TCP, &g_tcp},
    {"stream", CONN_PROTO_TCP, &g_tcp},
    {"udp", CONN_PROTO_UDP, &g_udp},
};

struct KindName {
  int kind;
  const char* name;
};

const KindName kKindNames[] = {
    {-1, "unknown"}, {0, "default"}, {1, "tcp"},   {2, "udp"},   {3, "simple"}, {4, "addp"},
    {5, "kpl"},      {6, "ext"},     {7, "hello"}, {8, "stat"},  {9, "setup"},  {10, "socket"},
    {11, "fd"},
};

const ProtocolName* find(const char* name) {
  for (const ProtocolName& p : kNames)
    if (cmn_stricmp(name, p.name) == 0) return &p;
  return nullptr;
}

}  // namespace

extern "C" {

int conn_protocol_by_name(const char* name) {
  if (!name) return CONN_PROTO_SIMPLE;
  const ProtocolName* p = find(name);
  // An unlisted name gives -1, while a null name has already given the simple kind; an empty
  // string is looked up like other names.
  return p ? p->kind : CONN_PROTO_UNKNOWN;
}

protocol* conn_protocol_descriptor(const char* name) {
  if (!name) return &g_simple;
  const ProtocolName* p = find(name);
  if (!p) return nullptr;
  if (p->kind == CONN_PROTO_DEFAULT) return conn_default_client_protocol();
  return p->descriptor;
}

int conn_protocol_kind_of(const protocol* descriptor) {
  if (!descriptor) return CONN_PROTO_UNKNOWN;
  if (descriptor == &g_addp) return CONN_PROTO_ADDP;
  if (descriptor == &g_kpl) return CONN_PROTO_KPL;
  if (descriptor == &g_simple) return CONN_PROTO_SIMPLE;
  if (descriptor == &g_tcp) return CONN_PROTO_TCP;
  if (descriptor == &g_setup) return CONN_PROTO_SETUP;
  if (descriptor == &g_udp) return CONN_PROTO_UDP;
  // An address that matches no built-in descriptor is taken to be an application's own handler
  // table.
  return CONN_PROTO_EXT;
}

const char* conn_protocol_kind_name(int kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "invalid";
}

int conn_classify_protocol(const void* bytes, int count) {
  // Two bytes are needed to decide, so a shorter prefix gives -1 just as an unknown one does. For
  // example, "p2" gives 4 (addp), "px" gives -1, and a first byte of 0 gives 3 (simple) whatever
  // follows.
  if (!bytes || count < 2) return -1;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  if (b[0] == 'p') {
    switch (b[1]) {
      case '1':
        return CONN_PROTO_KPL;
      case '2':
        return CONN_PROTO_ADDP;
      case 'H':
        return CONN_PROTO_HELLO;
      case 's':
        return CONN_PROTO_STAT;
      default:
        return -1;
    }
  }
  if (b[0] == 0) return CONN_PROTO_SIMPLE;
  return -1;
}

void conn_set_default_client_protocol(protocol* descriptor) { g_client_default = descriptor; }

protocol* conn_swap_default_client_protocol(protocol* descriptor) {
  // Reads the effective default, so the result is &g_simple even when nothing was set. Passing it
  // back later restores the same behaviour, though the pointer is then no longer null.
  protocol* previous = conn_default_client_protocol();
  g_client_default = descriptor;
  return previous;
}

protocol* conn_default_client_protocol(void) { return g_client_default ? g_client_default : &g_simple; }
void conn_set_default_server_protocol(protocol* descriptor) { g_server_default = descriptor; }
protocol* conn_default_server_protocol(void) { return g_server_default ? g_server_default : &g_setup; }

int conn_client_name_ok(const char* name) {
  return !name || !name[0] || cmn_stricmp(name, "simple") == 0 || cmn_stricmp(name, "addp") == 0;
}

int conn_server_name_ok(const char* name) { return !name || !name[0] || cmn_stricmp(name, "tcp") == 0; }

int conn_set_protocol(CONN_HANDLE handle, protocol* descriptor) {
  if (!descriptor) descriptor = &g_simple;
  int rc = ConnIoCtl(handle, CONNLIB_SET_PROTOCOL, descriptor, sizeof(protocol));
  // Results of 1000 and above count as errors; lower ones, zero or not, become 0.
  return rc >= 1000 ? -1 : 0;
}

int conn_configure_protocol(CONN_HANDLE handle, XKVList* params) {
  // The argument is the address of the list pointer, with the pointer's size, whereas
  // conn_set_protocol passes the descriptor's own address.
  int rc = ConnIoCtl(handle, PROTOCOL_CONFIGURE, &params, sizeof(params));
  return rc >= 1000 ? -1 : 0;
}

// Callers get a copy because the next setup or clear frees the saved list.
XKVList* conn_client_protocol_params(void) { return g_client_params ? xkvlist_copy(g_client_params) : nullptr; }

void conn_clear_client_protocol_params(void) {
  xkvlist_free(g_client_params);
  g_client_params = nullptr;
}

int conn_setup_client_protocol(const char* section) {
  // Parameters of an earlier setup go first, so they cannot outlive it even when the new section
  // is refused. In that case the default protocol itself stays as it was.
  conn_clear_client_protocol_params();
  const char* name = conf_get_option(section, "protocol");
  if (!name || strcmp(name, "default") == 0) {
    conn_set_default_client_protocol(&g_simple);
    return 0;
  }
  if (cmn_stricmp(name, "addp") == 0) {
    conn_set_default_client_protocol(&g_addp);
    g_client_params = conf_get_section_list(section);
    return 0;
  }
  cmn_log(0, "(setup-client-proto) unknown protocol [%s]\n", name);
  return -1;
}

int setup_protocol(CONN_HANDLE handle, XKVList* params) {
  int flag = 0;
  const char* name = params ? xkvlist_get_string(params, "protocol", &flag) : nullptr;
  if (!name) return 0;  // nothing asked for
  if (conn_get_options()->debug_open) conn_trace("setup_protocol(%d, %s)\n", handle, name);
  protocol* descriptor = conn_protocol_descriptor(name);
  if (!descriptor) {
    cmn_log(0, "ERROR: protocol [%s] not supported\n", name);
    return -1;
  }
  // The protocol must be in place before its parameters are sent. If configuring fails, the new
  // protocol is not taken back here.
  if (conn_set_protocol(handle, descriptor) != 0) return -1;
  return conn_configure_protocol(handle, params);
}

}  // extern "C"
