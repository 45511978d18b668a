// The single-instance lock, the shared section, the re-open request and the relaunch, seen
// by two or more runs of the probe program (tests/plat_instance_probe.cpp) as two starts of
// the program would see them. Each test has a runtime folder of its own (XDG_RUNTIME_DIR).
#include "platform/single_instance/plat_single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/peer_process.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The output without the log lines ("log <level> ...", which come on standard error).
std::string plain(const std::string& output) {
  std::string out;
  for (const std::string& line : lines_of(output))
    if (line.compare(0, 4, "log ") != 0) out += line + "\n";
  return out;
}

// The text after "<key> " on the first line that starts with it.
std::string value_of(const std::string& output, const std::string& key) {
  for (const std::string& line : lines_of(output))
    if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
  return "";
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sp_instance_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    base = pattern;
    folder = base + "/softphone";
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  }
  void TearDown() override {
    probes.clear();
    sp_test::command_output("rm -rf '" + base + "'");
  }
  // A probe running the words, under timeout 20, with its output on a pipe.
  sp_test::PeerProcess& Start(const std::vector<std::string>& words, const std::string& program = PROBE_PATH) {
    sp_test::PeerOptions o;
    o.limit = 20;
    o.pipes = true;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), words.begin(), words.end());
    probes.push_back(std::make_unique<sp_test::PeerProcess>(argv, o));
    return *probes.back();
  }
  // Runs the words to the probe's end; its output with the log lines, or without them.
  std::string RunWithLog(const std::vector<std::string>& words) {
    sp_test::PeerProcess& p = Start(words);
    EXPECT_TRUE(p.Wait(10000)) << "the probe did not end";
    return p.Output();
  }
  std::string Run(const std::vector<std::string>& words) { return plain(RunWithLog(words)); }
  std::string base;
  std::string folder;
  std::vector<std::unique_ptr<sp_test::PeerProcess>> probes;
};

TEST_F(SingleInstance, TheSecondStartFindsTheFirstAndItsRequestWaitsForTheFrame) {
  const std::string log = base + "/order.log";
  sp_test::PeerProcess& first = Start({"log", log, "gui-delay", "300", "lock", "section", "listen", "hold"});
  ASSERT_TRUE(first.WaitForOutput("listening", 5000)) << first.Output();
  EXPECT_EQ(0u, plain(first.Output()).find("first\nsection 0 1\n")) << first.Output();
  // No frame published yet: the second reads handle 0 and sends nothing.
  std::string out = Run({"lock", "section", "send"});
  EXPECT_EQ("another\nsection 0 1\nno handle\n", out);
  first.Send("publish\n");
  ASSERT_TRUE(first.WaitForOutput("published ", 5000));
  const std::string pid = value_of(first.Output(), "published");
  // The request runs the first's callback on its GUI thread, and only then does the
  // second return (the GUI stand-in takes 300 ms).
  auto start = Clock::now();
  out = Run({"log", log, "pid", "lock", "section", "send"});
  EXPECT_GE(ms_since(start), 300);
  const std::string second_pid = value_of(out, "pid");
  EXPECT_NE(std::string::npos, out.find("another\nsection " + pid + " 1\nsent 0x50F to " + pid + " answered\n")) << out;
  EXPECT_EQ("handled 0x50F from " + second_pid + "\nreturned\n", read_file(log));
  EXPECT_TRUE(first.WaitForOutput("handled 0x50F from " + second_pid, 1000));
  // The files of the folder: private, the section 5 bytes long.
  struct stat st;
  for (const char* name : {"instance.lock", "instance.section"}) {
    ASSERT_EQ(0, lstat((folder + "/" + name).c_str(), &st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((folder + "/instance.section").c_str(), &st));
  EXPECT_EQ(5, st.st_size);
  ASSERT_EQ(0, stat((folder + "/frame." + pid + ".sock").c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // At its end the first removes its socket.
  first.Send("quit\n");
  ASSERT_TRUE(first.Wait(5000));
  EXPECT_NE(0, stat((folder + "/frame." + pid + ".sock").c_str(), &st)) << "socket left behind";
}

TEST_F(SingleInstance, AKilledFirstFreesTheLockAndARequestToItReturnsAtOnce) {
  sp_test::PeerProcess& first = Start({"lock", "listen", "publish", "hold"});
  ASSERT_TRUE(first.WaitForOutput("published ", 5000)) << first.Output();
  const std::string pid = value_of(first.Output(), "published");
  first.Stop(SIGKILL, 0);
  struct stat st;
  ASSERT_EQ(0, stat((folder + "/frame." + pid + ".sock").c_str(), &st)) << "a killed frame leaves its socket";
  // The next start is first again; its request to the dead frame's socket, and to a pid
  // without one, returns at once.
  auto start = Clock::now();
  std::string out = Run({"lock", "send-to", pid, "send-to", "999999999"});
  EXPECT_LT(ms_since(start), 1500);
  EXPECT_EQ("first\nsent 0x50F to " + pid + " unanswered\nsent 0x50F to 999999999 unanswered\n", out);
}

TEST_F(SingleInstance, ARequestTheFrameNeverAnswersReturnsAfterTwoSeconds) {
  sp_test::PeerProcess& first = Start({"no-answer", "lock", "listen", "publish", "hold"});
  ASSERT_TRUE(first.WaitForOutput("published ", 5000)) << first.Output();
  const std::string pid = value_of(first.Output(), "published");
  auto start = Clock::now();
  std::string out = Run({"lock", "send"});
  const long took = ms_since(start);
  EXPECT_EQ("another\nsent 0x50F to " + pid + " unanswered\n", out);
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 4000);
  EXPECT_TRUE(first.WaitForOutput("handled 0x50F", 1000)) << "the frame had it, without saying so";
}

TEST_F(SingleInstance, AStaleSocketAtTheFramesNameIsReplacedAndOtherFilesAreNot) {
  std::string out = Run({"stale-socket", "listen", "pid"});
  EXPECT_NE(std::string::npos, out.find("stale socket\nlistening\n")) << out;
  // A regular file at the name stays and the listener fails.
  sp_test::PeerProcess& p = Start({"pid", "hold"});
  ASSERT_TRUE(p.WaitForOutput("pid ", 5000));
  const std::string pid = value_of(p.Output(), "pid");
  mkdir(folder.c_str(), 0700);
  std::ofstream(folder + "/frame." + pid + ".sock") << "mine";
  p.Send("listen\nquit\n");
  ASSERT_TRUE(p.Wait(5000));
  EXPECT_NE(std::string::npos, p.Output().find("listen failed ")) << p.Output();
  EXPECT_EQ("mine", read_file(folder + "/frame." + pid + ".sock"));
}

TEST_F(SingleInstance, AClearedFlagHoldsUntilTheLastInstanceEnds) {
  // The relaunched start ("/n"): no lock, the section opened and its flag cleared.
  sp_test::PeerProcess& relaunched = Start({"open-section", "clear-flag", "section", "hold"});
  ASSERT_TRUE(relaunched.WaitForOutput("section 0 0", 5000)) << relaunched.Output();
  EXPECT_EQ(0u, plain(relaunched.Output()).find("section ok\ncleared\n"));
  // It took no lock: the next start is first, reads the flag 0 and never publishes.
  sp_test::PeerProcess& next = Start({"lock", "publish", "section", "hold"});
  ASSERT_TRUE(next.WaitForOutput("section 0 0", 5000)) << next.Output();
  EXPECT_EQ(0u, plain(next.Output()).find("first\nnot published\n")) << next.Output();
  relaunched.Send("quit\n");
  ASSERT_TRUE(relaunched.Wait(5000));
  EXPECT_EQ("another\nnot published\nsection 0 0\n", Run({"lock", "publish", "section"}))
      << "the flag lasts while one instance runs";
  next.Send("quit\n");
  ASSERT_TRUE(next.Wait(5000));
  // Every instance has ended: the values start anew.
  std::string out = Run({"lock", "section", "publish", "section", "pid"});
  const std::string pid = value_of(out, "pid");
  EXPECT_EQ("first\nsection 0 1\npublished " + pid + "\nsection " + pid + " 1\npid " + pid + "\n", out);
}

TEST_F(SingleInstance, TheWaitingLockIsTakenOnceTheHolderEnds) {
  sp_test::PeerProcess& holder = Start({"lock", "hold"});
  ASSERT_TRUE(holder.WaitForOutput("first", 5000));
  auto start = Clock::now();
  EXPECT_EQ("another\n", Run({"lock-wait", "300"}));
  EXPECT_GE(ms_since(start), 300);
  sp_test::PeerProcess& waiting = Start({"lock-wait", "8000", "section"});
  usleep(300 * 1000);
  EXPECT_TRUE(waiting.Running());
  holder.Send("quit\n");
  ASSERT_TRUE(waiting.Wait(5000));
  EXPECT_EQ("first\nsection 0 1\n", plain(waiting.Output())) << "the waiting start is first, and finds {0, 1} anew";
}

// The section and the lock in unsafe places, planted before the first start.
struct PlantedCase {
  const char* what;
  const char* name;
  int kind;  // 0: a symlink to a file of ours, 1: a file of the given size, 2: a file of mode 0644
  int size;
  const char* expect;  // the start of the probe's output
};

TEST_F(SingleInstance, PlantedFilesAreRefusedOrRemadeAndStayPrivate) {
  const PlantedCase cases[] = {
      {"symlink at the lock", "instance.lock", 0, 0, "failed "},
      {"symlink at the section", "instance.section", 0, 0, "first\nsection failed "},
      {"section too short", "instance.section", 1, 3, "first\nsection ok\nsection 0 1\n"},
      {"section too long", "instance.section", 1, 100, "first\nsection ok\nsection 0 1\n"},
      {"lock of mode 0644", "instance.lock", 2, 0, "first\nsection ok\nsection 0 1\n"},
      {"section of mode 0644", "instance.section", 2, 5, "first\nsection ok\nsection 0 1\n"},
  };
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.what);
    sp_test::command_output("rm -rf '" + folder + "'");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string path = folder + "/" + c.name;
    const std::string target = base + "/target";
    std::ofstream(target) << "keep";
    if (c.kind == 0) {
      ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    } else {
      std::ofstream(path) << std::string(static_cast<size_t>(c.size), 'x');
      chmod(path.c_str(), c.kind == 2 ? 0644 : 0600);
    }
    std::string out = RunWithLog({"lock", "open-section", "section"});
    EXPECT_EQ(0u, plain(out).find(c.expect)) << out;
    EXPECT_EQ("keep", read_file(target)) << "the symlink's target is never written";
    struct stat st;
    if (c.kind == 0) {
      ASSERT_EQ(0, lstat(path.c_str(), &st));
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_NE(std::string::npos, out.find("symbolic link")) << out;
    } else {
      ASSERT_EQ(0, stat(path.c_str(), &st));
      EXPECT_EQ(0600u, st.st_mode & 07777);
      if (std::string(c.name) == "instance.section") {
        EXPECT_EQ(5, st.st_size);
      }
    }
  }
}

// A runtime folder that cannot be trusted: the lock fails with the reason (the caller goes
// on as first instance) and nothing is made there.
TEST_F(SingleInstance, AnUnsafeRuntimeFolderFailsWithItsReason) {
  struct Case {
    const char* what;
    int kind;  // 0: XDG_RUNTIME_DIR a regular file, 1: the folder nobody's, 2: mode 0755
    const char* reason;
  } const cases[] = {
      {"runtime dir is a file", 0, "cannot make "},
      {"folder of another user", 1, "belongs to uid 65534"},
      {"folder open to others", 2, "is open to group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sp_test::command_output("rm -rf '" + folder + "' '" + base + "/file'");
    if (c.kind == 0) {
      std::ofstream(base + "/file") << "x";
      setenv("XDG_RUNTIME_DIR", (base + "/file").c_str(), 1);
    } else {
      setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
      if (c.kind == 1) {
        ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
      }
      if (c.kind == 2) {
        ASSERT_EQ(0, chmod(folder.c_str(), 0755));
      }
    }
    std::string out = Run({"lock", "open-section", "section", "listen", "send-to", "1"});
    EXPECT_EQ(0u, out.find("failed unsafe runtime folder: ")) << out;
    EXPECT_NE(std::string::npos, out.find(c.reason)) << out;
    EXPECT_NE(std::string::npos, out.find("section failed unsafe runtime folder")) << out;
    EXPECT_NE(std::string::npos, out.find("section 0 -1")) << out;
    EXPECT_NE(std::string::npos, out.find("listen failed unsafe runtime folder")) << out;
    EXPECT_NE(std::string::npos, out.find("sent 0x50F to 1 unanswered")) << out;
    struct stat st;
    EXPECT_NE(0, stat((folder + "/instance.lock").c_str(), &st)) << "nothing made in an unsafe folder";
  }
}

// Sends a re-open request from a child that connects as this user and then becomes nobody:
// the kernel reports the sender's uid at the send. The child's exit code: 0 when answered,
// 1 when not (within 1 s), 2 when it could not send.
int request_as_nobody(const std::string& path) {
  passwd* nobody = getpwnam("nobody");
  uid_t uid = nobody ? nobody->pw_uid : 65534;
  gid_t gid = nobody ? nobody->pw_gid : 65534;
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  pid_t child = fork();
  if (child == 0) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un own = {};
    own.sun_family = AF_UNIX;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&own), sizeof(sa_family_t)) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      _exit(2);
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    unsigned char request[12] = {0x0F, 0x05};
    if (send(s, request, sizeof(request), 0) != 12) _exit(2);
    pollfd p = {s, POLLIN, 0};
    _exit(poll(&p, 1, 1000) == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstance, ARequestFromAnotherUserIsIgnoredAndNotAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  sp_test::PeerProcess& first = Start({"lock", "listen", "publish", "hold"});
  ASSERT_TRUE(first.WaitForOutput("published ", 5000)) << first.Output();
  const std::string pid = value_of(first.Output(), "published");
  const std::string path = folder + "/frame." + pid + ".sock";
  EXPECT_EQ(1, request_as_nobody(path)) << "not answered";
  EXPECT_TRUE(first.WaitForOutput("re-open request from uid 65534 ignored", 2000)) << first.Output();
  EXPECT_EQ(std::string::npos, first.Output().find("handled ")) << first.Output();
  // A request of this user still goes through afterwards.
  std::string out = Run({"send-to", pid});
  EXPECT_NE(std::string::npos, out.find("answered")) << out;
  EXPECT_TRUE(first.WaitForOutput("handled 0x50F", 2000));
}

// ---- relaunch ------------------------------------------------------------------------------

struct Relaunched {
  std::vector<std::string> args;
  std::vector<int> fds;
  long sid = -1;
};

// The relaunched probe's report (PROBE_ARGS_FILE), waited for up to 5 s.
bool read_report(const std::string& path, Relaunched* out) {
  for (int i = 0; i < 500; ++i) {
    std::string text = read_file(path);
    if (text.size() >= 4 && text.compare(text.size() - 4, 4, "end\n") == 0) {
      for (const std::string& line : lines_of(text)) {
        if (line == "end") break;
        if (line.compare(0, 3, "fd ") == 0) out->fds.push_back(atoi(line.c_str() + 3));
        else if (line.compare(0, 4, "sid ") == 0) out->sid = atol(line.c_str() + 4);
        else if (line.compare(0, 7, "parent ") == 0) continue;
        else out->args.push_back(line);
      }
      return true;
    }
    usleep(10 * 1000);
  }
  return false;
}

TEST_F(SingleInstance, TheRelaunchKeepsBlanksInItsArgumentsAndRunsApartFromTheParent) {
  struct Case {
    std::vector<std::string> args;
  } const cases[] = {
      {{"my cfg.config", "/n"}},
      {{"/n"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const std::string report = base + "/args" + std::to_string(n++);
    std::vector<std::string> words = {"relaunch-into", report};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // A descriptor of the parent's without close-on-exec must not reach the new program.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    auto start = Clock::now();
    std::string out = RunWithLog(words);
    close(leaked);
    EXPECT_LT(ms_since(start), 1500) << "the parent does not wait for the program (it lives 2 s)";
    EXPECT_NE(std::string::npos, out.find("relaunch 1")) << out;
    Relaunched r;
    ASSERT_TRUE(read_report(report, &r));
    std::vector<std::string> expected = {PROBE_PATH};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(expected, r.args);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), r.fds);
    EXPECT_NE(getsid(0), r.sid) << "a session of its own";
    // It outlives the probe: its session still has a process (ps -o sid).
    std::string sids = sp_test::command_output("timeout 5 ps -e -o sid=");
    bool alive = false;
    for (const std::string& line : lines_of(sids)) alive = alive || atol(line.c_str()) == r.sid;
    EXPECT_TRUE(alive) << "the relaunched program still runs in session " << r.sid;
  }
}

TEST_F(SingleInstance, ARelaunchOfADeletedProgramFailsWithALogLine) {
  const std::string copy = base + "/probe-copy";
  ASSERT_EQ(0, system(("cp '" PROBE_PATH "' '" + copy + "'").c_str()));
  sp_test::PeerOptions o;
  o.limit = 20;
  o.pipes = true;
  sp_test::PeerProcess p({copy, "unlink-self", "relaunch-into", base + "/never", "/n"}, o);
  ASSERT_TRUE(p.Wait(10000));
  EXPECT_EQ(0, p.Status()) << p.Output();
  EXPECT_NE(std::string::npos, p.Output().find("unlinked\n")) << p.Output();
  EXPECT_NE(std::string::npos, p.Output().find("relaunch 0")) << p.Output();
  EXPECT_NE(std::string::npos, p.Output().find("log 1 relaunch: the program file ")) << p.Output();
  usleep(200 * 1000);
  struct stat st;
  EXPECT_NE(0, stat((base + "/never").c_str(), &st)) << "nothing was started";
}

}  // namespace
