// The settings of the store and every name each goes by, in one table: the line that
// conn_print_configuration prints, the command-line switch with its environment
// variable, and the option of an application's configuration (section and name). The
// printer and both readers take their names, ranges and saved copies from here; how a
// value is taken stays with the readers (ConnOptionReaders.cpp), in their own order.
#pragma once
#include <stdint.h>

#include "ConnOptions.h"

// Rows in the order of the printed configuration; the rows after kConnOptPrinted are
// not printed.
enum ConnOptionId {
  kConnOptDebugOpen,
  kConnOptDebugSelect,
  kConnOptDebugTimers,
  kConnOptDebugWrite,
  kConnOptDebugSecurity,
  kConnOptDebugApi,
  kConnOptDebugDns,  // the last of the debug switches
  kConnOptDebugAll,
  kConnOptTraceFlags,
  kConnOptSendTimeout,
  kConnOptAsyncDns,
  kConnOptRebindDelay,
  kConnOptPendingWrites,
  kConnOptIpv6,
  kConnOptReuse,
  kConnOptMaxFiles,
  kConnOptMemoryPool,
  kConnOptTimersExtended,
  kConnOptTimersBreakLoop,
  kConnOptTimersWarning,
  kConnOptTimersMaximum,
  kConnOptPrinted,
  kConnOptThrottleLimit = kConnOptPrinted,
  kConnOptHideSensitive,
  kConnOptDnsServer,  // a text for the resolver, not kept in the store
  kConnOptCount,
};

struct ConnOption {
  int32_t conn_options_t::*field;  // null: not kept in the store
  const char* printed;             // the name in the printed configuration and in messages
  bool hex;                        // printed in hex
  const char* flag;                // command-line switch; null: none
  const char* env;                 // the environment variable read when the switch is absent
  const char* section;             // configuration section and option; null: none
  const char* option;
  int32_t conn_options_t::*saved;  // the command-line value, the configuration's default
  // Accepted values where the readers check a range, and the upper bound that the
  // "out of range" message shows.
  int32_t low;
  int32_t high;
  int32_t shownHigh;
};

const ConnOption& conn_option(ConnOptionId id);
