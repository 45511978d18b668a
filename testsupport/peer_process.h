// The one launcher of outside programs (peers, servers and tools) for the tests of
// every folder. A program runs in its own process group, optionally under timeout(1),
// with its output in a file of the test's or on a pipe, and the whole group is always
// stopped when the object goes. Header only; links no project library.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sp_test {

struct PeerOptions {
  int limit = 0;               // seconds: runs as `timeout <limit> <argv...>`; 0 for no bound
  std::string output;          // standard output and error go to this file, made anew
  bool pipes = false;          // standard input and output (with error) on pipes: Send, Output
  bool nullInput = false;      // standard input from /dev/null
  std::string folder;          // working folder of the program
  bool dieWithParent = false;  // killed when the starting thread ends, whatever ends it
  // How Stop() without arguments (and the destructor) ends the program: this signal to
  // the program itself (timeout(1) passes it on), then SIGKILL to the group after the
  // grace time. SIGKILL goes to the group at once.
  int stopSignal = SIGKILL;
  int stopGraceMs = 0;
};

// True once something holds the port on 127.0.0.1 (our own bind is refused): a peer
// has come up on it.
inline bool loopback_port_taken(int port, bool udp) {
  int s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(s);
  return taken;
}

// The argument vector that runs a shell command line. A lone "timeout ..." command is
// exec'd: timeout(1) moves into a process group of its own, which the group kill at Stop
// reaches only when timeout is the started process itself (else the peer outlives the test
// and keeps its ports).
inline std::vector<std::string> shell(const std::string& command) {
  const bool lone = command.compare(0, 8, "timeout ") == 0 && command.find_first_of(";&|") == std::string::npos;
  return {"/bin/sh", "-c", lone ? "exec " + command : command};
}

// Runs a shell command line to its end (the command bounds itself, with timeout(1))
// and answers what it wrote on its standard output; status (when given) receives its
// exit code, -1 when it could not run or a signal ended it.
inline std::string command_output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, p)) > 0) out.append(block, n);
  const int r = pclose(p);
  if (status) *status = r != -1 && WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  return out;
}

class PeerProcess {
 public:
  PeerProcess() = default;
  // Starts at once; Started() tells whether the program could be started.
  explicit PeerProcess(const std::vector<std::string>& argv, const PeerOptions& options = PeerOptions()) {
    Start(argv, options);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Input closed first: a program that reads it may end by itself.
  ~PeerProcess() {
    CloseInput();
    Stop();
    if (out_ >= 0) close(out_);
  }

  // argv[0] is looked up in PATH. False when a program is already running here or the
  // process cannot be made (a program that cannot be run ends with status 127).
  bool Start(const std::vector<std::string>& argv, const PeerOptions& options = PeerOptions()) {
    if (pid_ > 0 || argv.empty()) return false;
    CloseInput();
    if (out_ >= 0) close(out_);
    out_ = -1;
    options_ = options;
    status_ = -1;
    output_.clear();
    std::vector<std::string> all;
    if (options.limit > 0) all = {"timeout", std::to_string(options.limit)};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : all) args.push_back(&a[0]);
    args.push_back(nullptr);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (options.pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) {
      for (int fd : {in[0], in[1], out[0], out[1]})
        if (fd >= 0) close(fd);
      return false;
    }
    // Everything the child needs is ready before the fork: it only calls what is safe
    // between fork and exec in a threaded program.
    const char* file = options.output.empty() ? nullptr : options.output.c_str();
    // Emptied here as well: a look at the output right after Start must not find the
    // text of an earlier run of the same file before the child has opened it.
    if (file) {
      const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    const char* folder = options.folder.empty() ? nullptr : options.folder.c_str();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // The test may ignore SIGPIPE (see Send); the program starts with the default.
      signal(SIGPIPE, SIG_DFL);
      if (options.dieWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
      }
      if (folder && chdir(folder) != 0) _exit(127);
      if (options.pipes) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
      } else {
        if (options.nullInput) {
          int fd = open("/dev/null", O_RDONLY);
          if (fd >= 0 && fd != 0) {
            dup2(fd, 0);
            close(fd);
          }
        }
        if (file) {
          int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd < 0) _exit(127);
          dup2(fd, 1);
          dup2(fd, 2);
          if (fd > 2) close(fd);
        }
      }
      execvp(args[0], args.data());
      _exit(127);
    }
    // Both sides set the group, so that it exists before the first signal.
    if (pid_ > 0) setpgid(pid_, pid_);
    if (options.pipes) {
      close(in[0]);
      close(out[1]);
      if (pid_ > 0) {
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
      } else {
        close(in[1]);
        close(out[0]);
      }
    }
    if (pid_ < 0) pid_ = -1;
    started_ = pid_ > 0;
    return started_;
  }

  bool Started() const { return started_; }
  // The started process (timeout(1) when a limit bounds the program); -1 when none runs.
  pid_t Pid() const { return pid_; }
  // True once the program has ended (or none was started); Status() then holds how.
  bool Ended() {
    if (pid_ <= 0) return true;
    int s = 0;
    const pid_t r = waitpid(pid_, &s, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    Reaped(r == pid_ ? s : -1);
    return true;
  }
  bool Running() { return pid_ > 0 && !Ended(); }
  // The exit code; 128 + the signal for a program that a signal ended; -1 while it runs.
  int Status() const { return status_; }

  // Waits up to ms for the program to end by itself.
  bool Wait(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Ended()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Drain();
    return true;
  }
  // As Wait, answering the status (-1 when the program still runs).
  int WaitExit(int ms) { return Wait(ms) ? status_ : -1; }

  // Ends the program (see PeerOptions); its status.
  int Stop() { return Stop(options_.stopSignal, options_.stopGraceMs); }
  int Stop(int signal, int graceMs) {
    if (pid_ > 0 && signal != SIGKILL && !Ended()) {
      kill(pid_, signal);
      if (Wait(graceMs)) return status_;
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int s = 0;
      pid_t r;
      do r = waitpid(pid_, &s, 0);
      while (r < 0 && errno == EINTR);
      Reaped(r == pid_ ? s : -1);
    }
    Drain();
    return status_;
  }

  // Writes to the program's standard input (pipes only). A program that died leaves
  // the write failing with EPIPE instead of killing the test with SIGPIPE, so the test
  // can still show what the program printed.
  void Send(const std::string& text) {
    if (in_ < 0) return;
    static const bool ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    (void)!write(in_, text.data(), text.size());
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // What the program wrote so far: the output file, or what came through the pipe.
  std::string Output() {
    if (options_.pipes) {
      Drain();
      return output_;
    }
    if (options_.output.empty()) return "";
    std::ifstream f(options_.output);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Waits up to ms until the output holds the text.
  bool WaitForOutput(const std::string& text, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (Output().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      if (out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        poll(&p, 1, 50);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

 private:
  void Reaped(int waitStatus) {
    if (waitStatus < 0)
      status_ = -1;
    else if (WIFEXITED(waitStatus))
      status_ = WEXITSTATUS(waitStatus);
    else if (WIFSIGNALED(waitStatus))
      status_ = 128 + WTERMSIG(waitStatus);
    pid_ = -1;
  }
  void Drain() {
    char b[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, b, sizeof b)) > 0) output_.append(b, static_cast<size_t>(n));
  }

  PeerOptions options_;
  pid_t pid_ = -1;
  bool started_ = false;
  int status_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// A folder of the test's own for the Unix sockets of peers (kamailio's control socket
// among them), made under the temporary folder and removed with everything in it when
// the object goes. A socket path holds at most 107 bytes, and a build folder can be
// deeper than that allows: sockets never go there. Folder() is empty when none could
// be made.
class ShortSocketFolder {
 public:
  explicit ShortSocketFolder(const std::string& prefix = "sp") {
    // TMPDIR only when it leaves room for the socket names.
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp && strlen(tmp) <= 40 ? tmp : "/tmp";
    std::string pattern = base + "/" + prefix.substr(0, 16) + "_XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data())) m_dir = dir.data();
  }
  ShortSocketFolder(const ShortSocketFolder&) = delete;
  ShortSocketFolder& operator=(const ShortSocketFolder&) = delete;
  ~ShortSocketFolder() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  const std::string& Folder() const { return m_dir; }
  // A path in the folder.
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

 private:
  std::string m_dir;
};

}  // namespace sp_test
