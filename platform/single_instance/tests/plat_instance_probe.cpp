// The tests' stand-in for the program's start: runs its words in order and prints one line
// per step on standard output.
//   lock | lock-wait <ms>     "first", "another" or "failed <reason>"
//   open-section              "section ok" or "section failed <reason>"
//   clear-flag | publish      "cleared"; "published <pid>" or "not published"
//   section                   "section <handle> <flag>"
//   wait-handle <ms>          waits for a published handle, then as "section"
//   listen                    "listening"; each request then appends
//                             "handled 0x<message> from <pid>" to the log file on the
//                             GUI-thread stand-in before it is answered
//   send                      sends the re-open request to the published handle:
//                             "sent 0x50F to <pid> answered|unanswered" or "no handle"
//   send-to <pid>             the same to a pid of the caller's choice
//   log <file>                the shared log file; "send" appends "returned" after it
//   relaunch-into <file> <args...>
//                             relaunches itself with argv {exe, args...} and
//                             PROBE_ARGS_FILE=<file>: "relaunch 1|0"
//   unlink-self               removes its own program file: "unlinked"
//   stale-socket              leaves a socket file of no listener at its own frame name
//   pid                       "pid <own pid>"
//   gui-delay <ms>            the GUI-thread stand-in waits that long before it handles
//   no-answer                 the GUI-thread stand-in handles requests but never says so
//   hold                      reads lines of words from standard input and runs them,
//                             until "quit" or the end of the input
// With PROBE_ARGS_FILE set it only writes its arguments, one a line, then "sid <sid>",
// "parent <ppid>" and its open descriptors as "fd <n>", and sleeps 2 s.
#include "platform/single_instance/plat_single_instance.h"

#include "platform/os/plat_runtime_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_log_file;
int g_gui_delay_ms = 0;
bool g_no_answer = false;

void append_log(const std::string& line) {
  if (g_log_file.empty()) return;
  int fd = ::open(g_log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void print(const std::string& line) {
  std::cout << line << std::endl;
}

void log_line(int level, const char* line) { fprintf(stderr, "log %d %s\n", level, line); }

// The GUI thread of the front end: one thread running what is posted to it.
class GuiThread {
 public:
  GuiThread() : thread_([this]() { Run(); }) {}
  ~GuiThread() {
    Post(nullptr);
    thread_.join();
  }
  void Post(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(work));
    wake_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this]() { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!work) return;
      work();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

int write_args(const char* file, int argc, char** argv) {
  // The descriptors first, before the report's own file is open.
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  std::ofstream out(file);
  for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  out << "sid " << ::getsid(0) << "\n";
  out << "parent " << ::getppid() << "\n";
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out << "fd " << fd << "\n";
  out << "end\n";
  out.close();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
}

std::string section_line() {
  return "section " + std::to_string(plat::section_handle()) + " " + std::to_string(plat::section_flag());
}

void send_to(uint32_t pid) {
  bool answered = plat::reopen_send(pid, plat::kReopenFrameMessage);
  append_log("returned");
  print("sent 0x50F to " + std::to_string(pid) + (answered ? " answered" : " unanswered"));
}

const char* lock_text(plat::InstanceLock r) {
  switch (r) {
    case plat::InstanceLock::first: return "first";
    case plat::InstanceLock::another: return "another";
    case plat::InstanceLock::failed: return "failed";
  }
  return "?";
}


// Runs the words in order; false after "quit" or a word it does not know.
bool run_words(const std::vector<std::string>& words, const char* exe, GuiThread& gui) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::string next = i + 1 < words.size() ? words[i + 1] : "";
    if (word == "lock" || word == "lock-wait") {
      std::string reason;
      plat::InstanceLock r =
          word == "lock" ? plat::instance_lock(&reason) : plat::instance_lock_wait(atoi(next.c_str()), &reason);
      if (word == "lock-wait") ++i;
      print(std::string(lock_text(r)) + (r == plat::InstanceLock::failed ? " " + reason : ""));
    } else if (word == "open-section") {
      std::string reason;
      print(plat::section_open(&reason) ? "section ok" : "section failed " + reason);
    } else if (word == "clear-flag") {
      plat::section_clear_flag();
      print("cleared");
    } else if (word == "publish") {
      uint32_t pid = static_cast<uint32_t>(::getpid());
      print(plat::section_publish(pid) ? "published " + std::to_string(pid) : "not published");
    } else if (word == "section") {
      print(section_line());
    } else if (word == "wait-handle") {
      ++i;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(atoi(next.c_str()));
      while (plat::section_handle() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      print(section_line());
    } else if (word == "listen") {
      std::string reason;
      bool ok = plat::reopen_listen(
          [&gui](const plat::ReopenRequest& request, plat::ReopenHandled handled) {
            gui.Post([request, handled]() {
              std::this_thread::sleep_for(std::chrono::milliseconds(g_gui_delay_ms));
              char line[96];
              snprintf(line, sizeof(line), "handled 0x%X from %d", request.message, request.sender_pid);
              append_log(line);
              print(line);
              if (!g_no_answer) handled();
            });
          },
          &reason);
      print(ok ? "listening" : "listen failed " + reason);
    } else if (word == "send") {
      uint32_t handle = plat::section_handle();
      if (handle == 0) print("no handle");
      else send_to(handle);
    } else if (word == "send-to") {
      ++i;
      send_to(static_cast<uint32_t>(strtoul(next.c_str(), nullptr, 10)));
    } else if (word == "log") {
      ++i;
      g_log_file = next;
    } else if (word == "gui-delay") {
      ++i;
      g_gui_delay_ms = atoi(next.c_str());
    } else if (word == "no-answer") {
      g_no_answer = true;
    } else if (word == "pid") {
      print("pid " + std::to_string(::getpid()));
    } else if (word == "stale-socket") {
      std::string path = plat::runtime_folder() + "/frame." + std::to_string(::getpid()) + ".sock";
      sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
      int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      if (s >= 0) ::close(s);
      print(ok ? "stale socket" : "no stale socket");
    } else if (word == "unlink-self") {
      char self[4096];
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
      if (n > 0) self[n] = '\0';
      print(n > 0 && ::unlink(self) == 0 ? "unlinked" : "not unlinked");
    } else if (word == "relaunch-into") {
      ::setenv("PROBE_ARGS_FILE", next.c_str(), 1);
      std::vector<std::string> args = {exe};
      args.insert(args.end(), words.begin() + static_cast<long>(i) + 2, words.end());
      bool ok = plat::relaunch(args);
      ::unsetenv("PROBE_ARGS_FILE");
      print(std::string("relaunch ") + (ok ? "1" : "0"));
      return true;
    } else if (word == "hold") {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> more;
        for (std::string w; in >> w;) more.push_back(w);
        if (!run_words(more, exe, gui)) break;
      }
    } else if (word == "quit") {
      return false;
    } else {
      print("unknown " + word);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* file = ::getenv("PROBE_ARGS_FILE")) return write_args(file, argc, argv);
  plat::instance_set_log(log_line);
  int status;
  {
    GuiThread gui;
    status = run_words(std::vector<std::string>(argv + 1, argv + argc), argv[0], gui) ? 0 : 2;
    plat::reopen_stop();  // before the GUI stand-in goes: no request reaches it after
  }
  return status;
}
