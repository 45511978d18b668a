// A server program over the application frame, for the frame's tests. The application
// prints the arguments it receives and runs until it is asked to stop; the environment
// steers it:
//   SVC_PROBE_IGNORE_STOP=1  the application never returns
//   SVC_PROBE_REPORT=<n>     it reports status n once started
//   SVC_PROBE_PAUSE=1        it then pauses and continues, printing the reported states
//   SVC_PROBE_CLOCK=1        the start-up wait runs on a clock that gains 1000 ms a look
//   SVC_PROBE_STOP_WAIT=<ms> the stop wait (default 1000)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "svc_frame.h"

namespace {

std::mutex g_lock;
std::condition_variable g_stopped;
bool g_stop = false;

int app_main(int argc, char** argv, void*) {
  std::string line = "app:";
  for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
  // The test signals this process itself: timeout(1) would pass a signal on twice.
  printf("%s\npid: %d\n", line.c_str(), static_cast<int>(getpid()));
  fflush(stdout);
  if (const char* report = getenv("SVC_PROBE_REPORT")) service_synchronize_state(atoi(report));
  if (getenv("SVC_PROBE_PAUSE")) {
    // The report above lets the monitor say running; wait for it.
    while (svc_status().current_state != SVC_STATE_RUNNING) usleep(1000);
    svc_control_handler(SVC_CONTROL_PAUSE);
    printf("state after pause: %u\n", svc_status().current_state);
    svc_control_handler(SVC_CONTROL_CONTINUE);
    printf("state after continue: %u\n", svc_status().current_state);
    fflush(stdout);
  }
  std::unique_lock<std::mutex> g(g_lock);
  if (getenv("SVC_PROBE_IGNORE_STOP")) {
    for (;;) g_stopped.wait(g);
  }
  g_stopped.wait(g, [] { return g_stop; });
  return 0;
}

int app_stop() {
  printf("app: stop asked\n");
  fflush(stdout);
  std::lock_guard<std::mutex> g(g_lock);
  g_stop = true;
  g_stopped.notify_all();
  return 0;
}

int app_help() {
  printf("app: help\n");
  return 0;
}

std::atomic<uint64_t> g_now{0};
uint64_t fast_clock() { return g_now += 1000; }

}  // namespace

int main(int argc, char** argv) {
  svc_hooks hooks = {app_main, app_stop, app_help};
  svc_set_hooks(&hooks);
  if (getenv("SVC_PROBE_CLOCK")) svc_test::set_clock(fast_clock);
  const char* stop_wait = getenv("SVC_PROBE_STOP_WAIT");
  int r = svc_run(10000, stop_wait ? static_cast<uint32_t>(atoi(stop_wait)) : 1000, argc, argv);
  fflush(stdout);
  // An application left running after the stop wait must not hold the exit up.
  _exit(r);
}
