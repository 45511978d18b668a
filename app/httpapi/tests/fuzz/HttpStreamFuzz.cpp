// Fuzz target: a byte stream of HTTP requests through CHTTPConnector::OnInput, once in
// one piece and once cut into pieces of 1 to 64 bytes (sizes drawn from the input's
// first four bytes). The replies must be the same both times, and each must be one
// whole HTTP reply (its body as long as its Content-Length) whose head holds no CR
// outside a line end and no NUL: nothing the client sent may split a reply header.
// The services are a stand-in that keeps what the POST services are given and gives it
// back through the GET services, so the JSON writer sees what the reader took in.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/httpapi/CHTTPConnector.h"
#include "app/httpapi/IKsConnServices.h"
#include "app/httpapi/KsHTTPChannel.h"
#include "app/httpapi/http_service.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"

namespace {

class Capture : public CHTTPConnector {
 public:
  explicit Capture(IKsConnServices* s) : CHTTPConnector(nullptr, s, -1, 0) {}
  int Send(const CKSString& text) override {
    replies.push_back(std::string(text.GetString(), static_cast<size_t>(text.GetLength())));
    return 0;
  }
  std::vector<std::string> replies;
};

XKVList* copy_of(XKVList* l) { return l ? xkvlist_copy(l) : xkvlist_new(); }

class Services : public IKsConnServices {
 public:
  ~Services() override {
    if (options) xkvlist_free(options);
    if (parameters) xkvlist_free(parameters);
    delete result;
  }
  XKVList* Ping() override { return xkvlist_new(); }
  CKSString GetDnSIP() override { return addresses; }
  CKSString GetServerSIP() override { return users; }
  XKVList* GetOptions() override { return copy_of(options); }
  int GetPingPeriod() override { return period; }
  CKSString GetVersionNumber() override { return "1.0"; }
  XKVList* GetSIPEndpointParameters() override { return copy_of(parameters); }
  bool GetIsHeadsetAvailable() override { return false; }
  bool GetIsMicrophoneMuted() override { return muted; }
  int GetSpeakerVolume() override { return volume; }
  int GetMicrophoneVolume() override { return volume; }
  bool GetIsSpeakerMuted() override { return muted; }
  int GetNbActiveCalls() override { return 0; }
  bool GetIsEndpointActive() override { return false; }
  CKSString GetSpeakerName() override { return uuids; }
  CKSString GetMicrophoneName() override { return login; }
  const KsConnOperation* GetResult() override { return result; }
  XKVList* CurrentSession() override {
    XKVList* l = xkvlist_new();
    xkvlist_add_string(l, "username", login);
    return l;
  }
  bool Login(const char* authorization) override {
    login = authorization ? authorization : "";
    return strstr(login, "Bearer ") != nullptr;
  }
  XKVList* GetActiveCallUUIDs() override { return copy_of(parameters); }
  void Dispose() override {}
  bool MuteMicrophone() override { return muted = true; }
  bool UnmuteMicrophone() override { return !(muted = false); }
  bool MuteSpeaker() override { return muted = true; }
  bool UnmuteSpeaker() override { return !(muted = false); }
  void SetOptions(XKVList* l) override {
    if (options) xkvlist_free(options);
    options = l;
  }
  void SetPingPeriod(int ms) override { period = ms; }
  void SetSIPEndpointParameters(XKVList* l) override {
    if (parameters) xkvlist_free(parameters);
    parameters = l;
  }
  void SetSpeakerVolume(int percent) override { volume = percent; }
  void SetMicrophoneVolume(int percent) override { volume = percent; }
  bool RegisterDn(const char* a, const char* u) override {
    addresses = a ? a : "";
    users = u ? u : "";
    return true;
  }
  bool UnregisterDn() override { return true; }
  bool Stream(KsConnOperation* operation) override {
    delete operation;
    return true;
  }
  void SetResult(KsConnOperation* operation) override {
    delete result;
    result = operation;
  }
  void ReleaseActiveCallsUUIDs(const char* text) override { uuids = text ? text : ""; }

  XKVList* options = nullptr;
  XKVList* parameters = nullptr;
  KsConnOperation* result = nullptr;
  int period = 1000;
  int volume = 50;
  bool muted = false;
  CKSString addresses, users, uuids, login;
};

int always_local(const char*) { return 1; }

// Every line is formatted (the traces of hostile bytes included) and dropped.
class Quiet : public KsLogger {
 public:
  Quiet() : KsLogger(nullptr) {
    m_level = KS_LOG_DEBUG;
    SetLineCallback(this, &Quiet::Drop);
    Install();
  }
  static void Drop(void*, int, const char*) {}
};

bool g_ready = false;

std::vector<std::string> replies_of(const uint8_t* data, size_t size, uint32_t seed, bool whole) {
  Services services;
  Capture c(&services);
  size_t pos = 0;
  while (pos < size) {
    size_t n = size - pos;
    if (!whole) {
      seed = seed * 1103515245u + 12345u;
      n = 1 + (seed >> 16) % 64;
      if (n > size - pos) n = size - pos;
    }
    c.OnInput(reinterpret_cast<const char*>(data + pos), static_cast<int>(n), "127.0.0.1", 5000);
    pos += n;
  }
  return c.replies;
}

void check_reply(const std::string& r) {
  if (r.compare(0, 7, "HTTP/1.") != 0) abort();
  const size_t head = r.find("\r\n\r\n");
  if (head == std::string::npos) abort();
  if (r.find('\0') != std::string::npos) abort();
  for (size_t i = 0; i < head; ++i) {
    if (r[i] == '\r' && r[i + 1] != '\n') abort();
    if (r[i] == '\n' && r[i - 1] != '\r') abort();
  }
  if (r.find(" 100 Continue") != std::string::npos) return;
  const size_t cl = r.find("\r\nContent-Length:");
  if (cl == std::string::npos || cl > head) abort();
  if (static_cast<size_t>(atoi(r.c_str() + cl + 17)) != r.size() - head - 4) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ready = true;
  static Quiet* quiet = new Quiet;
  (void)quiet;
  http_set_local_ip_check(always_local);
  http_set_user_agent("Phone/1.0");
  // Every origin is allowed, so that the CORS headers are echoed into the replies.
  static const char kConfig[] =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint><Container name=\"Basic\"/><Container name=\"K\">"
      "<settings><domain name=\"policy\"><section name=\"connector\"><setting name=\"allowed_origins\" value=\"*\"/>"
      "<setting name=\"ip_versions\" value=\"4\"/></section></domain></settings></Container></SipEndpoint>\n";
  KsEpConfig config(nullptr, "Phone", "1.0");
  config.Parse(kConfig, static_cast<int>(sizeof kConfig - 1));
  KsHTTPChannel channel(&config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 200000) return 0;
  if (!g_ready) LLVMFuzzerInitialize(nullptr, nullptr);  // the replay program does not call it
  const uint32_t seed = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                        static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  const std::vector<std::string> whole = replies_of(data + 4, size - 4, seed, true);
  const std::vector<std::string> cut = replies_of(data + 4, size - 4, seed, false);
  if (whole != cut) abort();
  for (const std::string& r : whole) check_reply(r);
  return 0;
}
