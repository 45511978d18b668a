// The HTTP API's tables and small process-wide values: the GET and POST service
// tables and their lookup, the reason phrases, the user-agent text of the replies, the
// source check's address test (a seam for tests), and the trace masks. Main-loop
// thread, apart from the set-up calls made before the listener starts.
#pragma once

#include "common2/src/base/CKSString.h"

// Method codes of the parser; HTTP_METHOD_NONE after every reset.
enum { HTTP_GET = 0, HTTP_PUT = 1, HTTP_DELETE = 2, HTTP_POST = 3, HTTP_OPTIONS = 4, HTTP_METHOD_NONE = 5 };

// POST service n is interface slot HTTP_POST_SLOT_BASE + n.
#define HTTP_POST_SLOT_BASE 20

// Service indexes (the position of the row's service in IKsConnServices).
enum {
  HTTP_SVC_PING = 0,
  HTTP_SVC_GET_DN_SIP,
  HTTP_SVC_GET_SERVER_SIP,
  HTTP_SVC_GET_OPTIONS,
  HTTP_SVC_GET_PING_PERIOD,
  HTTP_SVC_GET_VERSION_NUMBER,
  HTTP_SVC_GET_SIP_ENDPOINT_PARAMETERS,
  HTTP_SVC_GET_IS_HEADSET_AVAILABLE,
  HTTP_SVC_GET_IS_MICROPHONE_MUTED,
  HTTP_SVC_GET_SPEAKER_VOLUME,
  HTTP_SVC_GET_MICROPHONE_VOLUME,
  HTTP_SVC_GET_IS_SPEAKER_MUTED,
  HTTP_SVC_GET_NB_ACTIVE_CALLS,
  HTTP_SVC_GET_IS_ENDPOINT_ACTIVE,
  HTTP_SVC_GET_SPEAKER_NAME,
  HTTP_SVC_GET_MICROPHONE_NAME,
  HTTP_SVC_GET_RESULT,
  HTTP_SVC_CURRENT_SESSION,
  HTTP_SVC_LOGIN,
  HTTP_SVC_GET_ACTIVE_CALL_UUIDS,
};
enum {
  HTTP_SVC_DISPOSE = 0,
  HTTP_SVC_MUTE_MICROPHONE,
  HTTP_SVC_UNMUTE_MICROPHONE,
  HTTP_SVC_MUTE_SPEAKER,
  HTTP_SVC_UNMUTE_SPEAKER,
  HTTP_SVC_SET_OPTIONS,
  HTTP_SVC_SET_PING_PERIOD,
  HTTP_SVC_SET_SIP_ENDPOINT_PARAMETERS,
  HTTP_SVC_SET_SPEAKER_VOLUME,
  HTTP_SVC_SET_MICROPHONE_VOLUME,
  HTTP_SVC_REGISTER_DN,
  HTTP_SVC_UNREGISTER_DN,
  HTTP_SVC_STREAM,
  HTTP_SVC_SET_RESULT,
  HTTP_SVC_RELEASE_ACTIVE_CALLS_UUIDS,
};

struct http_service_row {
  int index;  // -1 ends the table
  const char* name;
  int length;
};
extern const http_service_row http_get_services[];
extern const http_service_row http_post_services[];

// The index of the first row whose name begins the given name (case-sensitive): GET in
// the GET table, POST in the POST table, OPTIONS in the POST table and then the GET
// table; -1 when none matches or for any other method.
int http_find_service(const char* name, int method);
// "Response Code: %d" for a code outside the table.
CKSString http_reason_text(int code);

// The user-agent text of every reply (the connector sets it at each channel start).
void http_set_user_agent(const char* text);
const CKSString& http_user_agent();

// The source check's answer for a peer address: 1 local, 0 not, -1 unresolved.
typedef int (*http_local_ip_check_t)(const char* host);
// Null puts ks_is_local_IP back.
void http_set_local_ip_check(http_local_ip_check_t check);
int http_is_local_ip(const char* host);

// A Content-Length value: digits only, with optional white space around them; -1 for
// anything else (a sign, a second number, no digits), as that would leave the end of
// the body to a guess. Saturates far above any size the parser takes.
long long http_content_length(const char* text);

// The text with the values of the named header lines (names compared without regard
// to case, list ended by null) shown as "*****".
CKSString http_mask_headers(const char* text, int length, const char* const* names);
