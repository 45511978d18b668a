// The sound server's devices against a PulseAudio daemon of the test's own: lists without
// monitors, the physical device's name, defaults (a monitor as default source is none),
// events of modules loaded and unloaded; and the shared source over the fake.
#include "plat_audio_devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>

#include "testsupport/pulse_daemon.h"

using plat::AudioDevice;

namespace {

// Collect runs on the connection's thread while the test waits on its own, so the lock guards the
// list and the condition variable wakes the waiter.
struct Events {
  static void Collect(void* self, int facility, int type, uint32_t, const char* name) {
    Events* e = static_cast<Events*>(self);
    std::lock_guard<std::mutex> lock(e->lock);
    // Facility, type and name joined by colons: "1:1:ev_out" is a new sink and "2:3:ev_in" a
    // removed source.
    e->seen.push_back(std::to_string(facility) + ":" + std::to_string(type) + ":" + name);
    e->changed.notify_all();
  }
  // Searches everything seen so far, so an event that came before the wait began is found too, and
  // the order of events does not matter.
  bool WaitFor(const std::string& what, int ms = 5000) {
    std::unique_lock<std::mutex> lock(this->lock);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const std::string& s : seen)
        if (s == what) return true;
      return false;
    });
  }
  // Returns a copy, so that the test can walk through it while further events arrive.
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> l(lock);
    return seen;
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> seen;
};

// Each test has its own daemon and connection, so devices loaded by one test do not show up in the
// lists of another.
class PulseDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sp_test::PulseDaemon::Available()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon.Start(120));
    source.reset(plat::audio_devices_open_pulse(daemon.Server().c_str(), "plat-test", 5000));
    ASSERT_NE(nullptr, source);
  }
  void TearDown() override {
    // The connection is closed while its server still runs; the daemon goes after it.
    source.reset();
    daemon.Stop();
  }
  sp_test::PulseDaemon daemon;
  std::unique_ptr<plat::AudioDeviceSource> source;
};

// The null sink brings a monitor source with it, so the server has two sources here and the input
// list must show one.
TEST_F(PulseDevicesTest, ListsWithoutMonitorsAndNamesThePhysicalDevice) {
  ASSERT_GE(daemon.LoadNullSink("hs_out", "USB Headset", "Headset Out"), 0);
  ASSERT_GE(daemon.LoadSineSource("hs_in", "USB Headset"), 0);
  std::vector<AudioDevice> in, out;
  ASSERT_EQ(0, source->List(plat::kAudioInput, &in));
  ASSERT_EQ(0, source->List(plat::kAudioOutput, &out));
  ASSERT_EQ(1u, in.size()) << "the sink's monitor is no input";
  EXPECT_EQ("hs_in", in[0].name);
  EXPECT_EQ("USB Headset", in[0].device_name);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("hs_out", out[0].name);
  EXPECT_EQ("Headset Out", out[0].description);
  EXPECT_EQ("USB Headset", out[0].device_name);
  std::string def;
  ASSERT_EQ(0, source->Default(plat::kAudioOutput, &def));
  EXPECT_EQ("hs_out", def);
  ASSERT_EQ(0, source->Default(plat::kAudioInput, &def));
  EXPECT_EQ("hs_in", def);
}

TEST_F(PulseDevicesTest, AMonitorAsDefaultSourceIsNoDefault) {
  ASSERT_GE(daemon.LoadNullSink("only_out", "Speaker", "Speaker Out"), 0);
  // Starts with a value, so that the empty result shows that Default cleared it.
  std::string def = "x";
  ASSERT_EQ(0, source->Default(plat::kAudioInput, &def));
  EXPECT_EQ("", def);
  std::vector<AudioDevice> in;
  ASSERT_EQ(0, source->List(plat::kAudioInput, &in));
  EXPECT_TRUE(in.empty());
  // And nothing at all: no defaults, empty lists.
  sp_test::PulseDaemon empty;
  // A second daemon with no devices loaded, where even the default output is missing.
  ASSERT_TRUE(empty.Start(60));
  std::unique_ptr<plat::AudioDeviceSource> bare(plat::audio_devices_open_pulse(empty.Server().c_str(), "t", 5000));
  ASSERT_NE(nullptr, bare);
  ASSERT_EQ(0, bare->Default(plat::kAudioOutput, &def));
  EXPECT_EQ("", def);
  std::vector<AudioDevice> out;
  ASSERT_EQ(0, bare->List(plat::kAudioOutput, &out));
  EXPECT_TRUE(out.empty());
}

// The strings follow Collect's format. Additions get their names from the server's answer,
// removals from the names remembered earlier, as the object can no longer be asked for.
TEST_F(PulseDevicesTest, EventsOfLoadedAndUnloadedDevicesCarryTheirNames) {
  Events events;
  ASSERT_EQ(0, source->Subscribe(&Events::Collect, &events));
  const int sink = daemon.LoadNullSink("ev_out", "Dock", "Dock Out");
  ASSERT_GE(sink, 0);
  EXPECT_TRUE(events.WaitFor("1:1:ev_out"));
  const int src = daemon.LoadSineSource("ev_in", "Dock");
  ASSERT_GE(src, 0);
  EXPECT_TRUE(events.WaitFor("2:1:ev_in"));
  ASSERT_TRUE(daemon.Unload(src));
  EXPECT_TRUE(events.WaitFor("2:3:ev_in"));
  ASSERT_TRUE(daemon.Unload(sink));
  EXPECT_TRUE(events.WaitFor("1:3:ev_out"));
  // Loading and unloading the null sink also adds and removes its monitor source; neither may have
  // reached the subscriber.
  for (const std::string& e : events.All()) EXPECT_EQ(std::string::npos, e.find(".monitor")) << e;
  // Stopped: nothing more arrives.
  ASSERT_EQ(0, source->Subscribe(nullptr, nullptr));
  // Counted after Subscribe has returned: it waits for a running callback, so no earlier event can
  // still be added to the list.
  const size_t before = events.All().size();
  ASSERT_GE(daemon.LoadNullSink("late", "Late", "Late"), 0);
  // Gives an unwanted event time to arrive; without the pause the comparison could pass too early.
  usleep(200 * 1000);
  EXPECT_EQ(before, events.All().size());
}

// The source was opened while the daemon ran, so this covers a connection lost later; the last
// check covers a server that was never there.
TEST_F(PulseDevicesTest, AServerThatGoesAwayFailsTheCallsAndNothingHangs) {
  daemon.Stop();
  // Leaves the loop's thread time to notice the closed connection.
  usleep(100 * 1000);
  std::vector<AudioDevice> out;
  EXPECT_EQ(-1, source->List(plat::kAudioOutput, &out));
  std::string def;
  EXPECT_EQ(-1, source->Default(plat::kAudioOutput, &def));
  EXPECT_EQ(nullptr, plat::audio_devices_open_pulse("unix:/nonexistent/socket", "t", 500));
}

TEST(SharedAudioDevices, ListsThroughTheInstalledSourceOnly) {
  // Filled beforehand, so that the check below shows the list emptied even though the call fails.
  std::vector<AudioDevice> list{{"x", "X", "", 0}};
  std::string name = "y";
  EXPECT_EQ(-1, plat::audio_devices_shared_list(plat::kAudioInput, &list));
  EXPECT_TRUE(list.empty());
  plat::FakeAudioDevices fake;
  fake.Set(plat::kAudioInput, {{"mic", "Mic", "Cam", 3}}, "mic");
  plat::audio_devices_set_shared(&fake);
  EXPECT_TRUE(plat::audio_devices_has_shared());
  ASSERT_EQ(0, plat::audio_devices_shared_list(plat::kAudioInput, &list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("Cam", list[0].device_name);
  ASSERT_EQ(0, plat::audio_devices_shared_default(plat::kAudioInput, &name));
  EXPECT_EQ("mic", name);
  fake.SetFailing(true);
  EXPECT_EQ(-1, plat::audio_devices_shared_list(plat::kAudioInput, &list));
  // The shared source is not owned and the fake lives on this test's stack, so it must be taken
  // out before the test ends.
  plat::audio_devices_set_shared(nullptr);
  EXPECT_FALSE(plat::audio_devices_has_shared());
  EXPECT_EQ(-1, plat::audio_devices_shared_default(plat::kAudioInput, &name));
}

}  // namespace
