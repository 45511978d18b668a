// The device list: ids that are never reused, the scans and their merge, the headset sets,
// Find, the listing, the debounced notices (fake timers and clock), the follow-ups of a scan
// on the engine, and the notices of the front ends and udev. The sound server is a fake
// here; KSeptDevPulseTest.cpp runs the same against a PulseAudio daemon.
#include "core/KSeptDevList.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/KSeptDevTable.h"
#include "core/KSeptNotificationClient.h"
#include "core/ks_names.h"
#include "ks_endpoint_fixture.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "platform/devnotify/plat_devnotify.h"
#include "platform/os/plat_clock.h"
#include "platform/video/webrtc_video.h"
#include "platform/voice/webrtc_voice.h"

using namespace ks_test;
using plat::AudioDevice;

namespace {

// GetId issues an id for a key it has not met, so these helpers give the scan's id for a key the
// scan has listed, and a fresh one otherwise. A mistyped key therefore shows up as an unequal id,
// not as an error.
int in_id(const char* key) { return KSeptDevTable::ForKind(1)->GetId(key); }
int out_id(const char* key) { return KSeptDevTable::ForKind(2)->GetId(key); }
int cap_id(const char* key) { return KSeptDevTable::ForKind(4)->GetId(key); }

// The debounce's timers: armed and deleted here, fired by the test.
struct FakeTimers {
  // Entries stay in the vector after they fire or are deleted, so an id keeps pointing at its own
  // entry and the size counts all timers armed since the last clear.
  struct Armed {
    int ms;
    int64_t at;
    void (*callback)(void*);
    void* data;
    // Cleared by Delete and by firing. Live() counts what is left, which is how the tests see that
    // a replaced timer was really deleted.
    bool live;
  };
  // Static because the hooks are plain function pointers without an object. The vector outlives a
  // test, hence the clear in SetUp.
  static std::vector<Armed>& All() {
    static std::vector<Armed> armed;
    return armed;
  }
  // The id is the position plus one: the first timer gets 1. Zero is never handed out, which
  // matters because PendingTimer() reports 0 when nothing waits.
  static uint32_t Set(int ms, void (*callback)(void*), void* data) {
    All().push_back({ms, ks_time_ms64(), callback, data, true});
    return static_cast<uint32_t>(All().size());
  }
  // Ids that were not issued, 0 included, are ignored. The entry is marked and not erased, since
  // erasing would shift the positions behind the later ids.
  static int Delete(uint32_t id) {
    if (id >= 1 && id <= All().size()) All()[id - 1].live = false;
    return 0;
  }
  static int Live() {
    int n = 0;
    for (const Armed& a : All()) n += a.live;
    return n;
  }
  // Fires the newest live timer without waiting for its time. It is marked dead before the call,
  // so a callback that looks at the timers or arms another finds this one spent; the return keeps
  // the loop off a vector that may have grown.
  static void FireLast() {
    for (size_t i = All().size(); i-- > 0;)
      if (All()[i].live) {
        All()[i].live = false;
        All()[i].callback(All()[i].data);
        return;
      }
  }
};

// The cameras of the scans.
class FakeCameras : public KSeptCameraSource {
 public:
  int Count() override { return static_cast<int>(cams.size()); }
  // Follows the source's contract: -1 for an index outside the list, 0 otherwise. snprintf cuts a
  // text that is too long and still terminates it.
  int Get(int i, char* name, int ns, char* uid, int us) override {
    if (i < 0 || i >= Count()) return -1;
    snprintf(name, static_cast<size_t>(ns), "%s", cams[static_cast<size_t>(i)].first.c_str());
    snprintf(uid, static_cast<size_t>(us), "%s", cams[static_cast<size_t>(i)].second.c_str());
    return 0;
  }
  // Name first, then the unique id. The unique id is the key under which the device table issues
  // the camera's id; tests edit the vector between scans to plug and unplug cameras.
  std::vector<std::pair<std::string, std::string>> cams;
};

// The scans of the list alone: a fake sound server, the null engine (which lists the
// shared source), fake cameras, fake timers; no endpoint.
class DevListTest : public ::testing::Test {
 protected:
  // The list is one object for the whole process, so it is reset before anything is attached. The
  // same fake serves as the list's sound server and as the shared source behind the null engine,
  // so both see the same devices until a test separates them.
  void SetUp() override {
    KSeptDevList::Instance().Reset();
    FakeTimers::All().clear();
    KSeptDevList::Instance().SetTimerHooks(&FakeTimers::Set, &FakeTimers::Delete);
    engine = webrtc::VoiceEngine::Create();
    hw = webrtc::VoEHardware::GetInterface(engine);
    plat::audio_devices_set_shared(&server);
    KSeptDevList::Instance().SetSources(&server, hw, &cameras);
    KSeptDevList::Instance().SetRegistered(true);
  }
  // The list is detached from the sources first, because it outlives the fixture and would
  // otherwise keep pointers to the fakes and to the hardware interface. The interface is released
  // before its engine is deleted.
  void TearDown() override {
    KSeptDevList& l = KSeptDevList::Instance();
    l.SetSources(nullptr, nullptr, nullptr);
    l.SetRegistered(false);
    l.SetTimerHooks(nullptr, nullptr);
    l.Reset();
    plat::audio_devices_set_shared(nullptr);
    hw->Release();
    webrtc::VoiceEngine::Delete(engine);
    plat::fake_clock_clear();
  }
  // Gives "id:name" for an entry, or "-" when the position is outside the list, so one comparison
  // checks identity and order together.
  std::string Line(int list, int position) {
    KSeptDevEntry e;
    if (!KSeptDevList::Instance().CopyAt(list, position, &e)) return "-";
    return std::to_string(e.id) + ":" + e.name.GetString();
  }
  plat::FakeAudioDevices server;
  FakeCameras cameras;
  webrtc::VoiceEngine* engine = nullptr;
  webrtc::VoEHardware* hw = nullptr;
};

TEST(DevTable, IdsAreNeverReusedAndTheProcessTablesStartAtTheirFirstIds) {
  // A table of the test's own: its numbering is independent of the process's tables and can be
  // checked exactly, whatever ran before.
  KSeptDevTable t("in", 1001);
  EXPECT_EQ(1001, t.GetId("a"));
  EXPECT_EQ(1002, t.GetId("b"));
  EXPECT_EQ(1001, t.GetId("a"));
  EXPECT_STREQ("b", t.GetText(1002));
  EXPECT_EQ(nullptr, t.GetText(1003));
  EXPECT_EQ(-1, t.GetId(nullptr));
  EXPECT_EQ(nullptr, KSeptDevTable::ForKind(0));
  EXPECT_EQ(nullptr, KSeptDevTable::ForKind(5));
  // The process's own tables, in a process of their own so that no other test issued ids.
  if (getenv("KS_DEVTABLE_FRESH")) {
    // The first ids of the four kinds. Cameras begin at 4000 itself, the others one above their
    // thousand.
    EXPECT_EQ(1001, in_id("x"));
    EXPECT_EQ(2001, out_id("x"));
    EXPECT_EQ(3001, KSeptDevTable::ForKind(3)->GetId("x"));
    EXPECT_EQ(4000, cap_id("x"));
    EXPECT_STREQ("set", KSeptDevTable::ForKind(3)->KindName());
    return;
  }
  char self[512];
  // readlink writes no terminating zero, so one byte is kept free and the zero is set at the
  // returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // Runs this same test again in a child. The variable makes the child take the branch above and
  // return before this point, so it does not start a child of its own; the timeout bounds a child
  // that hangs.
  const std::string cmd = std::string("KS_DEVTABLE_FRESH=1 timeout 60 ") + self +
                          " --gtest_filter=DevTable.IdsAreNeverReusedAndTheProcessTablesStartAtTheirFirstIds >/dev/null 2>&1";
  // A failed expectation in the child makes its exit status nonzero. Its output is discarded, so
  // run the command by hand to see which one failed.
  EXPECT_EQ(0, system(cmd.c_str()));
}

// A set is formed where one input and one output carry the same device name. The internal
// microphone has an empty device name and joins none.
TEST_F(DevListTest, AHeadsetFormsOneSetAndASecondOutputOfTheSameDeviceNone) {
  server.Set(plat::kAudioInput, {{"hs_in", "Headset Mic", "USB Headset", 1}, {"int_in", "Internal Mic", "", 2}},
             "hs_in");
  server.Set(plat::kAudioOutput, {{"hs_out", "Headset Out", "USB Headset", 1}}, "hs_out");
  // The result combines a bit for each list that changed with the kind of change.
  EXPECT_EQ(KSeptDevList::kInputs | KSeptDevList::kOutputs | KSEPT_DEV_ADDED, KSeptDevice::Scan(1));
  KSeptDevList& l = KSeptDevList::Instance();
  ASSERT_EQ(1, l.Count(KSeptDevList::kSets));
  KSeptDevEntry set;
  ASSERT_TRUE(l.CopyAt(KSeptDevList::kSets, 0, &set));
  // The set's name carries the ids of both halves, so the expected text is built from the tables
  // and not from fixed numbers, which depend on the tests that ran before.
  const std::string want = "USB Headset (in:" + std::to_string(in_id("hs_in")) + "+out:" +
                           std::to_string(out_id("hs_out")) + ")";
  EXPECT_EQ(want, set.name.GetString());
  // link_a is the input's id and link_b the output's.
  EXPECT_EQ(in_id("hs_in"), set.link_a);
  EXPECT_EQ(out_id("hs_out"), set.link_b);
  EXPECT_EQ(set.id, l.DefaultId(KSEPT_DEV_SET)) << "the default input's set is the default set";
  EXPECT_GE(set.id, 3001);
  // The engine's index sits on the same entry (the null engine lists the same names).
  KSeptDevEntry mic;
  // CopyById hands out a copy, so the checks below do not depend on the list staying as it is.
  ASSERT_TRUE(l.CopyById(in_id("hs_in"), &mic));
  EXPECT_EQ(0, mic.engine_index);
  EXPECT_EQ("USB Headset", std::string(mic.device_name.GetString()));
  // Two outputs with the headset's device name leave no single partner for the microphone. The
  // list then drops the set altogether instead of picking one, and the default set becomes -1.
  server.Set(plat::kAudioOutput, {{"hs_out", "Headset Out", "USB Headset", 1}, {"hs_out2", "Headset Out 2", "USB Headset", 3}},
             "hs_out");
  KSeptDevice::Scan(0);
  EXPECT_EQ(0, l.Count(KSeptDevList::kSets));
  EXPECT_EQ(-1, l.DefaultId(KSEPT_DEV_SET));
  // Its second output gone again: the set comes back with its old id.
  server.Set(plat::kAudioOutput, {{"hs_out", "Headset Out", "USB Headset", 1}}, "hs_out");
  KSeptDevice::Scan(0);
  ASSERT_EQ(1, l.Count(KSeptDevList::kSets));
  KSeptDevEntry again;
  ASSERT_TRUE(l.CopyAt(KSeptDevList::kSets, 0, &again));
  EXPECT_EQ(set.id, again.id);
}

TEST_F(DevListTest, ADeviceThatComesAgainGetsItsOldIdAndResultsTellWhatChanged) {
  server.Set(plat::kAudioInput, {{"a", "A", "", 0}, {"b", "B", "", 0}}, "");
  ASSERT_NE(0, KSeptDevice::Scan(1));
  // Taken after the first scan, so these are the ids the scan issued. They are compared again once
  // the device has gone and returned.
  const int a = in_id("a"), b = in_id("b");
  EXPECT_EQ(0, KSeptDevice::Scan(0)) << "nothing changed";
  server.Set(plat::kAudioInput, {{"b", "B", "", 0}}, "");
  // The entry is gone from the list, but its key keeps its id in the table; that is why the device
  // gets the same id when it comes back below.
  EXPECT_EQ(KSeptDevList::kInputs | KSEPT_DEV_REMOVED, KSeptDevice::Scan(0));
  EXPECT_EQ(nullptr, KSeptDevList::Instance().FindById(a));
  // The gap is closed: "b" moves from position 1 to 0. Positions are good for one state of the
  // list, ids for the whole process.
  EXPECT_EQ(std::to_string(b) + ":B", Line(KSeptDevList::kInputs, 0)) << "compacted";
  server.Set(plat::kAudioInput, {{"b", "B", "", 0}, {"a", "A", "", 0}}, "");
  EXPECT_EQ(KSeptDevList::kInputs | KSEPT_DEV_ADDED, KSeptDevice::Scan(0));
  EXPECT_EQ(std::to_string(a) + ":A", Line(KSeptDevList::kInputs, 1));
  // The first input is the default when the server names none; no default without inputs.
  EXPECT_EQ(b, KSeptDevList::Instance().DefaultId(KSEPT_DEV_IN));
  EXPECT_EQ(-1, KSeptDevList::Instance().DefaultId(KSEPT_DEV_OUT));
  EXPECT_EQ(-1, KSeptDevList::Instance().DefaultId(KSEPT_DEV_CAP));
  // A camera removed alone: bit 4.
  cameras.cams = {{"Cam", "cam-uid-1"}};
  // Nothing changed at the sound server, so the camera bit stands alone beside the kind of change.
  EXPECT_EQ(KSeptDevList::kCameras | KSEPT_DEV_ADDED, KSeptDevice::Scan(0));
  EXPECT_EQ(cap_id("cam-uid-1"), KSeptDevList::Instance().DefaultId(KSEPT_DEV_CAP));
  cameras.cams.clear();
  EXPECT_EQ(KSeptDevList::kCameras | KSEPT_DEV_REMOVED, KSeptDevice::Scan(0));
  // A failing server: no change, the lists stay.
  server.SetFailing(true);
  EXPECT_EQ(0, KSeptDevice::Scan(0));
  EXPECT_EQ(2, KSeptDevList::Instance().Count(KSeptDevList::kInputs));
}

TEST_F(DevListTest, ListsStopAt32Entries) {
  std::vector<AudioDevice> many;
  // 40 devices are offered and 32 kept, so the last valid position is 31. Position 32 and -1 must
  // both be refused, not read past the array.
  for (int i = 0; i < 40; ++i) many.push_back({"many" + std::to_string(i), "Many " + std::to_string(i), "", 0});
  server.Set(plat::kAudioOutput, many, "");
  KSeptDevice::Scan(1);
  EXPECT_EQ(32, KSeptDevList::Instance().Count(KSeptDevList::kOutputs));
  EXPECT_EQ("-", Line(KSeptDevList::kOutputs, 32));
  EXPECT_EQ(nullptr, KSeptDevList::Instance().GetAt(KSeptDevList::kOutputs, -1));
}

TEST_F(DevListTest, FindByExpressionThenSubstringAndById) {
  // Both names begin alike on purpose. "USB.*set" matches the two of them, and the first in list
  // order wins, so "USB Headset" is expected. "Head (set" has an unclosed parenthesis, does not
  // compile as an expression and is then searched as it stands, which finds the second.
  server.Set(plat::kAudioInput, {{"k1", "USB Headset", "Dock", 0}, {"k2", "USB Head (set)", "Dock", 0}}, "");
  KSeptDevice::Scan(1);
  KSeptDevList& l = KSeptDevList::Instance();
  struct Case {
    const char* pattern;
    const char* found;  // null: nothing
  };
  const Case cases[] = {
      {"USB.*set", "USB Headset"},   // an expression
      {"Head (set", "USB Head (set)"},  // no valid expression: a plain substring
      {"usb", nullptr},              // case counts
      {"\\(set\\)$", "USB Head (set)"},
      {" \t ", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    KSeptDevEntry* e = l.Find(KSeptDevList::kInputs, c.pattern, false);
    if (!c.found) {
      // Streaming a null char pointer into a message is not allowed, so the null pattern is given
      // a text.
      EXPECT_EQ(nullptr, e) << (c.pattern ? c.pattern : "null");
    } else {
      ASSERT_NE(nullptr, e) << c.pattern;
      EXPECT_STREQ(c.found, e->name.GetString()) << c.pattern;
    }
  }
  // The last argument chooses the field: true searches the device name "Dock", false the entry's
  // own name, where nothing starts with "Do".
  EXPECT_NE(nullptr, l.Find(KSeptDevList::kInputs, "^Do", true)) << "on the device name";
  EXPECT_EQ(nullptr, l.Find(KSeptDevList::kInputs, "^Do", false));
  // Ids outside the ranges of the four kinds find nothing. 1000 is one below the first input id
  // and is not an entry.
  EXPECT_EQ(nullptr, l.FindById(1000));
  EXPECT_EQ(nullptr, l.FindById(5000));
  EXPECT_EQ(nullptr, l.FindById(-1));
  ASSERT_NE(nullptr, l.FindById(in_id("k2")));
  EXPECT_STREQ("k2", l.FindById(in_id("k2"))->key.GetString());
}

TEST_F(DevListTest, ListingMarksSelectedNewDefaultAndRemoved) {
  server.Set(plat::kAudioInput, {{"d_in", "Mic One", "", 0}}, "d_in");
  server.Set(plat::kAudioOutput, {{"d_out", "Out One", "", 0}, {"d_out2", "Out Two", "", 0}}, "d_out");
  cameras.cams = {{"Cam One", "cam-one"}};
  KSeptDevice::Scan(1);
  KSeptDevList& l = KSeptDevList::Instance();
  // Selection is told to the list by kind and id; here it serves to produce the ">" in front of
  // the line.
  l.SetSelected(1, in_id("d_in"));
  const std::string dump = l.Dump(true).GetString();
  // The kind is padded to three characters, so "in" gets a blank to line up with "out" and "cap".
  // The number in brackets is the engine's index, and "<def" marks the server's default.
  const std::string mic = "> " + std::string(" in") + "-" + std::to_string(in_id("d_in")) + "[0]  Mic One <def\n";
  EXPECT_NE(std::string::npos, dump.find(mic)) << dump;
  EXPECT_NE(std::string::npos, dump.find("  out-" + std::to_string(out_id("d_out2")) + "[1]  Out Two\n")) << dump;
  EXPECT_NE(std::string::npos, dump.find("video devices:\n  cap-" + std::to_string(cap_id("cam-one")) + "[0]  Cam One\n"))
      << dump;
  EXPECT_NE(std::string::npos, dump.find("device guids:\n  " + std::to_string(in_id("d_in")) + ":d_in\n")) << dump;
  // The section with the keys is written when the argument is true and left out otherwise.
  EXPECT_EQ(std::string::npos, std::string(l.Dump(false).GetString()).find("device guids:"));
  // Before compaction (the scan's own listing): new, gone from the server, gone only from
  // the engine's list. The engine lists what a second fake says.
  plat::FakeAudioDevices engine_view;
  engine_view.Set(plat::kAudioOutput, {{"d_new", "Out New", "", 0}}, "");
  // From here the engine and the list see different devices: the null engine reads the shared
  // source, while the list still asks the server it was given in SetUp.
  plat::audio_devices_set_shared(&engine_view);
  // This makes the three cases at once: d_new is in both views, d_out2 is missing from the server,
  // and d_out is on the server but unknown to the engine.
  server.Set(plat::kAudioOutput, {{"d_out", "Out One", "", 0}, {"d_new", "Out New", "", 0}}, "d_out");
  std::string scan;
  {
    system("mkdir -p /tmp/ks_endpoint_tests");
    const std::string doc = Document({});
    KsEpConfig config(nullptr, "Phone", "1.0");
    config.Parse(doc.data(), static_cast<int>(doc.size()));
    // The scan's listing is read from the log, since it shows the removed entries and the list no
    // longer holds them once the scan returns. The block ends the logger before the checks, and
    // the text is kept outside it.
    KsLogger logger(&config);
    LogLines lines;
    logger.SetLineCallback(&lines, &LogLines::Collect);
    logger.Install();
    KSeptDevice::Scan(0);
    for (const std::string& s : lines.All())
      if (s.find("changed:") == 0) scan = s;
  }
  // "+" marks a new entry and "[-]" one without an engine index. Two dashes before REMOVED mean
  // gone from the server, one dash gone from the engine's list alone.
  EXPECT_NE(std::string::npos, scan.find("out-" + std::to_string(out_id("d_new")) + "[0]+ Out New")) << scan;
  EXPECT_NE(std::string::npos, scan.find("out-" + std::to_string(out_id("d_out2")) + "[-]- Out Two -- REMOVED")) << scan;
  EXPECT_NE(std::string::npos, scan.find("out-" + std::to_string(out_id("d_out")) + "[-]- Out One - REMOVED")) << scan;
  EXPECT_EQ(0u, scan.find("changed:F02\n")) << scan;
  // The engine knows neither: both leave the list.
  EXPECT_EQ(1, l.Count(KSeptDevList::kOutputs));
}

TEST_F(DevListTest, StateNoticesDebounceTo100msAndGeneralOnesTo3200) {
  KSeptDevList& l = KSeptDevList::Instance();
  // Ahead of the real clock: the endpoint clock never runs back.
  plat::fake_clock_set(plat::wall_ms(), plat::mono_ms() + 100000);
  // Codes 1, 8 and 2 are state notices and wait 100 ms; code 7 is the general one and waits 3200
  // ms. Codes 8000 and 8004 arm nothing.
  l.OnNotify(1, "a");
  l.OnNotify(8, "b");
  ASSERT_EQ(1u, FakeTimers::All().size()) << "the second state notice within 100 ms is ignored";
  EXPECT_EQ(100, FakeTimers::All()[0].ms);
  l.OnNotify(7, "");
  EXPECT_EQ(1u, FakeTimers::All().size()) << "a general notice while a state rescan waits";
  l.OnNotify(8000, "x");
  l.OnNotify(8004, "x");
  EXPECT_EQ(1u, FakeTimers::All().size());
  const int lists = server.ListCalls();
  FakeTimers::FireLast();
  // Counting the server's list calls proves that the callback scanned, and PendingTimer() back at
  // 0 that the next notice can arm a timer again.
  EXPECT_GT(server.ListCalls(), lists) << "the timer scans";
  EXPECT_EQ(0u, l.PendingTimer());

  // A burst of general notices: held 3.2 s after the first for 1.6 s, then moved.
  FakeTimers::All().clear();
  l.OnNotify(7, "");
  plat::fake_clock_advance(500);
  l.OnNotify(7, "");
  plat::fake_clock_advance(1000);
  l.OnNotify(7, "");
  // The notices came at 0, 500 and 1500 ms, all within 1600 ms of the first, so the first timer
  // stays as it was armed.
  ASSERT_EQ(1u, FakeTimers::All().size());
  plat::fake_clock_advance(200);  // 1700 ms after the first
  l.OnNotify(7, "");
  // At 1700 ms the 1600 are over: the old timer is deleted and a new one armed for the full 3200
  // ms, which puts the rescan off while devices still settle. One live timer is left, so the burst
  // ends in one scan.
  ASSERT_EQ(2u, FakeTimers::All().size());
  EXPECT_EQ(3200, FakeTimers::All()[1].ms);
  EXPECT_EQ(1, FakeTimers::Live());
  plat::fake_clock_advance(100);
  l.OnNotify(7, "");
  // This notice comes 100 ms after the move and moves the timer again. The 1600 ms count from the
  // first notice of the burst and do not start anew.
  EXPECT_EQ(3u, FakeTimers::All().size()) << "each further notice moves it";
  // A state notice replaces the general rescan.
  l.OnNotify(2, "");
  // The order of precedence: a state notice displaces a waiting general rescan, whereas a general
  // notice left the waiting state rescan alone above.
  ASSERT_EQ(4u, FakeTimers::All().size());
  EXPECT_EQ(100, FakeTimers::All()[3].ms);
  EXPECT_EQ(1, FakeTimers::Live());
  EXPECT_EQ(2, l.PendingCode());
  FakeTimers::FireLast();
}

TEST_F(DevListTest, NoticesBeforeTheLoopMarkTheListsStaleAndPostsAfter) {
  KSeptDevice::Scan(1);
  ASSERT_TRUE(KSeptDevList::Instance().Valid());
  // Without a channel there is no loop to post to. The notice leaves a mark on the lists, and the
  // next RescanIfStale() does the work.
  KSeptDevList::Instance().Notify(7, "x");
  EXPECT_FALSE(KSeptDevList::Instance().Valid());
  const int lists = server.ListCalls();
  KSeptDevList::Instance().RescanIfStale();
  EXPECT_TRUE(KSeptDevList::Instance().Valid());
  EXPECT_GT(server.ListCalls(), lists);
  KSeptDevList::Instance().RescanIfStale();
  // One scan asks the server twice, for inputs and for outputs. The second call added nothing, so
  // the count is up by 2 and not by 4.
  EXPECT_EQ(lists + 2, server.ListCalls()) << "valid lists are not scanned again";
  Channel channel;
  // Messages on the channel end at a newline. The one inside this text must become a blank, or its
  // "j:1" would be read as a notice of its own.
  KSeptDevList::Instance().Notify(8000, "/dev/x\nj:1");
  KSeptDevList::Instance().Notify(1, "hs_out");
  EXPECT_EQ("j:8000,/dev/x j:1\nj:1,hs_out\n", channel.Read());
}

TEST(WideText, AsciiAsItIsOthersAsHexCodes) {
  EXPECT_STREQ("NULL", ks_wide_to_text(nullptr).GetString());
  // Each character outside ASCII becomes a backslash and its code in lower-case hex without
  // padding: U+00E9 gives \e9, U+20AC gives \20ac.
  EXPECT_STREQ("USB\\e9x\\20ac", ks_wide_to_text(u"USB\u00e9x\u20ac").GetString());
  EXPECT_STREQ("", ks_wide_to_text(u"").GetString());
}

// ---- with the endpoint -------------------------------------------------------------------

class DevEndpointTest : public ::testing::Test {
 protected:
  // The fake is injected before Init, so the endpoint's first scan already reads it.
  void SetUp() override {
    KSeptDevList::Instance().Reset();
    server.Set(plat::kAudioInput, {{"e_mic", "Desk Mic", "Desk", 0}, {"e_hs_in", "Headset Mic", "USB Headset", 0}},
               "e_mic");
    // "Desk2" differs from the microphone's "Desk" so that the desk devices form no set; the USB
    // headset is the only one.
    server.Set(plat::kAudioOutput, {{"e_spk", "Desk Speaker", "Desk2", 0}, {"e_hs_out", "Headset Out", "USB Headset", 0}},
               "e_spk");
    KSeptDevices::InjectAudioSource(&server);
  }
  // The endpoint is released while its injected sources are still in place, and they are taken
  // away afterwards. A test may have released it already.
  void TearDown() override {
    ep.Release();
    KSeptDevices::InjectAudioSource(nullptr);
    KSeptNotificationClient::InjectWatchSource(nullptr);
  }
  // Settings are joined one after another, and repeating a name gives a list of patterns that is
  // tried in order.
  int Init(const std::string& device_settings) {
    return ep.Init(Document({{"policy/endpoint", Setting("public_address", "127.0.0.1")},
                             {"policy/device", device_settings}}));
  }
  plat::FakeAudioDevices server;
  Endpoint ep;
};

TEST_F(DevEndpointTest, SelectionFromPatternsDefaultsAndTheEngine) {
  // "nothing" matches no input and is passed over; "Head.*Mic" then finds "Headset Mic".
  ASSERT_EQ(0, Init(Setting("audio_in_device", "nothing") + Setting("audio_in_device", "Head.*Mic") +
                    Setting("audio_out_device", "Desk")));
  EXPECT_EQ(in_id("e_hs_in"), ep.GetCurrentDevice(1));
  EXPECT_EQ(out_id("e_spk"), ep.GetCurrentDevice(2));
  EXPECT_EQ(out_id("e_spk"), ep.GetRingDevice()) << "without a ringer pattern the speaker rings";
  EXPECT_TRUE(ep.lines.Has("  mic matching 'Head.*Mic' found"));
  EXPECT_EQ(-1, ep.GetHeadsetStatus());
  webrtc::NullEngineDevices d;
  webrtc::null_engine_devices(KSeptBase::GetVoiceEngine()->Engine(), &d);
  EXPECT_EQ(1, d.recording) << "the engine index of the headset's microphone";
  // Counts how often the recording device was set on the engine. Comparing it after the calls
  // below shows that neither the repeated nor the unknown id reached the engine.
  const int sets = d.recording_sets;
  // The same device again changes nothing on the engine; an unknown one nothing at all.
  EXPECT_EQ(0, ep.SetDevice(in_id("e_hs_in"), 0));
  EXPECT_EQ(4, ep.SetDevice(1999, 0));
  EXPECT_TRUE(ep.lines.Has("KSept:SetDevice(1999): NOT FOUND"));
  webrtc::null_engine_devices(KSeptBase::GetVoiceEngine()->Engine(), &d);
  EXPECT_EQ(sets, d.recording_sets);
  EXPECT_EQ(in_id("e_hs_in"), ep.GetCurrentDevice(1));
  // 2000 lies just below the first output id and stands for the default output. The log shows the
  // id it was resolved to.
  EXPECT_EQ(0, ep.SetDevice(2000, 0));
  EXPECT_TRUE(ep.lines.Has("KSept:SetDevice(out,default:" + std::to_string(out_id("e_spk")) + ")"));
  // Lists through the API, under the list's lock.
  EXPECT_EQ(2, ep.GetDeviceCount(1));
  EXPECT_EQ(1, ep.GetDeviceCount(3));
  CKSString name;
  int id = 0;
  EXPECT_EQ(0, ep.GetDeviceInfo(2, 1, &name, &id));
  EXPECT_STREQ("Headset Out", name.GetString());
  EXPECT_EQ(out_id("e_hs_out"), id);
  // Positions start at 0, so with two outputs position 2 is past the end.
  EXPECT_EQ(4, ep.GetDeviceInfo(2, 2, &name, &id));
}

TEST_F(DevEndpointTest, HeadsetPatternsWithAndWithoutTheStar) {
  // No set is called "Jabra", so the star decides: it accepts the headset that is there.
  ASSERT_EQ(0, Init(Setting("use_headset", "1") + Setting("headset_name", "Jabra") + Setting("headset_name", "*")));
  EXPECT_EQ(1, ep.GetHeadsetStatus()) << "the star keeps the status";
  EXPECT_EQ(in_id("e_hs_in"), ep.GetCurrentDevice(1));
  EXPECT_EQ(out_id("e_hs_out"), ep.GetCurrentDevice(2));
  ep.Release();
  // Lines of the first run must not satisfy the checks of the second.
  ep.lines.Clear();
  Endpoint& again = ep;
  ASSERT_EQ(0, Init(Setting("use_headset", "1") + Setting("headset_name", "Jabra")));
  EXPECT_EQ(0, again.GetHeadsetStatus());
  EXPECT_TRUE(again.lines.Has("none of configured headsets found"));
  EXPECT_TRUE(again.lines.Has("  matching microphone/speaker found")) << "the default pair is still tried";
}

TEST_F(DevEndpointTest, RingerVolumeAndScale) {
  ASSERT_EQ(0, Init(""));
  KSeptBase* b = KSeptBase::Instance();
  // The base class refuses a value with -1, the interface below with 4. The volume set before, 50,
  // stays.
  EXPECT_EQ(-1, b->RingerVolume(101));
  EXPECT_TRUE(ep.lines.Has("KSept:RingerVolume(101:invalid)"));
  EXPECT_EQ(50, ep.GetRingerVolume());
  EXPECT_EQ(0, b->RingerVolume(0));
  // Volume 0 is exactly silent here, although ks_ringer_scale(0) itself gives 0.000001.
  EXPECT_DOUBLE_EQ(0.0, b->RingerScale());
  EXPECT_EQ(4, ep.SetRingerVolume(-1));
  // The scale is not linear: from 50 to 100 it grows about 4.25 times. The tolerance is far below
  // the constant 0.000001, so that part is checked too.
  EXPECT_NEAR(1.000001, ks_ringer_scale(50), 1e-9);
  EXPECT_NEAR(4.250001, ks_ringer_scale(100), 1e-9);
  EXPECT_NEAR(0.000001, ks_ringer_scale(0), 1e-9);
}

TEST_F(DevEndpointTest, AScanThatChangedSomethingReselectsAndReports) {
  ASSERT_EQ(0, Init(Setting("audio_in_device", "Headset")));
  ASSERT_EQ(in_id("e_hs_in"), ep.GetCurrentDevice(1));
  FakeCameras cams;
  cams.cams = {{"Cam", "e-cam"}};
  // The sound server and the voice hardware stay the same and just the cameras are swapped, so the
  // next scan reports nothing but the camera.
  KSeptDevList::Instance().SetSources(&server, KSeptBase::Instance()->VoiceHardware(), &cams);
  Channel channel;
  KSeptDevice::Scan(0);
  EXPECT_EQ("E:4\n", channel.Read());
  cams.cams.clear();
  EXPECT_EQ(KSeptDevList::kCameras | KSEPT_DEV_REMOVED, KSeptDevice::Scan(0));
  EXPECT_EQ("E:4\n", channel.Read()) << "a camera removed alone";
  // The selected microphone unplugged: forgotten, then the configuration chooses again
  // (no pattern matches now: the default).
  server.Set(plat::kAudioInput, {{"e_mic", "Desk Mic", "Desk", 0}}, "e_mic");
  KSeptDevice::Scan(0);
  // The headset's set is lost with its microphone, yet the message names the input list alone.
  EXPECT_EQ("E:1\n", channel.Read());
  EXPECT_EQ(in_id("e_mic"), ep.GetCurrentDevice(1));
  // "E" reaches the front end as the device event (0, bits).
  server.Set(plat::kAudioOutput, {{"e_spk", "Desk Speaker", "Desk2", 0}}, "e_spk");
  KSeptDevice::Scan(0);
  // The message was left unread on the channel for the main loop's dispatch, which takes it and
  // calls the front end. The headset's output is gone, hence the mask 2.
  ks_mlc_dispatch(channel.ReadEnd());
  std::lock_guard<std::mutex> lock(ep.device_lock);
  ASSERT_FALSE(ep.device_events.empty());
  EXPECT_EQ(KS_DEVICE_LIST_CHANGED, ep.device_events.back());
  EXPECT_EQ(2, ep.device_masks.back());
}

TEST_F(DevEndpointTest, FrontEndAndUdevNoticesPostJ) {
  plat::DevNotifyInjected watch;
  KSeptNotificationClient::InjectWatchSource(&watch);
  ASSERT_EQ(0, Init(""));
  ASSERT_EQ(0, ep.Start());
  ASSERT_TRUE(ep.lines.WaitFor("KSeptMLC thread started"));
  EXPECT_EQ(0, ep.RegisterDeviceNotifications(nullptr));
  EXPECT_TRUE(ep.lines.Has("RegisterDeviceNotification(all):ok"));
  // The watch is registered on another thread. This polls for up to a second, 200 times 5 ms, and
  // the assertion after it tells a timeout.
  for (int i = 0; i < 200 && !KSeptNotificationClient::Instance().WatchRegistered(); ++i) usleep(5000);
  ASSERT_TRUE(KSeptNotificationClient::Instance().WatchRegistered());
  ASSERT_TRUE(watch.Push("add", "usb", "/devices/usb1/1-1"));
  // An added device gives two notices: the general 7, which leads to the rescan, and 8000 with the
  // path. A removal gives 7 and 8004, a change just 7.
  ASSERT_TRUE(ep.lines.WaitFor("KSept1pcc(j:7,/devices/usb1/1-1)"));
  EXPECT_TRUE(ep.lines.Has("KSept1pcc(j:8000,/devices/usb1/1-1)"));
  ASSERT_TRUE(watch.Push("remove", "sound", "/devices/card1"));
  ASSERT_TRUE(ep.lines.WaitFor("KSept1pcc(j:7,/devices/card1)"));
  EXPECT_TRUE(ep.lines.Has("KSept1pcc(j:8004,/devices/card1)"));
  ASSERT_TRUE(watch.Push("change", "video4linux", "/devices/video0"));
  ASSERT_TRUE(ep.lines.WaitFor("KSept1pcc(j:7,/devices/video0)"));
  ASSERT_TRUE(watch.Push("bind", "usb", "/devices/other"));
  // The window message's code is hexadecimal, but the notice carries the same digits as a decimal
  // number: 0x8000 is posted as 8000.
  ep.on_WM_DEVICECHANGE(0x8000, reinterpret_cast<intptr_t>(u"\\\\?\\USB#VID_\u00e9"));
  ASSERT_TRUE(ep.lines.WaitFor("KSept1pcc(j:8000,\\\\?\\USB#VID_\\e9)"));
  ep.on_WM_DEVICECHANGE(7, 0);
  ASSERT_TRUE(ep.lines.WaitFor("KSept1pcc(j:7,)"));
  ep.on_WM_DEVICECHANGE(0x8004, 0);
  ep.on_WM_DEVICECHANGE(0x18, 0);
  // The checks below expect lines to be missing, so the loop first gets time in which it could
  // have written them.
  usleep(50 * 1000);
  EXPECT_FALSE(ep.lines.Has("KSept1pcc(j:7,/devices/other)")) << "other actions are no notices";
  EXPECT_EQ(0, ep.lines.Count("KSept1pcc(j:8004,)")) << "a removal without its record";
  // 8000 and 8004 alone arm nothing: the pending rescan is the general one.
  EXPECT_EQ(7, KSeptDevList::Instance().PendingCode());
  ep.Release();
  EXPECT_FALSE(KSeptNotificationClient::Instance().WatchRegistered());
}

}  // namespace

namespace {

TEST_F(DevEndpointTest, AudioStartReportsBecomeDeviceEventsAndF) {
  ASSERT_EQ(0, Init(""));
  Channel channel;
  // The arguments are the bits that started, the bits that failed and the error. Bit 1 is the
  // recording.
  ks_device_local_audio_started(3, 0, 0);
  EXPECT_TRUE(ep.lines.Has("ks_device_local_audio_started(bitmask=3)"));
  EXPECT_EQ("", channel.Read()) << "nothing failed";
  ks_device_local_audio_started(2, 1, 0);
  EXPECT_TRUE(ep.lines.Has("KSeptBase:audio-status(ok:2,fail:1,err:0)"));
  EXPECT_EQ("F:1\n", channel.Read());
  EXPECT_EQ(1u, KSeptBase::Instance()->FailedAudio());
  // The main loop's 'F': the device event (2, 1).
  ASSERT_EQ(4, send(channel.WriteEnd(), "F:1\n", 4, 0));
  ks_mlc_dispatch(channel.ReadEnd());
  EXPECT_TRUE(ep.lines.Has("ks_device_init_failed(bitmask=1)"));
  {
    std::lock_guard<std::mutex> lock(ep.device_lock);
    // Two reports and the dispatched failure make three events. The assertion guards the indexing
    // below.
    ASSERT_EQ(3u, ep.device_events.size());
    EXPECT_EQ(KS_DEVICE_LOCAL_AUDIO_STARTED, ep.device_events[0]);
    EXPECT_EQ(3, ep.device_masks[0]);
    EXPECT_EQ(KS_DEVICE_INIT_FAILED, ep.device_events[2]);
    EXPECT_EQ(1, ep.device_masks[2]);
  }
  // Setting the microphone again retries the failed recording.
  ep.lines.Clear();
  ASSERT_EQ(0, ep.SetDevice(in_id("e_hs_in"), 0));
  EXPECT_TRUE(ep.lines.Has("restart-failed-audio(failed:1,retrying:1)"));
  // The retry clears the failed bit, so setting the device once more has nothing left to restart.
  EXPECT_EQ(0u, KSeptBase::Instance()->FailedAudio());
}

}  // namespace

namespace {

TEST_F(DevEndpointTest, RingerPatternsAndTheRingDevice) {
  ASSERT_EQ(0, Init(Setting("ringer_device", "nothing") + Setting("ringer_device", "Headset")));
  EXPECT_EQ(out_id("e_hs_out"), ep.GetRingDevice());
  EXPECT_EQ(out_id("e_spk"), ep.GetCurrentDevice(2)) << "the speaker stays the default";
  EXPECT_TRUE(ep.lines.Has("  ringer matching 'Headset' found"));
  // The id is valid but belongs to an input; the ringer is looked up among the outputs.
  EXPECT_EQ(4, ep.SetRingDevice(in_id("e_mic"))) << "an input is no ringer";
  EXPECT_TRUE(ep.lines.Has("KSept:SetDevice(ring," + std::to_string(in_id("e_mic")) + "): NOT FOUND"));
  EXPECT_EQ(0, ep.SetRingDevice(2000));
  EXPECT_EQ(out_id("e_spk"), ep.GetRingDevice());
  // The ringer unplugged: the configuration's ringer pattern chooses again.
  server.Set(plat::kAudioOutput, {{"e_hs_out", "Headset Out", "USB Headset", 0}}, "e_hs_out");
  KSeptDevice::Scan(0);
  // With the desk speaker gone, speaker and ringer both have to be chosen anew, and the headset is
  // the one output left. The ring device had followed the default since SetRingDevice(2000).
  EXPECT_EQ(out_id("e_hs_out"), ep.GetCurrentDevice(2)) << "the speaker chosen again";
  EXPECT_EQ(out_id("e_hs_out"), ep.GetRingDevice());
  // With no output left, nothing rings.
  server.Set(plat::kAudioOutput, {}, "");
  KSeptDevice::Scan(0);
  EXPECT_EQ(-1, ep.GetRingDevice());
  EXPECT_EQ(-1, ep.GetCurrentDevice(2));
}

}  // namespace

namespace {

TEST_F(DevListTest, CamerasOfTheCaptureEngineAreListedUnderTheirNames) {
  // Switched on before the engine is created, and off again at the end because the switch is
  // global and would reach later tests.
  webrtc::video_enable_test_camera(true);
  webrtc::VideoEngine* video = webrtc::VideoEngine::CreateReal();
  webrtc::ViECapture* capture = webrtc::ViECapture::GetInterface(video);
  ASSERT_NE(nullptr, capture);
  KSeptCameraSource* cams = ksept_vie_cameras(capture);
  // The machine may have real cameras as well, so the test works with the count it finds and looks
  // at the last entry.
  const int n = cams->Count();
  ASSERT_GE(n, 1) << "the test-pattern camera at least";
  KSeptDevList::Instance().SetSources(&server, hw, cams);
  // Masked to the two bits of interest.
  EXPECT_EQ(KSeptDevList::kCameras | KSEPT_DEV_ADDED, KSeptDevice::Scan(0) & (KSeptDevList::kCameras | KSEPT_DEV_ADDED));
  EXPECT_EQ(n, KSeptDevList::Instance().Count(KSeptDevList::kCameras));
  KSeptDevEntry last;
  ASSERT_TRUE(KSeptDevList::Instance().CopyAt(KSeptDevList::kCameras, n - 1, &last));
  EXPECT_FALSE(last.name.IsEmpty());
  EXPECT_EQ(n - 1, last.engine_index);
  EXPECT_EQ(cap_id(last.key.GetString()), last.id);
  char name[8], uid[8];
  EXPECT_EQ(-1, cams->Get(n, name, sizeof(name), uid, sizeof(uid))) << "past the list";
  // The list goes back to the fixture's cameras before the adapter is deleted, or it would keep a
  // dangling pointer. The adapter belongs to the caller and goes before the capture interface it
  // reads from, which in turn is released before its engine.
  KSeptDevList::Instance().SetSources(&server, hw, &cameras);
  delete cams;
  capture->Release();
  webrtc::VideoEngine::Delete(video);
  webrtc::video_enable_test_camera(false);
}

}  // namespace
