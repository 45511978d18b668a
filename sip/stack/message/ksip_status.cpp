/*
 * Answers a status code with its reason phrase and a complete status line, both with their
 * lengths. The rows are written as a plain list and spread at start-up over a table indexed by the
 * code's remainder, so a lookup is one division and one comparison. The table does not change
 * after that, and the entries handed out point into static storage, so callers may keep them but
 * must not free them.
 */
#include "ksip_status.h"

#include <string.h>

namespace {

struct StatusRow {
  int32_t code;
  const char* reason;
  const char* line;
};

// Joins the literals at compile time: (486, "Busy Here") gives the line "SIP/2.0 486 Busy Here"
// with CR LF. The code must be written as a bare number, because its spelling goes into the text.
#define KSIP_ROW(code, reason) {code, reason, "SIP/2.0 " #code " " reason "\r\n"}

// The reason of 200 is "Ok" while its status line says "OK".
static const StatusRow kRows[] = {
    KSIP_ROW(100, "Trying"),
    KSIP_ROW(180, "Ringing"),
    KSIP_ROW(181, "Call Is Being Forwarded"),
    KSIP_ROW(182, "Queued"),
    KSIP_ROW(183, "Session Progress"),
    {200, "Ok", "SIP/2.0 200 OK\r\n"},
    KSIP_ROW(202, "Accepted"),
    KSIP_ROW(300, "Multiple Choices"),
    KSIP_ROW(301, "Moved Permanently"),
    KSIP_ROW(302, "Moved Temporarily"),
    KSIP_ROW(303, "See Other"),
    KSIP_ROW(305, "Use Proxy"),
    KSIP_ROW(380, "Alternative Service"),
    KSIP_ROW(400, "Bad Request"),
    KSIP_ROW(401, "Unauthorized"),
    KSIP_ROW(402, "Payment Required"),
    KSIP_ROW(403, "Forbidden"),
    KSIP_ROW(404, "Not Found"),
    KSIP_ROW(405, "Method Not Allowed"),
    KSIP_ROW(406, "Not Acceptable"),
    KSIP_ROW(407, "Proxy Authentication Required"),
    KSIP_ROW(408, "Request Timeout"),
    KSIP_ROW(409, "Conflict"),
    KSIP_ROW(410, "Gone"),
    KSIP_ROW(411, "Length Required"),
    KSIP_ROW(413, "Request Entity Too Large"),
    KSIP_ROW(414, "Request-URI Too Large"),
    KSIP_ROW(415, "Unsupported Media Type"),
    KSIP_ROW(416, "Unsupported URI Scheme"),
    KSIP_ROW(420, "Bad Extension"),
    KSIP_ROW(421, "Extension Required"),
    KSIP_ROW(422, "Session Interval Too Small"),
    KSIP_ROW(423, "Interval Too Brief"),
    KSIP_ROW(480, "Temporarily not available"),
    KSIP_ROW(481, "Call Leg/Transaction Does Not Exist"),
    KSIP_ROW(482, "Loop Detected"),
    KSIP_ROW(483, "Too Many Hops"),
    KSIP_ROW(484, "Address Incomplete"),
    KSIP_ROW(485, "Ambiguous"),
    KSIP_ROW(486, "Busy Here"),
    KSIP_ROW(487, "Request Terminated"),
    KSIP_ROW(488, "Not Acceptable Here"),
    KSIP_ROW(489, "Bad Event"),
    KSIP_ROW(491, "Request Pending"),
    KSIP_ROW(493, "Undecipherable"),
    KSIP_ROW(500, "Server Internal Error"),
    KSIP_ROW(501, "Not Implemented"),
    KSIP_ROW(502, "Bad Gateway"),
    KSIP_ROW(503, "Service Unavailable"),
    KSIP_ROW(504, "Server Time-out"),
    KSIP_ROW(505, "Version Not Supported"),
    KSIP_ROW(513, "Message Too Large"),
    KSIP_ROW(600, "Busy Everywhere"),
    KSIP_ROW(603, "Decline"),
    KSIP_ROW(604, "Does not exist anywhere"),
    KSIP_ROW(606, "Not Acceptable"),
};

#undef KSIP_ROW

struct StatusTable {
  TKSIPStatusEntry slots[KSIP_STATUS_SLOTS];
  StatusTable() {
    // Leaves code 0 in the unused slots, which no code that passes the range check can equal.
    memset(slots, 0, sizeof(slots));
    for (const StatusRow& row : kRows) {
      // Nothing here detects a collision, so a new code must not share its remainder with a
      // present one: 363 would land in slot 37 and overwrite 200.
      TKSIPStatusEntry& e = slots[row.code % KSIP_STATUS_SLOTS];
      e.code = row.code;
      e.reason = row.reason;
      e.reason_length = static_cast<int32_t>(strlen(row.reason));
      e.line = row.line;
      // Counts the CR LF too: the line of 200 has length 16.
      e.line_length = static_cast<int32_t>(strlen(row.line));
    }
  }
};

// Being local to the function, the table is also ready for a caller that runs earlier in start-up
// than g_filled.
const StatusTable& table() {
  static const StatusTable t;
  return t;
}

// Filled before main, so that lookups on the stack's thread never race the set-up.
const StatusTable& g_filled = table();

}  // namespace

extern "C" {

const TKSIPStatusEntry* ksip_status_entry(int code) {
  // Also keeps negative codes out, whose remainder would be a negative index.
  if (code < 100 || code > 606) return nullptr;
  const TKSIPStatusEntry& e = table().slots[code % KSIP_STATUS_SLOTS];
  // Different codes share a slot: 260 and 423 both give 97, and only 423 is held there.
  return e.code == code ? &e : nullptr;
}

}  // extern "C"
