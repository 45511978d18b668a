// Learning from a REGISTER response's Via inside a network namespace of the test's own:
// the server saw the host's other address, which then becomes the SIP and RTP address.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "core/tests/ks_netns_support.h"
#include "testsupport/peer_process.h"

namespace {

TEST(SIPstackNetns, ReceivedOfAnotherLocalAddressChangesTheSipAddress) {
  int status = 0;
  const std::string refused = sp_test::command_output("timeout 20 unshare -n -m true 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces here: " << refused;
  const std::string script = KS_NETNS_VETH_SETUP "exec " SM_RPORT_NETNS_PROBE "\n";
  const std::string out = sp_test::command_output("timeout 60 unshare -n -m sh -c '" + script + "' 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  std::map<std::string, std::string> probe;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (line.rfind("log:", 0) != 0 && eq != std::string::npos) probe[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ("4", probe["family"]) << out;
  EXPECT_EQ("2", probe["sip_mode"]) << out;
  EXPECT_EQ("2", probe["rtp_mode"]) << out;
  EXPECT_EQ("0", probe["started"]) << out;
  EXPECT_EQ("1001", probe["result"]) << out;
  EXPECT_EQ(probe["other"], probe["sip_after"]) << out;
  EXPECT_EQ(probe["other"], probe["rtp_after"]) << out;
  EXPECT_NE(std::string::npos, out.find("log:sipAddrINv4:=" + probe["other"] + "\n")) << out;
  EXPECT_NE(std::string::npos, out.find("log:rtpAddrINv4:=" + probe["other"] + "\n")) << out;
  EXPECT_NE(std::string::npos, out.find("log:check-received-rport(was:" + probe["before"] + ",received=" +
                                        probe["other"] + "/local,rport=5071)"))
      << out;
  // The listeners advertise the new address.
  EXPECT_NE(std::string::npos, probe["sent_by"].find(probe["other"])) << out;
}

}  // namespace
