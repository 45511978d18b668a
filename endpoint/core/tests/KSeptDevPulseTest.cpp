// The device list against a PulseAudio daemon of the test's own, changed with pactl: the
// headset set and its ids, old ids for devices that come again, a monitor as default source,
// and the running loop's rescan after the daemon's events, reported as "E" and the device
// event; over the null voice engine and over our own, whose devices are the daemon's too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/KSeptDevList.h"
#include "core/KSeptDevTable.h"
#include "ks_endpoint_fixture.h"
#include "testsupport/pulse_daemon.h"

using namespace ks_test;

namespace {

int pa_in_id(const char* key) { return KSeptDevTable::ForKind(1)->GetId(key); }
int pa_out_id(const char* key) { return KSeptDevTable::ForKind(2)->GetId(key); }

// The parameter: our own voice engine (true) or the null one.
class DevPulseTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!sp_test::PulseDaemon::Available()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon.Start(120));
    ksept_voice_use_real_engine(GetParam());
    KSeptDevList::Instance().Reset();
  }
  void TearDown() override {
    ep.Release();
    daemon.Stop();
  }
  int Init(const std::string& device_settings = "") {
    return ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                             {"policy/device", device_settings}}));
  }
  std::string SetName(int index) {
    KSeptDevEntry e;
    return KSeptDevList::Instance().CopyAt(KSeptDevList::kSets, index, &e) ? e.name.GetString() : "";
  }
  int DeviceEventsWith(int mask) {
    std::lock_guard<std::mutex> lock(ep.device_lock);
    int n = 0;
    for (size_t i = 0; i < ep.device_events.size(); ++i)
      n += ep.device_events[i] == KS_DEVICE_LIST_CHANGED && (ep.device_masks[i] & mask) != 0;
    return n;
  }
  sp_test::PulseDaemon daemon;
  Endpoint ep;
};

TEST_P(DevPulseTest, AHeadsetOfTheDaemonFormsASetAndOldIdsComeBack) {
  ASSERT_GE(daemon.LoadNullSink("hs_out", "USB Headset", "Headset Out"), 0);
  const int source = daemon.LoadSineSource("hs_in", "USB Headset");
  ASSERT_GE(source, 0);
  ASSERT_EQ(0, Init(Setting("use_headset", "1") + Setting("headset_name", "USB")));
  EXPECT_TRUE(ep.lines.Has("KSeptDevices::Init(ok)"));
  const std::string set = "USB Headset (in:" + std::to_string(pa_in_id("hs_in")) + "+out:" +
                          std::to_string(pa_out_id("hs_out")) + ")";
  ASSERT_EQ(1, KSeptDevList::Instance().Count(KSeptDevList::kSets));
  EXPECT_EQ(set, SetName(0));
  EXPECT_TRUE(ep.lines.Has("  headset matching 'USB' found"));
  EXPECT_EQ(pa_in_id("hs_in"), ep.GetCurrentDevice(1));
  EXPECT_EQ(pa_out_id("hs_out"), ep.GetCurrentDevice(2));
  EXPECT_EQ(1, ep.GetHeadsetStatus());
  // A second output of the same device: no set.
  const int second = daemon.LoadNullSink("hs_out2", "USB Headset", "Headset Out 2");
  ASSERT_GE(second, 0);
  KSeptDevice::Scan(0);
  EXPECT_EQ(0, KSeptDevList::Instance().Count(KSeptDevList::kSets));
  ASSERT_TRUE(daemon.Unload(second));
  // The microphone unplugged and plugged in again keeps its id.
  const int mic = pa_in_id("hs_in");
  ASSERT_TRUE(daemon.Unload(source));
  KSeptDevice::Scan(0);
  EXPECT_EQ(nullptr, KSeptDevList::Instance().FindById(mic));
  EXPECT_EQ(-1, ep.GetCurrentDevice(1)) << "no input is left to choose";
  ASSERT_GE(daemon.LoadSineSource("hs_in", "USB Headset"), 0);
  KSeptDevice::Scan(0);
  KSeptDevEntry e;
  ASSERT_TRUE(KSeptDevList::Instance().CopyById(mic, &e));
  EXPECT_STREQ("hs_in", e.key.GetString());
  EXPECT_EQ(set, SetName(0));
}

TEST_P(DevPulseTest, AMonitorAsTheDefaultSourceIsNoMicrophone) {
  ASSERT_GE(daemon.LoadNullSink("only_out", "Speaker", "Speaker"), 0);
  ASSERT_EQ(0, Init());
  EXPECT_EQ(0, KSeptDevList::Instance().Count(KSeptDevList::kInputs));
  EXPECT_EQ(-1, KSeptDevList::Instance().DefaultId(KSEPT_DEV_IN));
  EXPECT_EQ(pa_out_id("only_out"), KSeptDevList::Instance().DefaultId(KSEPT_DEV_OUT));
}

TEST_P(DevPulseTest, TheDaemonsEventsRescanOnceAndReportTheChange) {
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, ep.Start());
  ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  ep.lines.Clear();
  ASSERT_GE(daemon.LoadNullSink("late_out", "Dock", "Dock Out"), 0);
  ASSERT_TRUE(ep.lines.WaitFor("ks_device_list_changed") || DeviceEventsWith(2) > 0);
  for (int i = 0; i < 200 && DeviceEventsWith(2) == 0; ++i) usleep(10 * 1000);
  EXPECT_EQ(1, DeviceEventsWith(2));
  EXPECT_TRUE(ep.lines.Has("OnDeviceState(late_out,active)"));
  EXPECT_TRUE(ep.lines.Has("KSept1pcc(E:2)"));
  usleep(300 * 1000);
  EXPECT_EQ(1, ep.lines.Count("KSeptDevice:Scan(0)")) << "the events within 100 ms are one rescan";
  EXPECT_EQ(pa_out_id("late_out"), KSeptDevList::Instance().DefaultId(KSEPT_DEV_OUT));
  EXPECT_EQ(pa_out_id("late_out"), ep.GetCurrentDevice(2)) << "the speaker is chosen again";
}

INSTANTIATE_TEST_SUITE_P(Engines, DevPulseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OwnEngine" : "NullEngine"; });

}  // namespace
