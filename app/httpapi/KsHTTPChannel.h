// The HTTP channel: reads the connector settings when it is made, switches IPv6 on in
// the connection library when asked, starts and stops the HTTP listener, and holds the
// process-wide values the HTTP layer consults on every request (remote access, session
// cookies, the session id and whether it was sent, the browser origins allowed).
// Made, started and stopped by the connector on the GUI thread; the values are read
// and changed on the main-loop thread once the channel listens.
#pragma once

#include "CHTTPListener.h"
#include "IKsChannel.h"
#include "common2/src/base/CKSString.h"

class KsEpConfig;

class KsHTTPChannel : public IKsChannel {
 public:
  explicit KsHTTPChannel(KsEpConfig* config);
  ~KsHTTPChannel() override;

  int Start(IKsChannelEvents* events, IKsConnServices* services) override;
  void Stop() override;

  static void GenerateNewSessionID();
  static void ResetSessionID();

  static bool IsRemoteAllowed();
  static bool IsSessionCookieOn();
  static const CKSString& GetSessionID();
  static bool IsCookieSent();
  static void SetCookieSent();
  // Whether a browser page of that origin gets answers (exact comparison with the
  // allowed_origins entries; "*" allows every origin).
  static bool IsOriginAllowed(const char* origin);

  const KsHTTPListenerSettings& GetSettings() const { return m_settings; }
  CHTTPListener* GetListener() const { return m_listener; }

 private:
  KsEpConfig* m_config;  // not owned
  IKsConnServices* m_services = nullptr;
  IKsChannelEvents* m_events = nullptr;
  KsHTTPListenerSettings m_settings;
  CHTTPListener* m_listener = nullptr;  // owned
};

// The IP version an ip_versions text gives: 46 or 64 for both (in that order), 4, 6,
// 0 for neither; 46 for an empty or absent text.
int ks_http_ip_version(const char* text);
