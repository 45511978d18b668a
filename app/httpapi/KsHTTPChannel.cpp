/*
 * Turns the connector's policy settings into listener settings and runs the HTTP listener's life
 * cycle. The constructor reads everything once, and Start then builds a listener on those
 * settings, which Stop or the destructor destroys. Remote access, the cookie switch, the session
 * id and the origin list sit in file-level variables behind static methods, so they are shared by
 * the whole process and constructing another channel overwrites them.
 */
#include "KsHTTPChannel.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common2/src/base/cmn_text.h"
#include "common2/src/base/ksip_uuid.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/conn/options/ConnOptions.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"

namespace {

const int kMaxSessionID = 47;

bool g_remote_allowed = false;
bool g_session_cookies = false;
bool g_cookie_sent = false;
CKSString g_session_id;
std::vector<std::string> g_origins;

// Looks the name up under policy.connector, so "port" reads policy.connector.port. A missing
// config, a missing value and an empty value all come back as null, which makes callers use their
// defaults.
const char* setting(KsEpConfig* config, const char* name) {
  if (!config) return nullptr;
  const char* v = config->GetValueByPath((std::string("policy.connector.") + name).c_str());
  return v && *v ? v : nullptr;
}
// A decimal setting; negative values count (a port of -1 means no listener).
int int_setting(KsEpConfig* config, const char* name, int fallback) {
  const char* text = setting(config, name);
  if (!text) return fallback;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  // Fails only when no digits were read or the value doesn't fit an int. Text after the number is
  // ignored, so "80x" gives 80.
  if (end == text || v < INT32_MIN || v > INT32_MAX) return fallback;
  return static_cast<int>(v);
}

// A count or a time in seconds: 1 or more, else the default (a day at most, so that
// the time in ms stays an int).
int positive_setting(KsEpConfig* config, const char* name, int fallback, int most) {
  // Too small and too large are treated differently: for request_timeout, 0 gives the default 10,
  // while 100000 is cut to 86400.
  const int v = int_setting(config, name, fallback);
  if (v < 1) return fallback;
  return v > most ? most : v;
}

// Replaces the whole list, so an absent setting leaves no origin allowed. For "a, ,b" the pieces
// are "a", a blank and "b"; the blank is dropped and two entries remain.
void read_origins(const char* text) {
  g_origins.clear();
  if (!text) return;
  const std::string all = text;
  size_t pos = 0;
  // The position may equal the size, which handles a trailing comma as one last empty piece; the
  // step past it then ends the loop.
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    if (comma == std::string::npos) comma = all.size();
    std::string item = all.substr(pos, comma - pos);
    const size_t b = item.find_first_not_of(" \t");
    const size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos) g_origins.push_back(item.substr(b, e - b + 1));
    pos = comma + 1;
  }
}

}  // namespace

// The order of the first 4 and first 6 in the text gives the preference: "ipv4,ipv6" gives 46,
// "6,4" gives 64. Other characters are ignored.
int ks_http_ip_version(const char* text) {
  if (!text || !*text) return 46;
  const char* four = strchr(text, '4');
  const char* six = strchr(text, '6');
  if (four && six) return four < six ? 46 : 64;
  if (four) return 4;
  if (six) return 6;
  return 0;
}

KsHTTPChannel::KsHTTPChannel(KsEpConfig* config) : m_config(config) {
  ks_log(KS_LOG_INFO, "KsHTTPChannel()\n");
  const char* protocol = setting(config, "protocol");
  m_settings.secure = protocol && cmn_stricmp(protocol, "https") == 0;
  if (m_settings.secure) {
    const char* cert = setting(config, "certificate_search_value");
    m_settings.certificate = cert ? cert : "";
  }
  m_settings.port = int_setting(config, "port", 8000);
  // Only the value 1 switches this on; any other number or unreadable text leaves it off, and the
  // listener is then bound locally.
  g_remote_allowed = int_setting(config, "allow_remote_connection", 0) == 1;
  g_session_cookies = int_setting(config, "enable_sessionid", 0) == 1;
  m_settings.bind_local = !g_remote_allowed;
  m_settings.request_timeout_s = positive_setting(config, "request_timeout", 10, 86400);
  m_settings.idle_timeout_s = positive_setting(config, "idle_timeout", 60, 86400);
  m_settings.max_connections = positive_setting(config, "max_connections", 256, 65536);
  g_session_id.Empty();
  g_cookie_sent = false;
  read_origins(setting(config, "allowed_origins"));
  m_settings.ip_version = ks_http_ip_version(setting(config, "ip_versions"));
  // Every result except a plain 4 turns IPv6 on in the connection library, and this happens here,
  // before Start can create a listener.
  if (m_settings.ip_version != 4) {
    XKVList* common = xkvlist_new();
    xkvlist_add_string(common, "enable-ipv6", "1");
    XKVList* options = xkvlist_new();
    xkvlist_add_list_ref(options, "common", common);
    conn_configure_options("KSept", options, 0, 0);
    xkvlist_free(options);
  }
  ks_log(KS_LOG_INFO, "KsHTTPChannel() -- Listen port:%d, Protocol:%s, IPVersion:%d", m_settings.port,
         m_settings.secure ? "https" : "http", m_settings.ip_version);
}

KsHTTPChannel::~KsHTTPChannel() {
  // The listener was given the address of m_settings, so it has to be gone before the members are
  // destroyed.
  Stop();
  ks_log(KS_LOG_INFO, "~KsHTTPChannel()\n");
}

// Returns 0 when listening and 4 when not. A negative port means no listener is wanted and also
// gives 4. Calling it again while a listener exists returns 0 without opening a second one.
int KsHTTPChannel::Start(IKsChannelEvents* events, IKsConnServices* services) {
  m_events = events;
  m_services = services;
  if (m_settings.port < 0) return 4;
  if (m_listener) return 0;
  m_listener = new CHTTPListener(events, services, &m_settings);
  const int r = m_listener->Start();
  if (r >= 0) {
    ks_log(KS_LOG_INFO, "KsHTTPChannel:TCP started (port=%d)\n", m_listener->GetPort());
    return 0;
  }
  ks_log(KS_LOG_ERROR, "KsHTTPChannel:TCP failed (port=%d), %d\n", m_settings.port, r);
  // No listener stays behind a failure: the next start tries the port again.
  delete m_listener;
  m_listener = nullptr;
  return 4;
}

// Can be called repeatedly: the pointer is nulled after the delete, so later calls return at once
// and Start can build a new listener.
void KsHTTPChannel::Stop() {
  if (!m_listener) return;
  m_listener->Stop();
  delete m_listener;
  m_listener = nullptr;
}

void KsHTTPChannel::GenerateNewSessionID() {
  // The sent mark belongs to the old id, so it is cleared even if creating the new one fails.
  g_cookie_sent = false;
  ksip_uuid_t uuid;
  char text[KSIP_UUID_TEXT_SIZE] = "";
  if (ksip_uuid_create(&uuid) != 0 || ksip_uuid_to_string(&uuid, text) != 0) {
    // No id is better than a guessable one: every request then gets a fresh try.
    ks_log(KS_LOG_ERROR, "KsHTTPChannel:GenerateNewSessionID() -- no random source\n");
    g_session_id.Empty();
    return;
  }
  // Takes at most kMaxSessionID characters, and the log line below prints a mask so the id stays
  // out of the logs.
  g_session_id = CKSString(text, static_cast<int>(strnlen(text, kMaxSessionID)));
  ks_log(KS_LOG_INFO, "KsHTTPChannel:GenerateNewSessionID() -- m_sessionID = %s\n", "*****");
}

void KsHTTPChannel::ResetSessionID() {
  g_session_id.Empty();
  g_cookie_sent = false;
  ks_log(KS_LOG_INFO, "KsHTTPChannel:ResetSessionID()");
}

bool KsHTTPChannel::IsRemoteAllowed() { return g_remote_allowed; }
bool KsHTTPChannel::IsSessionCookieOn() { return g_session_cookies; }
// Returns a reference to the shared variable, so its content changes when the id is regenerated or
// reset; copy it to keep a value.
const CKSString& KsHTTPChannel::GetSessionID() { return g_session_id; }
bool KsHTTPChannel::IsCookieSent() { return g_cookie_sent; }
void KsHTTPChannel::SetCookieSent() { g_cookie_sent = true; }

// The comparison is exact, so case, port or a trailing slash make a difference. A null origin is
// refused even when "*" is listed.
bool KsHTTPChannel::IsOriginAllowed(const char* origin) {
  if (!origin) return false;
  for (const std::string& o : g_origins)
    if (o == "*" || o == origin) return true;
  return false;
}
