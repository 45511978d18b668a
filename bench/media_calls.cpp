// CPU per call of audio calls over loopback, in one run: 1 and 10 concurrent Opus calls with
// SDES-SRTP from the endpoint (the harness with one SIP account, our voice engine on the
// dummy audio layer, a test tone in place of the microphone) to a baresip that answers
// them all, against the same calls from a second baresip to the same answering one. Once
// all calls are up they run for 30 s; the caller's user and system CPU over that window
// comes from /proc/<pid>/stat. Both baresips play a 1000 Hz mono file (aufile) and encode
// mono Opus at 64 kbit/s, as the endpoint does; the calling baresip dials through ctrl_tcp,
// so neither has a terminal to draw on.
//
// Counters (percent of one core): endpoint_cpu_pct_per_call, baresip_cpu_pct_per_call,
// their ratio, each caller's share over 10 s before its first call (*_idle_cpu_pct), and
// the answering baresip's share in each half as a check that both halves loaded it alike.
// Before each window 2 s of loopback capture (with tshark, when it is there and caught
// anything; -1 otherwise) count the calls whose audio flows both ways and the mean frame
// size.
//
// BM_VideoCall: one video call (H.264 or VP8) to an answering baresip with fakevideo, our
// process's CPU against that baresip's own over the same window of the same call.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/peer_process.h"

#ifndef KS_ENDPOINT_HARNESS
#define KS_ENDPOINT_HARNESS "ks_endpoint_harness"
#endif

namespace {

constexpr int kWindowSeconds = 30;
constexpr int kIdleSeconds = 10;

// A port the system hands out and that is free again; for baresip's SIP listener the
// next one (its TLS listener) must be free as well.
int free_port(bool udp, bool with_next) {
  for (;;) {
    int s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    const int port = ntohs(a.sin_port);
    if (!with_next || (port < 65000 && !sp_test::loopback_port_taken(port + 1, false) &&
                       !sp_test::loopback_port_taken(port + 1, true)))
      return port;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits up to ms until the text shows count times in what get() returns.
template <typename Get>
bool wait_count(Get get, const std::string& text, int count, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (count_of(get(), text) < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(20000);
  }
  return true;
}

// The program a peer process runs: the started process is timeout(1), the program its
// only child.
pid_t program_of(pid_t started) {
  std::istringstream children(read_file("/proc/" + std::to_string(started) + "/task/" + std::to_string(started) +
                                        "/children"));
  pid_t child = 0;
  if (children >> child) return child;
  // Kernels without the children file: ask pgrep.
  child = static_cast<pid_t>(atoi(sp_test::command_output("pgrep -P " + std::to_string(started) + " | head -1").c_str()));
  return child > 0 ? child : started;
}

// User plus system CPU seconds of a process, all its threads; -1 once it is gone.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A mono 16-bit 48 kHz sine file with the plain 44-byte header.
void write_tone(const std::string& path, int seconds, double hz) {
  const uint32_t rate = 48000, samples = rate * static_cast<uint32_t>(seconds), bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.put(char(v)).put(char(v >> 8)).put(char(v >> 16)).put(char(v >> 24)); };
  auto u16 = [&](uint16_t v) { out.put(char(v)).put(char(v >> 8)); };
  out << "RIFF";
  u32(36 + bytes);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out << "data";
  u32(bytes);
  std::string pcm(bytes, '\0');
  for (uint32_t i = 0; i < samples; ++i) {
    const int16_t v = static_cast<int16_t>(9000 * std::sin(2 * M_PI * hz * i / rate));
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  out << pcm;
}

// baresip with its own configuration folder, its output in <folder>/out.
struct Baresip {
  Baresip(const std::string& dir, const std::string& user, const std::string& params, const std::string& tone,
          int ctrl_port, const std::string& video = "")
      : folder(dir) {
    port = free_port(true, true);
    sp_test::command_output("mkdir -p '" + folder + "'");
    std::ofstream(folder + "/config") << "poll_method epoll\nsip_listen 127.0.0.1:" << port
                                      << "\nnet_interface 127.0.0.1\ncall_max_calls 32\n"
                                         "audio_player aubridge,nil\naudio_alert aubridge,nil\n"
                                         "audio_source aufile," << tone << "\n"
                                         "ausrc_srate 48000\nausrc_channels 1\nauplay_srate 48000\nauplay_channels 1\n"
                                         "opus_bitrate 64000\nopus_stereo no\nopus_sprop_stereo no\n"
                                         "ctrl_tcp_listen 127.0.0.1:" << ctrl_port << "\n"
                                         "module_path /usr/lib/baresip/modules\n"
                                         "module srtp.so\nmodule opus.so\n" << video <<
                                         "module account.so\nmodule menu.so\n"
                                         "module aufile.so\nmodule aubridge.so\nmodule ctrl_tcp.so\n";
    std::ofstream(folder + "/accounts") << "<sip:" << user << "@127.0.0.1>;regint=0;audio_codecs=opus;mediaenc=srtp-mand"
                                        << params << "\n";
    sp_test::PeerOptions o;
    o.output = folder + "/out";
    o.nullInput = true;
    o.limit = 300;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 2000;
    process.Start({"baresip", "-f", folder}, o);
    ready = wait_count([this] { return Output(); }, "baresip is ready.", 1, 10000);
    if (ready) pid = program_of(process.Pid());
  }
  std::string Output() const { return read_file(folder + "/out"); }
  std::string folder;
  int port = 0;
  bool ready = false;
  pid_t pid = -1;
  sp_test::PeerProcess process;
};

// A connection to baresip's ctrl_tcp: commands go out as netstrings of JSON, the answers
// and events come back the same way (read here as plain text).
class BaresipControl {
 public:
  explicit BaresipControl(int port) {
    for (int i = 0; i < 100 && m_socket < 0; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        m_socket = s;
      } else {
        close(s);
        usleep(50000);
      }
    }
  }
  ~BaresipControl() {
    if (m_socket >= 0) close(m_socket);
  }
  bool Connected() const { return m_socket >= 0; }
  void Command(const std::string& command, const std::string& params) {
    const std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
    const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
    if (send(m_socket, netstring.data(), netstring.size(), MSG_NOSIGNAL) < 0) return;
  }
  // What came so far.
  const std::string& Received() {
    char b[8192];
    ssize_t n;
    while ((n = recv(m_socket, b, sizeof b, MSG_DONTWAIT)) > 0) m_received.append(b, static_cast<size_t>(n));
    return m_received;
  }

 private:
  int m_socket = -1;
  std::string m_received;
};

// video: the endpoint's video codec list ("" for none).
std::string endpoint_config(int sip_port, int far_port, const std::string& log, const std::string& video = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"urn:softphone:sip-endpoint:configuration\">"
         "<Container name=\"Basic\"><Connectivity user=\"1001\" server=\"127.0.0.1:" + std::to_string(far_port) +
         "\" protocol=\"UDP\"/></Container><Container name=\"Korvane\"><settings>"
         "<domain name=\"policy\"><section name=\"endpoint\"><setting name=\"public_address\" value=\"127.0.0.1\"/>"
         "<setting name=\"sip_port_min\" value=\"" + std::to_string(sip_port) + "\"/><setting name=\"sip_port_max\" value=\"" +
         std::to_string(sip_port) + "\"/></section></domain><domain name=\"proxies\"><section name=\"proxy0\">"
         "<setting name=\"reg_timeout\" value=\"0\"/></section></domain><domain name=\"codecs\"><section name=\"enabled\">"
         "<setting name=\"audio\" value=\"opus\"/>" +
         (video.empty() ? std::string() : "<setting name=\"video\" value=\"" + video + "\"/>") +
         "</section><section name=\"h264\"><setting name=\"fmtp\" "
         "value=\"profile-level-id=42e01f;packetization-mode=1\"/></section></domain><domain name=\"system\"><section name=\"security\">"
         "<setting name=\"use_srtp\" value=\"force\"/></section><section name=\"diagnostics\">"
         "<setting name=\"log_level\" value=\"1\"/><setting name=\"log_file\" value=\"" + log + "\"/></section></domain>"
         "</settings></Container></SipEndpoint>\n";
}

// The UDP ports a process holds: its sockets' inodes looked up in /proc/net/udp.
std::set<int> udp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fds.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[128];
      const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (strncmp(target, "socket:[", 8) == 0) inodes.insert(std::string(target + 8, strcspn(target + 8, "]")));
    }
    closedir(d);
  }
  std::set<int> ports;
  std::istringstream table(read_file("/proc/net/udp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (inodes.count(inode)) ports.insert(static_cast<int>(strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16)));
  }
  return ports;
}

// What 2 s of loopback capture (tshark) show of the answering baresip's calls: how many
// of its ports sent and received at least 20 packets (an RTP port of a call carries 100 each
// way, its RTCP port a few; tshark on a loaded machine may catch less than the 2 s), and
// the mean frame size.
struct MediaCheck {
  int both_ways = -1;
  double frame_bytes = 0;
};
MediaCheck check_media(pid_t far, int sip_port, const std::string& errors) {
  MediaCheck m;
  if (sp_test::command_output("command -v tshark").empty()) return m;
  std::set<int> ports = udp_ports_of(far);
  ports.erase(sip_port);
  if (ports.empty()) return m;
  std::string filter = "udp and (";
  for (int p : ports) filter += (filter.back() == '(' ? "port " : " or port ") + std::to_string(p);
  filter += ")";
  std::map<int, int> in, from;
  long frames = 0, bytes = 0;
  // A loaded machine may start tshark late: once more when nothing came.
  for (int attempt = 0; attempt < 2 && frames == 0; ++attempt) {
    const std::string out = sp_test::command_output("timeout 30 tshark -i lo -a duration:2 -f '" + filter +
                                                    "' -T fields -e udp.srcport -e udp.dstport -e frame.len 2>>'" +
                                                    errors + "'");
    std::istringstream lines(out);
    int source, destination, length;
    while (lines >> source >> destination >> length) {
      if (ports.count(source)) ++from[source];
      if (ports.count(destination)) ++in[destination];
      ++frames;
      bytes += length;
    }
  }
  if (frames == 0) return m;
  m.both_ways = 0;
  for (int p : ports)
    if (in[p] >= 20 && from[p] >= 20) ++m.both_ways;
  m.frame_bytes = frames ? static_cast<double>(bytes) / frames : 0;
  return m;
}

// CPU seconds of a process over the window, with the window's wall seconds.
struct Window {
  double cpu = -1, far_cpu = -1, seconds = 0;
};
Window measure(pid_t pid, pid_t far, int seconds = kWindowSeconds) {
  Window w;
  const double start = cpu_seconds(pid), far_start = cpu_seconds(far);
  const auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double end = cpu_seconds(pid), far_end = cpu_seconds(far);
  w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  if (start >= 0 && end >= 0) w.cpu = end - start;
  if (far_start >= 0 && far_end >= 0) w.far_cpu = far_end - far_start;
  return w;
}

// The harness under test: commands on its input, its output read back, 300 s at most.
sp_test::PeerOptions harness_options() {
  sp_test::PeerOptions o;
  o.pipes = true;
  o.limit = 300;
  o.stopSignal = SIGTERM;
  o.stopGraceMs = 2000;
  return o;
}

void BM_OpusSrtpCalls(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  if (sp_test::command_output("command -v baresip").empty()) {
    state.SkipWithError("baresip is not installed (scripts/install-deps.sh)");
    return;
  }
  const std::string dir = "/tmp/media_calls_" + std::to_string(getpid()) + "_" + std::to_string(calls);
  sp_test::command_output("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  const std::string tone = dir + "/tone.wav";
  write_tone(tone, 150, 1000);
  for (auto _ : state) {
    Baresip far(dir + "/far", "2002", ";answermode=auto", tone, free_port(false, false));
    if (!far.ready) {
      state.SkipWithError("the answering baresip did not start");
      break;
    }
    const std::string closed = "session closed";

    // The endpoint: one account whose server is the answering baresip, the calls on
    // dialog ids 100 up; the first SIP account of the harness has id 1.
    std::ofstream(dir + "/endpoint.config") << endpoint_config(free_port(true, false), far.port, dir + "/endpoint.log");
    setenv("KCTI_AUDIO_LAYER", "5", 1);
    sp_test::PeerProcess harness({KS_ENDPOINT_HARNESS, "-sip", dir + "/endpoint.config"}, harness_options());
    unsetenv("KCTI_AUDIO_LAYER");
    auto ours_out = [&harness] { return harness.Output(); };
    if (!wait_count(ours_out, "event 0 200", 1, 20000)) {
      state.SkipWithError("the endpoint's account did not come up");
      break;
    }
    // The caller's own share before any call: its threads and timers.
    const Window ours_idle = measure(program_of(harness.Pid()), far.pid, kIdleSeconds);
    harness.Send("media 0 play music/tl:X\n");
    int up = 0;
    for (; up < calls; ++up) {
      harness.Send("post N:1,2002,dlgID=" + std::to_string(100 + up) + "\n");
      if (!wait_count(ours_out, "session " + std::to_string(100 + up) + " 2 ", 1, 10000)) break;
    }
    if (up < calls) {
      std::ofstream(dir + "/harness.out") << harness.Output();
      fprintf(stderr, "media_calls: see %s\n", dir.c_str());
      state.SkipWithError("not all of the endpoint's calls connected");
      break;
    }
    sleep(1);  // past the channels' start
    const MediaCheck ours_media = check_media(far.pid, far.port, dir + "/tshark.err");
    const Window ours = measure(program_of(harness.Pid()), far.pid);
    // Every call lasted the window.
    int ours_ended = 0;
    for (int i = 0; i < calls; ++i) ours_ended += count_of(harness.Output(), "session " + std::to_string(100 + i) + " 3 ");
    const int ours_srtp = count_of(far.Output(), "SRTP is Enabled");
    for (int i = 0; i < calls; ++i) harness.Send("hangup " + std::to_string(100 + i) + "\n");
    wait_count([&far] { return far.Output(); }, closed, calls, 10000);
    std::ofstream(dir + "/harness.out") << harness.Output();
    harness.Send("quit\n");
    harness.Wait(20000);

    // baresip to baresip: the same calls from a second baresip.
    const int ctrl = free_port(false, false);
    Baresip near(dir + "/near", "3003", "", tone, ctrl);
    BaresipControl control(ctrl);
    if (!near.ready || !control.Connected()) {
      state.SkipWithError("the calling baresip did not start");
      break;
    }
    const Window theirs_idle = measure(near.pid, far.pid, kIdleSeconds);
    for (int i = 0; i < calls; ++i) control.Command("dial", "sip:2002@127.0.0.1:" + std::to_string(far.port));
    if (!wait_count([&control] { return control.Received(); }, "\"CALL_ESTABLISHED\"", calls, 20000)) {
      fprintf(stderr, "media_calls: see %s\n", dir.c_str());
      state.SkipWithError("not all of baresip's calls connected");
      break;
    }
    const int menc = count_of(control.Received(), "AES_CM_128_HMAC_SHA1_80");
    sleep(1);
    const MediaCheck theirs_media = check_media(far.pid, far.port, dir + "/tshark.err");
    const Window theirs = measure(near.pid, far.pid);
    const int theirs_ended = count_of(control.Received(), "\"CALL_CLOSED\"");
    control.Command("quit", "");
    near.process.Wait(5000);

    state.counters["calls"] = calls;
    state.counters["window_s"] = ours.seconds;
    state.counters["endpoint_calls_ended_early"] = ours_ended;
    state.counters["baresip_calls_ended_early"] = theirs_ended;
    state.counters["endpoint_srtp_calls"] = ours_srtp;
    state.counters["endpoint_calls_with_media"] = ours_media.both_ways;
    state.counters["baresip_calls_with_media"] = theirs_media.both_ways;
    state.counters["endpoint_frame_bytes"] = ours_media.frame_bytes;
    state.counters["baresip_frame_bytes"] = theirs_media.frame_bytes;
    state.counters["baresip_srtp_calls"] = menc;
    const double ours_pct = 100 * ours.cpu / ours.seconds / calls;
    const double theirs_pct = 100 * theirs.cpu / theirs.seconds / calls;
    state.counters["endpoint_cpu_pct_per_call"] = ours_pct;
    state.counters["baresip_cpu_pct_per_call"] = theirs_pct;
    state.counters["endpoint_idle_cpu_pct"] = 100 * ours_idle.cpu / ours_idle.seconds;
    state.counters["baresip_idle_cpu_pct"] = 100 * theirs_idle.cpu / theirs_idle.seconds;
    state.counters["ratio_endpoint_to_baresip"] = theirs_pct > 0 ? ours_pct / theirs_pct : 0;
    state.counters["answering_cpu_pct_per_call_vs_endpoint"] = 100 * ours.far_cpu / ours.seconds / calls;
    state.counters["answering_cpu_pct_per_call_vs_baresip"] = 100 * theirs.far_cpu / theirs.seconds / calls;
  }
  // The logs stay for a look; the tone file is large.
  unlink(tone.c_str());
}
BENCHMARK(BM_OpusSrtpCalls)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The last "video <frames> <w>x<h> ..." answer of the harness to "video <call>".
int video_frames(sp_test::PeerProcess& harness, int call, int* width, int* height) {
  const size_t before = harness.Output().size();
  harness.Send("video " + std::to_string(call) + "\n");
  for (int waited = 0; waited < 5000; waited += 20) {
    const std::string out = harness.Output();
    const size_t at = out.find("\nvideo ", before > 0 ? before - 1 : 0);
    if (at != std::string::npos && out.find('\n', at + 1) != std::string::npos) {
      int frames = -1;
      sscanf(out.c_str() + at, "\nvideo %d %dx%d", &frames, width, height);
      return frames;
    }
    usleep(20000);
  }
  return -1;
}

// CPU of one video call (Opus with SDES-SRTP plus 640x480 video at 30 fps each way) from
// the endpoint (the harness with the test-pattern camera) to a baresip that answers it with
// fakevideo (its avcodec module for H.264: libx264 out, FFmpeg's decoder in; its vp8
// module for VP8): our process against the answering baresip's own over the same 30 s of
// the same call. Arg 0: H.264 (packetization mode 1), arg 1: VP8. The frames of baresip's
// pictures our renderer counted over the window give the received frame rate.
void BM_VideoCall(benchmark::State& state) {
  const bool h264 = state.range(0) == 0;
  if (sp_test::command_output("command -v baresip").empty()) {
    state.SkipWithError("baresip is not installed (scripts/install-deps.sh)");
    return;
  }
  if (h264 && sp_test::command_output("test -f /usr/lib/baresip/modules/avcodec.so && echo y").empty()) {
    state.SkipWithError("baresip-ffmpeg (avcodec) is not installed (scripts/install-deps.sh)");
    return;
  }
  const std::string dir = "/tmp/media_calls_" + std::to_string(getpid()) + (h264 ? "_h264" : "_vp8");
  sp_test::command_output("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  const std::string tone = dir + "/tone.wav";
  write_tone(tone, 90, 1000);
  for (auto _ : state) {
    Baresip far(dir + "/far", "2002", ";answermode=auto", tone, free_port(false, false),
                std::string("module fakevideo.so\nmodule ") + (h264 ? "avcodec.so" : "vp8.so") +
                    "\nvideo_source fakevideo,nil\nvideo_display fakevideo,nil\nvideo_size 640x480\nvideo_fps 30\n"
                    "video_bitrate 768000\n");
    if (!far.ready) {
      state.SkipWithError("the answering baresip did not start");
      break;
    }
    std::ofstream(dir + "/endpoint.config")
        << endpoint_config(free_port(true, false), far.port, dir + "/endpoint.log", h264 ? "h264" : "vp8");
    setenv("KCTI_AUDIO_LAYER", "5", 1);
    setenv("KS_HARNESS_TEST_CAMERA", "1", 1);
    sp_test::PeerProcess harness({KS_ENDPOINT_HARNESS, "-sip", dir + "/endpoint.config"}, harness_options());
    unsetenv("KCTI_AUDIO_LAYER");
    unsetenv("KS_HARNESS_TEST_CAMERA");
    auto ours_out = [&harness] { return harness.Output(); };
    if (!wait_count(ours_out, "event 0 200", 1, 20000)) {
      state.SkipWithError("the endpoint's account did not come up");
      break;
    }
    // The camera list first: it finds the test-pattern camera that capture then opens.
    harness.Send("cameras\n");
    wait_count(ours_out, "\ncameras ", 1, 10000);
    harness.Send("capture start\n");
    if (!wait_count(ours_out, "capture start 0", 1, 10000)) {
      std::ofstream(dir + "/harness.out") << harness.Output();
      fprintf(stderr, "media_calls: see %s\n", dir.c_str());
      state.SkipWithError("the test-pattern camera did not start");
      break;
    }
    harness.Send("media 0 play music/tl:X\n");
    harness.Send("post N:1,2002,dlgID=100\n");
    if (!wait_count(ours_out, "session 100 2 1 ", 1, 15000)) {
      std::ofstream(dir + "/harness.out") << harness.Output();
      fprintf(stderr, "media_calls: see %s\n", dir.c_str());
      state.SkipWithError("the endpoint's video call did not connect with video");
      break;
    }
    sleep(2);  // past the channels' start and the first key frames
    int width = 0, height = 0;
    const int first = video_frames(harness, 100, &width, &height);
    const Window ours = measure(program_of(harness.Pid()), far.pid);
    const int last = video_frames(harness, 100, &width, &height);
    const int ended = count_of(harness.Output(), "session 100 3 ");
    harness.Send("hangup 100\n");
    wait_count([&far] { return far.Output(); }, "session closed", 1, 10000);
    std::ofstream(dir + "/harness.out") << harness.Output();
    harness.Send("quit\n");
    harness.Wait(20000);

    state.counters["window_s"] = ours.seconds;
    state.counters["call_ended_early"] = ended;
    state.counters["received_fps"] = first >= 0 && last >= 0 ? (last - first) / ours.seconds : -1;
    state.counters["received_width"] = width;
    state.counters["received_height"] = height;
    const double ours_pct = 100 * ours.cpu / ours.seconds;
    const double theirs_pct = 100 * ours.far_cpu / ours.seconds;
    state.counters["endpoint_cpu_pct"] = ours_pct;
    state.counters["baresip_cpu_pct"] = theirs_pct;
    state.counters["ratio_endpoint_to_baresip"] = theirs_pct > 0 ? ours_pct / theirs_pct : 0;
  }
  unlink(tone.c_str());
}
BENCHMARK(BM_VideoCall)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
