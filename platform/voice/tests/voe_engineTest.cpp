// The engine's interface: codec list, errors, traces, hostile packets and channel removal
// while the transport runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/plat_clock.h"
#include "platform/os/plat_random.h"
#include "tests/voe_test_helper.h"
#include "voe_trace.h"

using namespace webrtc;

// Drives a whole engine through its public interfaces and checks what a caller can observe: return
// values, last errors, trace lines and calls on a registered transport. Audio moves when a test
// calls the device's Tick, which makes the channel encode, send and play without real-time pacing;
// the RTCP timer is a separate thread inside the engine. Trace callback and filter are static
// settings, not part of one engine, so a test that sets the callback clears it before its Lines
// object is destroyed.
TEST(VoeEngine, CodecListAnswersTheNineRecords) {
  TestEngine e;
  ASSERT_EQ(e.codec->NumOfCodecs(), 9);
  const char* names[] = {"PCMU", "PCMA", "G722", "opus", "L16", "L16", "CN", "CN", "telephone-event"};
  const int pts[] = {0, 8, 9, 111, 105, 106, 13, 98, 101};
  for (int i = 0; i < 9; ++i) {
    CodecInst c;
    ASSERT_EQ(e.codec->GetCodec(i, c), 0);
    EXPECT_STREQ(c.plname, names[i]);
    EXPECT_EQ(c.pltype, pts[i]);
  }
  CodecInst c;
  EXPECT_EQ(e.codec->GetCodec(9, c), -1);
  EXPECT_NE(e.codec->LastError(), 0);
}

TEST(VoeEngine, OperationsOnBadChannelsAndArgumentsFail) {
  TestEngine e;
  EXPECT_EQ(e.base->StartSend(5), -1);
  EXPECT_NE(e.base->LastError(), 0);
  const int ch = e.base->CreateChannel();
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(e.base->CreateChannel(), 1);
  CodecInst c;
  e.codec->GetCodec(0, c);
  // 100 samples at 8000 Hz are 12.5 ms.
  c.pacsize = 100;  // not a whole number of 10 ms
  EXPECT_EQ(e.codec->SetSendCodec(ch, c), -1);
  // The record is read afresh, so the name is the one thing wrong with it.
  e.codec->GetCodec(0, c);
  snprintf(c.plname, sizeof(c.plname), "iLBC");
  EXPECT_EQ(e.codec->SetSendCodec(ch, c), -1);
  e.codec->GetCodec(6, c);  // CN is not a send codec
  EXPECT_EQ(e.codec->SetSendCodec(ch, c), -1);
  e.codec->GetCodec(3, c);
  // 40 ms at 48000 Hz, twice the listed packet size and still whole 10 ms blocks.
  c.pacsize = 1920;
  EXPECT_EQ(e.codec->SetSendCodec(ch, c), 0);
  CodecInst got;
  EXPECT_EQ(e.codec->GetSendCodec(ch, got), 0);
  EXPECT_EQ(got.pacsize, 1920);
  EXPECT_EQ(e.volume->SetChannelOutputVolumeScaling(ch, 10.5f), -1);
  EXPECT_EQ(e.volume->SetChannelOutputVolumeScaling(ch, 2.0f), 0);
  bool muted = true;
  EXPECT_EQ(e.volume->SetInputMute(ch, true), 0);
  EXPECT_EQ(e.volume->GetInputMute(ch, muted), 0);
  EXPECT_TRUE(muted);
  EXPECT_EQ(e.base->DeleteChannel(ch), 0);
  EXPECT_EQ(e.base->DeleteChannel(ch), -1);
  // Channel 1 still exists, so the freed 0 is handed out again and not 2.
  EXPECT_EQ(e.base->CreateChannel(), 0);  // ids are reused, small and non-negative
}

TEST(VoeEngine, UnregisteredDynamicTypesAreRefusedUntilRegistered) {
  TestEngine e;
  const int ch = e.base->CreateChannel();
  e.base->StartReceive(ch);
  // A 12-byte RTP header and 20 zero bytes of payload: version 2, payload type 111, sequence
  // number 1, timestamp 1, SSRC 9.
  uint8_t pk[12 + 20] = {0x80, 111, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9};
  EXPECT_EQ(e.net->ReceivedRTPPacket(ch, pk, sizeof(pk)), -1);
  CodecInst opus;
  e.codec->GetCodec(3, opus);
  EXPECT_EQ(e.codec->SetRecPayloadType(ch, opus), 0);
  EXPECT_EQ(e.net->ReceivedRTPPacket(ch, pk, sizeof(pk)), 0);
  // Type -1 takes the registration away again, so the same packet is refused below.
  opus.pltype = -1;
  EXPECT_EQ(e.codec->SetRecPayloadType(ch, opus), 0);
  EXPECT_EQ(e.net->ReceivedRTPPacket(ch, pk, sizeof(pk)), -1);
  pk[1] = 0;  // PCMU is static
  EXPECT_EQ(e.net->ReceivedRTPPacket(ch, pk, sizeof(pk)), 0);
}

TEST(VoeEngine, HostilePacketsNeverCrash) {
  TestEngine e;
  const int ch = e.base->CreateChannel();
  e.base->StartReceive(ch);
  e.base->StartPlayout(ch);
  // The header promises more than the packet holds in several of these: 0x8F announces 15 CSRCs,
  // 60 bytes, with 4 bytes left after the fixed header.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x80, 0},
      {0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF},                   // version 1
      {0x8F, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4},             // 15 CSRCs past the end
      {0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0xFF, 0xFF},       // extension past the end
      {0xA0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x10},                   // padding past the payload
      {0x80, 99, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1},                     // unregistered type
  };
  for (const auto& b : bad) {
    EXPECT_EQ(e.net->ReceivedRTPPacket(ch, b.data(), b.size()), -1);
    EXPECT_EQ(e.net->ReceivedRTCPPacket(ch, b.data(), b.size()), -1);
  }
  EXPECT_EQ(e.net->ReceivedRTPPacket(ch, nullptr, 40), -1);
  std::vector<uint8_t> r(300);
  for (int i = 0; i < 2000; ++i) {
    plat::random_bytes(r.data(), r.size());
    // Taken from the random first byte before that byte is changed, so lengths run from 0 to 255
    // and include packets shorter than a header.
    const size_t n = r[0] % r.size();
    // Every second packet gets RTP version 2, which carries it past the version check. The lower
    // six bits stay random, so padding, extension and CSRC count still vary.
    if (i % 2) r[0] = static_cast<uint8_t>(0x80 | (r[0] & 0x3F));
    // The answers are not checked, since a random packet may happen to be valid.
    e.net->ReceivedRTPPacket(ch, r.data(), n);
    e.net->ReceivedRTCPPacket(ch, r.data(), n);
    // Playing out now and then lets accepted garbage reach the decoder too.
    if (i % 10 == 0) e.device.Tick();
  }
}

namespace {

// Engine threads (the RTCP timer) may trace too.
struct Lines : TraceCallback {
  // Takes the text by its length and does not rely on a closing zero.
  void Print(int level, const char* message, int length) override {
    std::lock_guard<std::mutex> g(lock);
    levels.push_back(level);
    text.emplace_back(message, static_cast<size_t>(length));
  }
  std::mutex lock;
  std::vector<int> levels;
  std::vector<std::string> text;
};

}  // namespace

TEST(VoeEngine, TraceLinesFollowTheFilter) {
  Lines lines;
  VoiceEngine::SetTraceCallback(&lines);
  // The filter is a mask of level bits: 0x4 lets errors through and drops the 0x2 line that
  // follows.
  VoiceEngine::SetTraceFilter(0x4);
  voe::trace(0x2, 3, "warned");
  voe::trace(0x4, 3, "failed %d", 7);
  VoiceEngine::SetTraceFilter(0);
  voe::trace(0x4, 3, "hidden");
  VoiceEngine::SetTraceCallback(nullptr);
  ASSERT_EQ(lines.text.size(), 1u);
  EXPECT_EQ(lines.levels[0], 0x4);
  // Checked first because substr throws when it starts past the end. The module field starts at 34
  // and the message at 60.
  ASSERT_GE(lines.text[0].size(), 60u);
  EXPECT_EQ(lines.text[0].substr(34, 13), "VoE ch:3     ");
  EXPECT_EQ(lines.text[0].substr(60), "failed 7");
  EXPECT_EQ(lines.text[0].substr(0, 5), "ERROR");
}

namespace {

// The lines of one level (any when 0) whose module field and message begin as given.
int count_lines(const Lines& l, int level, const std::string& module, const std::string& message) {
  int n = 0;
  for (size_t i = 0; i < l.text.size(); ++i) {
    const std::string& t = l.text[i];
    if (level && l.levels[i] != level) continue;
    // The space after the module keeps "VoE ch:1" from matching "VoE ch:12". A plain "VoE" still
    // matches the lines of its channels, so the message has to tell those apart.
    if (t.size() < 60 || t.compare(34, module.size(), module) != 0 || t[34 + module.size()] != ' ') continue;
    if (t.compare(60, message.size(), message) == 0) ++n;
  }
  return n;
}

// Loops a channel's packets back into itself.
struct Loopback : Transport {
  // Packets are just kept here. The test feeds them back itself, which lets it choose the moment
  // and alter a copy.
  int SendPacket(int, const void* data, size_t len) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    held.emplace_back(p, p + len);
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  std::vector<std::vector<uint8_t>> held;
};

}  // namespace

TEST(VoeEngine, EngineTracesReachTheCallbackByLevel) {
  Lines lines;
  VoiceEngine::SetTraceCallback(&lines);
  // What the endpoint's "api", "dbi" and "datastream" settings ask for, with errors and criticals.
  VoiceEngine::SetTraceFilter(0x11 | 0x1802 | 0x400 | 0x4 | 0x8);
  {
    // The inner scope ends the engine while lines still exists, as its threads may trace until
    // then.
    TestEngine e;
    const int ch = e.base->CreateChannel();
    CodecInst c;
    e.codec->GetCodec(0, c);
    // Just the name is replaced, which is why the trace below shows iLBC with PCMU's payload type
    // 0.
    snprintf(c.plname, sizeof(c.plname), "iLBC");
    EXPECT_EQ(e.codec->SetSendCodec(ch, c), -1);
    e.codec->GetCodec(0, c);
    ASSERT_EQ(e.codec->SetSendCodec(ch, c), 0);
    Loopback loop;
    Registered reg(e.net, ch, loop);
    e.base->StartReceive(ch);
    e.base->StartPlayout(ch);
    e.base->StartSend(ch);
    std::vector<int16_t> tone(160);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 1000 * i / 16000.0));
    // Each tick is 10 ms at 16 kHz and holds ten full cycles, so the repeated block joins without
    // a jump. Four ticks cover two 20 ms packets.
    for (int i = 0; i < 4; ++i) e.device.Tick(tone.data());
    ASSERT_FALSE(loop.held.empty());
    EXPECT_EQ(e.net->ReceivedRTPPacket(ch, loop.held[0].data(), loop.held[0].size()), 0);
    std::vector<uint8_t> odd = loop.held[0];
    // The second header byte holds the marker bit and the payload type; 99 is not registered here.
    odd[1] = 99;
    EXPECT_EQ(e.net->ReceivedRTPPacket(ch, odd.data(), odd.size()), -1);
    EXPECT_EQ(e.base->StartSend(7), -1);
    e.base->StopReceive(ch);
    // A stopped receiver still answers 0. The packet is dropped, and the trace is the sign of it.
    EXPECT_EQ(e.net->ReceivedRTPPacket(ch, loop.held[0].data(), loop.held[0].size()), 0);

    EXPECT_EQ(count_lines(lines, 0x10, "VoE", "CreateChannel()"), 1);
    EXPECT_EQ(count_lines(lines, 0x1, "VoE ch:0", "channel created"), 1);
    EXPECT_EQ(count_lines(lines, 0x10, "VoE ch:0", "SetSendCodec(channel=0, codec=iLBC/8000, pltype=0"), 1);
    EXPECT_EQ(count_lines(lines, 0x4, "VoE ch:0", "SetSendCodec: iLBC/8000 not supported (no codec library)"), 1);
    EXPECT_EQ(count_lines(lines, 0x1000, "VoE ch:0", "send codec PCMU/8000, payload type 0, 20 ms packets"), 1);
    EXPECT_EQ(count_lines(lines, 0x1, "VoE ch:0", "sending started"), 1);
    EXPECT_EQ(count_lines(lines, 0x1, "AudioDevice", "playout started"), 1);
    EXPECT_EQ(count_lines(lines, 0x1, "AudioDevice", "recording started"), 1);
    EXPECT_GE(count_lines(lines, 0x400, "VoE ch:0", "sent RTP pt=0 seq="), 1);
    // Two, because the packet that arrived after StopReceive is traced as received before it is
    // dropped.
    EXPECT_EQ(count_lines(lines, 0x400, "VoE ch:0", "received RTP pt=0 seq="), 2);
    EXPECT_EQ(count_lines(lines, 0x2, "VoE ch:0",
                          "ReceivedRTPPacket: invalid packet: payload type not registered 99 (error 8071)"), 1);
    EXPECT_EQ(count_lines(lines, 0x4, "VoE ch:7", "StartSend: no such channel: channel 7 (error 8002)"), 1);
    EXPECT_EQ(count_lines(lines, 0x800, "VoE ch:0", "not receiving: RTP packet dropped"), 1);

    // Only the filter's levels come through.
    VoiceEngine::SetTraceFilter(0x4);
    const size_t before = lines.text.size();
    // Succeeds, so it has no error to trace and the line count stays the same.
    e.base->StopSend(ch);
    EXPECT_EQ(lines.text.size(), before);
    EXPECT_EQ(e.base->StopSend(9), -1);
    ASSERT_EQ(lines.text.size(), before + 1);
    EXPECT_EQ(lines.levels.back(), 0x4);
    VoiceEngine::SetTraceFilter(0);
    EXPECT_EQ(e.base->StopSend(9), -1);
    // A filter of 0 silences errors as well.
    EXPECT_EQ(lines.text.size(), before + 1);
  }
  // lines is about to be destroyed, so the callback must not point to it any longer.
  VoiceEngine::SetTraceCallback(nullptr);
}

// iLBC, iSAC and RED audio have no Debian library: named, refused, and traced as such.
TEST(VoeEngine, UnbuiltCodecsAreNamedNotSupported) {
  Lines lines;
  VoiceEngine::SetTraceCallback(&lines);
  VoiceEngine::SetTraceFilter(0x4);
  {
    TestEngine e;
    const int ch = e.base->CreateChannel();
    // Names come in mixed case on purpose: they are recognised either way, and the trace repeats
    // them as the caller wrote them.
    const struct {
      const char* name;
      int rate, pt;
    } cases[] = {{"iLBC", 8000, 102}, {"ISAC", 16000, 103}, {"isac", 32000, 104}, {"red", 8000, 127}};
    for (const auto& k : cases) {
      CodecInst c{};
      snprintf(c.plname, sizeof(c.plname), "%s", k.name);
      c.plfreq = k.rate;
      c.pltype = k.pt;
      // 20 ms of samples, 160 at 8000 Hz, so the packet size is not what gets refused.
      c.pacsize = k.rate / 50;
      c.channels = 1;
      EXPECT_EQ(e.codec->SetSendCodec(ch, c), -1) << k.name;
      EXPECT_EQ(e.codec->LastError(), 8015) << k.name;
      EXPECT_EQ(e.codec->SetRecPayloadType(ch, c), -1) << k.name;
      const std::string rate = std::to_string(k.rate);
      EXPECT_EQ(count_lines(lines, 0x4, "VoE ch:0",
                            std::string("SetSendCodec: ") + k.name + "/" + rate + " not supported (no codec library)"), 1);
      EXPECT_EQ(count_lines(lines, 0x4, "VoE ch:0",
                            std::string("SetRecPayloadType: ") + k.name + "/" + rate + " not supported (no codec library)"),
                1);
    }
    // A name that is none of the four above is refused too, with the same opening words in the
    // trace.
    CodecInst c{};
    snprintf(c.plname, sizeof(c.plname), "speex");
    c.plfreq = 8000;
    EXPECT_EQ(e.codec->SetSendCodec(ch, c), -1);
    EXPECT_EQ(count_lines(lines, 0x4, "VoE ch:0", "SetSendCodec: speex/8000 not supported"), 1);
  }
  VoiceEngine::SetTraceCallback(nullptr);
}

namespace {

// A transport that stays in its callback a while and notes calls after removal.
struct SlowTransport : Transport {
  int SendPacket(int, const void*, size_t len) override {
    inside = true;
    if (removed) late = true;
    // Stretches the callback so that DeleteChannel has a good chance of arriving in the middle of
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inside = false;
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  std::atomic<bool> inside{false}, removed{false}, late{false};
};

}  // namespace

TEST(VoeEngine, DeleteChannelWaitsForTheTransportCallback) {
  TestEngine e;
  const int ch = e.base->CreateChannel();
  SlowTransport t;
  e.net->RegisterExternalTransport(ch, t);
  e.base->StartSend(ch);
  std::atomic<bool> stop{false};
  // Plays the part of the device thread, which keeps sending while the channel is removed.
  std::thread capture([&] {
    while (!stop) e.device.Tick();
  });
  while (!t.inside) std::this_thread::yield();
  EXPECT_EQ(e.base->DeleteChannel(ch), 0);
  // DeleteChannel may return only when no callback is running, because the caller is then free to
  // destroy the transport.
  EXPECT_FALSE(t.inside);
  // Set after the deletion has returned, so a call that comes in from here on marks itself late.
  t.removed = true;
  // Ticks go on for another 30 ms to give a stray callback time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop = true;
  capture.join();
  EXPECT_FALSE(t.late);
}

namespace {

// Linux lists each thread of the process as a directory named by its id; names with a leading dot
// are skipped. The result is empty when the directory cannot be opened.
std::vector<int> thread_ids() {
  std::vector<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.push_back(atoi(entry->d_name));
    closedir(dir);
  }
  return ids;
}

// Counts how often a thread gave up the processor to wait, so a thread that stays asleep adds
// nothing. The label must open the line, which leaves out the nonvoluntary count, and the number
// follows its 24 characters. Answers -1 when the thread is gone.
long voluntary_switches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return atol(line.c_str() + 24);
  return -1;
}

struct RtcpCounter : Transport {
  int SendPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  int SendRTCPPacket(int, const void*, size_t len) override {
    ++reports;
    return static_cast<int>(len);
  }
  std::atomic<int> reports{0};
};

}  // namespace

// The engine's timer thread sleeps while no RTCP report is due: without a channel, and
// with one until its report's time; a change (here the RTCP switch) makes it look again.
TEST(VoeEngine, TheRtcpTimerSleepsUntilAReportIsDue) {
  // Taken before the engine exists, so that the threads it starts can be told apart from those
  // already there.
  const std::vector<int> before = thread_ids();
  TestEngine e;
  std::vector<int> started;
  for (int id : thread_ids())
    if (std::find(before.begin(), before.end(), id) == before.end()) started.push_back(id);
  ASSERT_EQ(started.size(), 1u) << "the timer is the engine's one thread here";
  const int timer = started[0];
  struct Case {
    const char* what;
    bool channel;
  };
  const Case cases[] = {{"no channel", false}, {"a channel's report seconds away", true}};
  RtcpCounter transport;
  int ch = -1;
  for (const Case& c : cases) {
    if (c.channel) {
      ch = e.base->CreateChannel();
      ASSERT_GE(ch, 0);
      e.net->RegisterExternalTransport(ch, transport);
      // No tick follows, so no media is sent and the timer is left with the report's due time
      // alone.
      e.base->StartSend(ch);
    }
    // Lets the wake-up caused by the changes above pass before counting starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long s0 = voluntary_switches(timer);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A timer that polled every 10 ms would show about 50 switches in this half second; one is
    // allowed for a stray wake-up.
    EXPECT_LE(voluntary_switches(timer) - s0, 1) << c.what;
  }
  EXPECT_EQ(transport.reports, 0);
  // The report falls due (the clock jumps past it) and the switch wakes the timer.
  plat::fake_clock_set(plat::wall_ms() + 60000, plat::mono_ms() + 60000);
  // A thread asleep on its old deadline does not notice the moved clock; this change makes it
  // compute the due time anew.
  e.rtp->SetRTCPStatus(ch, true);
  // Gives the timer at least a second, and goes on as soon as the report is out.
  for (int i = 0; i < 200 && transport.reports == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  plat::fake_clock_clear();
  // One report, not a burst to make up for the 60 seconds skipped.
  EXPECT_EQ(transport.reports, 1);
  // transport is destroyed before the engine, whose timer thread is still running, so it is taken
  // off the channel first.
  e.net->DeRegisterExternalTransport(ch);
}
