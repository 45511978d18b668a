/*
 * Holds one constant row per setting and hands rows out by reference, so the printer and both
 * readers share names, ranges and store fields. A row reaches the store through pointers to
 * members: a caller applies row.field to g_opt to get at the value, and row.saved to get at the
 * copy kept from the command line. Lookup is plain indexing, which ties the order of the rows to
 * the order of ConnOptionId. The low and high columns carry a range just for send-timeout,
 * rebind-delay and pending-writes; the zeros in other rows are filler and must not be used as
 * bounds.
 */
#include "ConnOptionTable.h"

namespace {

using O = conn_options_t;

// The switch "-conn-debug-securiry" and the message name "enable-memory-poll" (in the
// reader) are spelled as deployed scripts and log watchers know them.
const ConnOption kOptions[kConnOptCount] = {
    // field, printed, hex, switch, environment, section, option, saved, low, high, shown high
    {&O::debug_open, "conn-debug-open", false, "-conn-debug-open", "KCTI_CONN_DEBUG_OPEN", "log", "x-conn-debug-open",
     &O::saved_debug_open, 0, 0, 0},
    {&O::debug_select, "conn-debug-select", false, "-conn-debug-select", "KCTI_CONN_DEBUG_SELECT", "log",
     "x-conn-debug-select", &O::saved_debug_select, 0, 0, 0},
    {&O::debug_timers, "conn-debug-timers", false, "-conn-debug-timers", "KCTI_CONN_DEBUG_TIMERS", "log",
     "x-conn-debug-timers", &O::saved_debug_timers, 0, 0, 0},
    {&O::debug_write, "conn-debug-write", false, "-conn-debug-write", "KCTI_CONN_DEBUG_WRITE", "log",
     "x-conn-debug-write", &O::saved_debug_write, 0, 0, 0},
    {&O::debug_security, "conn-debug-security", false, "-conn-debug-securiry", "KCTI_CONN_DEBUG_SECURITY", "log",
     "x-conn-debug-security", &O::saved_debug_security, 0, 0, 0},
    {&O::debug_api, "conn-debug-api", false, "-conn-debug-api", "KCTI_CONN_DEBUG_API", "log", "x-conn-debug-api",
     &O::saved_debug_api, 0, 0, 0},
    {&O::debug_dns, "conn-debug-dns", true, "-conn-debug-dns", "KCTI_CONN_DEBUG_DNS", "log", "x-conn-debug-dns",
     &O::saved_debug_dns, 0, 0, 0},
    {&O::debug_all, "conn-debug-all", false, "-conn-debug-all", "KCTI_CONN_DEBUG_ALL", "log", "x-conn-debug-all",
     &O::saved_debug_all, 0, 0, 0},
    {&O::trace_flags, "conn-trace-flags", true, nullptr, nullptr, nullptr, nullptr, &O::saved_trace_flags, 0, 0, 0},
    {&O::send_timeout, "send-timeout", false, "-conn-send-timeout", "KCTI_CONN_SEND_TIMEOUT", "common", "send-timeout",
     nullptr, 60, 1799, 1800},
    {&O::async_dns, "enable-async-dns", false, "-enable-async-dns", "KCTI_ENABLE_ASYNC_DNS", "common",
     "enable-async-dns", nullptr, 0, 0, 0},
    {&O::rebind_delay, "rebind-delay", false, "-conn-rebind-delay", "KCTI_CONN_REBIND_DELAY", "common", "rebind-delay",
     nullptr, 0, 600, 600},
    {&O::pending_writes, "pending-writes", false, "-penging-writes", "KCTI_PENDING_WRITES", "common", "pending-writes",
     nullptr, 1, 1024, 1024},
    {&O::ipv6, "enable-ipv6", false, "-conn-ipv6-on", "KCTI_CONN_IPV6_ON", "common", "enable-ipv6", nullptr, 0, 0, 0},
    {&O::reuse, "conn-reuse", false, "-conn-reuse", "KCTI_CONN_REUSEADDR", nullptr, nullptr, nullptr, 0, 0, 0},
    {&O::max_files, "conn-max-files", false, "-conn-max-files", "KCTI_MAX_FILES", nullptr, nullptr, nullptr, 0, 0, 0},
    {&O::memory_pool, "enable-memory-pool", false, "-enable-memory-pool", "KCTI_ENABLE_MEMORY_POOL", "common",
     "enable-memory-pool", nullptr, 0, 0, 0},
    {&O::timers_extended, "extended_timers_processing_enabled", false, "-conn-timers-enable-extended-processing",
     "KCTI_CONN_TIMERS_ENABLE_EXTENDED_PROCESSING", "common", "conn-timers-enable-extended-processing", nullptr, 0, 0,
     0},
    {&O::timers_break_loop, "break_timers_processing_loop", false, "-conn-timers-break-processing-loop",
     "KCTI_CONN_TIMERS_BREAK_PROCESSING_LOOP", "common", "conn-timers-break-processing-loop", nullptr, 0, 0, 0},
    {&O::timers_warning_ms, "warning_timers_processing_timeout_msec", false, "-conn-timers-warning-processing-timeout",
     "KCTI_CONN_TIMERS_WARNING_TIMEOUT", "common", "conn-timers-warning-processing-timeout", nullptr, 0, 0, 0},
    {&O::timers_maximum_ms, "conn-timers-maximum-processing-timeout", false, "-conn-timers-maximum-processing-timeout",
     "KCTI_CONN_TIMERS_MAXIMUM_PROCESSING_TIMEOUT", "common", "conn-timers-maximum-processing-timeout", nullptr, 0, 0,
     0},
    // Not printed. The throttle option is read only while this environment variable is
    // not set (the instance reads it there).
    {&O::throttle_limit, nullptr, false, nullptr, "KCTI_CONN_REQ_THROTTLE_LIMIT", "common",
     "conn-request-throttle-limit", nullptr, 0, 0, 0},
    {&O::hide_sensitive, nullptr, false, nullptr, nullptr, "log-filter", "hide-orklib-sensitive-data", nullptr, 0, 0,
     0},
    {nullptr, nullptr, false, "-dns-server", "KCTI_DNS_SERVER", "common", "dns-server", nullptr, 0, 0, 0},
};

}  // namespace

// There is no bounds check, so id must lie from 0 to kConnOptCount - 1. For example,
// kConnOptSendTimeout is 9 and picks the tenth row, whose accepted range is 60 to 1799. A new
// setting needs its enumerator and its row at the same position: a row out of place still compiles
// but ties names to the wrong field, and a row left out leaves a zero-filled one at the end. The
// table is static, so the reference stays valid for the whole run. Callers must allow for null
// members: the DNS server row has no field, and rows from kConnOptPrinted on have no printed name.
const ConnOption& conn_option(ConnOptionId id) { return kOptions[id]; }
