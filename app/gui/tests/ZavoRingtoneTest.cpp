#include "ZavoRingtone.h"

#include <gtest/gtest.h>
#include <math.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ZavoAppState.h"
#include "endpoint/core/KsEpConfig.h"
#include "gui_test_env.h"
#include "platform/voice/tests/voe_tone_helper.h"
#include "testsupport/pulse_daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

// A sound server of the test's own whose default sink is the null sink "bell", the ring
// tone's settings in a configuration of the application state, and the log.
class RingtoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.Start(120));
    ASSERT_GE(pulse_.Load("module-null-sink sink_name=bell"), 0);
    pulse_.Run("set-default-sink bell");
    dir_ = pulse_.Folder();
    tone_ = Sox("ring.wav", "-r 8000 -c 1 -b 16", "synth 1 sine 440");
  }
  void TearDown() override {
    stop_ringtone();
    zavo_ringtone_release();
    zavo_app().config = nullptr;
  }

  std::string Sox(const std::string& name, const std::string& format, const std::string& effects) {
    const std::string path = dir_ + "/" + name;
    sp_test::command_output("timeout 20 sox -n " + format + " '" + path + "' " + effects);
    return path;
  }
  // The settings the ring tone reads; each call starts with no ring sound.
  void Configure(const std::string& media, const std::string& session) {
    zavo_ringtone_release();
    config_.reset(gui_test::make_config(gui_test::config_text({{"system/media", media}, {"policy/session", session}})));
    zavo_app().config = config_.get();
  }
  std::string File(const std::string& path) { return gui_test::setting("ringing_file", path); }
  std::string Timeout(const std::string& seconds) { return gui_test::setting("ringing_timeout", seconds); }

  // Half a second of the sink's monitor.
  std::vector<int16_t> Heard() { return parec("bell.monitor", 500); }
  bool Rings() {
    const std::vector<int16_t> x = Heard();
    return x.size() > 4000 && tone_margin_db(x, 16000, 440) > 20;
  }
  bool Silent() {
    const std::vector<int16_t> x = Heard();
    double sum = 0;
    for (int16_t v : x) sum += static_cast<double>(v) * v;
    return !x.empty() && sqrt(sum / x.size()) < 50;
  }

  sp_test::PulseDaemon pulse_;
  std::string dir_;
  std::string tone_;
  std::unique_ptr<KsEpConfig> config_;
  gui_test::LogCapture log_;
};

}  // namespace

// The first ring loads the file and loops it; the next finds the sound; stopping silences
// it within 200 ms. Without a time-out there is no timer.
TEST_F(RingtoneTest, LoopsUntilStoppedAndKeepsTheSound) {
  for (const char* timeout : {"", "0", "-1"}) {
    SCOPED_TRACE(std::string("ringing_timeout '") + timeout + "'");
    Configure(File(tone_), *timeout ? Timeout(timeout) : "");
    log_.Clear();
    start_ringtone();
    EXPECT_TRUE(log_.Has("start_ringtone(file=" + tone_ + ",ok:true)", 3));
    EXPECT_EQ(nullptr, zavo_ringtone_timer());
    // The file is one second long: ringing after it is the loop.
    gui_test::pump(1200);
    EXPECT_TRUE(Rings());
    start_ringtone();
    EXPECT_TRUE(log_.Has("start_ringtone(sound:Ok)", 3));
    EXPECT_TRUE(zavo_ringtone_loaded());
    const auto stop = Clock::now();
    stop_ringtone();
    EXPECT_TRUE(log_.Has("stop_ringtone()", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(200) - (Clock::now() - stop));
    EXPECT_TRUE(Silent());
  }
}

// ringing_timeout 2 stops the tone by itself; a second ring keeps one timer, for its own
// full time-out.
TEST_F(RingtoneTest, TimeoutStopsItAndASecondRingRestartsTheTimer) {
  Configure(File(tone_), Timeout("2"));
  const auto start = Clock::now();
  start_ringtone();
  ZavoRingtoneTimer* first = zavo_ringtone_timer();
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(gui_test::pump_until([&] { return log_.Has("ringtone-timeout-expired", 3); }, 4000));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GT(took, 1.9);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(nullptr, zavo_ringtone_timer());
  EXPECT_TRUE(Silent());

  log_.Clear();
  const auto again = Clock::now();
  start_ringtone();
  gui_test::pump(1000);
  start_ringtone();
  const auto second = Clock::now();
  ASSERT_NE(nullptr, zavo_ringtone_timer());
  // Past the first ring's two seconds the tone still rings.
  gui_test::pump_until([&] { return Clock::now() - again > std::chrono::milliseconds(2300); }, 3000);
  EXPECT_FALSE(log_.Has("ringtone-timeout-expired"));
  EXPECT_TRUE(Rings());
  EXPECT_TRUE(gui_test::pump_until([&] { return log_.Has("ringtone-timeout-expired"); }, 3000));
  const double after_second = std::chrono::duration<double>(Clock::now() - second).count();
  EXPECT_GT(after_second, 1.9);
  EXPECT_EQ(1, log_.Count("ringtone-timeout-expired"));
}

// No file: nothing plays and no timer runs. A file that is no PCM WAV leaves no sound, so
// the next ring tries again.
TEST_F(RingtoneTest, MissingAndBadFiles) {
  Configure("", Timeout("5"));
  start_ringtone();
  EXPECT_TRUE(log_.Has("start_ringtone(file=NULL,ok:unknown)", 3));
  EXPECT_FALSE(zavo_ringtone_loaded());
  EXPECT_EQ(nullptr, zavo_ringtone_timer());
  EXPECT_TRUE(Silent());

  const std::string bad = Sox("bad.wav", "-r 8000 -c 1 -e u-law", "synth 1 sine 440");
  Configure(File(bad), Timeout("5"));
  log_.Clear();
  start_ringtone();
  EXPECT_TRUE(log_.Has("start_ringtone(file=" + bad + ",ok:false)", 3));
  EXPECT_FALSE(zavo_ringtone_loaded());
  EXPECT_EQ(nullptr, zavo_ringtone_timer());
  // The same setting, now a PCM file: the next ring loads it.
  sp_test::command_output("cp '" + tone_ + "' '" + bad + "'");
  start_ringtone();
  EXPECT_TRUE(log_.Has("start_ringtone(file=" + bad + ",ok:true)", 3));
  EXPECT_TRUE(zavo_ringtone_loaded());
  EXPECT_NE(nullptr, zavo_ringtone_timer());
}
