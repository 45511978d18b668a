/*
 * Runs an application's main function either directly or as a background service that reports its
 * state, reacts to stop signals and can be launched and stopped by name through a pid file.
 * svc_run parses the command line and chooses the path. As a service, service_startup blocks the
 * stop signals and starts a thread that waits for them, service_main starts the application on its
 * own detached thread, and monitor_events turns events into status reports until the application
 * ends or a stop is requested. These threads meet in g_events, guarded by g_lock and announced
 * through g_changed. The hooks have to be set before svc_run, because a missing main hook simply
 * yields 0.
 */
#include "svc_frame.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmn_path.h"
#include "platform/os/plat_runtime_folder.h"

// Handed to posix_spawn, so that a launched copy inherits this process's environment.
extern char** environ;

namespace {

const uint32_t kOwnProcess = 0x10;
// After this much start pending the application counts as initialised anyway.
const uint64_t kStartTimeoutMs = 29001;

struct OptionWord {
  const char* word;
  int id;
};

// Several words may share one id. Besides naming options, the table lets the parser notice a
// missing value: a known option word is not accepted as the value of another option.
static const OptionWord kOptionWords[] = {
    {"-host", SVC_OPT_HOST},       {"-port", SVC_OPT_PORT},       {"-app", SVC_OPT_APP},
    {"-version", SVC_OPT_VERSION}, {"-V", SVC_OPT_VERSION},       {"-v", SVC_OPT_VERSION},
    {"-h", SVC_OPT_HELP},          {"-help", SVC_OPT_HELP},       {"-service", SVC_OPT_SERVICE},
    {"-sstart", SVC_OPT_SSTART},   {"-sstop", SVC_OPT_SSTOP},     {"-lmspath", SVC_OPT_LMSPATH},
};

// The frame's events: manual-reset flags under one lock.
enum { kServDone = 1, kMainThreadStopped = 2, kAppInitialized = 4 };
// Event bits are nonzero, so 0 is free to mean that nothing was set in time.
enum { kWaitTimeout = 0, kWaitFailed = -1 };

std::mutex g_lock;  // guards the events, the status record and the hooks
std::condition_variable g_changed;
unsigned g_events = 0;
// True only while service_main has a run in progress; outside it service_synchronize_state ignores
// what the application reports.
bool g_events_exist = false;

svc_hooks g_hooks = {nullptr, nullptr, nullptr};
// The parser leaves the host, port, app and service name untouched when their options are absent,
// so values placed here through svc_cmdline_state act as defaults.
svc_cmdline g_cmdline;
svc_status_record g_status = {kOwnProcess, SVC_STATE_STOPPED, 0, 0, 0, 0, 0};
std::atomic<uint32_t> g_start_wait{10000};
std::atomic<uint32_t> g_stop_wait{10000};
int g_argc = 0;
char** g_argv = nullptr;
std::atomic<bool> g_as_service{false};
std::atomic<bool> g_app_initialized{false};
std::atomic<bool> g_main_started{false};
// Both refer to an array local to service_startup, which resets them once service_main has
// returned.
int g_service_argc = 0;
char** g_service_argv = nullptr;
// Null means real time. Only the start-up wait in monitor_events reads this clock; the stop waits
// stay on real time.
std::atomic<uint64_t (*)(void)> g_clock{nullptr};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  // A supervisor or a test reads the lines while the program runs.
  fflush(stdout);
}

// Returns a copy so that the hooks are called without g_lock held. A hook may call back into the
// frame, and the mutex is not recursive: service_synchronize_state from inside a hook would
// deadlock otherwise.
svc_hooks hooks() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hooks;
}

int call_main(int argc, char** argv, void* record) {
  svc_hooks h = hooks();
  return h.app_main ? h.app_main(argc, argv, record) : 0;
}

// A missing stop hook counts as success; the application then has to end by itself or is left
// behind when the stop wait runs out.
int call_stop() {
  svc_hooks h = hooks();
  return h.stop ? h.stop() : 0;
}

// Bits stay set until service_main clears them for a new run, so an event signalled before anyone
// waits is still seen by the next wait.
void signal_event(unsigned event) {
  std::lock_guard<std::mutex> g(g_lock);
  g_events |= event;
  g_changed.notify_all();
}

// The lowest set event of mask, kWaitTimeout after timeout_ms (negative: no limit);
// start_clock: measured on the start-up wait's clock, which a test may replace.
int wait_events(unsigned mask, int64_t timeout_ms, bool start_clock = false) {
  std::unique_lock<std::mutex> g(g_lock);
  // The order of the list is the priority: with kServDone and kAppInitialized both set, the result
  // is 1, so a stop request wins over the end of initialisation.
  auto first = [&]() -> int {
    for (unsigned e : {kServDone, kMainThreadStopped, kAppInitialized})
      if (mask & e & g_events) return static_cast<int>(e);
    return 0;
  };
  uint64_t (*clock)(void) = start_clock ? g_clock.load() : nullptr;
  if (timeout_ms < 0) {
    g_changed.wait(g, [&] { return first() != 0; });
    return first();
  }
  if (!clock) {
    g_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return first() != 0; });
    return first();
  }
  // A condition variable cannot wait on a replaced clock, so this path polls it, sleeping up to
  // one real millisecond per turn. Events are tested before the deadline, so one that is set just
  // as time runs out still counts.
  const uint64_t deadline = clock() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    if (int e = first()) return e;
    if (clock() >= deadline) return kWaitTimeout;
    g_changed.wait_for(g, std::chrono::milliseconds(1));
  }
}

const char* state_text(uint32_t state) {
  switch (state) {
    case SVC_STATE_STOPPED:
      return "stopped";
    case SVC_STATE_START_PENDING:
      return "start pending";
    case SVC_STATE_STOP_PENDING:
      return "stop pending";
    case SVC_STATE_RUNNING:
      return "running";
    case SVC_STATE_PAUSED:
      return "paused";
    default:
      return "unknown";
  }
}

// Tells a service supervisor listening on NOTIFY_SOCKET; best effort, as without one.
void notify(uint32_t state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  size_t n = strlen(path);
  // A path that fills sun_path completely is dropped too, which keeps a terminating zero behind
  // the name.
  if (n >= sizeof a.sun_path) return;
  memcpy(a.sun_path, path, n);
  if (path[0] == '@') a.sun_path[0] = '\0';  // abstract name
  std::string text;
  if (state == SVC_STATE_RUNNING) text = "READY=1\n";
  if (state == SVC_STATE_STOP_PENDING) text = "STOPPING=1\n";
  // Each state sends a STATUS line; running, for example, gives "READY=1\nSTATUS=running".
  text += std::string("STATUS=") + state_text(state);
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  // The address length stops right after the name. In an abstract name every counted byte is
  // significant, so passing the full structure size would address a different socket.
  sendto(s, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
  close(s);
}

// Updates the record under the lock but notifies after releasing it, so the socket calls hold up
// no other thread. The result is true in every case. Start pending is the one state that accepts
// no controls.
bool set_status(uint32_t state, uint32_t exit_code, uint32_t checkpoint, uint32_t wait_hint) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_status.service_type = kOwnProcess;
    g_status.current_state = state;
    g_status.controls_accepted =
        state == SVC_STATE_START_PENDING ? 0 : SVC_ACCEPT_STOP | SVC_ACCEPT_PAUSE_CONTINUE;
    g_status.exit_code = exit_code;
    g_status.specific_exit_code = 0;
    g_status.checkpoint = checkpoint;
    g_status.wait_hint = wait_hint;
  }
  notify(state);
  return true;
}

uint32_t current_state() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_status.current_state;
}

// The target must hold SVC_TEXT_SIZE bytes. Longer text is cut to fit with its terminator, and
// null becomes an empty string.
void copy_text(char* to, const char* from) { snprintf(to, SVC_TEXT_SIZE, "%s", from ? from : ""); }

// ---- the application's main thread ----

void main_thread() {
  // Releases service_main, which does not start monitoring until it sees this flag or the stopped
  // event.
  g_main_started = true;
  say("[kntservice] *** MainThread started ***\n");
  int argc = g_argc;
  char** argv = g_argv;
  void* record = &g_cmdline;
  std::vector<char*> built;
  // Without service arguments the application gets the argv and the record that svc_run stored.
  if (g_service_argc > 1) {
    // The service's first argument is its name; the parse skips the program name after it.
    svc_cmdline parsed;
    memset(&parsed, 0, sizeof parsed);
    int r = svc_parse_cmdline(g_service_argc - 1, g_service_argv + 1, &parsed);
    // The service arguments replace the stored ones only when host, port and app are all present;
    // otherwise the result of svc_run's own parse stays in force.
    if (r != SVC_PARSE_ERROR && parsed.host_given && parsed.port_given && parsed.app_given) {
      // Starting at 1 drops the service name, which puts the program name back at index 0: {name,
      // prog, -service, name} becomes {prog, -service, name}.
      for (int i = 1; i < g_service_argc; ++i)
        if (g_service_argv[i] && strcmp(g_service_argv[i], "-sstart") != 0) built.push_back(g_service_argv[i]);
      argc = static_cast<int>(built.size());
      // Added after argc was taken, so the closing null is not counted.
      built.push_back(nullptr);
      argv = built.data();
      parsed.argc = argc;
      parsed.argv = argv;
      // record already points at g_cmdline, so the application sees the new contents. Its argv now
      // points into built and is valid only until this function returns.
      g_cmdline = parsed;
    }
  }
  // In service mode the application's return value is dropped; the final status carries exit code
  // 0.
  call_main(argc, argv, record);
  say("[kntservice] *** MainThread stopped ***\n");
  // Cleared before the event is signalled. If the application ends before service_main looks at
  // the flag, the event still ends that loop.
  g_main_started = false;
  signal_event(kMainThreadStopped);
}

// Runs the stop hook on the calling thread, then gives the application up to g_stop_wait
// milliseconds to end. The caller continues either way.
void stop_and_wait() {
  call_stop();
  wait_events(kMainThreadStopped, g_stop_wait.load());
}

void monitor_events() {
  const uint32_t hint = g_start_wait.load();
  // Reports again 100 ms before the announced hint runs out: a hint of 10000 waits 9900. Hints of
  // 100 or less are used whole, and 0 becomes 1 so that the loop does not spin.
  int64_t timeout = hint > 100 ? hint - 100 : hint;
  if (timeout < 1) timeout = 1;
  uint64_t elapsed = 0;
  // service_main has already reported checkpoints 1 and 2.
  uint32_t checkpoint = 3;
  unsigned mask = kServDone | kMainThreadStopped | kAppInitialized;
  bool timed = true;
  for (;;) {
    int e = wait_events(mask, timed ? timeout : -1, true);
    if (e == kWaitTimeout) {
      if (!set_status(SVC_STATE_START_PENDING, 0, checkpoint, hint)) return;
      uint32_t reported = checkpoint++;
      elapsed += static_cast<uint64_t>(timeout);
      say("[kntservice] Initialization phase not finished in %lu msec, checkpoint %lu\n",
          static_cast<unsigned long>(elapsed), static_cast<unsigned long>(reported));
      // With a timeout of 9900 the elapsed time goes 9900, 19800, 29700, so the third timeout
      // passes the limit. The event set here is picked up by the next wait, which then reports
      // running.
      if (elapsed >= kStartTimeoutMs) {
        say("[kntservice] WARNING: Start timeout expired\n");
        g_app_initialized = true;
        signal_event(kAppInitialized);
      }
      continue;
    }
    if (e == kServDone) {
      say("[kntservice] monitor_events << SERVDONE_EVENT\n");
      stop_and_wait();
      say("[kntservice] Main thread stopped\n");
      return;
    }
    if (e == kMainThreadStopped) {
      say("[kntservice] monitor_events << MAINTHREADSTOPPED_EVENT\n");
      return;
    }
    if (e == kAppInitialized) {
      say("[kntservice] monitor_events << APPINITIALIZED_EVENT\n");
      // The initialised bit stays set, so it has to leave the mask; otherwise each later wait
      // would return at once. From here on the wait has no time limit.
      mask = kServDone | kMainThreadStopped;
      timed = false;
      if (!set_status(SVC_STATE_RUNNING, 0, 0, 0)) break;
      continue;
    }
    say("[kntservice] ERROR - WaitForMultipleObjects failed, returned: %lu, GetLastError: %lu\n",
        static_cast<unsigned long>(e), static_cast<unsigned long>(errno));
    break;
  }
  stop_and_wait();
}

// Runs one service life on the calling thread and returns after the stopped status is reported.
// The events are reset before the application thread starts, so that bits left by an earlier run
// cannot end this one.
void service_main(int argc, char** argv) {
  g_service_argc = argc;
  g_service_argv = argv;
  set_status(SVC_STATE_START_PENDING, 0, 1, g_start_wait.load());
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_events = 0;
    g_events_exist = true;
  }
  g_app_initialized = false;
  set_status(SVC_STATE_START_PENDING, 0, 2, g_start_wait.load());
  bool started = true;
  try {
    // Detached: an application that ignores the stop is left behind after the stop wait.
    std::thread(main_thread).detach();
  } catch (...) {
    // Without a thread there is nothing to monitor, and the service goes straight to stopped.
    started = false;
  }
  if (started) {
    // The main thread may also have ended already, its started flag cleared again.
    while (!g_main_started.load() && wait_events(kMainThreadStopped, 1) == kWaitTimeout) {
    }
    monitor_events();
  }
  {
    // Withdrawn before the stopped status is reported, so that an application left behind can no
    // longer report itself as initialised.
    std::lock_guard<std::mutex> g(g_lock);
    g_events_exist = false;
  }
  set_status(SVC_STATE_STOPPED, 0, 0, 0);
}

// ---- the signal thread: stop controls from SIGTERM, SIGINT and SIGHUP ----

std::atomic<bool> g_signals_done{false};

// Shared by the blocking, the waiting and the final draining of signals, which must agree on the
// same set.
void signal_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
}

// sigwait needs these signals blocked in every thread, which service_startup arranges before
// creating this one. Controls are handled here on an ordinary thread, so they may take locks and
// print, which a signal handler must not do.
void* signal_thread(void*) {
  sigset_t set;
  signal_set(&set);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Checked after waking, because service_startup wakes this thread with a SIGHUP that is not
    // meant as a control.
    if (g_signals_done.load()) return nullptr;
    svc_control_handler(sig == SIGHUP ? SVC_CONTROL_SHUTDOWN : SVC_CONTROL_STOP);
  }
}

// ---- the installed service: a detached copy and its pid file ----

// A service name becomes a file name: no folders, nothing hidden.
bool name_is_safe(const char* name) {
  return name && *name && name[0] != '.' && !strchr(name, '/') && strlen(name) < SVC_TEXT_SIZE;
}

// Empty on failure, with errno telling why; check_process relies on that. readlink writes no
// terminator, so the string is built from the returned length.
std::string link_target(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

std::string own_executable() { return link_target("/proc/self/exe"); }

// 0 when pid runs our executable, ESRCH when it has ended (a zombie has no executable
// either), EPERM when it runs another program.
int check_process(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. Other errors, such as a
  // missing permission, fall through to the comparison of executables.
  if (kill(pid, 0) != 0 && errno == ESRCH) return ESRCH;
  std::string exe = link_target("/proc/" + std::to_string(pid) + "/exe");
  if (exe.empty()) return errno == ENOENT || errno == ESRCH ? ESRCH : EPERM;
  // Compares full paths, so the same program installed in another folder does not count as ours.
  return exe == own_executable() ? 0 : EPERM;
}

// The process id in the pid file: 0, or an errno value.
int read_pid(const std::string& path, pid_t* pid) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  char text[32] = {0};
  // At most 31 bytes go into the zeroed buffer, so the text stays terminated.
  ssize_t n = read(fd, text, sizeof text - 1);
  // Saved before close, which may overwrite errno.
  int e = errno;
  close(fd);
  if (n < 0) return e;
  char* end = nullptr;
  // Parsing stops at the newline: "1234\n" gives 1234. An empty file leaves end at text and is
  // refused as EINVAL.
  long v = strtol(text, &end, 10);
  // 0, -1 and 1 would reach our group, every process or init.
  if (end == text || v <= 1 || v > INT_MAX) return EINVAL;
  *pid = static_cast<pid_t>(v);
  return 0;
}

// The call name is only a label for the message. Returning -1 lets callers report and leave in one
// statement.
int start_failed(const char* call, int code) {
  say("[kntservice] %s failed with error code %lu\nFailed to start a service.\n", call,
      static_cast<unsigned long>(code));
  return -1;
}

int stop_failed(const char* call, int code) {
  say("[kntservice] %s failed with error code %lu\nFailed to stop a service.\n", call,
      static_cast<unsigned long>(code));
  return -1;
}

// The name must have passed name_is_safe, since it is joined in as it stands.
std::string pid_path(const std::string& folder, const char* name) { return folder + "/" + name + ".pid"; }

}  // namespace

namespace svc_test {
void set_clock(uint64_t (*clock)(void)) { g_clock = clock; }
}  // namespace svc_test

extern "C" {

// The table is copied, so the caller need not keep it. Null removes all hooks.
void svc_set_hooks(const svc_hooks* table) {
  std::lock_guard<std::mutex> g(g_lock);
  if (table)
    g_hooks = *table;
  else
    g_hooks = svc_hooks{nullptr, nullptr, nullptr};
}

svc_hooks svc_get_hooks(void) { return hooks(); }

int svc_option_id(const char* argument) {
  if (!argument) return SVC_OPT_NONE;
  for (const OptionWord& w : kOptionWords)
    if (strcmp(w.word, argument) == 0) return w.id;
  return SVC_OPT_NONE;
}

svc_cmdline* svc_cmdline_state(void) { return &g_cmdline; }

// Fills r from the arguments after argv[0] and returns what to do. The strings are copied into r,
// but r->argv keeps pointing at the caller's array.
int svc_parse_cmdline(int argc, char** argv, svc_cmdline* r) {
  if (!argv || !r) return SVC_PARSE_ERROR;
  // With no arguments only the result is written; all other fields keep what they held.
  if (argc <= 1) return r->result = SVC_PARSE_FOREGROUND;
  r->service_mode = 0;
  r->host_given = r->port_given = r->app_given = 0;
  r->result = 0;
  r->lms_path[0] = '\0';
  r->argc = argc;
  r->argv = argv;
  bool start = false, stop = false;
  for (int i = 1; i < argc; ++i) {
    int id = svc_option_id(argv[i]);
    switch (id) {
      case SVC_OPT_HOST:
      case SVC_OPT_PORT:
      case SVC_OPT_APP:
      case SVC_OPT_SERVICE:
      case SVC_OPT_LMSPATH: {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // "-host -port 80" fails at -host, because -port is a known option. An unknown word
        // beginning with a dash is accepted as a value.
        if (!value || svc_option_id(value) != SVC_OPT_NONE) {
          // For -host, -port and -app the error is only returned, and result stays 0. Fields
          // filled before the error keep their values.
          if (id == SVC_OPT_SERVICE || id == SVC_OPT_LMSPATH) r->result = SVC_PARSE_ERROR;
          return SVC_PARSE_ERROR;
        }
        if (id == SVC_OPT_HOST) {
          copy_text(r->host, value);
          r->host_given = 1;
        } else if (id == SVC_OPT_PORT) {
          // Text that is not a number gives port 0, and the port still counts as given.
          r->port = static_cast<uint32_t>(atoi(value));
          r->port_given = 1;
        } else if (id == SVC_OPT_APP) {
          copy_text(r->app, value);
          r->app_given = 1;
        } else if (id == SVC_OPT_SERVICE) {
          copy_text(r->service_name, value);
          r->service_mode = 1;
        } else {
          copy_text(r->lms_path, value);
        }
        // Steps over the value, so that it is not examined as an option itself.
        ++i;
        break;
      }
      case SVC_OPT_SSTART:
        start = true;
        break;
      case SVC_OPT_SSTOP:
        stop = true;
        break;
      case SVC_OPT_VERSION:
      case SVC_OPT_HELP:
        // Ends the parse at once: later arguments are not read, and help wins over a service
        // option seen earlier.
        return r->result = SVC_PARSE_HELP;
      // Unknown words are skipped without an error; the application still finds them in argv.
      default:
        break;
    }
  }
  // Start and stop need a service name: "-sstart" without "-service" runs in the foreground, and
  // both words together are an error.
  if (!r->service_mode)
    r->result = SVC_PARSE_FOREGROUND;
  else if (start && stop)
    r->result = SVC_PARSE_ERROR;
  else if (start)
    r->result = SVC_PARSE_START;
  else if (stop)
    r->result = SVC_PARSE_STOP;
  else
    r->result = SVC_PARSE_SERVICE;
  return r->result;
}

int svc_run(uint32_t start_wait_ms, uint32_t stop_wait_ms, int argc, char** argv) {
  g_start_wait = start_wait_ms;
  g_stop_wait = stop_wait_ms;
  g_argc = argc;
  g_argv = argv;
  int r = svc_parse_cmdline(argc, argv, &g_cmdline);
  switch (r) {
    case SVC_PARSE_ERROR:
    case SVC_PARSE_FOREGROUND:
    case SVC_PARSE_SERVICE:
      // Also reached after a parse error. With "prog -service s -host" the missing host value is
      // an error, but service_mode is already 1, so the service runs; without "-service" the
      // application is called directly.
      if (g_cmdline.service_mode) {
        service_startup();
        break;
      }
      return call_main(argc, argv, &g_cmdline);
    case SVC_PARSE_START:
      svc_start_service(g_cmdline.service_name, argc, argv);
      break;
    case SVC_PARSE_STOP:
      svc_stop_service(g_cmdline.service_name);
      break;
    case SVC_PARSE_HELP: {
      svc_hooks h = hooks();
      if (h.help) h.help();
      break;
    }
    default:
      break;
  }
  // Only the direct call passes on the application's result. The other paths return 0, even after
  // a failed start or stop, which has printed its own message.
  return 0;
}

int service_startup(void) {
  std::string exe = own_executable();
  char folder[PATH_MAX];
  cmn_path_split(exe.c_str(), folder, nullptr, nullptr, sizeof folder - 1);
  say("[kntservice] service_startup: Changing working folder to %s\n", folder);
  if (*folder && chdir(folder) != 0) {
    // The service still runs; relative paths then start from where it was started.
  }
  // From now on svc_request_stop goes through the events instead of calling the stop hook
  // directly.
  g_as_service = true;
  say("[kntservice] Trying to start Service Control Dispatcher...");
  // The stop signals go to the signal thread alone: every thread of the frame starts with
  // them blocked.
  sigset_t set, old;
  signal_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  g_signals_done = false;
  pthread_t signals;
  int e = pthread_create(&signals, nullptr, signal_thread, nullptr);
  if (e != 0) {
    say("[kntservice] Cannot start Service Control Manager, error code = %lu\n", static_cast<unsigned long>(e));
    say("[kntservice] Trying to stop the service...");
    signal_event(kServDone);
  } else {
    // The service's arguments: its name, then the program's own.
    std::vector<char*> args;
    args.push_back(g_cmdline.service_name);
    for (int i = 0; i < g_argc; ++i) args.push_back(g_argv[i]);
    args.push_back(nullptr);
    // The count leaves out the closing null. args must outlive this call, because the application
    // thread reads the array through the globals.
    service_main(static_cast<int>(args.size()) - 1, args.data());
    g_service_argc = 0;
    g_service_argv = nullptr;
    // Set before the signal is sent; in the other order the thread could take the SIGHUP for a
    // shutdown control.
    g_signals_done = true;
    pthread_kill(signals, SIGHUP);
    pthread_join(signals, nullptr);
  }
  // A stop signal that came while the service ended was meant for it, not for the
  // program that goes on after it.
  const timespec now = {0, 0};
  while (sigtimedwait(&set, nullptr, &now) > 0) {
  }
  // Comes after the draining: once unblocked, a signal still pending would be delivered to the
  // process at once.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  say("[kntservice] DONE\n");
  return 0;
}

// The application calls this with its status. The first value from 6 to 8 ends the start-up phase;
// others are only printed, and after that phase calls have no effect.
int service_synchronize_state(int status) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The lock is released at the end of this block, because signal_event takes the same mutex.
    if (g_app_initialized.load() || !g_events_exist) return 0;
  }
  say("[kntservice] service_synchronize_state << CurrentAppStatus %d\n", status);
  if (status > 5 && status < 9) {
    g_app_initialized = true;
    signal_event(kAppInitialized);
  }
  return 0;
}

// In the foreground this calls the stop hook and returns its result. As a service it only reports
// and sets the event; the monitoring thread then calls the hook, so 0 does not mean that the
// application has stopped.
int svc_request_stop(void) {
  if (!g_as_service.load()) return call_stop();
  set_status(SVC_STATE_STOP_PENDING, 0, 1, g_stop_wait.load());
  signal_event(kServDone);
  return 0;
}

void svc_control_handler(uint32_t control) {
  switch (control) {
    case SVC_CONTROL_STOP:
    case SVC_CONTROL_SHUTDOWN:
      set_status(SVC_STATE_STOP_PENDING, 0, 1, g_stop_wait.load());
      signal_event(kServDone);
      break;
    // Works as a toggle: a second pause while paused reports running again.
    case SVC_CONTROL_PAUSE:
      // A thread cannot be suspended safely here: a pause changes only the reported state.
      set_status(current_state() == SVC_STATE_RUNNING ? SVC_STATE_PAUSED : SVC_STATE_RUNNING, 0, 0, 0);
      break;
    default:
      set_status(SVC_STATE_RUNNING, 0, 0, 0);
      break;
  }
}

svc_status_record svc_status(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_status;
}

int svc_start_service(const char* name, int argc, char** argv) {
  std::string folder = plat::runtime_folder();
  if (folder.empty()) return start_failed("OpenSCManager", errno ? errno : EACCES);
  if (!name_is_safe(name)) return start_failed("OpenService", EINVAL);
  const std::string path = pid_path(folder, name);
  // Exclusive creation makes the pid file a claim on the name: of two starts at the same time,
  // only one gets it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  pid_t old = 0;
  // A running copy keeps blocking the start. So does a file without a readable pid, such as one
  // that another start has created but not yet written.
  if (fd < 0 && errno == EEXIST && read_pid(path, &old) == 0 && check_process(old) != 0) {
    // Left by a copy that is gone (or names no copy of ours): it blocks nothing.
    unlink(path.c_str());
    // Exclusive again, so this fails if another start took the name after the unlink.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return start_failed("OpenService", errno);
  // The copy runs the service path: the same arguments without "-sstart".
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i)
    if (argv[i] && strcmp(argv[i], "-sstart") != 0) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::string exe = own_executable();
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  // A new session detaches the copy from the terminal, so a Ctrl-C there does not reach it. Its
  // input comes from /dev/null, while output and error stay those of the caller.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno.
  int e = exe.empty() ? ENOENT : posix_spawn(&pid, exe.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    close(fd);
    // Gives up the claim, so that the failed launch does not block the next one.
    unlink(path.c_str());
    return start_failed("StartService", e);
  }
  std::string text = std::to_string(pid) + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  // A short write sets no errno, so it is reported as a full disk.
  e = written < 0 ? errno : ENOSPC;
  close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    // A copy that no pid file names could never be stopped.
    kill(pid, SIGTERM);
    unlink(path.c_str());
    return start_failed("StartService", e);
  }
  // Says only that the process was launched; its initialisation may still be going on.
  say("[kntservice] Service started\n");
  return 0;
}

int svc_stop_service(const char* name) {
  std::string folder = plat::runtime_folder();
  if (folder.empty()) return stop_failed("OpenSCManager", errno ? errno : EACCES);
  if (!name_is_safe(name)) return stop_failed("OpenService", EINVAL);
  const std::string path = pid_path(folder, name);
  pid_t pid = 0;
  int e = read_pid(path, &pid);
  if (e != 0) return stop_failed("OpenService", e);
  e = check_process(pid);
  if (e == ESRCH) unlink(path.c_str());  // the copy is gone: its file is stale
  // EPERM leaves the file in place and sends no signal, since the pid now belongs to another
  // program.
  if (e != 0) return stop_failed("ControlService", e);
  if (kill(pid, SIGTERM) != 0) return stop_failed("ControlService", errno);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stop_wait.load());
  // Any nonzero answer means that our copy is gone. A copy that has ended but was not yet reaped
  // by its parent has no executable link and counts as gone too.
  while (check_process(pid) == 0) {
    // The pid file stays on a timeout, so the stop can be tried again.
    if (std::chrono::steady_clock::now() >= until) return stop_failed("ControlService", ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  unlink(path.c_str());
  say("[kntservice] Service stopped\n");
  return 0;
}

}  // extern "C"
