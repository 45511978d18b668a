/*
 * Checks the application frame at two levels. The command line tests call the parser and svc_run
 * inside the test process, while the others start a separate probe program and judge it by its
 * exit code, its output file, the notify socket or the pid file. Such a test makes a scratch
 * folder, sets the environment and then starts the probe, in that order, because a child receives
 * its environment when it starts. Before a signal is sent, the test waits for output showing that
 * the probe has come far enough. Log lines are mostly checked by their order, so other lines may
 * lie between them.
 */
#include "svc_frame.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/plat_runtime_folder.h"
#include "testsupport/peer_process.h"

namespace {

// Also serves as expected text: the probe prints its argument 0, so this same string stands in the
// "app:" lines the tests look for.
const std::string kProbe = std::string(TEST_BINARY_DIR) + "/svc_frame_probe";

// A file that does not exist yet reads as an empty string, which lets wait_for poll for output
// before the child has created it.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits up to ms for the file to hold text.
bool wait_for(const std::string& path, const std::string& text, int ms = 10000) {
  // The steady clock keeps the limit right when the wall clock is moved. The file is read before
  // the limit is checked, so even a wait of 0 ms looks once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (read_file(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The lines appear in this order (others may lie between them).
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    // Each search starts behind the previous match, so one occurrence cannot satisfy two entries:
    // listing "DONE" twice needs it twice in the text.
    at = text.find(l, at);
    if (at == std::string::npos) return false;
    at += l.size();
  }
  return true;
}

// Takes the list by value, so putting the program path in front leaves shared lists such as
// kService unchanged.
std::vector<std::string> with_probe(std::vector<std::string> args) {
  args.insert(args.begin(), kProbe);
  return args;
}

// The probe under timeout 30, its output in the file out.
struct Probe : sp_test::PeerProcess {
  std::string out;
  // Construction already starts the process, so variables meant for it must be set before the
  // Probe is declared.
  Probe(const std::string& output, const std::vector<std::string>& args) : out(output) {
    sp_test::PeerOptions o;
    o.limit = 30;
    o.output = out;
    Start(with_probe(args), o);
  }
  // Signals the probe itself, once its application has said its process id.
  bool Signal(int sig) {
    // The started process is the timeout wrapper, so the probe's own id has to come from its
    // output, which appears only once the application hook runs.
    if (!wait_for(out, "pid: ")) return false;
    const std::string text = read_file(out);
    // Adding 5 skips the characters of "pid: "; atoi then stops at the newline.
    const pid_t pid = atoi(text.c_str() + text.find("pid: ") + 5);
    // A failed parse gives 0, and kill with 0 would signal the test's own process group, so ids up
    // to 1 are refused.
    return pid > 1 && kill(pid, sig) == 0;
  }
};

const std::vector<std::string> kService = {"-host", "h", "-port", "1", "-app", "a", "-service", "S"};

// A scratch folder of the test's own, short enough for socket paths.
struct Scratch {
  std::string path;
  Scratch() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char t[] = "/tmp/svcXXXXXX";
    path = mkdtemp(t);
  }
  // The tests declare the Scratch first, so it is destroyed last, after the probes and variables
  // that use the folder.
  ~Scratch() { std::filesystem::remove_all(path); }
};

// Sets environment variables for the children started while it lives.
struct Environment {
  std::vector<std::string> names;
  void set(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
    names.push_back(name);
  }
  ~Environment() {
    for (const std::string& n : names) unsetenv(n.c_str());
  }
};

int g_main_calls = 0;
int g_help_calls = 0;
// The first call gives 41, so one number shows both that the hook ran once and that svc_run hands
// its answer back.
int main_hook(int, char**, void*) { return ++g_main_calls + 40; }
int help_hook() { return ++g_help_calls; }

}  // namespace

TEST(SvcCommandLine, ParseResults) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int expected;
  };
  // An option directly followed by another option lacks its value: in "-host -port" the second
  // word is not taken as the host. A help or version word wins even beside -service, and asking
  // for start and stop together is an error.
  const Case cases[] = {
      {"no arguments", {}, SVC_PARSE_FOREGROUND},
      {"no -service", {"-host", "h", "-port", "1"}, SVC_PARSE_FOREGROUND},
      {"service", {"-host", "h", "-port", "1", "-app", "a", "-service", "S"}, SVC_PARSE_SERVICE},
      {"start", {"-host", "h", "-port", "1", "-app", "a", "-service", "S", "-sstart"}, SVC_PARSE_START},
      {"stop", {"-host", "h", "-port", "1", "-app", "a", "-service", "S", "-sstop"}, SVC_PARSE_STOP},
      {"start and stop", {"-service", "S", "-sstart", "-sstop"}, SVC_PARSE_ERROR},
      {"value missing", {"-host", "-port"}, SVC_PARSE_ERROR},
      {"last word lacks its value", {"-service"}, SVC_PARSE_ERROR},
      {"version", {"-service", "S", "-V"}, SVC_PARSE_HELP},
      {"help", {"-help"}, SVC_PARSE_HELP},
      {"unknown word skipped", {"-x", "-service", "S"}, SVC_PARSE_SERVICE},
      {"letter case counts", {"-SERVICE", "S"}, SVC_PARSE_FOREGROUND},
  };
  for (const Case& c : cases) {
    // The parser takes writable char pointers, so each case works on its own copy. The pointers
    // aim into these strings, so the vector must not change after argv is filled.
    std::vector<std::string> all = c.args;
    all.insert(all.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    svc_cmdline record;
    memset(&record, 0, sizeof record);
    EXPECT_EQ(svc_parse_cmdline(static_cast<int>(argv.size()), argv.data(), &record), c.expected) << c.name;
  }
  // A host of 300 characters is cut to 255, and the options after it must still be parsed
  // correctly.
  std::string host(300, 'h');
  std::vector<std::string> all = {"prog", "-host", host, "-port", "5060", "-app", "a",
                                  "-service", "S", "-lmspath", "m"};
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  svc_cmdline record;
  memset(&record, 0, sizeof record);
  EXPECT_EQ(svc_parse_cmdline(static_cast<int>(argv.size()), argv.data(), &record), SVC_PARSE_SERVICE);
  EXPECT_EQ(std::string(record.host), std::string(255, 'h'));
  EXPECT_EQ(record.port, 5060u);
  EXPECT_STREQ(record.service_name, "S");
  EXPECT_STREQ(record.lms_path, "m");
  EXPECT_TRUE(record.host_given && record.port_given && record.app_given && record.service_mode);
  EXPECT_EQ(record.result, SVC_PARSE_SERVICE);
  EXPECT_EQ(svc_parse_cmdline(2, nullptr, &record), SVC_PARSE_ERROR);
  EXPECT_EQ(svc_option_id(nullptr), SVC_OPT_NONE);
  EXPECT_EQ(svc_option_id("-v"), SVC_OPT_VERSION);
  EXPECT_EQ(svc_option_id("-lmspath"), SVC_OPT_LMSPATH);
}

TEST(SvcCommandLine, RunCallsTheHooks) {
  svc_hooks hooks = {main_hook, nullptr, help_hook};
  svc_set_hooks(&hooks);
  char prog[] = "prog", version[] = "-V";
  char* args[] = {prog, version, nullptr};
  EXPECT_EQ(svc_run(100, 100, 2, args), 0);
  EXPECT_EQ(g_help_calls, 1) << "-V asks for help";
  // The array still holds -V at index 1; with a count of 1 the frame must not look at it.
  EXPECT_EQ(svc_run(100, 100, 1, args), 41) << "foreground: the application's answer";
  EXPECT_EQ(svc_cmdline_state()->result, SVC_PARSE_FOREGROUND);
  // Removes the hooks for the next check and leaves none behind for later tests in this process.
  svc_set_hooks(nullptr);
  EXPECT_EQ(svc_run(100, 100, 1, args), 0) << "no hooks: 0";
  EXPECT_EQ(svc_request_stop(), 0);
}

TEST(SvcForeground, StopsOnSigterm) {
  Scratch dir;
  const std::string out = dir.path + "/out.txt";
  Probe p(out, kService);
  // Seeing the application's line proves that the hook is running, so the signal tests a stop and
  // not an interrupted start.
  ASSERT_TRUE(wait_for(out, "app:")) << read_file(out);
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(10000), 0) << read_file(out);
  const std::string text = read_file(out);
  const std::string folder_line = "[kntservice] service_startup: Changing working folder to ";
  EXPECT_TRUE(in_order(text, {folder_line + std::string(TEST_BINARY_DIR),
                              "[kntservice] Trying to start Service Control Dispatcher...",
                              "[kntservice] *** MainThread started ***\n",
                              "app: " + kProbe + " -host h -port 1 -app a -service S\n",
                              "[kntservice] monitor_events << SERVDONE_EVENT\n", "app: stop asked\n",
                              "[kntservice] *** MainThread stopped ***\n", "[kntservice] Main thread stopped\n",
                              "[kntservice] DONE\n"}))
      << text;
}

TEST(SvcForeground, ApplicationIgnoringTheStopIsLeftBehind) {
  Scratch dir;
  const std::string out = dir.path + "/out.txt";
  Environment env;
  // The application never returns, so only the stop wait, shortened here to 300 ms, lets the frame
  // go on to its end.
  env.set("SVC_PROBE_IGNORE_STOP", "1");
  env.set("SVC_PROBE_STOP_WAIT", "300");
  Probe p(out, kService);
  ASSERT_TRUE(wait_for(out, "app:")) << read_file(out);
  ASSERT_TRUE(p.Signal(SIGINT));
  EXPECT_EQ(p.WaitExit(10000), 0) << read_file(out);
  const std::string text = read_file(out);
  EXPECT_TRUE(in_order(text, {"SERVDONE_EVENT", "app: stop asked", "[kntservice] Main thread stopped\n", "DONE"}))
      << text;
  // The application's thread never finishes, so its own closing line must be missing although the
  // frame reports the main thread as stopped.
  EXPECT_EQ(text.find("*** MainThread stopped ***"), std::string::npos);
}

TEST(SvcForeground, ReadyAndStoppingReachTheNotifySocket) {
  Scratch dir;
  const std::string out = dir.path + "/out.txt", notes = dir.path + "/notes.txt", sock = dir.path + "/n.sock";
  sp_test::PeerOptions so;
  so.limit = 30;
  so.output = notes;
  sp_test::PeerProcess socat({"socat", "-u", "UNIX-RECV:" + sock, "STDOUT"}, so);
  // Waits up to 5 seconds (500 times 10 ms) for the receiver to create its socket; a message sent
  // earlier would find nobody.
  for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(access(sock.c_str(), F_OK), 0);
  Environment env;
  env.set("NOTIFY_SOCKET", sock);
  env.set("SVC_PROBE_REPORT", "6");
  Probe p(out, kService);
  ASSERT_TRUE(wait_for(notes, "READY=1")) << read_file(out) << read_file(notes);
  EXPECT_EQ(svc_status().current_state, static_cast<uint32_t>(SVC_STATE_STOPPED)) << "the child's, not ours";
  // The third signal that must end the service, beside SIGTERM and SIGINT in the tests above.
  ASSERT_TRUE(p.Signal(SIGHUP));
  EXPECT_EQ(p.WaitExit(10000), 0);
  // The receiver is a separate process and may write its file after the probe has already exited.
  EXPECT_TRUE(wait_for(notes, "STOPPING=1"));
  EXPECT_TRUE(in_order(read_file(notes), {"STATUS=start pending", "READY=1", "STATUS=running", "STOPPING=1"}))
      << read_file(notes);
  EXPECT_TRUE(in_order(read_file(out), {"[kntservice] service_synchronize_state << CurrentAppStatus 6\n",
                                        "[kntservice] monitor_events << APPINITIALIZED_EVENT\n",
                                        "[kntservice] monitor_events << SERVDONE_EVENT\n"}))
      << read_file(out);
}

TEST(SvcForeground, StartTimeoutOnAnInjectedClockAndPause) {
  Scratch dir;
  const std::string out = dir.path + "/out.txt";
  {
    // The inner block ends the variables before the second half, which must not run on the fast
    // clock.
    Environment env;
    env.set("SVC_PROBE_CLOCK", "1");
    Probe p(out, kService);
    ASSERT_TRUE(wait_for(out, "APPINITIALIZED_EVENT")) << read_file(out);
    ASSERT_TRUE(p.Signal(SIGTERM));
    EXPECT_EQ(p.WaitExit(10000), 0);
    const std::string text = read_file(out);
    // The application reports no status here, so the start wait runs out: reports at 9900, 19800
    // and 29700 ms, then the warning. The initialized event is raised all the same, and the
    // service can then be stopped normally.
    EXPECT_TRUE(in_order(text, {"[kntservice] Initialization phase not finished in 9900 msec, checkpoint 3\n",
                                "[kntservice] Initialization phase not finished in 19800 msec, checkpoint 4\n",
                                "[kntservice] Initialization phase not finished in 29700 msec, checkpoint 5\n",
                                "[kntservice] WARNING: Start timeout expired\n",
                                "[kntservice] monitor_events << APPINITIALIZED_EVENT\n",
                                "[kntservice] *** MainThread stopped ***\n",
                                "[kntservice] Main thread stopped\n"}))
        << text;
    EXPECT_EQ(text.find("checkpoint 6"), std::string::npos) << text;
  }
  {
    Environment env;
    // The probe pauses only after the frame has reached running, and this report is what lets it
    // get there.
    env.set("SVC_PROBE_REPORT", "7");
    env.set("SVC_PROBE_PAUSE", "1");
    Probe p(out, kService);
    ASSERT_TRUE(wait_for(out, "state after continue")) << read_file(out);
    ASSERT_TRUE(p.Signal(SIGTERM));
    EXPECT_EQ(p.WaitExit(10000), 0);
    EXPECT_TRUE(in_order(read_file(out), {"state after pause: 7\n", "state after continue: 4\n"})) << read_file(out);
  }
}

TEST(SvcInstalled, StartAndStopADetachedCopy) {
  Scratch dir;
  Environment env;
  // Set before runtime_folder is called, so the test and the probes it starts agree on the same
  // folder inside the scratch folder.
  env.set("XDG_RUNTIME_DIR", dir.path);
  const std::string folder = plat::runtime_folder();
  ASSERT_FALSE(folder.empty());
  const std::string pid_file = folder + "/S.pid";
  const std::string out = dir.path + "/out.txt";
  auto run = [&](const std::vector<std::string>& args) {
    Probe p(out, args);
    // The commands exit with 0 even when the request fails, so success and failure can be told
    // apart only by the text.
    EXPECT_EQ(p.WaitExit(20000), 0);
    return read_file(out);
  };
  const std::string failed_stop = "Failed to stop a service.\n";

  EXPECT_EQ(run({"-service", "S", "-sstop"}),
            "[kntservice] OpenService failed with error code 2\n" + failed_stop);

  std::string text = run({"-host", "h", "-port", "1", "-app", "a", "-service", "S", "-sstart"});
  EXPECT_NE(text.find("[kntservice] Service started\n"), std::string::npos) << text;
  // The detached copy outlives the start command, so its output may arrive after that command has
  // ended.
  ASSERT_TRUE(wait_for(out, "app: ")) << read_file(out);
  EXPECT_NE(read_file(out).find("app: " + kProbe + " -host h -port 1 -app a -service S\n"), std::string::npos)
      << "the copy runs the service without -sstart: " << read_file(out);
  struct stat st;
  ASSERT_EQ(lstat(pid_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const pid_t copy = atoi(read_file(pid_file).c_str());
  ASSERT_GT(copy, 1);
  char exe[PATH_MAX] = {0};
  // readlink adds no terminator; the zero-filled array and the length of one less supply it.
  ASSERT_GT(readlink(("/proc/" + std::to_string(copy) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::filesystem::canonical(exe), std::filesystem::canonical(kProbe));

  text = run({"-host", "h", "-port", "1", "-app", "a", "-service", "S", "-sstart"});
  EXPECT_NE(text.find("[kntservice] OpenService failed with error code 17\nFailed to start a service.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(atoi(read_file(pid_file).c_str()), copy) << "nothing else started";

  text = run({"-service", "S", "-sstop"});
  EXPECT_NE(text.find("[kntservice] Service stopped\n"), std::string::npos) << text;
  EXPECT_NE(access(pid_file.c_str(), F_OK), 0);
  // A process that ended but was not yet reaped still answers signal 0, while its exe link no
  // longer resolves, so either sign counts as ended.
  EXPECT_TRUE(kill(copy, 0) != 0 || access(("/proc/" + std::to_string(copy) + "/exe").c_str(), F_OK) != 0)
      << "the copy has ended";

  // A pid file naming a process that has ended.
  sp_test::PeerProcess gone({"true"});
  const pid_t ended = gone.Pid();
  gone.WaitExit(5000);
  // The temporary stream closes at the end of the statement, so the id is in the file before the
  // stop command reads it.
  std::ofstream(pid_file) << ended << "\n";
  EXPECT_EQ(run({"-service", "S", "-sstop"}), "[kntservice] ControlService failed with error code 3\n" + failed_stop);

  // A pid file naming another program's process: refused, the process lives on.
  sp_test::PeerProcess sleeper({"sleep", "30"});
  std::ofstream(pid_file) << sleeper.Pid() << "\n";
  EXPECT_EQ(run({"-service", "S", "-sstop"}), "[kntservice] ControlService failed with error code 1\n" + failed_stop);
  // Shows that the refusal came before any ending signal was sent to the foreign process.
  EXPECT_TRUE(sleeper.Running());

  // A name that would leave the folder.
  EXPECT_EQ(run({"-service", "../S", "-sstop"}), "[kntservice] OpenService failed with error code 22\n" + failed_stop);
}
