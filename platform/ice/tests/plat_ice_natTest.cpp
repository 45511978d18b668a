// A server-reflexive candidate behind a real NAT: three network namespaces of the test's
// own (client, a masquerading router, coturn's server side), joined by veth pairs; the
// transport's sockets are made inside the client's namespace. As root only; skipped where
// the kernel or the tools refuse namespaces or NAT. Nothing touches the host's network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "ice_test_support.h"
#include "testsupport/peer_process.h"

using namespace ice_test;

namespace {

// A namespace held open by a sleeping process of ours; gone with it. The shell prints
// its pid and becomes unshare, which becomes sleep in the new namespace.
struct Namespace {
  sp_test::PeerProcess holder;
  bool Start() {
    sp_test::PeerOptions o;
    o.limit = 90;
    o.pipes = true;
    if (!holder.Start({"sh", "-c", "echo pid=$$; exec unshare -n sleep 80"}, o)) return false;
    if (!holder.WaitForOutput("\n", 5000)) return false;
    const std::string text = holder.Output();
    const size_t at = text.find("pid=");
    if (at == std::string::npos) return false;
    pid = atoi(text.c_str() + at + 4);
    for (int i = 0; i < 200 && pid > 0; ++i) {
      if (Netns(pid) != Netns(getpid()) && !Netns(pid).empty()) return true;
      usleep(10000);
    }
    return false;
  }
  static std::string Netns(int p) {
    char link[128] = {};
    const std::string path = "/proc/" + std::to_string(p) + "/ns/net";
    if (readlink(path.c_str(), link, sizeof link - 1) <= 0) return "";
    return link;
  }
  // Runs a command line inside the namespace; true when it succeeded.
  bool Run(const std::string& command, std::string* out = nullptr) {
    int status = -1;
    const std::string text = sp_test::command_output(
        "timeout 20 nsenter -t " + std::to_string(pid) + " -n sh -c '" + command + "' 2>&1", &status);
    if (out) *out = text;
    return status == 0;
  }
  int pid = 0;
};

TEST_F(IceTest, BehindANatTheStunAnswerGivesAServerReflexiveCandidate) {
  if (geteuid() != 0) GTEST_SKIP() << "namespaces and NAT need root";
  for (const char* tool : {"unshare", "nsenter", "ip", "iptables", "turnserver", "pgrep"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  Namespace client, router, server;
  if (!client.Start() || !router.Start() || !server.Start()) GTEST_SKIP() << "no network namespaces here";
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string c = "ic" + tag, r1 = "ir" + tag, r2 = "jr" + tag, s = "is" + tag;
  std::string out;
  // client <-> router and router <-> server, each pair made in the router's namespace.
  if (!router.Run("ip link add " + r1 + " type veth peer name " + c + " && ip link set " + c + " netns " +
                  std::to_string(client.pid) + " && ip link add " + r2 + " type veth peer name " + s +
                  " && ip link set " + s + " netns " + std::to_string(server.pid), &out))
    GTEST_SKIP() << "veth pairs refused: " << out;
  ASSERT_TRUE(router.Run("ip link set lo up && ip addr add 10.42.1.1/24 dev " + r1 + " && ip link set " + r1 +
                         " up && ip addr add 10.42.2.1/24 dev " + r2 + " && ip link set " + r2 +
                         " up && echo 1 > /proc/sys/net/ipv4/ip_forward",
                         &out))
      << out;
  if (!router.Run("iptables -t nat -A POSTROUTING -o " + r2 + " -j MASQUERADE", &out))
    GTEST_SKIP() << "NAT refused: " << out;
  ASSERT_TRUE(client.Run("ip link set lo up && ip addr add 10.42.1.2/24 dev " + c + " && ip link set " + c +
                         " up && ip route add default via 10.42.1.1",
                         &out))
      << out;
  ASSERT_TRUE(server.Run("ip link set lo up && ip addr add 10.42.2.2/24 dev " + s + " && ip link set " + s + " up",
                         &out))
      << out;

  const std::string folder = testing::TempDir() + "ice_nat_" + std::to_string(getpid());
  sp_test::command_output("mkdir -p '" + folder + "'");
  sp_test::PeerOptions o;
  o.limit = 90;
  o.output = folder + "/coturn.log";
  o.stopSignal = SIGTERM;
  o.stopGraceMs = 3000;
  o.nullInput = true;
  sp_test::PeerProcess coturn(
      {"nsenter", "-t", std::to_string(server.pid), "-n", "turnserver", "-n", "--listening-ip=10.42.2.2",
       "--listening-port=3478", "--relay-ip=10.42.2.2", "--min-port=50000", "--max-port=50100", "--lt-cred-mech",
       "--user=u:p", "--realm=test", "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout",
       "--pidfile=" + folder + "/turnserver.pid", "--userdb=" + folder + "/turndb"},
      o);
  ASSERT_TRUE(coturn.Started());
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::string sockets;
    server.Run("ss -lnu", &sockets);
    up = sockets.find("10.42.2.2:3478") != std::string::npos;
    if (!up) usleep(50000);
  }
  ASSERT_TRUE(up) << coturn.Output();

  // The transport's sockets are made in the client's namespace; this thread goes back
  // at once (sockets keep their namespace).
  const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int inside = open(("/proc/" + std::to_string(client.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  ASSERT_GE(inside, 0);
  ASSERT_EQ(0, setns(inside, CLONE_NEWNET));
  pj_ice_strans_cfg cfg;
  pj_ice_strans_cfg_default(&cfg);
  cfg.stun.server = "10.42.2.2";
  cfg.stun.port = 3478;
  cfg.stun.cfg.addr = "10.42.1.2";
  Recorder rec;
  const pj_status_t created = rec.Create(cfg);
  ASSERT_EQ(0, setns(own, CLONE_NEWNET));
  close(own);
  close(inside);
  ASSERT_EQ(PJ_SUCCESS, created);
  ASSERT_TRUE(poll_until([&] { return rec.Has(0); }, 20000));
  EXPECT_EQ(PJ_SUCCESS, rec.Find(0)->status);
  bool host = false, srflx = false;
  for (const pj_ice_sess_cand& k : local_cands(rec.st)) {
    if (k.type == PJ_ICE_CAND_TYPE_HOST) host = host || std::string(k.addr) == "10.42.1.2";
    if (k.type == PJ_ICE_CAND_TYPE_SRFLX) {
      srflx = true;
      EXPECT_STREQ("10.42.2.1", k.addr) << "the router's outside address";
      EXPECT_NE(0u, k.port);
    }
  }
  EXPECT_TRUE(host);
  EXPECT_TRUE(srflx);
  coturn.Stop();
  if (!HasFailure()) sp_test::command_output("rm -rf '" + folder + "'");
}

}  // namespace
