// The desktop program's process-wide state: one of each, filled by the program's entry at
// start-up (tests fill it themselves). Written on the GUI thread; the core's threads read
// the frame pointer and the connector-mode flag and set the relaunch flag (the
// connector's exit callback), so those three are atomics.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>

class KsEpConfig;
class KsLogger;
class KsEndpointCore;
class ZavoEndpoint;
class ZavoFrame;
class ZavoTrayIcon;

// The product's name (frame title, tray tooltip), as UTF-16 and as UTF-8.
extern const char16_t ZAVO_PRODUCT_NAME[];
extern const char ZAVO_PRODUCT_NAME_UTF8[];
// The configuration's application name (log files, SIP User-Agent).
extern const char ZAVO_APPLICATION_NAME[];
// The product version text: a build constant (the project's version).
const char* zavo_product_version();

struct ZavoAppState {
  std::atomic<bool> connector_mode{false};  // fixed after start-up
  KsEpConfig* config = nullptr;             // built with ZAVO_APPLICATION_NAME and the version
  KsLogger* logger = nullptr;               // replaced when a core restart changes the logging
  KsEndpointCore* core = nullptr;           // the connector, or the GUI endpoint
  ZavoEndpoint* endpoint = nullptr;         // GUI mode: the core as the GUI endpoint
  std::atomic<ZavoFrame*> frame{nullptr};   // cleared when the frame quits
  ZavoTrayIcon* tray_icon = nullptr;
  std::string program_path;                 // the first process argument, unchanged
  std::string config_path;                  // named on the command line; empty otherwise
  int32_t auto_restart = 1;                 // connector mode only
  std::atomic<bool> relaunch_requested{false};
  std::string com_result;                   // "Ok" on this platform
  std::u16string connection_kind;           // "(SIP)", "(WebRTC)" or empty
  // Refreshes the tray icon; installed with the tray icon (tests count the calls). Run on
  // the GUI thread only.
  void (*refresh_tray)() = nullptr;
};

// The one state of the process.
ZavoAppState& zavo_app();
