// Copying and clearing a CONN_SC_CONFIG whose texts are owned (tstrdup copies).
#pragma once
#include "ISChannel.h"

extern "C" {

// Clears the target, then copies the four texts, the pairs, flags, protocol, pair count
// and client authentication; the parent-engine and reserved words are not copied.
// 0, or 1014 for a null record.
int sc_config_copy(const CONN_SC_CONFIG* source, CONN_SC_CONFIG* target);
// Frees the texts and pairs; pointers null, pair count 0.
void sc_config_clear(CONN_SC_CONFIG* config);
// The value of a pair, or null.
const char* sc_config_pair(const CONN_SC_CONFIG* config, const char* name);

}  // extern "C"
