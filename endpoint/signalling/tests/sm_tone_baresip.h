// Test support of the calls whose audio runs through our voice engine with baresip as
// the far end: baresip answering with its sine and dumping what it heard, the WAV and
// tone checks, the harness's log and dialling from its account.
#pragma once
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sm_harness_peer.h"
#include "platform/voice/tests/voe_tone_helper.h"

namespace sm_peer {

// baresip answering by itself, its sine as source, what it hears dumped to files.
// extra_config: further lines of its configuration; own_network: it runs alone in a new
// network namespace (only its loopback, brought up), which tests reach through a relay.
struct ToneBaresip {
  ToneBaresip(const std::string& dir, const std::string& account_params, const std::string& extra_config = "",
              bool own_network = false)
      : folder(dir + "/baresip") {
    // Its TLS listener takes the next port: both must be free.
    do {
      port = sm_test::free_port();
    } while (sp_test::loopback_port_taken(port + 1, false) || sp_test::loopback_port_taken(port + 1, true));
    sp_test::command_output("mkdir -p '" + folder + "/dump'");
    std::ofstream(folder + "/config") << "poll_method epoll\n"
                                         "sip_listen 127.0.0.1:" << port << "\n"
                                         "net_interface 127.0.0.1\n"
                                         "audio_player aubridge,nil\n"
                                         "audio_alert aubridge,nil\n"
                                         "audio_source ausine,1000\n"
                                         "ausrc_srate 48000\n"
                                         "ausrc_channels 2\n"
                                         "snd_path " << folder << "/dump\n"
                                         "module_path /usr/lib/baresip/modules\n"
                                         "module stdio.so\nmodule srtp.so\nmodule g711.so\nmodule account.so\n"
                                         "module menu.so\nmodule ausine.so\nmodule aubridge.so\nmodule sndfile.so\n"
                                      << extra_config;
    std::ofstream(folder + "/accounts") << "<sip:2002@127.0.0.1>;regint=0;answermode=auto" << account_params << "\n";
    sp_test::PeerOptions o;
    o.pipes = true;
    o.limit = 90;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 2000;
    if (own_network)
      process.Start({"unshare", "-n", "sh", "-c", "ip link set lo up && exec baresip -f '" + folder + "' -s"}, o);
    else
      process.Start({"baresip", "-f", folder, "-s"}, o);
    ready = process.WaitForOutput("baresip is ready.", 10000);
  }
  ~ToneBaresip() {
    if (process.Running()) {
      process.Send("/quit\n");
      process.Wait(5000);
    }
  }
  // Its process id (its folder is in its command line), 0 when not found.
  int Pid() const {
    return atoi(sp_test::command_output("pgrep -f -- '^baresip -f " + folder + " ' | head -1").c_str());
  }
  // The file of what it decoded from us.
  std::string Heard() {
    return sp_test::command_output("ls '" + folder + "/dump/' | grep -- '-dec.wav$' | head -1 | tr -d '\\n'");
  }
  std::string folder;
  int port = 0;
  bool ready = false;
  sp_test::PeerProcess process;
};

// Mono or stereo 16-bit samples of a plain WAV file (the first channel), and its rate.
inline std::vector<int16_t> media_read_wav(const std::string& path, int* rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  *rate = 0;
  if (bytes.size() < 44 || memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
  size_t at = 12;
  int channels = 1;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = static_cast<uint8_t>(bytes[at + 4]) | static_cast<uint8_t>(bytes[at + 5]) << 8 |
                          static_cast<uint8_t>(bytes[at + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 7])) << 24;
    if (memcmp(&bytes[at], "fmt ", 4) == 0 && at + 24 <= bytes.size()) {
      channels = static_cast<uint8_t>(bytes[at + 10]);
      *rate = static_cast<uint8_t>(bytes[at + 12]) | static_cast<uint8_t>(bytes[at + 13]) << 8 |
              static_cast<uint8_t>(bytes[at + 14]) << 16;
    } else if (memcmp(&bytes[at], "data", 4) == 0) {
      const size_t end = std::min(bytes.size(), at + 8 + static_cast<size_t>(size));
      for (size_t i = at + 8; i + 2 * channels <= end; i += 2 * channels) {
        int16_t v;
        memcpy(&v, &bytes[i], 2);
        samples.push_back(v);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (channels < 1) samples.clear();
  return samples;
}

// The fraction of 100 ms windows of samples (from the given one on) in which the tone is
// ten times stronger than a neighbour 200 Hz away; noise passes in about one window of
// eleven.
inline double WindowsWithTone(const std::vector<int16_t>& s, int rate, size_t from, double hz) {
  const size_t window = static_cast<size_t>(rate / 10);
  int windows = 0, toned = 0;
  for (size_t at = from; window > 0 && at + window <= s.size(); at += window) {
    const std::vector<int16_t> w(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + window));
    ++windows;
    if (goertzel_power(w, rate, hz) > 10 * goertzel_power(w, rate, hz + 200)) ++toned;
  }
  return windows ? static_cast<double>(toned) / windows : 0;
}

// The same over a WAV file after its first half second.
inline double ToneCoverage(const std::string& path, double hz) {
  int rate = 0;
  const std::vector<int16_t> s = media_read_wav(path, &rate);
  if (rate <= 0 || s.size() < static_cast<size_t>(rate)) return 0;
  return WindowsWithTone(s, rate, static_cast<size_t>(rate / 2), hz);
}

// The tone stands out when it is 100 times stronger than a neighbour 200 Hz away, over
// the call after its first half second.
inline bool HasTone(const std::string& path, double hz) {
  int rate = 0;
  std::vector<int16_t> s = media_read_wav(path, &rate);
  if (rate <= 0 || s.size() < static_cast<size_t>(rate)) return false;
  s.erase(s.begin(), s.begin() + rate / 2);
  return goertzel_power(s, rate, hz) > 100 * goertzel_power(s, rate, hz + 200);
}

// An even port whose pair is free on loopback, outside the range the other call tests use
// (9000..9999) so that their captures see only their own streams; none of avoid.
inline int FreeRtpPair(const std::vector<int>& avoid = {}) {
  // Below the kernel's ephemeral ports (32768 up), which other tests' sockets take by
  // chance between this check and the harness's bind.
  std::random_device random;
  for (int i = 0; i < 200; ++i) {
    const int port = 20000 + static_cast<int>(random() % 6000) * 2;
    bool clash = false;
    for (int a : avoid) clash = clash || a == port || a == port + 1;
    if (!clash && !sp_test::loopback_port_taken(port, true) && !sp_test::loopback_port_taken(port + 1, true))
      return port;
  }
  return 0;
}

// Settings of our RTP range: exactly the one pair from port.
inline std::string RtpRange(int port) {
  return Setting("rtp_port_min", std::to_string(port)) + Setting("rtp_port_max", std::to_string(port + 1));
}

// What the harness's "leg" verb reports of a call's audio leg.
struct LegCounters {
  int found = -1;
  char state[16] = "";
  int channel = -1;
  int received = 0;
  int accepted = 0;
  int engine = -1;
  int sent = 0;
  int engine_received = 0;
  int lost = 0;
  int rtt = -1;
  float mos = 0;
};

inline LegCounters ReadLeg(sm_peer::Harness& ep, int call) {
  LegCounters c;
  const int before = ep.Count("\nleg ");
  ep.Send("leg " + std::to_string(call));
  for (int i = 0; i < 100 && ep.Count("\nleg ") == before; ++i) usleep(50000);
  const std::string out = ep.Output();
  const size_t at = out.rfind("\nleg ");
  if (at == std::string::npos || ep.Count("\nleg ") == before) return c;
  sscanf(out.c_str() + at + 1,
         "leg %d state=%15s ch=%d received=%d accepted=%d engine=%d sent=%d engine-received=%d lost=%d rtt=%d mos=%f",
         &c.found, c.state, &c.channel, &c.received, &c.accepted, &c.engine, &c.sent, &c.engine_received, &c.lost,
         &c.rtt, &c.mos);
  return c;
}

// The harness (engine-driven media legs, as by default) on our voice engine's dummy audio
// layer, whatever sound server the machine has.
inline std::unique_ptr<Harness> EngineHarness(const std::string& dir, const EndpointConfig& config) {
  setenv("KCTI_AUDIO_LAYER", "5", 1);
  std::unique_ptr<Harness> ep(new Harness(dir, config));
  unsetenv("KCTI_AUDIO_LAYER");
  return ep;
}

// The harness's log files (the logger names them by their start time).
inline std::string MediaLog(const std::string& dir) {
  return HarnessLog(dir);
}

// Dials 2002 on the given dialog id from the harness's account, whose id is in the log
// line of its first connection event; false when that line is missing.
inline bool DialFromTheAccount(sm_peer::Harness& ep, const std::string& dir, int dialog_id) {
  const std::string log = MediaLog(dir);
  const size_t event = log.find("):connection-event");
  const size_t open = event == std::string::npos ? event : log.rfind("KSeptAccount(", event);
  if (open == std::string::npos) {
    ADD_FAILURE() << log;
    return false;
  }
  ep.Send("post N:" + std::to_string(atoi(log.c_str() + open + 13)) + ",2002,dlgID=" + std::to_string(dialog_id));
  return true;
}

}  // namespace sm_peer
