// Hooks through which the log library asks the endpoint core about applications.
// The definitions here are weak defaults: a strong definition of the same name
// elsewhere in the program takes their place.
#pragma once

struct XKVList;

// An application's port entry as the endpoint core would describe it.
typedef struct ks_stub_port_entry {
  char* port;
  char* transport;
} ks_stub_port_entry;

extern "C" {

// The application-type text printed for a type; "VoIP endpoint" for every table and index.
const char* ks_stub_app_type(int table, int index);
// The transport option list of an application record; none.
XKVList* ks_stub_get_options(const void* application);
// The port entry of an application in a list of application records; none.
ks_stub_port_entry* ks_stub_get_list(const void* list, const void* application);
// Releases an entry from ks_stub_get_list; nothing to release.
void ks_stub_free_list(ks_stub_port_entry* entry);

}  // extern "C"
