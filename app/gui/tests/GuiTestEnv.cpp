/*
 * Gives the GUI tests a virtual X server of their own, a running toolkit and helpers to drive it.
 * A global test environment starts both before the first test and stops them after the last; in
 * between, the helpers pump one shared event loop. An empty display name means that the start
 * failed, and without a loop pumping merely waits. The frame fixture places its configuration and
 * frame in the application state and removes them again, so two of them must not overlap.
 */
#include "gui_test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/tooltip.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ZavoAppState.h"
#include "ZavoEvents.h"
#include "ZavoFrame.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsXML.h"
#include "testsupport/peer_process.h"

// The toolkit's libraries keep caches (types, fonts, themes) for the life of the process;
// the leak check at exit is about our code.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its exact name, hence the C linkage. Each line is one
  // pattern to ignore.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libgdk_pixbuf\nleak:libX11.so\nleak:libatk\nleak:libepoxy\n"
         "leak:libwx_\nleak:libdbus\n";
}

namespace gui_test {
namespace {

class GuiTestApp : public wxApp {
 public:
  // Creates no window, since tests make their own frames, and skips the base method, which would
  // parse the command line.
  bool OnInit() override { return true; }
};

std::string g_display;
// The tests run no main loop of the toolkit's own: this one, active for the whole run,
// dispatches the windowing system's events when the tests pump.
wxGUIEventLoop* g_loop = nullptr;

class GuiEnvironment : public ::testing::Environment {
 public:
  // A failed start returns early with m_started false, so that TearDown leaves the toolkit alone;
  // no test failure is recorded here.
  void SetUp() override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Xvfb writes the display number it chose to this descriptor, so it stays open in it.
    fcntl(fds[1], F_SETFD, 0);
    sp_test::PeerOptions options;
    options.limit = 600;
    options.nullInput = true;
    options.output = std::string(TEST_BINARY_DIR) + "/xvfb-" + std::to_string(getpid()) + ".log";
    m_xvfb.Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24"}, options);
    // Without closing our copy of the write end, the read below would never see the end of the
    // pipe if Xvfb died.
    close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p = {fds[0], POLLIN, 0};
      // Waits in slices of 100 ms so that the 20 second limit is checked even when nothing
      // arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = read(fds[0], &c, 1);
      // The number ends at a newline, at the end of the pipe or on an error: "99" and a newline
      // give the display ":99".
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      fprintf(stderr, "gui tests: Xvfb gave no display\n");
      return;
    }
    // Reached only with a display; after a failed start the log stays for reading.
    unlink(options.output.c_str());
    g_display = ":" + number;
    // The environment must be complete before wxEntryStart, because GTK reads it while opening the
    // display.
    setenv("DISPLAY", g_display.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    // Must come before wxEntryStart, which otherwise looks for an application object of its own.
    // wxEntryCleanup deletes it.
    wxApp::SetInstance(new GuiTestApp);
    // Static because the toolkit keeps using the arguments after wxEntryStart returns.
    static int argc = 1;
    static char name[] = "app_gui_tests";
    static char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
      fprintf(stderr, "gui tests: the toolkit did not start on %s\n", g_display.c_str());
      // Emptied so that display() does not report a server on which the toolkit is not running.
      g_display.clear();
      return;
    }
    wxLog::EnableLogging(false);
    wxTheApp->CallOnInit();
    g_loop = new wxGUIEventLoop;
    wxEventLoopBase::SetActive(g_loop);
    m_started = true;
    // The frame's first-idle start of the core runs only in the tests that ask for it.
    ZavoFrame::s_idle_work_done = true;
  }

  void TearDown() override {
    if (m_started) {
      // The loop is deactivated before it is deleted, so the toolkit never holds a dangling one.
      // The X server stops last, since the toolkit still needs its connection while cleaning up.
      wxEventLoopBase::SetActive(nullptr);
      delete g_loop;
      g_loop = nullptr;
      wxTheApp->OnExit();
      wxEntryCleanup();
    }
    m_xvfb.Stop(SIGTERM, 2000);
  }

 private:
  sp_test::PeerProcess m_xvfb;
  bool m_started = false;
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

const std::string& display() { return g_display; }

// Handles events first, then tests the predicate, then the time, so even 0 ms gives one full
// round. Each round dispatches window events, delivers events queued by other threads and runs
// idle handling once. A predicate that holds in the last round still returns true, even past the
// limit.
bool pump_until(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (wxTheApp && g_loop) {
      while (g_loop->Pending()) g_loop->Dispatch();
      wxTheApp->ProcessPendingEvents();
      wxTheApp->ProcessIdle();
    }
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void pump(int ms) {
  pump_until([] { return false; }, ms);
}

std::string artifacts_folder() {
  const std::string folder = GUI_ARTIFACTS_DIR;
  // Creates only the last two levels, parent first. Results are ignored because the folders
  // usually exist already.
  mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  return folder;
}

// Level and callback are set before Install, so the first line logged through this object is
// already captured.
LogCapture::LogCapture() : KsLogger(nullptr) {
  m_level = KS_LOG_DEBUG;
  SetLineCallback(this, &LogCapture::Take);
  Install();
}

LogCapture::~LogCapture() = default;

// Static to serve as a plain callback; the object comes back through the context. Lines may come
// from several threads, so the list is locked, but only for the append.
void LogCapture::Take(void* context, int level, const char* text) {
  LogCapture* self = static_cast<LogCapture*>(context);
  std::string line = text ? text : "";
  // The prefix: time, "|thread|", the tag and a blank.
  const size_t bar = line.find('|', line.find('|') + 1);
  // Skips the second bar and four more characters: in "10:00|77|ABC hello" that bar is at 8 and
  // the text starts at 13. A line without two bars is kept whole.
  if (bar != std::string::npos && bar + 5 <= line.size()) line = line.substr(bar + 5);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::lock_guard<std::mutex> hold(self->m_lock);
  self->m_lines.push_back({level, line});
}

// Returns a copy, so callers can walk the lines while other threads go on logging.
std::vector<std::pair<int, std::string>> LogCapture::Lines() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lines;
}

// Counts lines, not occurrences within a line; a negative level matches every level.
int LogCapture::Count(const std::string& part, int level) {
  int n = 0;
  for (const auto& l : Lines())
    if ((level < 0 || l.first == level) && l.second.find(part) != std::string::npos) ++n;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_lines.clear();
}

// Nothing is escaped, so name and value must already be valid inside an XML attribute.
std::string setting(const std::string& name, const std::string& value) {
  return "<setting name=\"" + name + "\" value=\"" + value + "\"/>";
}

// Each key is "domain/section" and each value the section's inner XML. Sections of one domain are
// gathered under a single element even when they are apart in the input: "a/x", "b/y", "a/z" give
// domain a with x and z, then b with y.
std::string config_text(const std::vector<std::pair<std::string, std::string>>& sections,
                        const std::string& connectivity) {
  std::string text = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"") +
                     KS_XML_NAMESPACE + "\">\n<Container name=\"Basic\">" + connectivity +
                     "</Container>\n<Container name=\"Korvane\"><settings>\n";
  std::vector<std::string> domains;
  for (const auto& s : sections) {
    const std::string domain = s.first.substr(0, s.first.find('/'));
    bool seen = false;
    for (const auto& d : domains) seen = seen || d == domain;
    if (!seen) domains.push_back(domain);
  }
  for (const auto& d : domains) {
    text += "<domain name=\"" + d + "\">";
    for (const auto& s : sections) {
      // For a key without a slash, npos + 1 wraps to 0, so the whole key names both the domain and
      // the section.
      const size_t slash = s.first.find('/');
      if (s.first.substr(0, slash) != d) continue;
      text += "<section name=\"" + s.first.substr(slash + 1) + "\">" + s.second + "</section>";
    }
    text += "</domain>\n";
  }
  return text + "</settings></Container>\n</SipEndpoint>\n";
}

// The caller owns the result. A parse error marks the test as failed but still returns the object.
KsEpConfig* make_config(const std::string& text) {
  KsEpConfig* config = new KsEpConfig(nullptr, ZAVO_APPLICATION_NAME, "0.1.0");
  EXPECT_EQ(KS_CONFIG_OK, config->Parse(text.data(), static_cast<int>(text.size())));
  return config;
}

std::string tool_tip(wxWindow* w) {
  return w && w->GetToolTip() ? w->GetToolTip()->GetTip().ToStdString() : "(none)";
}

void post_session(int call_id, int state, const char* remote, int play_ring) {
  // Posts from a second thread to take the cross-thread path into the frame. The join keeps the
  // caller's remote text valid while the event is built; the pump afterwards lets the frame handle
  // it.
  std::thread poster([=] {
    ks_call_flags flags = {0, 0, play_ring};
    ks_session_event e = {};
    e.account_id = 1;
    e.call_id = call_id;
    e.remote_party = remote;
    e.state = state;
    e.flags = &flags;
    zavo_post_to_frame(ZavoSessionEvent(nullptr, e));
  });
  poster.join();
  pump(40);
}

TestFrame::TestFrame(const std::string& endpoint_settings)
    : m_config(make_config(config_text({{"policy/endpoint", endpoint_settings}}))) {
  // Set before the frame is created, so the configuration is already there during its
  // construction.
  zavo_app().config = m_config;
  frame = new ZavoFrame;
  zavo_app().frame = frame;
}

TestFrame::~TestFrame() {
  // Destroy only schedules the deletion, which happens while pumping. The frame's destructor then
  // clears the shared pointer, as checked next, and only after that is the configuration deleted.
  frame->Destroy();
  pump(20);
  EXPECT_EQ(zavo_app().frame.load(), nullptr);
  zavo_app().config = nullptr;
  delete m_config;
}

std::vector<std::string> TestFrame::PageTitles() const {
  std::vector<std::string> titles;
  for (size_t i = 0; i < frame->m_notebook->GetPageCount(); ++i)
    titles.push_back(frame->m_notebook->GetPageText(i).ToStdString());
  return titles;
}

// Captures the whole virtual screen; false when the tool fails or does not finish in time.
bool screenshot(const std::string& name) {
  const std::string file = artifacts_folder() + "/" + name + ".png";
  sp_test::PeerOptions options;
  options.limit = 20;
  options.nullInput = true;
  sp_test::PeerProcess import({"import", "-display", g_display, "-window", "root", file}, options);
  return import.WaitExit(20000) == 0;
}

// Reads from the saved file, not the live screen, so screenshot() must have succeeded with the
// same name. The result is the pixel's colour in hex, 8 bits per channel.
std::string screenshot_pixel(const std::string& name, int x, int y) {
  const std::string file = artifacts_folder() + "/" + name + ".png";
  std::string out = sp_test::command_output("timeout 20 convert '" + file + "' -crop 1x1+" + std::to_string(x) + "+" +
                                            std::to_string(y) + " -depth 8 -format '%[hex:p{0,0}]' info:");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace gui_test
