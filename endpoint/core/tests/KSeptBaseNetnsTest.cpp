// The local-address check over real interfaces: the engine runs inside a network
// namespace of the test's own, where the test changes an interface's address.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ks_netns_support.h"
#include "testsupport/peer_process.h"

namespace {

std::string Script() {
  return KS_NETNS_VETH_SETUP
         "exec " KS_ENGINE_NETNS_PROBE "\n";
}

TEST(KSeptBaseNetns, LocalAddressChangeReRegistersTheAccounts) {
  int status = 0;
  const std::string refused = sp_test::command_output("timeout 20 unshare -n -m true 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces here: " << refused;
  const std::string out = sp_test::command_output("timeout 60 unshare -n -m sh -c '" + Script() + "' 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  std::map<std::string, std::string> probe;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) probe[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ("0", probe["init"]) << out;
  EXPECT_EQ("0", probe["start"]) << out;
  EXPECT_TRUE(probe["before"] == "10.77.0.5" || probe["before"] == "192.0.2.9") << out;
  EXPECT_EQ("0", probe["changed"]) << out;
  EXPECT_EQ("1", probe["detected"]) << out;
  EXPECT_TRUE(probe["after"] == "10.77.0.7" || probe["after"] == "192.0.2.19") << out;
  EXPECT_EQ("1", probe["reregister"]) << out;
  // "$veth2" before the interface exists: state 5 until the check finds it.
  EXPECT_EQ("0", probe["pending_init"]) << out;
  EXPECT_EQ("5", probe["pending_state"]) << out;
  EXPECT_EQ("-1", probe["pending_check"]) << out;
  EXPECT_EQ("0", probe["added"]) << out;
  EXPECT_EQ("1", probe["ready_check"]) << out;
  EXPECT_EQ("0", probe["ready_state"]) << out;
  EXPECT_EQ("10.88.0.1", probe["ready_address"]) << out;
}

}  // namespace
