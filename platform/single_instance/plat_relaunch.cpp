#include "plat_single_instance.h"

#include "plat_instance_log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plat {

namespace {

constexpr int kExecWaitMs = 2000;

// Between fork and exec only async-signal-safe calls: the process may have other threads,
// whose locks the child would inherit held.
[[noreturn]] void run_new_program(char* const* argv, int report, const sigset_t* empty) {
  ::setsid();
  pid_t grandchild = ::fork();
  if (grandchild != 0) {
    if (grandchild < 0) {
      int error = errno;
      (void)!::write(report, &error, sizeof(error));
    }
    // The grandchild belongs to init from here on; the parent reaps only this child.
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  // The exec report moves to 3 and closes on exec; every other descriptor closes now.
  if (report != 3) {
    ::dup2(report, 3);
    report = 3;
  }
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  if (::close_range(4, ~0U, 0) != 0)
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  // Signals ignored or blocked here would stay so in the new program.
  struct sigaction deflt = {};
  deflt.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &deflt, nullptr);
  ::sigprocmask(SIG_SETMASK, empty, nullptr);
  ::execv("/proc/self/exe", argv);
  int error = errno;
  (void)!::write(report, &error, sizeof(error));
  ::_exit(127);
}

}  // namespace

bool relaunch(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    instance_log(1, "relaunch: no program arguments");
    return false;
  }
  // Executing a deleted program file would start the replaced version.
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n < 0) {
    instance_log(1, "relaunch: /proc/self/exe: %s", ::strerror(errno));
    return false;
  }
  exe[n] = '\0';
  static const char kDeleted[] = " (deleted)";
  if (static_cast<size_t>(n) >= sizeof(kDeleted) - 1 && strcmp(exe + n - (sizeof(kDeleted) - 1), kDeleted) == 0) {
    instance_log(1, "relaunch: the program file %s has been removed", exe);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    instance_log(1, "relaunch: pipe: %s", ::strerror(errno));
    return false;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    run_new_program(args.data(), report[1], &empty);
  }
  int fork_error = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    instance_log(1, "relaunch: fork: %s", ::strerror(fork_error));
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The report closes at the exec (success) or carries the errno of what failed.
  int error = 0;
  bool known = false;
  for (;;) {
    pollfd p = {report[0], POLLIN, 0};
    int r = ::poll(&p, 1, kExecWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = ::read(report[0], &error, sizeof(error));
    if (got < 0 && errno == EINTR) continue;
    known = true;
    if (got != static_cast<ssize_t>(sizeof(error))) error = 0;
    break;
  }
  ::close(report[0]);
  if (error != 0) {
    instance_log(1, "relaunch of %s failed: %s", exe, ::strerror(error));
    return false;
  }
  if (!known) instance_log(2, "relaunch of %s: no word from the new program yet", exe);
  else instance_log(3, "relaunched %s", exe);
  return true;
}

}  // namespace plat
