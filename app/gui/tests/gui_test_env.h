// The test program's display and toolkit: an Xvfb server of the program's own (each run of
// the program starts one, so parallel test runs never share a display) and a wxApp of the
// test, initialised once before the first test and torn down after the last. The tests run
// on the toolkit's GUI thread (the program's main thread).
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/core/KsLogger.h"

class KsEpConfig;
class wxWindow;
class ZavoFrame;

namespace gui_test {

// Every log line of the process while it is installed (level 4), without the line prefix.
class LogCapture : public KsLogger {
 public:
  LogCapture();
  ~LogCapture() override;
  std::vector<std::pair<int, std::string>> Lines();
  int Count(const std::string& part, int level = -1);
  bool Has(const std::string& part, int level = -1) { return Count(part, level) > 0; }
  void Clear();

 private:
  static void Take(void* context, int level, const char* text);
  std::mutex m_lock;
  std::vector<std::pair<int, std::string>> m_lines;
};

// A configuration document of the "Korvane" container from sections given as
// {"policy/endpoint", "<setting .../>..."}, with the Connectivity sets of the "Basic" one.
std::string config_text(const std::vector<std::pair<std::string, std::string>>& sections,
                        const std::string& connectivity = "");
std::string setting(const std::string& name, const std::string& value);
// A configuration parsed from the text (the test owns it).
KsEpConfig* make_config(const std::string& text);

// A frame over a configuration with the given policy/endpoint settings, installed as the
// application's frame; destroyed with the object.
class TestFrame {
 public:
  explicit TestFrame(const std::string& endpoint_settings = "");
  ~TestFrame();
  std::vector<std::string> PageTitles() const;

  ZavoFrame* frame;

 private:
  KsEpConfig* m_config;
};

// The screen as a PNG in the artifacts folder; false when import failed.
bool screenshot(const std::string& name);
// One pixel of a screenshot as "RRGGBB"; empty when it cannot be read.
std::string screenshot_pixel(const std::string& name, int x, int y);

// The display (":<n>") the program's server answers on; empty when it could not start.
const std::string& display();

// Runs the toolkit's pending events and idle handling until pred() holds or ms pass.
bool pump_until(const std::function<bool()>& pred, int ms);
// Runs the toolkit's pending events for about ms.
void pump(int ms);

// A session event posted to the frame from another thread, as the core posts it (call
// flags has-video 0, local-hold 0 and the play-ring value), then handled.
void post_session(int call_id, int state, const char* remote = nullptr, int play_ring = -1);

// A control's tool tip, "(none)" without one.
std::string tool_tip(wxWindow* w);

// The build folder's test-artifacts/gui/, made on first use.
std::string artifacts_folder();

}  // namespace gui_test
