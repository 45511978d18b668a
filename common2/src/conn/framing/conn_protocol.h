// Protocol kinds, names and descriptors of the connection library, the default
// protocols of clients and servers, and putting a protocol on a connection. The
// defaults live with the settings store: written from the control thread, no lock.
#pragma once
#include <stdint.h>

typedef int CONN_HANDLE;
typedef struct XKVList XKVList;

// Protocol kinds (protocol ids).
enum {
  CONN_PROTO_UNKNOWN = -1,
  CONN_PROTO_DEFAULT = 0,
  CONN_PROTO_TCP = 1,
  CONN_PROTO_UDP = 2,
  CONN_PROTO_SIMPLE = 3,
  CONN_PROTO_ADDP = 4,
  CONN_PROTO_KPL = 5,
  CONN_PROTO_EXT = 6,
  CONN_PROTO_HELLO = 7,
  CONN_PROTO_STAT = 8,
  CONN_PROTO_SETUP = 9,
  CONN_PROTO_SOCKET = 10,
  CONN_PROTO_FD = 11,
};

// Control commands that carry protocols.
#define CONNLIB_SET_PROTOCOL 3002
#define PROTOCOL_CONFIGURE 2001

// A protocol descriptor: the handler table of an application's own framing. Each
// handler receives the connection's legacy record first. The built-in descriptors
// have no handlers; only their identity counts.
typedef struct protocol {
  int (*initialise)(void* record);
  void (*dispose)(void* record);
  int (*scan)(void* record, const char* data, int length);
  int (*extract)(void* record, const char* data, int n, char** packet, int* packet_length);
  int (*encode)(void* record, const char* data, int length, char** out, int* out_length);
  void (*configure)(void* record, XKVList* params);
  int (*encoded_size)(void* record, const char* data, int length);
  void (*encode_into)(void* record, const char* data, int length, char* buffer, int zero, int size);
} protocol;

extern "C" {

// Names compare case-insensitively ("_" equals "-"). Null is "simple".
int conn_protocol_by_name(const char* name);
protocol* conn_protocol_descriptor(const char* name);
int conn_protocol_kind_of(const protocol* descriptor);
const char* conn_protocol_kind_name(int kind);
// The kind of a received stream from its first bytes; -1 when unknown.
int conn_classify_protocol(const void* bytes, int count);

void conn_set_default_client_protocol(protocol* descriptor);
protocol* conn_swap_default_client_protocol(protocol* descriptor);
protocol* conn_default_client_protocol(void);
void conn_set_default_server_protocol(protocol* descriptor);
protocol* conn_default_server_protocol(void);
int conn_client_name_ok(const char* name);
int conn_server_name_ok(const char* name);

// Reads "protocol" of a configuration-file section: "addp" also saves the section's
// options as client parameters. 0, or -1 for an unknown protocol.
int conn_setup_client_protocol(const char* section);
// A copy the caller frees, or null.
XKVList* conn_client_protocol_params(void);
void conn_clear_client_protocol_params(void);

// 0 or -1.
int conn_set_protocol(CONN_HANDLE handle, protocol* descriptor);
int conn_configure_protocol(CONN_HANDLE handle, XKVList* params);
int setup_protocol(CONN_HANDLE handle, XKVList* params);

}  // extern "C"
