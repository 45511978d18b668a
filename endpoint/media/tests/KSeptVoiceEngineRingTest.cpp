// The glue's ring tone: played on the sound server's output that the engine's playout
// device names, and gone from the server after StopRingtone (a PulseAudio daemon of the
// test's own, read with pactl).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>

#include "media/KSeptVoiceEngine.h"
#include "platform/audio_devices/plat_audio_devices.h"
#include "testsupport/pulse_daemon.h"

namespace {

// The server's index of a sink, from "pactl list short sinks".
std::string sink_index(const sp_test::PulseDaemon& d, const std::string& name) {
  std::istringstream lines(d.Run("list short sinks"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string index, sink;
    f >> index >> sink;
    if (sink == name) return index;
  }
  return "?";
}

// The sinks the playing streams go to.
std::string stream_sinks(const sp_test::PulseDaemon& d) {
  std::istringstream lines(d.Run("list short sink-inputs"));
  std::string line, out;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string index, sink;
    f >> index >> sink;
    if (!sink.empty()) out += sink + " ";
  }
  return out;
}

TEST(VoiceEngineRingtone, PlaysOnTheEnginesPlayoutDeviceAndStops) {
  if (!sp_test::PulseDaemon::Available() || system("command -v sox >/dev/null") != 0)
    GTEST_SKIP() << "pulseaudio or sox missing";
  sp_test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.Start(120));
  ASSERT_GE(daemon.LoadNullSink("speaker", "Speaker", "Speaker"), 0);
  ASSERT_GE(daemon.LoadNullSink("ringer", "Ringer", "Ringer"), 0);
  const std::string tone = daemon.Folder() + "/ring.wav";
  ASSERT_EQ(0, system(("timeout 20 sox -n -r 8000 -c 1 -b 16 " + tone + " synth 0.3 sine 600").c_str()));
  std::unique_ptr<plat::AudioDeviceSource> source(plat::audio_devices_open_pulse(daemon.Server().c_str(), "t", 5000));
  ASSERT_NE(nullptr, source);
  plat::audio_devices_set_shared(source.get());
  {
    KSeptVoiceEngine voice;
    ASSERT_EQ(0, voice.Init());
    EXPECT_FALSE(voice.PlayRingtone((daemon.Folder() + "/none.wav").c_str(), 1.0));
    EXPECT_FALSE(voice.PlayRingtone("", 1.0));
    webrtc::VoEHardware* hw = webrtc::VoEHardware::GetInterface(voice.Engine());
    int count = 0;
    hw->GetNumOfPlayoutDevices(count);
    ASSERT_EQ(2, count);
    ASSERT_EQ(0, hw->SetPlayoutDevice(1));
    ASSERT_TRUE(voice.PlayRingtone(tone.c_str(), 0.5));
    EXPECT_EQ(sink_index(daemon, "ringer") + " ", stream_sinks(daemon));
    // Playing again replaces the tone: still one stream.
    ASSERT_TRUE(voice.PlayRingtone(tone.c_str(), 1.0));
    EXPECT_EQ(sink_index(daemon, "ringer") + " ", stream_sinks(daemon));
    voice.StopRingtone();
    EXPECT_EQ("", stream_sinks(daemon));
    hw->Release();
  }
  plat::audio_devices_set_shared(nullptr);
}

}  // namespace
