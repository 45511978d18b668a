// The local address scan over real interfaces: a network namespace of the test's own
// (loopback and a veth pair with two IPv4 networks), in which a probe program prints
// what the endpoint makes of them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ks_netns_support.h"
#include "testsupport/peer_process.h"

namespace {

// Output and exit status of a shell command.
std::string Shell(const std::string& command, int* status) { return sp_test::command_output(command, status); }

// The script run inside the namespace: the veth set-up, the links as ip prints them, then the probe.
std::string Script() {
  return KS_NETNS_VETH_SETUP
         "ip -o link show\n"
         "echo ---\n"
         "exec " KS_NETNS_PROBE "\n";
}

TEST(KsNetns, RealInterfacesInANamespace) {
  int status = 0;
  const std::string refused = Shell("timeout 20 unshare -n -m true 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces here: " << refused;

  const std::string out = Shell("timeout 60 unshare -n -m sh -c '" + Script() + "' 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  const size_t split = out.find("\n---\n");
  ASSERT_NE(std::string::npos, split) << out;

  // "3: veth0@veth1: <...> ... link/ether 2a:..:.. brd ff:ff:ff:ff:ff:ff"
  std::map<std::string, std::string> ip_mac;
  std::istringstream links(out.substr(0, split));
  for (std::string line; std::getline(links, line);) {
    std::istringstream words(line);
    std::string index, name, word;
    words >> index >> name;
    name = name.substr(0, name.find_first_of("@:"));
    while (words >> word)
      if (word.rfind("link/", 0) == 0 && words >> word) ip_mac[name] = word;
  }
  ASSERT_EQ(1u, ip_mac.count("veth0")) << out;
  ASSERT_EQ(1u, ip_mac.count("veth1")) << out;

  std::map<std::string, std::string> probe;
  std::map<std::string, std::string> adapters;
  std::istringstream lines(out.substr(split + 5));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "adapter")
      adapters[value.substr(0, value.find(' '))] = value;
    else
      probe[key] = value;
  }

  const std::map<std::string, std::string> owner = {{"10.77.0.5", "veth0"}, {"192.0.2.9", "veth1"}};
  ASSERT_EQ(1u, owner.count(probe["auto"])) << out;
  EXPECT_EQ(probe["auto"], probe["ipv4"]);
  EXPECT_EQ("192.0.2.9", probe["veth1"]);
  EXPECT_EQ("10.77.0.5", probe["net"]);
  EXPECT_EQ("", probe["net_none"]);
  std::set<std::string> routable;
  std::istringstream list(probe["routable"]);
  for (std::string a; std::getline(list, a, ',');) routable.insert(a);
  EXPECT_EQ((std::set<std::string>{"10.77.0.5", "192.0.2.9"}), routable) << probe["routable"];
  EXPECT_EQ("1,0", probe["local"]);
  EXPECT_EQ("0,0,1", probe["added"]) << "seen after the adapter scan";
  // The MAC text is that of the adapter that supplied the best address.
  EXPECT_EQ(ip_mac[owner.at(probe["auto"])], probe["mac"]) << out;

  for (const char* name : {"veth0", "veth1"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1u, adapters.count(name)) << out;
    EXPECT_NE(std::string::npos, adapters[name].find(" type=6 up=1 ")) << adapters[name];
    EXPECT_NE(std::string::npos, adapters[name].find(" mac=" + ip_mac[name])) << adapters[name];
  }
  ASSERT_EQ(1u, adapters.count("lo")) << out;
  EXPECT_NE(std::string::npos, adapters["lo"].find(" type=24 up=1 index=1 ")) << adapters["lo"];
}

}  // namespace
