// The ring-tone player against a PulseAudio daemon of the test's own: the tone is heard on
// the chosen sink's monitor (parec, sox), looped past the file's end, scaled by the gain,
// and silence follows Stop; the null engine lists the daemon's devices.
#include "voe_ring_player.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/audio_devices/plat_audio_devices.h"
#include "testsupport/pulse_daemon.h"
#include "webrtc_voice.h"

namespace {

class RingPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sp_test::PulseDaemon::Available() || system("command -v parec >/dev/null && command -v sox >/dev/null") != 0)
      GTEST_SKIP() << "pulseaudio, parec or sox missing";
    ASSERT_TRUE(daemon.Start(120));
    ASSERT_GE(daemon.LoadNullSink("speaker", "Speaker", "Speaker"), 0);
    ASSERT_GE(daemon.LoadNullSink("ringer", "Ringer", "Ringer"), 0);
    dir = daemon.Folder();
    // Half a second: a recording longer than that hears the loop.
    ASSERT_EQ(0, system(("timeout 20 sox -n -r 8000 -c 1 -b 16 " + dir + "/tone.wav synth 0.5 sine 440 vol 0.5").c_str()));
  }
  // The RMS amplitude of about a second of the sink's monitor (the recorder needs about
  // two seconds before its first samples).
  double Record(const std::string& sink) {
    const std::string file = dir + "/rec.wav";
    std::remove(file.c_str());
    sp_test::command_output("PULSE_SERVER=" + daemon.Server() + " timeout -s TERM 3.5 parec --latency-msec=20 " +
                            "--file-format=wav --rate=8000 --channels=1 -d " + sink + ".monitor " + file + " 2>/dev/null");
    const std::string stat = sp_test::command_output("timeout 20 sox " + file + " -n stat 2>&1");
    const size_t at = stat.find("RMS     amplitude:");
    if (at == std::string::npos) return -1;
    return atof(stat.c_str() + at + 18);
  }
  sp_test::PulseDaemon daemon;
  std::string dir;
};

TEST_F(RingPlayerTest, PlaysLoopedOnTheChosenOutputScaledAndStops) {
  webrtc::voe::RingPlayer player;
  ASSERT_EQ(0, player.Start((dir + "/tone.wav").c_str(), "ringer", 1.0, daemon.Server().c_str())) << player.LastError();
  EXPECT_TRUE(player.Playing());
  const double ringing = Record("ringer");
  // A sine of amplitude 0.5: RMS 0.35, over a second of a half-second file.
  EXPECT_GT(ringing, 0.3);
  EXPECT_LT(Record("speaker"), 0.01) << "only the chosen output rings";
  ASSERT_EQ(0, player.Start((dir + "/tone.wav").c_str(), "ringer", 0.25, daemon.Server().c_str()));
  const double quiet = Record("ringer");
  EXPECT_NEAR(ringing * 0.25, quiet, 0.03);
  player.Stop();
  EXPECT_FALSE(player.Playing());
  EXPECT_LT(Record("ringer"), 0.01);
}

TEST_F(RingPlayerTest, RefusesBadFilesAndUnknownOutputs) {
  webrtc::voe::RingPlayer player;
  EXPECT_EQ(-1, player.Start((dir + "/none.wav").c_str(), "ringer", 1.0, daemon.Server().c_str()));
  EXPECT_NE(std::string::npos, player.LastError().find("ring file"));
  EXPECT_EQ(-1, player.Start((dir + "/tone.wav").c_str(), "no_such_sink", 1.0, daemon.Server().c_str()));
  EXPECT_FALSE(player.Playing());
  EXPECT_EQ(-1, player.Start((dir + "/tone.wav").c_str(), "ringer", 1.0, "unix:/nonexistent/native"));
  EXPECT_FALSE(player.LastError().empty());
}

TEST_F(RingPlayerTest, TheNullEngineListsTheServersDevicesUnderTheirNames) {
  std::unique_ptr<plat::AudioDeviceSource> source(plat::audio_devices_open_pulse(daemon.Server().c_str(), "t", 5000));
  ASSERT_NE(nullptr, source);
  ASSERT_GE(daemon.LoadSineSource("mic", "Headset"), 0);
  webrtc::VoiceEngine* engine = webrtc::VoiceEngine::Create();
  webrtc::VoEHardware* hw = webrtc::VoEHardware::GetInterface(engine);
  int count = -1;
  hw->GetNumOfPlayoutDevices(count);
  EXPECT_EQ(0, count) << "no shared source: no devices";
  plat::audio_devices_set_shared(source.get());
  hw->GetNumOfPlayoutDevices(count);
  ASSERT_EQ(2, count);
  char name[128], guid[128];
  ASSERT_EQ(0, hw->GetPlayoutDeviceName(1, name, guid));
  EXPECT_STREQ("ringer", guid);
  EXPECT_STREQ("Ringer", name);
  EXPECT_EQ(-1, hw->GetPlayoutDeviceName(2, name, guid));
  hw->GetNumOfRecordingDevices(count);
  ASSERT_EQ(1, count) << "monitors are no microphones";
  ASSERT_EQ(0, hw->GetRecordingDeviceName(0, name, guid));
  EXPECT_STREQ("mic", guid);
  EXPECT_EQ(0, hw->SetPlayoutDevice(1));
  webrtc::NullEngineDevices d;
  webrtc::null_engine_devices(engine, &d);
  EXPECT_EQ(1, d.playout);
  EXPECT_EQ(1, d.playout_sets);
  EXPECT_EQ("ringer", d.playout_name);
  plat::audio_devices_set_shared(nullptr);
  hw->Release();
  webrtc::VoiceEngine::Delete(engine);
}

}  // namespace
