/*
 * Turns library status codes and operating system socket errors into short names by looking them
 * up in constant tables. A system error takes two steps: it is first mapped to a portable number,
 * and that number then indexes a table of texts. The answers point to string literals, so callers
 * must neither free nor change them. Nothing here is modified at run time, so calls from several
 * threads need no lock.
 */
#include "ConnStatus.h"

#include <stddef.h>

namespace {

struct StatusName {
  int code;
  const char* text;
};

const StatusName kStatusNames[] = {
    {0, "success"},
    {1, "queue_empty"},
    {2, "pending"},
    {1000, "init"},
    {1001, "out of memory"},
    {1002, "protocol"},
    {1003, "listen"},
    {1004, "accept"},
    {1005, "bind"},
    {1006, "connect"},
    {1007, "resolve"},
    {1008, "send"},
    {1009, "recv"},
    {1010, "IO"},
    {1011, "close"},
    {1012, "internal"},
    {1013, "queue"},
    {1014, "arg"},
    {1015, "state"},
    {1016, "command"},
    {1017, "scan"},
    {1018, "destroy"},
    {1019, "timerid"},
    {1020, "notimers"},
    {1022, "ioctl"},
    {1023, "timeout"},
    {1024, "handle"},
    {1025, "aborted"},
    {1026, "security"},
    {1027, "proxy"},
    {1028, "too slow"},
};

// Portable numbers 0 to 40; null rows have no name.
const char* const kErrnoTexts[] = {
    "noerror",         // 0
    "enotsock",        // 1
    "edestaddrreq",    // 2
    "emsgsize",        // 3
    "eprototype",      // 4
    "enotprotopt",     // 5
    "eprotonosupport", // 6
    "esocknosupport",  // 7
    "eopnotsupp",      // 8
    "epfnosupport",    // 9
    "eafnosupport",    // 10
    "eaddrinuse",      // 11
    "eaddrnotavail",   // 12
    "enetdown",        // 13
    "enetunreach",     // 14
    "enetreset",       // 15
    "econnaborted",    // 16
    "econnreset",      // 17
    "enobufs",         // 18
    "eiscon",          // 19
    "enotcon",         // 20
    "eshutdown",       // 21
    "etoomanyrefs",    // 22
    "etimedout",       // 23
    "econnrefused",    // 24
    "ehostdonw",       // 25
    "ehostunreach",    // 26
    "ewouldblock",     // 27
    "ealready",        // 28
    "einprogress",     // 29
    nullptr,           // 30
    nullptr,           // 31
    nullptr,           // 32
    nullptr,           // 33
    nullptr,           // 34
    nullptr,           // 35
    nullptr,           // 36
    nullptr,           // 37
    "badf",            // 38
    "eportunreach",    // 39
    "eacces",          // 40
};

// Several system errors may share one portable number, for example 10060 and 121 both give 23, so
// the mapping cannot be turned back into the system error.
struct ErrnoMap {
  int os_error;
  int portable;
};

// Winsock and Windows errors in the numbers the socket layer reports.
const ErrnoMap kErrnoMap[] = {
    {10038, 1},
    {10039, 2},
    {10040, 3},
    {10041, 4},
    {10042, 5},
    {10043, 6},
    {10044, 7},
    {10045, 8},
    {10046, 9},
    {10047, 10},
    {10048, 11},
    {10049, 12},
    {10050, 13},
    {10051, 14},
    {1231, 14},
    {10052, 15},
    {10053, 16},
    {1236, 16},
    {10054, 17},
    {10055, 18},
    {10056, 19},
    {1230, 19},
    {10057, 20},
    {1229, 20},
    {10058, 21},
    {10059, 22},
    {10060, 23},
    {121, 23},
    {10061, 24},
    {1225, 24},
    {10064, 25},
    {1256, 25},
    {10065, 26},
    {1232, 26},
    {10035, 27},
    {10037, 28},
    {10036, 29},
    {10062, 30},
    {10063, 31},
    {10066, 32},
    {10067, 33},
    {10068, 34},
    {10069, 35},
    {10070, 36},
    {10071, 37},
    {1234, 39},
};

}  // namespace

extern "C" {

// Codes without a row, such as 5, 1021 and 1030, fall through to "unknown".
const char* conn_status_name(int code) {
  for (const StatusName& s : kStatusNames)
    if (s.code == code) return s.text;
  return "unknown";
}

int conn_errno_code(int os_error) {
  // Zero has no row in the map, so without this test "no error" would come out as -1.
  if (os_error == 0) return 0;
  for (const ErrnoMap& m : kErrnoMap)
    if (m.os_error == os_error) return m.portable;
  return -1;
}

const char* conn_errno_text(int portable) {
  // The row position is the portable number, so a new text may only be added at the end or in
  // place of a null row.
  const int count = static_cast<int>(sizeof(kErrnoTexts) / sizeof(kErrnoTexts[0]));
  // The null test matters for 30 to 37, which lie inside the table but have no text.
  if (portable < 0 || portable >= count || !kErrnoTexts[portable]) return "unknown";
  return kErrnoTexts[portable];
}

// For example 10061 becomes 24 and then "econnrefused"; 10062 becomes 30, a null row, and so
// "unknown"; an unmapped error becomes -1, which is "unknown" as well.
const char* conn_errno_name(int os_error) { return conn_errno_text(conn_errno_code(os_error)); }

}  // extern "C"
