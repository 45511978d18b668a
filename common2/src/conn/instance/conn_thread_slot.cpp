/*
 * Holds one thread-local pointer; setting it replaces the old one unfreed.
 */
#include "conn_thread_slot.h"

namespace {
thread_local void* t_slot = nullptr;
}  // namespace

extern "C" {

void* conn_thread_slot_get(void) { return t_slot; }
void conn_thread_slot_set(void* value) { t_slot = value; }

}  // extern "C"
