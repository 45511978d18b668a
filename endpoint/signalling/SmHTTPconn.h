// One HTTP/1.1 client connection of the gateway client (KrtcClient) over ConnLib:
// directly or through an HTTP proxy with CONNECT, optionally under TLS, one request in
// flight at a time, every complete response handed back with the kind of the request it
// answers. The connection stays open between requests (keep-alive).
//
// Threads: created, used and deleted on the main-loop thread, where ConnLib raises its
// events too. Owned by its KrtcClient.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"

struct _CONN_EVENT;
struct XKVList;
class KrtcClient;

// "tel:" + text read as a URI: host and port (0 when the text has none); 0, or -1.
int http_parse_host_port(const char* text, CKSString* host, int* port);
// The framing callback: the length of the first complete response in the buffer, 0
// while it is incomplete, -1 for a header block or a declared body above the bounds.
int http_frame_length(void* record, const char* data, int length);
// A traffic text with the values of tokens, cookies, TURN passwords and SDES keys
// replaced by "*****".
CKSString http_mask_secrets(const char* text, int length);

class SmHTTPconn {
 public:
  enum State {
    kIdle = 0,
    kProxyConnecting = 1,
    kConnectSent = 2,
    kConnecting = 3,
    kOpen = 4,
    kWaiting = 5,
    kFailed = 6,
  };
  // Bounds of what a gateway may send: a header block and a declared body.
  static constexpr int kMaxHeaderBytes = 64 * 1024;
  static constexpr int kMaxBodyBytes = 1024 * 1024;

  SmHTTPconn(const char* gateway, const char* proxy, int use_tls, KrtcClient* client);
  virtual ~SmHTTPconn();
  SmHTTPconn(const SmHTTPconn&) = delete;
  SmHTTPconn& operator=(const SmHTTPconn&) = delete;

  // Stores the request; 1 written, 0 kept until the connection opens, -1 refused.
  int Send(const char* request, int kind);
  int Close();

  int State() const { return m_state; }
  int Handle() const { return m_handle; }
  int Kind() const { return m_kind; }
  int ConnectPort() const { return m_connect_port; }
  const CKSString& ConnectHost() const { return m_connect_host; }
  const CKSString& GatewayHost() const { return m_gateway_host; }
  const CKSString& ConnectTarget() const { return m_connect_target; }

  // ConnLib's event procedure of every gateway connection.
  static int http_conn_event(struct _CONN_EVENT* event);

 private:
  void Connect();
  int Write(const char* text, int length);
  void OnConnected();
  void OnData(const char* data, int length);
  void OnException(int id);
  void OnClosed();

  int m_state;
  KrtcClient* m_client;
  CKSString m_connect_host;
  CKSString m_gateway_host;
  CKSString m_connect_target;
  XKVList* m_tls_params;
  CKSString m_pending;
  int m_through_proxy;
  int m_use_tls;
  int m_connect_port;
  int m_kind;
  int m_handle;
  // The key under which ConnLib's events find this connection (their cookie): an event
  // may come before ConnConnect has answered the handle.
  uint32_t m_serial;
};
