#include "testsupport/peer_process.h"
#include "testsupport/peer_port.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string scratch(const char* name) {
  return std::string(TEST_BINARY_DIR) + "/peer_" + std::to_string(getpid()) + "_" + name;
}

// Running, or stopped; a zombie that nobody has reaped yet counts as gone.
bool alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

pid_t read_pid(const std::string& path) {
  std::ifstream f(path);
  long pid = -1;
  f >> pid;
  return static_cast<pid_t>(pid);
}

TEST(PeerProcess, StatusTellsHowTheProgramEnded) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int status;
  } const cases[] = {
      {"success", sp_test::shell("exit 0"), 0},
      {"exit code", sp_test::shell("exit 3"), 3},
      {"killed by a signal", sp_test::shell("kill -TERM $$"), 128 + SIGTERM},
      {"no such program", {"/nonexistent/program"}, 127},
  };
  for (const Case& c : cases) {
    sp_test::PeerProcess p(c.argv);
    ASSERT_TRUE(p.Started()) << c.what;
    EXPECT_EQ(p.WaitExit(10000), c.status) << c.what;
    EXPECT_TRUE(p.Ended()) << c.what;
    EXPECT_FALSE(p.Running()) << c.what;
  }
  sp_test::PeerProcess never;
  EXPECT_FALSE(never.Started());
  EXPECT_TRUE(never.Ended());
  EXPECT_EQ(never.Status(), -1);
}

// A peer that leaves a child of its own behind must not outlive the test.
TEST(PeerProcess, StopEndsTheWholeGroup) {
  const std::string pid_file = scratch("child.pid");
  unlink(pid_file.c_str());
  pid_t child = -1;
  {
    sp_test::PeerProcess p(sp_test::shell("sleep 30 & echo $! > '" + pid_file + "'; wait"));
    for (int i = 0; i < 500 && child <= 0; ++i) {
      child = read_pid(pid_file);
      if (child <= 0) usleep(10000);
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(alive(child));
    EXPECT_TRUE(p.Running());
    EXPECT_FALSE(p.Wait(50));
    EXPECT_EQ(p.Stop(), 128 + SIGKILL);
  }
  for (int i = 0; i < 200 && alive(child); ++i) usleep(10000);
  EXPECT_FALSE(alive(child));
  unlink(pid_file.c_str());
}

// The pid of a running process whose command line is exactly the words given, or -1.
pid_t find_process(const std::string& words) {
  DIR* d = opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line == words + " ") found = pid;
  }
  closedir(d);
  return found;
}

// timeout(1) leaves the shell's process group; a shell line that is only a timeout
// command must still end with the peer.
TEST(PeerProcess, StopEndsATimeoutCommandLine) {
  const std::string words = "sleep 29." + std::to_string(getpid() % 1000);
  pid_t bounded = -1;
  {
    sp_test::PeerProcess p(sp_test::shell("timeout 30 " + words + " > /dev/null"));
    for (int i = 0; i < 500 && bounded <= 0; ++i) {
      bounded = find_process(words);
      if (bounded <= 0) usleep(10000);
    }
    ASSERT_GT(bounded, 0);
    p.Stop();
  }
  // A loaded machine may take a while to reap the stopped group.
  for (int i = 0; i < 1000 && find_process(words) > 0; ++i) usleep(10000);
  EXPECT_EQ(find_process(words), -1);
}

TEST(PeerProcess, GracefulStopAndTimeLimit) {
  sp_test::PeerOptions graceful;
  graceful.stopSignal = SIGTERM;
  graceful.stopGraceMs = 5000;
  {
    sp_test::PeerProcess p(sp_test::shell("trap 'exit 7' TERM; while :; do sleep 0.05; done"), graceful);
    usleep(200000);  // the trap is set
    EXPECT_EQ(p.Stop(), 7);
  }
  sp_test::PeerOptions bounded;
  bounded.limit = 1;
  sp_test::PeerProcess p({"sleep", "30"}, bounded);
  EXPECT_EQ(p.WaitExit(10000), 124) << "timeout(1) ends it";
}

TEST(PeerProcess, OutputInAFileOrThroughPipes) {
  sp_test::PeerOptions to_file;
  to_file.output = scratch("out.txt");
  to_file.nullInput = true;
  {
    sp_test::PeerProcess p(sp_test::shell("echo out; echo err >&2; cat; echo done"), to_file);
    EXPECT_EQ(p.WaitExit(10000), 0);
    EXPECT_EQ(p.Output(), "out\nerr\ndone\n");
  }
  {
    // The file is emptied before Start returns: not even a program that ends before
    // it opens the file (here: in a folder that does not exist) shows the last run's text.
    sp_test::PeerOptions again = to_file;
    again.folder = "/nonexistent/folder";
    sp_test::PeerProcess p(sp_test::shell("echo second"), again);
    EXPECT_EQ(p.Output(), "");
    EXPECT_EQ(p.WaitExit(10000), 127);
    EXPECT_EQ(p.Output(), "");
  }
  unlink(to_file.output.c_str());

  sp_test::PeerOptions piped;
  piped.pipes = true;
  sp_test::PeerProcess cat({"cat"}, piped);
  cat.Send("first line\n");
  EXPECT_TRUE(cat.WaitForOutput("first line\n", 10000)) << cat.Output();
  cat.CloseInput();
  EXPECT_EQ(cat.WaitExit(10000), 0);
  EXPECT_EQ(cat.Output(), "first line\n");

  sp_test::PeerOptions in_folder;
  in_folder.pipes = true;
  in_folder.folder = "/";
  sp_test::PeerProcess pwd({"pwd"}, in_folder);
  EXPECT_EQ(pwd.WaitExit(10000), 0);
  EXPECT_EQ(pwd.Output(), "/\n");
}

// A port seen taken is not yet the peer's: another program may hold it, and the peer
// then fails to bind it. Only a socket of the peer (or of a program it started, as
// timeout(1) in a shell command line) says it came up.
TEST(PeerProcess, WaitForPortSeesOnlyThePeersOwnSocket) {
  int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not handed down to the peer
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const int port = ntohs(a.sin_port);
  sp_test::PeerProcess idle(sp_test::shell("sleep 10"));
  EXPECT_TRUE(sp_test::loopback_port_taken(port, true));
  EXPECT_FALSE(sp_test::wait_for_peer_port(idle, port, true, 300));
  close(other);

  for (bool udp : {true, false}) {
    const int free = sp_test::free_loopback_port_pair();
    ASSERT_GT(free, 0);
    EXPECT_FALSE(sp_test::loopback_port_taken(free, true));
    EXPECT_FALSE(sp_test::loopback_port_taken(free, false));
    const std::string address = std::string(udp ? "UDP-RECV:" : "TCP-LISTEN:") + std::to_string(free) +
                                ",bind=127.0.0.1";
    sp_test::PeerProcess peer(sp_test::shell("timeout 20 socat -u " + address + " - >/dev/null"));
    EXPECT_TRUE(sp_test::wait_for_peer_port(peer, free, udp, 10000)) << address;
    EXPECT_FALSE(sp_test::wait_for_peer_port(peer, free, !udp, 100)) << address;
  }

  sp_test::PeerProcess gone(sp_test::shell("exit 254"));
  EXPECT_FALSE(sp_test::wait_for_peer_port(gone, port, true, 10000));
  EXPECT_EQ(gone.Status(), 254);
  EXPECT_TRUE(sp_test::port_was_taken("Unable to bind main socket, errno = 98 (Address already in use)"));
  EXPECT_FALSE(sp_test::port_was_taken("Unable to bind main socket, errno = 13 (Permission denied)"));
}

TEST(CommandOutput, OutputAndStatus) {
  struct Case {
    const char* command;
    const char* output;
    int status;
  } const cases[] = {
      {"printf 'a\\nb'", "a\nb", 0},
      {"echo out; echo err >&2; exit 3", "out\n", 3},
      {"kill -KILL $$", "", -1},
  };
  for (const Case& c : cases) {
    int status = 99;
    EXPECT_EQ(sp_test::command_output(c.command, &status), c.output) << c.command;
    EXPECT_EQ(status, c.status) << c.command;
  }
  EXPECT_EQ(sp_test::command_output("echo no status"), "no status\n");
}

}  // namespace

#include <sys/stat.h>
#include <sys/un.h>

namespace {

// A peer's Unix socket binds in the short folder whatever TMPDIR says (a deep one is
// passed over), and the folder goes with what is in it.
TEST(ShortSocketFolder, SocketsBindThereAndTheFolderGoes) {
  const char* saved = getenv("TMPDIR");
  const std::string before = saved ? saved : "";
  const std::string deep = "/tmp/" + std::string(120, 'd');
  for (const char* tmpdir : {"", deep.c_str()}) {
    SCOPED_TRACE(tmpdir);
    if (*tmpdir)
      setenv("TMPDIR", tmpdir, 1);
    else
      unsetenv("TMPDIR");
    std::string folder;
    {
      sp_test::ShortSocketFolder sockets("kam");
      folder = sockets.Folder();
      ASSERT_FALSE(folder.empty());
      const std::string path = sockets.Path("ctl.sock");
      sockaddr_un a{};
      ASSERT_LT(path.size(), sizeof a.sun_path);
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(s, 0);
      EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
      close(s);
    }
    struct stat st;
    EXPECT_NE(0, stat(folder.c_str(), &st)) << folder << " stays";
  }
  if (saved)
    setenv("TMPDIR", before.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace
