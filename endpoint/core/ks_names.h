// Names of the endpoint's codes and states, as logs, control-link replies and the HTTP
// API show them; "?" (or "unknown") outside the tables.
#pragma once

extern "C" {

const char* ks_result_name(int code);
const char* ks_bool_name(int value);
const char* ks_session_state_name(int state);
// The state whose name equals the text (case-sensitive); 0 when none does.
int ks_session_state_from_name(const char* text);
const char* ks_connection_state_name(int state);
const char* ks_account_op_name(int operation);
const char* ks_dtmf_method_name(int method);
const char* ks_video_state_name(int state);
// 1 when the host resolves to an address of this machine, 0 when to another address,
// -1 when it does not resolve.
int ks_is_local_IP(const char* host);

}  // extern "C"

#include "common2/src/base/CKSString.h"

// A UTF-16 text as a log and a command line carry it: characters 1..127 as themselves,
// every other one as a backslash and its code in hexadecimal; "NULL" for a null text.
CKSString ks_wide_to_text(const char16_t* text);
