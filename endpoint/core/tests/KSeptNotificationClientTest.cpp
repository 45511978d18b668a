// The hand-over of the device manager's notices to a front end's sink: udev events replayed
// through the injected watch reach the sink on the main-loop thread as the window-message
// codes, and the sink's call of on_WM_DEVICECHANGE notifies the list as the direct path
// does; without a sink they reach the list unchanged; the sound server's events never
// reach the sink (against a PulseAudio daemon of the test's own).
#include "core/KSeptNotificationClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/KSeptDevList.h"
#include "ks_endpoint_fixture.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "platform/devnotify/plat_devnotify.h"
#include "testsupport/pulse_daemon.h"

using namespace ks_test;

namespace {

// The frame's stand-in: records each notice and, when given the endpoint, passes it on
// with the path as UTF-16, as the frame's window procedure does.
class RecordingSink : public IKsDeviceChangeSink {
 public:
  explicit RecordingSink(KsEndpointCore* endpoint = nullptr) : m_endpoint(endpoint) {}
  void OnDeviceChange(uint32_t code, const char* path) override {
    char line[256];
    snprintf(line, sizeof(line), "%x,%s,%s", code, path ? path : "(null)", ks_mlc_on_loop_thread() ? "loop" : "other");
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_calls.push_back(line);
    }
    if (!m_endpoint) return;
    std::u16string wide;
    for (const char* p = path; p && *p; ++p) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    m_endpoint->on_WM_DEVICECHANGE(code, path ? reinterpret_cast<intptr_t>(wide.c_str()) : 0);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }
  bool WaitForCalls(size_t n) {
    for (int i = 0; i < 400 && Calls().size() < n; ++i) usleep(5000);
    return Calls().size() >= n;
  }

 private:
  KsEndpointCore* m_endpoint;
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// The list's notices ("j" on the command channel) in their order.
std::vector<std::string> notices(LogLines& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines.All()) {
    const size_t at = l.find("KSept1pcc(j:");
    if (at != std::string::npos) out.push_back(l.substr(at + 12, l.find(')', at) - at - 12));
  }
  return out;
}

class NotificationSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KSeptDevList::Instance().Reset();
    server.Set(plat::kAudioInput, {{"n_mic", "Desk Mic", "Desk", 0}}, "n_mic");
    server.Set(plat::kAudioOutput, {{"n_spk", "Desk Speaker", "Desk2", 0}}, "n_spk");
    KSeptDevices::InjectAudioSource(&server);
    KSeptNotificationClient::InjectWatchSource(&watch);
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}})));
    ASSERT_EQ(0, ep.Start());
    ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
    ASSERT_EQ(0, ep.RegisterDeviceNotifications(nullptr));
    for (int i = 0; i < 200 && !KSeptNotificationClient::Instance().WatchRegistered(); ++i) usleep(5000);
    ASSERT_TRUE(KSeptNotificationClient::Instance().WatchRegistered());
  }
  void TearDown() override {
    KSeptNotificationClient::Instance().SetDeviceChangeSink(nullptr);
    ep.Release();
    KSeptDevices::InjectAudioSource(nullptr);
    KSeptNotificationClient::InjectWatchSource(nullptr);
  }
  // Replays the events and waits until the list has had the last one ("j:7,").
  std::vector<std::string> Replay(const std::vector<std::pair<const char*, const char*>>& events) {
    ep.lines.Clear();
    for (const auto& e : events) EXPECT_TRUE(watch.Push(e.first, "usb", e.second));
    const size_t generals = events.size();
    for (int i = 0; i < 400; ++i) {
      size_t n = 0;
      for (const std::string& s : notices(ep.lines)) n += s.compare(0, 2, "7,") == 0;
      if (n >= generals) break;
      usleep(5000);
    }
    return notices(ep.lines);
  }
  plat::FakeAudioDevices server;
  plat::DevNotifyInjected watch;
  Endpoint ep;
};

TEST_F(NotificationSinkTest, UdevNoticesReachTheSinkOnTheLoopAsWindowMessageCodes) {
  RecordingSink sink;
  KSeptNotificationClient::Instance().SetDeviceChangeSink(&sink);
  ep.lines.Clear();
  ASSERT_TRUE(watch.Push("add", "usb", "/devices/usb1/1-1"));
  ASSERT_TRUE(watch.Push("bind", "usb", "/devices/usb1/1-1"));
  ASSERT_TRUE(watch.Push("remove", "sound", "/devices/card1"));
  ASSERT_TRUE(watch.Push("change", "video4linux", "/devices/video0"));
  ASSERT_TRUE(sink.WaitForCalls(5));
  usleep(50 * 1000);
  EXPECT_EQ((std::vector<std::string>{"8000,/devices/usb1/1-1,loop", "7,(null),loop", "8004,/devices/card1,loop",
                                      "7,(null),loop", "7,(null),loop"}),
            sink.Calls());
  EXPECT_TRUE(notices(ep.lines).empty()) << "the list hears of them only through the frame";
  EXPECT_TRUE(ep.lines.Has("device-watch(add,usb,/devices/usb1/1-1)")) << "still logged";
  // Removed again: the list gets them directly, as before.
  KSeptNotificationClient::Instance().SetDeviceChangeSink(nullptr);
  EXPECT_EQ((std::vector<std::string>{"8000,/devices/usb1/1-1", "7,/devices/usb1/1-1"}),
            Replay({{"add", "/devices/usb1/1-1"}}));
  EXPECT_EQ(5u, sink.Calls().size());
}

TEST_F(NotificationSinkTest, TheFramesCallNotifiesTheListAsTheDirectPathDoes) {
  struct Case {
    const char* action;
    const char* path;
  } const cases[] = {{"add", "/devices/usb1/1-2"}, {"remove", "/devices/usb1/1-2"}, {"change", "/devices/video0"}};
  RecordingSink frame(&ep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    KSeptNotificationClient::Instance().SetDeviceChangeSink(nullptr);
    const std::vector<std::string> direct = Replay({{c.action, c.path}});
    const int direct_pending = KSeptDevList::Instance().PendingCode();
    KSeptNotificationClient::Instance().SetDeviceChangeSink(&frame);
    const std::vector<std::string> through = Replay({{c.action, c.path}});
    // The same notices in the same order; the general one carries no path from the frame.
    ASSERT_EQ(std::string(c.action) == "change" ? 1u : 2u, direct.size());
    ASSERT_EQ(direct.size(), through.size());
    for (size_t i = 0; i < direct.size(); ++i) {
      if (direct[i].compare(0, 2, "7,") == 0) EXPECT_EQ("7,", through[i]);
      else EXPECT_EQ(direct[i], through[i]);
    }
    EXPECT_EQ(direct_pending, KSeptDevList::Instance().PendingCode());
  }
  EXPECT_TRUE(ep.lines.Has("on_WM_DEVICECHANGE(7,0)"));
}

TEST_F(NotificationSinkTest, ASinkMayRemoveItselfInItsCall) {
  struct Leaving : IKsDeviceChangeSink {
    void OnDeviceChange(uint32_t code, const char*) override {
      codes.push_back(code);
      KSeptNotificationClient::Instance().SetDeviceChangeSink(nullptr);
    }
    std::vector<uint32_t> codes;
  } leaving;
  KSeptNotificationClient::Instance().SetDeviceChangeSink(&leaving);
  ep.lines.Clear();
  ASSERT_TRUE(watch.Push("add", "usb", "/devices/usb1/1-3"));
  ASSERT_TRUE(watch.Push("add", "usb", "/devices/usb1/1-4"));
  ASSERT_TRUE(ep.lines.WaitFor("KSept1pcc(j:7,/devices/usb1/1-4)"));
  // SetDeviceChangeSink waits for a call in flight, so the codes are settled here.
  KSeptNotificationClient::Instance().SetDeviceChangeSink(nullptr);
  EXPECT_EQ((std::vector<uint32_t>{0x8000}), leaving.codes) << "no call after it left";
  EXPECT_FALSE(ep.lines.Has("j:8000,/devices/usb1/1-3"));
}

// The sound server's sink and source events stay with the list, sink or no sink.
class NotificationPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sp_test::PulseDaemon::Available()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon.Start(120));
    KSeptDevList::Instance().Reset();
    ASSERT_EQ(0, ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")}})));
    ASSERT_EQ(0, ep.Start());
    ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  }
  void TearDown() override {
    KSeptNotificationClient::Instance().SetDeviceChangeSink(nullptr);
    ep.Release();
    daemon.Stop();
  }
  sp_test::PulseDaemon daemon;
  Endpoint ep;
};

TEST_F(NotificationPulseTest, ANewSinkOfTheServerIsAStateNoticeAndNeverReachesTheSink) {
  RecordingSink sink;
  for (bool with_sink : {false, true}) {
    SCOPED_TRACE(with_sink ? "with a sink" : "without");
    KSeptNotificationClient::Instance().SetDeviceChangeSink(with_sink ? &sink : nullptr);
    const std::string name = with_sink ? "hs2" : "hs1";
    ASSERT_GE(daemon.Load("module-null-sink sink_name=" + name), 0);
    ASSERT_TRUE(ep.lines.WaitFor("KSept1pcc(j:1," + name + ")"));
    EXPECT_TRUE(ep.lines.Has("OnDeviceState(" + name + ",active)"));
  }
  usleep(100 * 1000);
  EXPECT_TRUE(sink.Calls().empty());
}

}  // namespace
