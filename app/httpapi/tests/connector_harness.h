// The connector as the front end runs it, without a window: the real endpoint core and
// HTTP channel, the four callbacks recorded, and the core restarted on the test's thread
// (standing for the GUI thread) when the exit callback asks for it with code 1. Requests
// go through curl; transcripts of requests and answers are compared with fixture files.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KsConnector.h"
#include "KsHTTPChannel.h"
#include "endpoint/core/KSeptDevList.h"
#include "endpoint/core/KSeptMLC.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "endpoint/media/KSeptVideoEngine.h"
#include "endpoint/media/KSeptVoiceEngine.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

namespace conn_test {

// Every log line of the process, kept past the loggers (the core deletes its logger at
// shutdown).
class LogStore {
 public:
  static LogStore& Get() {
    static LogStore* store = new LogStore;
    return *store;
  }
  static void Take(void* context, int level, const char* text) {
    LogStore* self = static_cast<LogStore*>(context);
    std::lock_guard<std::mutex> hold(self->m_lock);
    self->m_lines.push_back({level, text ? text : ""});
  }
  std::string Text() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::string all;
    for (auto& l : m_lines) all += l.second + "\n";
    return all;
  }
  int Count(const std::string& part, int level = -1) {
    std::lock_guard<std::mutex> hold(m_lock);
    int n = 0;
    for (auto& l : m_lines)
      if ((level < 0 || l.first == level) && l.second.find(part) != std::string::npos) ++n;
    return n;
  }
  bool Has(const std::string& part, int level = -1) { return Count(part, level) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<int, std::string>> m_lines;
};

class StoreLogger : public KsLogger {
 public:
  StoreLogger() : KsLogger(nullptr) {
    m_level = KS_LOG_DEBUG;
    SetLineCallback(&LogStore::Get(), &LogStore::Take);
  }
};

inline std::string Setting(const std::string& name, const std::string& value) {
  return "<setting name=\"" + name + "\" value=\"" + value + "\"/>";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string Scratch(const std::string& name) {
  const std::string dir = std::string(TEST_BINARY_DIR) + "/conn_" + std::to_string(getpid()) + "_" + name;
  (void)system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  return dir;
}

struct ConnectorSetup {
  int connectivity_sets = 2;    // each at 127.0.0.1:9 until a registration writes its own
  std::string endpoint;         // further policy/endpoint settings
  std::string device;           // policy/device settings
  std::string connector;        // further policy/connector settings
  std::string diagnostics;      // further system/diagnostics settings
  std::string session;          // policy/session settings
  std::string audio_codecs = "pcmu,pcma,telephone-event";
  // proxies/proxy0 and proxy1 settings: accounts register only with an expiry.
  std::string proxy0 = Setting("reg_timeout", "60");
  std::string proxy1 = Setting("reg_timeout", "60");
  int http_port = 0;  // 0: a free one; -1: no listener
  // The sound server's devices as the core sees them: one input, one output.
  bool devices = true;
};

// Runs front-end work and records what the connector reports.
class Connector {
 public:
  explicit Connector(const ConnectorSetup& setup = ConnectorSetup()) : setup_(setup) {
    current_ = this;
    LogStore::Get().Clear();
    http_port_ = setup.http_port != 0 ? setup.http_port : sp_test::free_loopback_port_pair();
    sip_base_ = sp_test::free_loopback_port_pair();
    if (setup.devices) {
      audio_.Set(plat::kAudioInput, {{"mic0", "Test Microphone", "Test Card", 1}}, "mic0");
      audio_.Set(plat::kAudioOutput, {{"spk0", "Test Speaker", "Test Card", 2}}, "spk0");
    }
    KSeptDevices::InjectAudioSource(&audio_);
    // The null engines: the voice engine's devices are the fake sound server's above, and
    // no camera of the machine's gets in.
    ksept_voice_use_real_engine(false);
    ksept_video_use_real_engine(false);
    config_ = new KsEpConfig(nullptr, "Softphone", "7.1.2");
    const std::string text = ConfigText();
    EXPECT_EQ(KS_CONFIG_OK, config_->Parse(text.data(), static_cast<int>(text.size())));
    logger_ = new StoreLogger;
    connector_ = new KsConnector(logger_);
    channel_ = new KsHTTPChannel(config_);
    ks_set_exit_application_handler(&Connector::OnExit, 0);
    ks_set_connection_event_handler(&Connector::OnConnection, 0);
    ks_set_session_event_handler(&Connector::OnSession, 0);
    ks_set_connector_event_handler(&Connector::OnConnectorEvent, 0);
    EXPECT_EQ(0, connector_->Initialize(config_, channel_));
    start_status_ = connector_->StartChannel(false, nullptr);
  }
  ~Connector() {
    connector_->StopChannel();
    delete connector_;
    ks_set_exit_application_handler(nullptr, 0);
    ks_set_connection_event_handler(nullptr, 0);
    ks_set_session_event_handler(nullptr, 0);
    ks_set_connector_event_handler(nullptr, 0);
    KSeptDevices::InjectAudioSource(nullptr);
    current_ = nullptr;
  }

  std::string ConfigText() const {
    std::string sets;
    for (int i = 0; i < setup_.connectivity_sets; ++i)
      sets += "<Connectivity user=\"none\" server=\"127.0.0.1:9\" protocol=\"UDP\"/>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">\n"
           "<Container name=\"Basic\">" +
           sets +
           "</Container>\n<Container name=\"Korvane\"><settings>\n"
           "<domain name=\"policy\"><section name=\"endpoint\">" +
           Setting("public_address", "127.0.0.1") + Setting("sip_port_min", std::to_string(sip_base_)) +
           Setting("sip_port_max", std::to_string(sip_base_ + 5)) + setup_.endpoint +
           "</section><section name=\"session\">" + setup_.session +
           "</section><section name=\"connector\">" + Setting("port", std::to_string(http_port_)) +
           setup_.connector + "</section><section name=\"device\">" + setup_.device +
           "</section></domain>\n<domain name=\"proxies\"><section name=\"proxy0\">" + setup_.proxy0 +
           "</section><section name=\"proxy1\">" + setup_.proxy1 +
           "</section></domain>\n<domain name=\"codecs\"><section name=\"enabled\">" +
           Setting("audio", setup_.audio_codecs) +
           "</section></domain>\n<domain name=\"system\"><section name=\"diagnostics\">" + Setting("log_level", "3") +
           setup_.diagnostics + "</section></domain>\n</settings></Container>\n</SipEndpoint>\n";
  }

  KsConnector* operator->() { return connector_; }
  KsConnector* Get() { return connector_; }
  KsEpConfig* Config() { return config_; }
  plat::FakeAudioDevices& Audio() { return audio_; }
  int Port() const { return http_port_; }
  // The first DN's SIP port.
  int SipPort() const { return sip_base_; }
  int StartStatus() const { return start_status_; }

  // Runs f on the main loop (the connector's state is the loop's).
  template <typename F>
  void OnLoop(F f) {
    std::function<void()> fn = f;
    ks_mlc_call([](void* data) { (*static_cast<std::function<void()>*>(data))(); }, &fn);
  }
  uint32_t PingTimer() {
    uint32_t t = 0;
    OnLoop([&] { t = connector_->PingTimer(); });
    return t;
  }
  uint32_t ExitTimer() {
    uint32_t t = 0;
    OnLoop([&] { t = connector_->ExitTimer(); });
    return t;
  }

  // Does the front end's work (restarts on code 1) until done or the time is up.
  bool Until(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      FrontEndWork();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait_for(hold, std::chrono::milliseconds(10));
    }
  }
  void Run(int ms) {
    Until([] { return false; }, ms);
  }

  // One request through curl: "<code> <body>".
  std::string Request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& header = "") {
    const std::string dir = std::string(TEST_BINARY_DIR) + "/conn_" + std::to_string(getpid());
    (void)system(("mkdir -p '" + dir + "'").c_str());
    const std::string out = dir + "/reply.txt", code = dir + "/code.txt";
    std::string command = "curl -s --max-time 20 -o '" + out + "' -w '%{http_code}' -X " + method;
    if (method == "POST") {
      std::ofstream(dir + "/body.txt", std::ios::binary) << body;
      command += " -H 'Content-Type: application/json' --data-binary @'" + dir + "/body.txt'";
    }
    if (!header.empty()) {
      std::ofstream(dir + "/header.txt", std::ios::binary) << header << "\n";
      command += " -H @'" + dir + "/header.txt'";
    }
    command += " 'http://127.0.0.1:" + std::to_string(http_port_) + path + "' > '" + code + "'";
    unlink(out.c_str());
    sp_test::PeerOptions o;
    o.limit = 25;
    o.nullInput = true;
    sp_test::PeerProcess p(sp_test::shell(command), o);
    Until([&] { return !p.Running(); }, 30000);
    return ReadFile(code) + " " + ReadFile(out);
  }

  // Replays a transcript: lines "> METHOD /path [body]", optional header lines
  // ">> \"Name: value\"" after them, and "< code body" answers, which are replaced by what
  // came back; other lines stay. The result reads like the fixture when all went well.
  std::string Replay(const std::string& transcript) {
    std::istringstream in(transcript);
    std::string out, line, method, path, body, header;
    bool pending = false;
    auto flush = [&] {
      if (!pending) return;
      out += "< " + Request(method, path, body, header) + "\n";
      pending = false;
    };
    while (std::getline(in, line)) {
      if (line.rfind(">> ", 0) == 0) {
        std::string h = line.substr(3);
        if (h.size() >= 2 && h.front() == '"' && h.back() == '"') h = h.substr(1, h.size() - 2);
        header = h;
        out += line + "\n";
        continue;
      }
      if (line.rfind("< ", 0) == 0) continue;
      flush();
      if (line.rfind("> ", 0) == 0) {
        std::istringstream words(line.substr(2));
        words >> method >> path;
        std::getline(words, body);
        if (!body.empty() && body[0] == ' ') body.erase(0, 1);
        header.clear();
        pending = true;
      }
      out += line + "\n";
    }
    flush();
    return out;
  }

  // The fixture file's section "## name" (up to the next section), without its heading.
  static std::string Section(const std::string& file, const std::string& name) {
    const std::string text = ReadFile(std::string(TEST_SOURCE_DIR) + "/connector/" + file);
    const std::string head = "## " + name + "\n";
    const size_t at = text.find(head);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no section " << name << " in " << file;
      return "";
    }
    const size_t start = at + head.size();
    const size_t end = text.find("\n## ", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
  }

  // What the callbacks received.
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> hold(lock_);
    return exits_;
  }
  int Restarts() const { return restarts_; }
  int NewLoggers() const { return new_loggers_; }
  std::vector<int> ConnectorEvents() {
    std::lock_guard<std::mutex> hold(lock_);
    return connector_events_;
  }
  std::vector<std::pair<int, int>> ConnectionEvents() {  // account id, state
    std::lock_guard<std::mutex> hold(lock_);
    return connection_events_;
  }
  std::vector<std::pair<int, int>> SessionEvents() {  // call id, state
    std::lock_guard<std::mutex> hold(lock_);
    return session_events_;
  }
  bool HasConnectionState(int state) {
    for (auto& e : ConnectionEvents())
      if (e.second == state) return true;
    return false;
  }

 private:
  void FrontEndWork() {
    for (;;) {
      int code = -1;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (pending_exits_.empty()) return;
        code = pending_exits_.front();
        pending_exits_.pop_front();
      }
      if (code != KS_EXIT_RESTART_CORE) continue;
      // As the frame does: stop now, start again at the next idle moment, with a new
      // logger when the logging options changed.
      connector_->StopCore();
      KsLogger* logger = nullptr;
      if (connector_->IsLoggingChanged()) {
        delete connector_->GetLogger();
        logger = new StoreLogger;
        ++new_loggers_;
      }
      connector_->StartChannel(true, logger);
      ++restarts_;
    }
  }

  static void OnExit(int* code, int) {
    Connector* self = current_;
    if (!self || !code) return;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->exits_.push_back(*code);
    self->pending_exits_.push_back(*code);
    self->wake_.notify_all();
  }
  static void OnConnection(ks_connection_event* e, int) {
    Connector* self = current_;
    if (!self || !e) return;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->connection_events_.push_back({e->account_id, e->state});
  }
  static void OnSession(ks_session_event* e, int) {
    Connector* self = current_;
    if (!self || !e) return;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->session_events_.push_back({e->call_id, e->state});
  }
  static void OnConnectorEvent(ks_connector_event* e, int) {
    Connector* self = current_;
    if (!self || !e) return;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->connector_events_.push_back(e->type);
  }

  static Connector* current_;
  ConnectorSetup setup_;
  int http_port_ = 0;
  int sip_base_ = 0;
  int start_status_ = -1;
  plat::FakeAudioDevices audio_;
  KsEpConfig* config_ = nullptr;   // the core's after StartChannel
  StoreLogger* logger_ = nullptr;  // the core's
  KsConnector* connector_ = nullptr;
  KsHTTPChannel* channel_ = nullptr;  // the connector's
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<int> pending_exits_;
  std::vector<int> exits_;
  int restarts_ = 0;
  int new_loggers_ = 0;
  std::vector<int> connector_events_;
  std::vector<std::pair<int, int>> connection_events_;
  std::vector<std::pair<int, int>> session_events_;
};

inline Connector* Connector::current_ = nullptr;

// A sipp call to the endpoint's port from 127.0.0.1 (the DN's server) with a call UUID.
struct Caller {
  Caller(const std::string& dir, int target, const std::string& user, const std::string& uuid) {
    std::string text = ReadFile(std::string(TEST_SOURCE_DIR) + "/connector/uac_call_uuid.xml");
    for (const auto& v : {std::make_pair(std::string("@USER@"), user), std::make_pair(std::string("@UUID@"), uuid)})
      for (size_t at; (at = text.find(v.first)) != std::string::npos;) text.replace(at, v.first.size(), v.second);
    const std::string file = dir + "/uac_" + uuid + ".xml";
    std::ofstream(file) << text;
    messages = dir + "/uac_" + uuid + ".msg";
    const int port = sp_test::free_loopback_port_pair();
    const int media = sp_test::free_loopback_port_pair();
    process.Start(sp_test::shell("timeout 90 sipp -sf '" + file + "' -i 127.0.0.1 -p " + std::to_string(port) +
                                 " -mp " + std::to_string(media) + " -m 1 -nostdin -trace_msg -message_file '" +
                                 messages + "' 127.0.0.1:" + std::to_string(target) + " > '" + dir + "/uac_" + uuid +
                                 ".out' 2>&1"));
  }
  ~Caller() { process.Stop(); }
  std::string Messages() { return ReadFile(messages); }
  std::string messages;
  sp_test::PeerProcess process;
};

// A sipp registrar (answers every REGISTER with 200) on a free port, under timeout.
struct Registrar {
  explicit Registrar(const std::string& dir, const std::string& name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = sp_test::free_loopback_port_pair();
      messages = dir + "/" + name + ".msg";
      const std::string out = dir + "/" + name + ".out";
      process.Start(sp_test::shell("timeout 120 sipp -sf '" + std::string(TEST_SOURCE_DIR) +
                                   "/connector/reg_uas.xml' -i 127.0.0.1 -p " + std::to_string(port) +
                                   " -nostdin -trace_msg -message_file '" + messages + "' > '" + out + "' 2>&1"));
      for (int i = 0; i < 250 && !sp_test::loopback_port_taken(port, true) && process.Running(); ++i) usleep(20000);
      if (process.Running()) return;
      if (!sp_test::port_was_taken(ReadFile(out))) return;
    }
  }
  ~Registrar() { process.Stop(); }
  std::string Messages() { return ReadFile(messages); }
  int Registers() {
    const std::string m = Messages();
    int n = 0;
    for (size_t at = m.find("REGISTER sip:"); at != std::string::npos; at = m.find("REGISTER sip:", at + 1)) ++n;
    return n;
  }
  int port = 0;
  std::string messages;
  sp_test::PeerProcess process;
};

}  // namespace conn_test
