// Shared pieces of the engine, main-loop, API and connection tests: configurations made
// from settings, a logger whose lines the test reads, accounts and calls that record what
// the core asks of them, and a socket pair that stands for the command channel.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"
#include "core/KsConnection.h"
#include "core/KsEndpointCore.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/KsXML.h"
#include "media/KSeptVideoEngine.h"
#include "media/KSeptVoiceEngine.h"
#include "signalling/KSeptAccount.h"
#include "signalling/KSeptSIPconn.h"

namespace ks_test {

// A configuration document: domains of the Korvane container as
// {"policy/endpoint", "<setting .../>..."}; diagnostics get a log file and level 4.
inline std::string Document(const std::vector<std::pair<std::string, std::string>>& sections,
                            const std::string& connectivity = "") {
  std::map<std::string, std::map<std::string, std::string>> domains;
  for (const auto& s : sections) {
    const size_t slash = s.first.find('/');
    domains[s.first.substr(0, slash)][s.first.substr(slash + 1)] += s.second;
  }
  std::string& diag = domains["system"]["diagnostics"];
  if (diag.find("log_level") == std::string::npos) diag += "<setting name=\"log_level\" value=\"4\"/>";
  diag += "<setting name=\"log_file\" value=\"/tmp/ks_endpoint_tests/endpoint.log\"/>";
  std::string text = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"") +
                     KS_XML_NAMESPACE + "\">\n<Container name=\"Basic\">" + connectivity +
                     "</Container>\n<Container name=\"Korvane\"><settings>\n";
  for (const auto& d : domains) {
    text += "<domain name=\"" + d.first + "\">";
    for (const auto& s : d.second) text += "<section name=\"" + s.first + "\">" + s.second + "</section>";
    text += "</domain>\n";
  }
  return text + "</settings></Container>\n</SipEndpoint>\n";
}

inline std::string Setting(const char* name, const std::string& value) {
  return std::string("<setting name=\"") + name + "\" value=\"" + value + "\"/>";
}

// Log lines as the logger hands them out, without their prefix.
class LogLines {
 public:
  static void Collect(void* context, int, const char* line) {
    LogLines* self = static_cast<LogLines*>(context);
    std::string text(line);
    // The prefix: time, thread id, tag and a blank.
    const size_t bar = text.find('|', text.find('|') + 1);
    if (bar != std::string::npos && bar + 5 <= text.size()) text = text.substr(bar + 5);
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_lines.push_back(text);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const std::string& l : All())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  bool Has(const std::string& part) { return Count(part) > 0; }
  // Waits up to 2 s for a line written by another thread.
  bool WaitFor(const std::string& part) {
    for (int i = 0; i < 400; ++i) {
      if (Has(part)) return true;
      usleep(5000);
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// An account that records what the core asks of it.
class TestAccount : public KSeptAccount {
 public:
  TestAccount(int id, int app_id, const ks_account_settings* s) : KSeptAccount(id, app_id) {
    m_user = s && s->user ? s->user : "";
    m_ident = m_user + "@" + (s && s->server ? s->server : "");
  }
  int Connect() override {
    ++connects;
    return connect_result;
  }
  void Close(int skip) override {
    closes.push_back(skip);
    if (delete_on_close) delete this;
  }
  int GetState() override { return state; }
  void ReRegister() override { ++reregisters; }
  void Register() override { ++registers; }
  int AutoHold() override { return auto_hold; }
  int NextDialogId() override { return next_dialog; }
  int PrepareSubscribe() override { return prepare_subscribe; }
  int subscribeMailbox(const ks_mailbox_settings*, int* mailbox) override {
    if (mailbox) *mailbox = 77;
    return 0;
  }
  int unsubscribeMailbox(int mailbox) override { return mailbox == 77 ? 0 : -1; }
  void SetUser(const char* user) { m_user = user; }

  std::atomic<int> connects{0};
  std::atomic<int> registers{0};
  std::atomic<int> reregisters{0};
  std::vector<int> closes;
  int connect_result = 0;
  int state = KS_CONNECTION_READY;
  int auto_hold = 0;
  int next_dialog = 0;
  int prepare_subscribe = 0;
  bool delete_on_close = false;
};

inline KSeptAccount* MakeTestAccount(int id, int app_id, const ks_account_settings* s) {
  return new TestAccount(id, app_id, s);
}

// A call that records the verbs the main loop runs on it.
class TestCall : public KSeptSIPconn {
 public:
  TestCall(int id, int account, char state) : KSeptSIPconn(id, account) { m_state = state; }
  int Drop() override { return Record("x"); }
  int Hold(int r) override { return Record("h+" + std::to_string(r)); }
  int Retrieve(int r) override { return Record("t+" + std::to_string(r)); }
  int Answer(int video) override { return Record("a" + std::to_string(video)); }
  int XferMerge(KSeptSIPconn* other) override { return Record("9:" + std::to_string(other->CallId())); }
  int AnswerVideoOffer(int a) override { return Record("A+" + std::to_string(a)); }
  int sendINFO(const char* d) override { return Record(std::string("I,") + d); }
  int CheckVoiceQuality(const char* t) override { return Record(std::string("i,") + t); }
  int nextDTMF() override {
    if (on_dtmf) on_dtmf();
    return Record("D");
  }
  int DTMF(const char* digits) override { return dtmf_result >= 0 ? (Record(std::string("dtmf,") + digits), 0) : -1; }
  int GetMute() override { return mute; }
  int SetMute(int m) override { return mute = m, 0; }
  int GetVolume() override { return volume; }
  int SetVolume(int v) override { return volume = v, 0; }
  // Local figures of jitter id * 10 + kind (no round trip known), unless the test gives
  // the leg's record or takes the leg away (below 0).
  int statistics(int kind, ks_call_statistics* out) override {
    ++stats_calls;
    if (stats_result[kind] < 0) return -1;
    if (stats_given[kind]) {
      *out = stats_record[kind];
      return 0;
    }
    *out = ks_call_statistics{};
    out->local_valid = 1;
    out->rtt_ms = -1;
    out->jitter = m_call_id * 10 + kind;
    return 0;
  }
  void Abort() override {
    ++*aborted;
    delete this;
  }
  CKSString GetCallInfo(const char*) override { return CKSString("(rx=12)"); }
  CKSString AudioCodecName() override { return CKSString(audio_codec.c_str()); }
  int NextDialogId() override { return next_dialog; }
  void DeleteVideoOfferTimer() override { ++timer_deleted; }

  int Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_lock);
    verbs.push_back(what);
    return 0;
  }
  std::vector<std::string> Verbs() {
    std::lock_guard<std::mutex> lock(m_lock);
    return verbs;
  }

  std::mutex m_lock;
  std::vector<std::string> verbs;
  void (*on_dtmf)() = nullptr;
  int dtmf_result = 0;
  int mute = 0;
  int volume = 100;
  int stats_calls = 0;
  int stats_result[2] = {0, 0};
  bool stats_given[2] = {false, false};
  ks_call_statistics stats_record[2] = {};
  int next_dialog = 0;
  int timer_deleted = 0;
  std::string audio_codec = "PCMU";
  static int s_aborted;
  int* aborted = &s_aborted;
  void SetHasVideoFlag(bool on) { m_has_video = on; }
};
inline int TestCall::s_aborted = 0;

// A socket pair in place of the command channel: what posts write is read here.
class Channel {
 public:
  Channel() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair);
    // As the command channel's read end: never blocks.
    fcntl(m_pair[0], F_SETFL, fcntl(m_pair[0], F_GETFL) | O_NONBLOCK);
    ks_mlc_set_write_socket(m_pair[1]);
  }
  ~Channel() {
    ks_mlc_set_write_socket(-1);
    close(m_pair[0]);
    close(m_pair[1]);
  }
  // Everything posted so far.
  std::string Read() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(m_pair[0], buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  int ReadEnd() const { return m_pair[0]; }
  int WriteEnd() const { return m_pair[1]; }

 private:
  int m_pair[2];
};

// An API object bound to a configuration and a logger whose lines the test reads.
class Endpoint : public KsEndpointCore {
 public:
  // The null engines: the voice engine's devices are the (fake) sound server these tests
  // set up, and no camera or capture thread of the machine's gets in.
  Endpoint() {
    ksept_voice_use_real_engine(false);
    ksept_video_use_real_engine(false);
    KsEndpointCore::SetInstance(this);
  }
  ~Endpoint() override {
    Shutdown();
    KsEndpointCore::SetInstance(nullptr);
  }
  int Init(const std::string& document) {
    system("mkdir -p /tmp/ks_endpoint_tests");
    KsEpConfig* config = new KsEpConfig(nullptr, "Phone", "1.0");
    config->Parse(document.data(), static_cast<int>(document.size()));
    KsLogger* logger = new KsLogger(config);
    logger->SetLineCallback(&lines, &LogLines::Collect);
    // A second Init: the objects of the first are ours to delete once replaced.
    KsLogger* old_logger = GetLogger();
    KsEpConfig* old_config = GetConfig();
    const int r = Initialize(logger, config);
    delete old_logger;
    delete old_config;
    return r;
  }
  void OnStopWait() override { ++stop_waits; }
  void on_device_event(ks_device_event* e) override {
    std::lock_guard<std::mutex> lock(device_lock);
    device_events.push_back(e->action);
    device_masks.push_back(e->dev_type_bitmask);
  }
  LogLines lines;
  std::atomic<int> stop_waits{0};
  std::mutex device_lock;
  std::vector<int> device_events;
  std::vector<int> device_masks;
};

}  // namespace ks_test
