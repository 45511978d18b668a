// A PulseAudio daemon of the test's own: its runtime and home folders are new temporary
// folders, its start-up script opens one native socket with anonymous auth there, it runs
// under timeout(1) and is stopped with the object. Tests point libpulse at it through
// PULSE_SERVER (Start sets it in the test process) and change it with pactl. Header only;
// links no project library.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "peer_process.h"

namespace sp_test {

class PulseDaemon {
 public:
  PulseDaemon() = default;
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;
  ~PulseDaemon() { Stop(); }

  static bool Available() { return system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") == 0; }

  // Starts the daemon and waits up to 10 s for its socket to answer; limit bounds its life.
  bool Start(int limit = 600) {
    char pattern[] = "/tmp/sp_pulse_XXXXXX";
    if (!mkdtemp(pattern)) return false;
    m_dir = pattern;
    mkdir((m_dir + "/run").c_str(), 0700);
    mkdir((m_dir + "/home").c_str(), 0700);
    m_socket = m_dir + "/native";
    {
      std::ofstream script(m_dir + "/daemon.pa");
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << m_socket << "\n";
    }
    PeerOptions o;
    o.limit = limit;
    o.output = m_dir + "/daemon.log";
    o.nullInput = true;
    o.folder = m_dir;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 2000;
    const std::string env = "HOME=" + m_dir + "/home XDG_RUNTIME_DIR=" + m_dir + "/run ";
    if (!m_daemon.Start(shell("exec env " + env + "pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr -F " +
                              m_dir + "/daemon.pa"),
                        o))
      return false;
    setenv("PULSE_SERVER", Server().c_str(), 1);
    for (int i = 0; i < 200; ++i) {
      int status = -1;
      command_output(Pactl("info") + " >/dev/null 2>&1", &status);
      if (status == 0) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // Starts the daemon on a start-up script of the test's own, as a test script would:
  // "timeout <limit> pulseaudio -n ... -F <script>" with HOME and XDG_RUNTIME_DIR in a new
  // temporary folder; the script opens its native socket in $XDG_RUNTIME_DIR/pulse.
  bool StartScript(const std::string& script, int limit = 600) {
    char pattern[] = "/tmp/sp_pulse_XXXXXX";
    if (!mkdtemp(pattern)) return false;
    m_dir = pattern;
    mkdir((m_dir + "/run").c_str(), 0700);
    mkdir((m_dir + "/home").c_str(), 0700);
    m_socket = m_dir + "/run/pulse/native";
    PeerOptions o;
    o.limit = limit;
    o.output = m_dir + "/daemon.log";
    o.nullInput = true;
    o.folder = m_dir;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 2000;
    const std::string env = "HOME=" + m_dir + "/home XDG_RUNTIME_DIR=" + m_dir + "/run ";
    if (!m_daemon.Start(shell("exec env " + env +
                              "pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no "
                              "--log-target=stderr -F " + script),
                        o))
      return false;
    setenv("PULSE_SERVER", Server().c_str(), 1);
    for (int i = 0; i < 200; ++i) {
      int status = -1;
      command_output(Pactl("info") + " >/dev/null 2>&1", &status);
      if (status == 0) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // Stops the daemon but keeps its folder (and PULSE_SERVER), so that a new one can start
  // on the same socket.
  void Kill() { m_daemon.Stop(); }
  void Stop() {
    m_daemon.Stop();
    if (!m_dir.empty()) {
      command_output("rm -rf '" + m_dir + "'");
      m_dir.clear();
    }
  }
  std::string Server() const { return "unix:" + m_socket; }
  const std::string& Folder() const { return m_dir; }
  // A pactl command line bound to this daemon (and by time), for command_output.
  std::string Pactl(const std::string& args) const {
    return "PULSE_SERVER=" + Server() + " timeout 20 pactl " + args;
  }
  // Runs pactl and answers its output; status receives its exit code.
  std::string Run(const std::string& args, int* status = nullptr) const {
    return command_output(Pactl(args) + " 2>&1", status);
  }
  // load-module: the module index, or -1.
  int Load(const std::string& module_and_args) const {
    int status = -1;
    const std::string out = Run("load-module " + module_and_args, &status);
    return status == 0 ? atoi(out.c_str()) : -1;
  }
  bool Unload(int module) const {
    int status = -1;
    Run("unload-module " + std::to_string(module), &status);
    return status == 0;
  }
  // A null sink (or sine source) whose device.product.name and description are given.
  int LoadNullSink(const std::string& name, const std::string& product, const std::string& description) const {
    return Load("module-null-sink sink_name=" + name + " \"sink_properties='device.product.name=\\\"" + product +
                "\\\" device.description=\\\"" + description + "\\\"'\"");
  }
  int LoadSineSource(const std::string& name, const std::string& product) const {
    return Load("module-sine-source source_name=" + name + " \"source_properties='device.product.name=\\\"" +
                product + "\\\"'\"");
  }

 private:
  std::string m_dir;
  std::string m_socket;
  PeerProcess m_daemon;
};

}  // namespace sp_test
