// The connection library's per-thread slot: it holds the per-thread record of the
// handler interface. Null in every thread until set; the owner frees what it stores.
#pragma once

extern "C" {

void* conn_thread_slot_get(void);
void conn_thread_slot_set(void* value);

}  // extern "C"
