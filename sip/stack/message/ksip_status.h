// SIP status codes with their reason phrases and ready-made status lines, filled once
// at start-up into a table of 163 slots (slot = code mod 163; no two codes collide).
#pragma once
#include <stdint.h>

#define KSIP_STATUS_SLOTS 163

struct TKSIPStatusEntry {
  int32_t code;        // 0 in an empty slot
  const char* reason;
  int32_t reason_length;
  const char* line;    // "SIP/2.0 <code> <reason>" and CR LF
  int32_t line_length;
};

extern "C" {

// The row of a code between 100 and 606 that the table holds; null otherwise.
const TKSIPStatusEntry* ksip_status_entry(int code);

}  // extern "C"
