/*
 * Maps request names to service indexes and status codes to reason phrases, and provides header
 * masking and Content-Length parsing for the HTTP layer. A lookup picks the table by method and
 * scans it in order until its -1 row. The user-agent text and the local-address check are
 * process-wide values, set through their setters and read by later calls.
 */
#include "http_service.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "endpoint/core/ks_names.h"

// The length comes from sizeof less the terminating NUL, so "Ping" gives 5 - 1 = 4. This works
// only with string literals; a char pointer would yield the pointer's size.
#define HTTP_ROW(index, name) {index, name, static_cast<int>(sizeof(name) - 1)}

const http_service_row http_get_services[] = {
    HTTP_ROW(HTTP_SVC_PING, "Ping"),
    HTTP_ROW(HTTP_SVC_GET_DN_SIP, "GetDnSIP"),
    HTTP_ROW(HTTP_SVC_GET_SERVER_SIP, "GetServerSIP"),
    HTTP_ROW(HTTP_SVC_GET_OPTIONS, "GetOptions"),
    HTTP_ROW(HTTP_SVC_GET_PING_PERIOD, "GetPingPeriod"),
    HTTP_ROW(HTTP_SVC_GET_VERSION_NUMBER, "GetVersionNumber"),
    HTTP_ROW(HTTP_SVC_GET_SIP_ENDPOINT_PARAMETERS, "GetSIPEndpointParameters"),
    HTTP_ROW(HTTP_SVC_GET_IS_HEADSET_AVAILABLE, "GetIsHeadsetAvailable"),
    HTTP_ROW(HTTP_SVC_GET_IS_MICROPHONE_MUTED, "GetIsMicrophoneMuted"),
    HTTP_ROW(HTTP_SVC_GET_SPEAKER_VOLUME, "GetSpeakerVolume"),
    HTTP_ROW(HTTP_SVC_GET_MICROPHONE_VOLUME, "GetMicrophoneVolume"),
    HTTP_ROW(HTTP_SVC_GET_IS_SPEAKER_MUTED, "GetIsSpeakerMuted"),
    HTTP_ROW(HTTP_SVC_GET_NB_ACTIVE_CALLS, "GetNbActiveCalls"),
    HTTP_ROW(HTTP_SVC_GET_IS_ENDPOINT_ACTIVE, "GetIsEndpointActive"),
    HTTP_ROW(HTTP_SVC_GET_SPEAKER_NAME, "GetSpeakerName"),
    HTTP_ROW(HTTP_SVC_GET_MICROPHONE_NAME, "GetMicrophoneName"),
    HTTP_ROW(HTTP_SVC_GET_RESULT, "GetResult"),
    HTTP_ROW(HTTP_SVC_CURRENT_SESSION, "CurrentSession"),
    HTTP_ROW(HTTP_SVC_LOGIN, "Login"),
    HTTP_ROW(HTTP_SVC_GET_ACTIVE_CALL_UUIDS, "GetActiveCallUUIDs"),
    {-1, nullptr, 0},
};

// Indexes start at 0 again here, so an index means nothing without its table. Adding
// HTTP_POST_SLOT_BASE gives the interface slot: Stream is 12, hence slot 32, after the 20 GET
// services in slots 0 to 19.
const http_service_row http_post_services[] = {
    HTTP_ROW(HTTP_SVC_DISPOSE, "Dispose"),
    HTTP_ROW(HTTP_SVC_MUTE_MICROPHONE, "MuteMicrophone"),
    HTTP_ROW(HTTP_SVC_UNMUTE_MICROPHONE, "UnmuteMicrophone"),
    HTTP_ROW(HTTP_SVC_MUTE_SPEAKER, "MuteSpeaker"),
    HTTP_ROW(HTTP_SVC_UNMUTE_SPEAKER, "UnmuteSpeaker"),
    HTTP_ROW(HTTP_SVC_SET_OPTIONS, "SetOptions"),
    HTTP_ROW(HTTP_SVC_SET_PING_PERIOD, "SetPingPeriod"),
    HTTP_ROW(HTTP_SVC_SET_SIP_ENDPOINT_PARAMETERS, "SetSIPEndpointParameters"),
    HTTP_ROW(HTTP_SVC_SET_SPEAKER_VOLUME, "SetSpeakerVolume"),
    HTTP_ROW(HTTP_SVC_SET_MICROPHONE_VOLUME, "SetMicrophoneVolume"),
    HTTP_ROW(HTTP_SVC_REGISTER_DN, "RegisterDn"),
    HTTP_ROW(HTTP_SVC_UNREGISTER_DN, "UnregisterDn"),
    HTTP_ROW(HTTP_SVC_STREAM, "Stream"),
    HTTP_ROW(HTTP_SVC_SET_RESULT, "SetResult"),
    HTTP_ROW(HTTP_SVC_RELEASE_ACTIVE_CALLS_UUIDS, "ReleaseActiveCallsUUIDs"),
    {-1, nullptr, 0},
};

namespace {

struct reason_row {
  int code;
  const char* text;
};
const reason_row kReasons[] = {
    {200, "OK"},
    {204, "No Content"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {500, "Server Internal Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

// Compares only the row's length, so text after the service name, such as a query, doesn't prevent
// a match. The first hit wins: a row whose name begins another row's name would have to come after
// it. The end row has a null name, so the index is tested before the name is read.
int find_in(const http_service_row* table, const char* name) {
  for (const http_service_row* row = table; row->index != -1; ++row)
    if (strncmp(name, row->name, static_cast<size_t>(row->length)) == 0) return row->index;
  return -1;
}

CKSString g_user_agent;
http_local_ip_check_t g_local_check = nullptr;

}  // namespace

int http_find_service(const char* name, int method) {
  if (!name) return -1;
  switch (method) {
    case HTTP_GET: return find_in(http_get_services, name);
    case HTTP_POST: return find_in(http_post_services, name);
    case HTTP_OPTIONS: {
      // The result doesn't say which table matched: "SetOptions" and "GetVersionNumber" both give
      // 5.
      const int index = find_in(http_post_services, name);
      return index != -1 ? index : find_in(http_get_services, name);
    }
    default: return -1;
  }
}

// Codes missing from the table still get a text, for example "Response Code: 418".
CKSString http_reason_text(int code) {
  for (const reason_row& row : kReasons)
    if (row.code == code) return row.text;
  return CKSString::Sprintf("Response Code: %d", code);
}

void http_set_user_agent(const char* text) { g_user_agent = text ? text : ""; }
const CKSString& http_user_agent() { return g_user_agent; }

void http_set_local_ip_check(http_local_ip_check_t check) { g_local_check = check; }
// An installed check replaces the default entirely; its answer is returned unchanged.
int http_is_local_ip(const char* host) { return g_local_check ? g_local_check(host) : ks_is_local_IP(host); }

// Works line by line on length bytes, so the text needs no terminating NUL. With "Cookie" in
// names, "cookie: abc\r\n" becomes "cookie:*****\r\n".
CKSString http_mask_headers(const char* text, int length, const char* const* names) {
  std::string out;
  int pos = 0;
  while (pos < length) {
    const char* nl = static_cast<const char*>(memchr(text + pos, '\n', static_cast<size_t>(length - pos)));
    // The line includes its newline; a last line without one runs to the end of the text.
    const int stop = nl ? static_cast<int>(nl - text) + 1 : length;
    const char* line = text + pos;
    const int n = stop - pos;
    const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(n)));
    bool masked = false;
    if (colon) {
      const size_t name_length = static_cast<size_t>(colon - line);
      for (const char* const* name = names; *name; ++name) {
        // The lengths must agree first, so "Cookie" doesn't mask a "Cookie2" line.
        if (strlen(*name) == name_length && strncasecmp(line, *name, name_length) == 0) {
          out.append(line, name_length + 1);
          out += "*****";
          // The line end stays.
          int end = n;
          while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
          out.append(line + end, static_cast<size_t>(n - end));
          masked = true;
          break;
        }
      }
    }
    // Lines without a colon, such as a request line or the blank line, and unlisted headers are
    // copied byte for byte.
    if (!masked) out.append(line, static_cast<size_t>(n));
    pos = stop;
  }
  return CKSString(out.data(), static_cast<int>(out.size()));
}

long long http_content_length(const char* text) {
  if (!text) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return -1;
  long long v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Saturates far above any size the parser takes.
    if (v < (1LL << 40)) v = v * 10 + (*text - '0');
  }
  while (*text == ' ' || *text == '\t') ++text;
  // Anything left over rejects the value: "12 " gives 12, but "12 34" and "12\r" give -1, so the
  // line end must be removed beforehand.
  return *text ? -1 : v;
}
