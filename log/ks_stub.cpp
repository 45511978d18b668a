/*
 * Supplies weak fallbacks: a fixed application-type text, null for both lookups, and a release
 * that does nothing.
 */
#include "ks_stub.h"

extern "C" {

__attribute__((weak)) const char* ks_stub_app_type(int, int) { return "VoIP endpoint"; }

__attribute__((weak)) XKVList* ks_stub_get_options(const void*) { return nullptr; }

__attribute__((weak)) ks_stub_port_entry* ks_stub_get_list(const void*, const void*) {
  return nullptr;
}

__attribute__((weak)) void ks_stub_free_list(ks_stub_port_entry*) {}

}  // extern "C"
