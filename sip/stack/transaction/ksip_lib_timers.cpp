/*
 * Keeps one process-wide timer pointer and falls back to the library adapter while it is null.
 */
#include "ksip_lib_timers.h"

namespace {
CKSIPLibTimers* g_installed = nullptr;
}

void ksip_set_lib_timers(CKSIPLibTimers* timers) { g_installed = timers; }

CKSIPLibTimers* ksip_lib_timers() { return g_installed ? g_installed : ksip_conn_lib_timers(); }
