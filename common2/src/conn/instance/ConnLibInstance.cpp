/*
 * Resolves the library instance that a C call works on, from a thread-local pointer backed by a
 * process-wide atomic one. A thread has to be bound through ConnSetInstance before
 * conn_set_process_instance can publish its instance to unbound threads. Binding takes a reference
 * and unbinding drops it, while publishing takes none. The I/O stop flag sits beside them and goes
 * one way: once set, nothing clears it.
 */
#include "ConnLibInstance.h"

#include <atomic>

#include "ConnInvalidInstance.h"
#include "ConnLib.h"
#include "api/ConnStatus.h"

namespace {

thread_local ConnLib* t_instance = nullptr;
std::atomic<ConnLib*> g_process_instance{nullptr};
std::atomic<int> g_stop_io_threads{0};

}  // namespace

IConnLib* ConnInvalidLibInstance() {
  static ConnInvalidInstance invalid;
  return &invalid;
}

IConnLib* ConnLibInstance() {
  if (ConnLib* lib = t_instance) return lib;
  if (ConnLib* lib = g_process_instance.load()) return lib;
  return ConnInvalidLibInstance();
}

void ConnForgetProcessInstance(ConnLib* lib) {
  ConnLib* expected = lib;
  // The exchange happens only while the pointer still names lib, so destroying an old instance
  // leaves a newer process instance in place.
  g_process_instance.compare_exchange_strong(expected, nullptr);
}

extern "C" {

int ConnGetInstance(ConnLib** out) {
  ConnLib* lib = t_instance;
  if (!lib) return CONN_ERR_INIT;
  if (out) *out = lib;
  return CONN_SUCCESS;
}

int ConnSetInstance(ConnLib* lib) {
  ConnLib* previous = t_instance;
  // A bound thread must unbind with null before it can bind again.
  if (previous && lib) return CONN_ERR_INTERNAL;
  // Take the new reference first, so that rebinding the same instance cannot free it.
  if (lib) lib->Retain("ConnSetInstance");
  t_instance = lib;
  if (previous) previous->Release("ConnSetInstance");
  return CONN_SUCCESS;
}

int conn_get_process_instance(ConnLib** out) {
  ConnLib* lib = t_instance;
  if (!lib) lib = g_process_instance.load();
  if (!lib) return CONN_ERR_INIT;
  if (out) *out = lib;
  return CONN_SUCCESS;
}

int conn_set_process_instance(void) {
  ConnLib* lib = t_instance;
  if (!lib) return CONN_ERR_INIT;
  g_process_instance = lib;
  return CONN_SUCCESS;
}

void conn_clear_process_instance(void) { g_process_instance = nullptr; }

void conn_stop_io_threads(void) { g_stop_io_threads = 1; }

int conn_io_threads_stopped(void) { return g_stop_io_threads.load(); }

}  // extern "C"
