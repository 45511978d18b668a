// Accessors of the parameter lists (XKVList) that describe a transport: "port",
// "backlog", "path", "host"/"hostname", "address" and the nested "transport" list.
// Setters answer 0, or -1 on any failure of the list operations.
#pragma once

typedef struct XKVList XKVList;

extern "C" {

int conn_params_set_port_backlog(XKVList* list, int port, int backlog);  // backlog -1: none
int conn_params_set_port_text(XKVList* list, const char* port, int backlog);
// -1 when missing.
int conn_params_get_port(XKVList* list);
const char* conn_params_get_path(XKVList* list);
int conn_params_set_host_port(XKVList* list, const char* host, int port);
int conn_params_set_path(XKVList* list, const char* path);
// "host", else "hostname"; null when neither.
const char* conn_params_get_host(XKVList* list);
int conn_params_set_transport_address(XKVList* list, const char* address, int port);
const char* conn_params_get_address(XKVList* list);

}  // extern "C"
