#include "gui_test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <chrono>
#include <memory>
#include <thread>

#include "testsupport/peer_process.h"

// The toolkit's libraries keep caches (types, fonts, themes) for the life of the process;
// the leak check at exit is about our code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libgdk_pixbuf\nleak:libX11.so\nleak:libatk\nleak:libepoxy\n"
         "leak:libwx_\nleak:libdbus\n";
}

namespace gui_test {
namespace {

class GuiTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

std::string g_display;

class GuiEnvironment : public ::testing::Environment {
 public:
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
    close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      fprintf(stderr, "gui tests: Xvfb gave no display\n");
      return;
    }
    unlink(options.output.c_str());
    g_display = ":" + number;
    setenv("DISPLAY", g_display.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    wxApp::SetInstance(new GuiTestApp);
    static int argc = 1;
    static char name[] = "app_gui_tests";
    static char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
      fprintf(stderr, "gui tests: the toolkit did not start on %s\n", g_display.c_str());
      g_display.clear();
      return;
    }
    wxLog::EnableLogging(false);
    wxTheApp->CallOnInit();
    m_started = true;
  }

  void TearDown() override {
    if (m_started) {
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

bool pump_until(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (wxTheApp) {
      wxTheApp->ProcessPendingEvents();
      while (wxTheApp->Pending()) wxTheApp->Dispatch();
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
  mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  return folder;
}

}  // namespace gui_test
