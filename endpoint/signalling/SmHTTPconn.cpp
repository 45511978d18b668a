/*
 * Carries one HTTP request at a time to a gateway over ConnLib, directly or through a proxy's
 * CONNECT tunnel, and gives the response or the failure to a KrtcClient. Send keeps the request
 * text and opens the connection when idle; events then drive the state from connecting to open, to
 * waiting once a request is written, and back to open when the answer arrives. The framing
 * callbacks cut the received bytes into whole messages before OnData sees them. Events find their
 * connection by serial in a shared table, so an object must be registered there while it lives.
 */
#include "SmHTTPconn.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>

#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_string.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/framing/conn_protocol.h"
#include "core/KsLogger.h"
#include "signalling/KrtcClient.h"
#include "signalling/SIPstackSM.h"
#include "sip/stack/message/CKSIPWURI.h"

namespace {

// ConnLib's event kinds that this connection handles.
enum {
  kEventConnected = 2,
  kEventInput = 3,
  kEventRequests = 4,
  kEventException = 8,
  kEventClosed = 10,
  kEventExpired = 16,
  kEventSecure = 17,
};

// The packet is the library's own buffer, neither copied nor allocated, so there is nothing to
// free; OnData copies the bytes into a CKSString before the client gets them.
int http_frame_extract(void*, const char* data, int n, char** packet, int* packet_length) {
  *packet = const_cast<char*>(data);
  *packet_length = n;
  return 0;
}

int http_frame_encode(void*, const char* data, int length, char** out, int* out_length) {
  // Requests go out as the client wrote them.
  *out = const_cast<char*>(data);
  *out_length = length;
  return 0;
}

int http_frame_initialise(void*) { return 0; }
void http_frame_dispose(void*) {}

protocol g_krtc_protocol = {&http_frame_initialise, &http_frame_dispose, &http_frame_length, &http_frame_extract,
                            &http_frame_encode, nullptr, nullptr, nullptr};

// The live connections by their serial; touched on the main loop only.
std::map<uint32_t, SmHTTPconn*>& registry() {
  // Allocated once and never deleted, so a connection destroyed during process exit can still take
  // itself out of the table.
  static std::map<uint32_t, SmHTTPconn*>* table = new std::map<uint32_t, SmHTTPconn*>;
  return *table;
}
uint32_t g_next_serial = 1;

// The header block's declared body length (any case, blanks before the value); 0 when
// there is none, -1 when it is no number.
long declared_length(const char* data, int header_length) {
  static const char kName[] = "content-length:";
  const int n = static_cast<int>(sizeof(kName)) - 1;
  for (int i = 0; i + n <= header_length; ++i) {
    // A match counts at the start of a line only, so "X-Content-Length:" is not taken for the
    // header. The first matching line decides.
    if (i > 0 && data[i - 1] != '\n') continue;
    if (strncasecmp(data + i, kName, static_cast<size_t>(n)) != 0) continue;
    int p = i + n;
    while (p < header_length && (data[p] == ' ' || data[p] == '\t')) ++p;
    // An empty value or one such as "-5" is refused here. "12abc" gives 12, since reading stops at
    // the first character that is no digit.
    if (p >= header_length || !isdigit(static_cast<unsigned char>(data[p]))) return -1;
    long v = 0;
    while (p < header_length && isdigit(static_cast<unsigned char>(data[p]))) {
      v = v * 10 + (data[p] - '0');
      // Leaving as soon as the limit is passed keeps a long row of digits from overflowing v; the
      // value returned is already above the limit, so http_frame_length refuses it.
      if (v > SmHTTPconn::kMaxBodyBytes) return v;
      ++p;
    }
    return v;
  }
  return 0;
}

// The status of a "HTTP/1.x NNN ..." line, -1 for another line.
int status_of(const char* data, int length) {
  // Twelve characters is the shortest line with a full status: in "HTTP/1.1 200" the blank is at
  // index 8 and the digits are at 9 to 11.
  if (length < 12 || strncmp(data, "HTTP/1.", 7) != 0 || data[8] != ' ') return -1;
  int v = 0;
  for (int i = 9; i < 12; ++i) {
    if (!isdigit(static_cast<unsigned char>(data[i]))) return -1;
    v = v * 10 + (data[i] - '0');
  }
  return v;
}

}  // namespace

// Borrows the SIP URI parser by putting "tel:" before the text. Returns 0 on success, with port 0
// when the text names none; on -1 neither output is touched. Either output may be null.
int http_parse_host_port(const char* text, CKSString* host, int* port) {
  if (!text || !*text) return -1;
  CKSString uri_text = CKSString("tel:") + text;
  CKSIPWURI uri;
  const int length = uri_text.GetLength();
  char* buffer = uri_text.GetBuffer(length);
  int r = -1;
  if (uri.Parse(buffer, length) == 1 && uri.m_host.IsSet() && uri.m_host.len > 0) {
    // The parsed host points into uri_text's buffer, so it is copied before that buffer is
    // released.
    if (host) *host = CKSString(uri.m_host.ptr, uri.m_host.len);
    if (port) *port = uri.m_port > 0 ? uri.m_port : 0;
    r = 0;
  }
  uri_text.ReleaseBuffer(length);
  return r;
}

// Gives the size of the first whole message in the buffer, 0 while it is incomplete and -1 when a
// limit is exceeded or the length is unreadable. With a 100-byte header block declaring 20 body
// bytes, 110 received bytes give 0, and 120 or more give 120.
int http_frame_length(void*, const char* data, int length) {
  int end = -1;
  for (int i = 3; i < length; ++i)
    if (data[i] == '\n' && data[i - 1] == '\r' && data[i - 2] == '\n' && data[i - 3] == '\r') {
      end = i;
      break;
    }
  if (end < 0) {
    // Without this check a peer that never ends its header block would make the buffer grow
    // without bound.
    if (length > SmHTTPconn::kMaxHeaderBytes) {
      ks_log(KS_LOG_ERROR, "HTTPconn:header block above %d bytes\n", SmHTTPconn::kMaxHeaderBytes);
      return -1;
    }
    return 0;
  }
  if (end + 1 > SmHTTPconn::kMaxHeaderBytes) {
    ks_log(KS_LOG_ERROR, "HTTPconn:header block above %d bytes\n", SmHTTPconn::kMaxHeaderBytes);
    return -1;
  }
  const long n = declared_length(data, end + 1);
  if (n < 0 || n > SmHTTPconn::kMaxBodyBytes) {
    ks_log(KS_LOG_ERROR, "HTTPconn:declared body refused (%ld, limit %d)\n", n, SmHTTPconn::kMaxBodyBytes);
    return -1;
  }
  const long total = end + 1 + n;
  return total <= length ? static_cast<int>(total) : 0;
}

// Makes a copy fit for the log, line by line, with secret values replaced by "*****". The length
// of a value is hidden too, as the mask has a fixed size.
CKSString http_mask_secrets(const char* text, int length) {
  static const char* const kValueLines[] = {"jwt-token:", "auth-token:", "Cookie:", "Set-Cookie:", "TURNpassword"};
  CKSString out;
  int start = 0;
  while (start < length) {
    int end = start;
    while (end < length && text[end] != '\n') ++end;
    const char* line = text + start;
    const int n = end - start;
    bool masked = false;
    for (const char* name : kValueLines) {
      const int k = static_cast<int>(strlen(name));
      if (n < k || strncasecmp(line, name, static_cast<size_t>(k)) != 0) continue;
      int p = k;
      while (p < n && (line[p] == ' ' || line[p] == '\t')) ++p;
      // Names in the table that end in a colon have it matched already. "TURNpassword" has none,
      // so an optional colon is stepped over here: "TURNpassword: abc" becomes "TURNpassword:
      // *****".
      if (line[k - 1] != ':' && p < n && line[p] == ':') {
        ++p;
        while (p < n && (line[p] == ' ' || line[p] == '\t')) ++p;
      }
      out += CKSString(line, p);
      out += "*****";
      // The value ran to the end of the line, so its carriage return is put back to keep the line
      // ending intact.
      if (n > 0 && line[n - 1] == '\r') out += "\r";
      masked = true;
      break;
    }
    if (!masked) {
      // SDES keys: the Base64 text after every "inline:"; TURN passwords in JSON call
      // messages: the string of every "TURNpassword" member.
      static const char kJsonPassword[] = "\"TURNpassword\"";
      const int json_name = static_cast<int>(sizeof kJsonPassword) - 1;
      const auto at_secret = [&](int q) {
        return (n - q >= 7 && strncmp(line + q, "inline:", 7) == 0) ||
               (n - q >= json_name && strncmp(line + q, kJsonPassword, static_cast<size_t>(json_name)) == 0);
      };
      int p = 0;
      while (p < n) {
        if (n - p >= 7 && strncmp(line + p, "inline:", 7) == 0) {
          out += "inline:*****";
          p += 7;
          while (p < n && (isalnum(static_cast<unsigned char>(line[p])) || line[p] == '+' || line[p] == '/' ||
                           line[p] == '='))
            ++p;
          continue;
        }
        if (at_secret(p)) {
          int q = p + json_name;
          while (q < n && (line[q] == ' ' || line[q] == '\t' || line[q] == ':')) ++q;
          if (q < n && line[q] == '"') {
            out += CKSString(line + p, q + 1 - p);
            out += "*****";
            // A backslash takes the next character with it, so an escaped quote inside the
            // password does not end the masking early. The closing quote stays at q and is copied
            // as ordinary text.
            for (++q; q < n && line[q] != '"'; ++q)
              if (line[q] == '\\' && q + 1 < n) ++q;
            p = q;
            continue;
          }
        }
        // Starts one past p, so each pass moves on even when a password name at p has no quoted
        // value behind it.
        int q = p + 1;
        while (q < n && !at_secret(q)) ++q;
        out += CKSString(line + p, q - p);
        p = q;
      }
    }
    if (end < length) out += "\n";
    start = end + 1;
  }
  return out;
}

// Registers the object and works out where to connect; nothing is opened yet. A gateway that does
// not parse leaves the state failed, so Send returns -1. A proxy text that is empty or does not
// parse means a direct connection.
SmHTTPconn::SmHTTPconn(const char* gateway, const char* proxy, int use_tls, KrtcClient* client)
    : m_state(kIdle),
      m_client(client),
      m_tls_params(nullptr),
      m_through_proxy(0),
      m_use_tls(use_tls),
      m_connect_port(0),
      m_kind(0),
      m_handle(-1),
      m_serial(g_next_serial++) {
  registry()[m_serial] = this;
  int gateway_port = 0;
  if (http_parse_host_port(gateway, &m_gateway_host, &gateway_port) != 0) {
    m_state = kFailed;
    return;
  }
  CKSString proxy_host;
  int proxy_port = 0;
  if (proxy && *proxy && http_parse_host_port(proxy, &proxy_host, &proxy_port) == 0) {
    m_connect_host = proxy_host;
    m_connect_port = proxy_port;
    m_through_proxy = 1;
    m_connect_target = CKSString::Sprintf("%s:%d", m_gateway_host.GetString(), gateway_port);
  } else {
    m_connect_host = m_gateway_host;
    m_connect_port = gateway_port;
  }
}

SmHTTPconn::~SmHTTPconn() {
  // Unregistered before the close, so an event raised inside ConnClose no longer finds this
  // object.
  registry().erase(m_serial);
  if (m_handle >= 0) Close();
  if (m_tls_params) xkvlist_free(m_tls_params);
}

// Returns 1 when the request was written at once, 0 when it is kept until the connection opens,
// and -1 when it was refused or failed. A null request counts as empty. While connecting, a
// further call replaces the text and kind kept before.
int SmHTTPconn::Send(const char* request, int kind) {
  m_pending = request ? request : "";
  m_kind = kind;
  switch (m_state) {
    case kIdle:
      Connect();
      return m_state == kFailed ? -1 : 0;
    case kOpen: return Write(m_pending.GetString(), m_pending.GetLength());
    // The answer to the previous request must arrive first; requests are not queued behind one
    // another.
    case kWaiting:
    case kFailed: return -1;
    default: return 0;
  }
}

int SmHTTPconn::Close() {
  ks_log(KS_LOG_INFO, "HTTPconn[%d]:Close\n", m_handle);
  const int handle = m_handle;
  // Idle before the library is told: a close event raised inside ConnClose then finds
  // nothing under way.
  m_handle = -1;
  m_state = kIdle;
  return handle >= 0 ? ConnClose(handle, 0) : 0;
}

// Starts an asynchronous connect and leaves the outcome to events. An immediate failure shows only
// as the failed state, which Send turns into -1; the client is not called.
void SmHTTPconn::Connect() {
  CONN_ADDRESS address;
  int rc = ConnInitHostPortAddress(&address, m_connect_host.GetString(), m_connect_port);
  if (rc == 0) {
    // Built on the first connect and kept for later ones until the destructor frees it. The target
    // name is the gateway's, even when the socket goes to a proxy.
    if (m_use_tls && !m_tls_params) {
      XKVList* t = sm_tls_transport_list();
      xkvlist_add_string(t, "tls-target-name", m_gateway_host.GetString());
      m_tls_params = xkvlist_new();
      xkvlist_add_list_ref(m_tls_params, "transport", t);
      ks_log(KS_LOG_INFO, "HTTPconn:arg%s\n", xkvlist_to_string(m_tls_params).GetString());
    }
    CONN_INFO info = {};
    info.name = "Krtc";
    info.flags = CONN_FLAG_ASYNC;
    info.protocol = CONN_PROTO_EXT;
    // The serial rather than a pointer: an event arriving after the object is destroyed then finds
    // no entry instead of freed memory.
    info.cookie = m_serial;
    info.external = &g_krtc_protocol;
    // Through a proxy TLS starts after CONNECT, on the tunnel.
    info.options = m_through_proxy ? nullptr : m_tls_params;
    CONN_HANDLE handle = -1;
    // Connecting already: an event raised inside ConnConnect finds the connection under way.
    m_state = m_through_proxy ? kProxyConnecting : kConnecting;
    rc = ConnConnect(&info, &SmHTTPconn::http_conn_event, &address, &handle);
    if (rc == 0) {
      // An event raised inside ConnConnect may have stored the handle already, or closed the
      // connection again; in the second case storing it would revive a dead handle.
      if (m_handle < 0 && (m_state == kProxyConnecting || m_state == kConnecting)) m_handle = handle;
      if (m_through_proxy) {
        ks_log(KS_LOG_INFO, "HTTPconn(%s:%d)connecting-to-proxy[%d]\n", m_connect_host.GetString(), m_connect_port,
               handle);
      } else {
        ks_log(KS_LOG_INFO, "HTTPconn(%s:%d)connecting[%d]\n", m_connect_host.GetString(), m_connect_port, handle);
      }
      return;
    }
  }
  ks_log(KS_LOG_ERROR, "HTTPconn(%s:%d)failed(rc:%d)\n", m_connect_host.GetString(), m_connect_port, rc);
  m_state = kFailed;
}

int SmHTTPconn::http_conn_event(struct _CONN_EVENT* event) {
  if (!event) return 0;
  auto it = registry().find(event->cookie);
  if (it == registry().end()) return 0;
  SmHTTPconn* c = it->second;
  // Events of a handle this connection has closed (or not yet been told of) are stale.
  if (c->m_handle != event->handle) {
    if (c->m_handle >= 0 || c->m_state == kIdle || c->m_state == kFailed) return 0;
    c->m_handle = event->handle;
  }
  switch (event->event) {
    case kEventConnected:
    case kEventSecure: c->OnConnected(); break;
    case kEventInput:
    case kEventRequests: c->OnData(static_cast<const char*>(event->data), event->size); break;
    case kEventException:
    case kEventExpired: c->OnException(event->event); break;
    case kEventClosed: c->OnClosed(); break;
    default: break;
  }
  return 0;
}

void SmHTTPconn::OnConnected() {
  if (m_state == kProxyConnecting) {
    ks_log(KS_LOG_INFO, "HTTPconn[%d]proxy-connected\n", m_handle);
    const CKSString connect = CKSString::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n",
                                                 m_connect_target.GetString(), m_connect_target.GetString());
    // Write empties m_pending on success, so the client's request is set aside while CONNECT goes
    // out and is put back afterwards.
    const CKSString pending = m_pending;
    if (Write(connect.GetString(), connect.GetLength()) != 1) {
      if (m_client) m_client->OnConnectionFailed(m_kind);
      return;
    }
    // Replaces the waiting state that Write has just set, so that OnData reads the next message as
    // the proxy's reply and not as an answer for the client.
    m_state = kConnectSent;
    // The request waits for the tunnel.
    m_pending = pending;
    return;
  }
  // A second open event (TCP, then the secure channel) changes nothing once open.
  if (m_state != kProxyConnecting && m_state != kConnecting) return;
  m_state = kOpen;
  ks_log(KS_LOG_INFO, "HTTPconn[%d]connected\n", m_handle);
  if (!m_pending.IsEmpty()) {
    // Send assigns its argument to m_pending, so it is given a copy rather than a pointer into
    // that same string.
    const CKSString request = m_pending;
    if (Send(request.GetString(), m_kind) < 0 && m_client) m_client->OnConnectionFailed(m_kind);
  }
}

void SmHTTPconn::OnData(const char* data, int length) {
  if (!data || length < 0) return;
  ks_log(KS_LOG_INFO, "HTTPconn[%d]got %d bytes <<<<<\n%s\n", m_handle, length,
         http_mask_secrets(data, length).GetString());
  if (m_state == kConnectSent) {
    // A proxy that refuses the tunnel is never taken for the gateway.
    const int status = status_of(data, length);
    // A reply that is no HTTP/1.x status line gives -1 and is refused here too.
    if (status < 200 || status > 299) {
      ks_log(KS_LOG_ERROR, "HTTPconn[%d]proxy refused CONNECT (%d)\n", m_handle, status);
      Close();
      if (m_client) m_client->OnConnectionFailed(m_kind);
      return;
    }
    if (!m_use_tls) {
      OnConnected();
      return;
    }
    const int rc = ConnUpgradeSecurity(m_handle, m_tls_params, 0, nullptr, 0);
    ks_log(KS_LOG_INFO, "HTTPconn[%d]:UpgradeSecurity(rc=%d)\n", m_handle, rc);
    if (rc != 0) {
      Close();
      if (m_client) m_client->OnConnectionFailed(m_kind);
      return;
    }
    // Back to connecting, so that the secure event passes the state check in OnConnected and the
    // kept request is sent inside the tunnel.
    m_state = kConnecting;
    return;
  }
  // Open again before the client is called, so it can send its next request from within OnResponse
  // on the same connection.
  m_state = kOpen;
  if (m_client) m_client->OnResponse(m_kind, CKSString(data, length));
}

// Returns 1 or -1. A failure closes the connection but does not tell the client; that is left to
// the caller, so it is reported once.
int SmHTTPconn::Write(const char* text, int length) {
  const int rc = ConnWrite(m_handle, text, length, nullptr);
  if (rc != 0) {
    ks_log(KS_LOG_ERROR, "HTTPconn[%d]write-error(rc:%d)\n", m_handle, rc);
    Close();
    return -1;
  }
  ks_log(KS_LOG_INFO, "HTTPconn[%d]sent %d bytes >>>>>\n%s\n", m_handle, length,
         http_mask_secrets(text, length).GetString());
  m_state = kWaiting;
  // Emptied after the logging above, because text may point into m_pending when Send calls this.
  m_pending.Empty();
  return 1;
}

void SmHTTPconn::OnException(int id) {
  ks_log(KS_LOG_INFO, "HTTPconn[%d]exception(id:%d)\n", m_handle, id);
  // Taken before Close, which resets the state to idle. In the open state no request is
  // unanswered, so the client is not told.
  const int was = m_state;
  Close();
  if (was != kOpen && was != kIdle && m_client) m_client->OnConnectionFailed(m_kind);
}

void SmHTTPconn::OnClosed() {
  ks_log(KS_LOG_INFO, "HTTPconn[%d]closed\n", m_handle);
  const int was = m_state;
  // The handle is just forgotten, without ConnClose, and the idle state lets the next Send connect
  // anew.
  m_handle = -1;
  m_state = kIdle;
  // A peer that closes without answering leaves the request unanswered: the client
  // hears of it as of any other failure, so a poll is never lost.
  if (was != kOpen && was != kIdle && was != kFailed && m_client) m_client->OnConnectionFailed(m_kind);
}
