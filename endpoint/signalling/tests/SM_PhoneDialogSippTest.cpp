// The call dialog against sipp over UDP and TCP: calls to the endpoint (answered with a
// re-INVITE and an UPDATE, offerless, cancelled) and a call from it, each compared with
// the SIP ladder that sipp's message trace shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "signalling/KSeptSIPstack.h"
#include "signalling/SM_PhoneDialog.h"
#include "signalling/sipconn_glue.h"
#include "sm_stack_fixture.h"
#include "sm_test_account.h"
#include "testsupport/peer_process.h"

namespace {

using sm_test::Library;
using sm_test::LogCapture;
using sm_test::TestAccount;
using sm_test::TestLeg;

// The ladder of a sipp message trace as sipp saw it: "> INVITE", "< 180" ...; 100 Trying
// is left out (it may or may not come).
std::string ladder(const std::string& trace) {
  std::istringstream in(trace);
  std::string line, out;
  char direction = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("message sent") != std::string::npos) {
      direction = '>';
      continue;
    }
    if (line.find("message received") != std::string::npos) {
      direction = '<';
      continue;
    }
    if (!direction || line.empty()) continue;
    std::string step = line.compare(0, 8, "SIP/2.0 ") == 0 ? line.substr(8, 3) : line.substr(0, line.find(' '));
    direction == '>' ? out += "> " : out += "< ";
    if (step != "100") out += step + " ";
    else out.resize(out.size() - 2);
    direction = 0;
  }
  return out;
}

struct SippCall {
  const char* scenario;
  bool answer;  // the test answers the ringing call with 200
  const char* ladder;
};

class CallDialogSipp : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib.status, 0);
    sipconn_local[0].sip_text = "127.0.0.1";
    sipconn_local[0].sip.Resolve(4, "127.0.0.1", false);
    mkdir(TEST_BINARY_DIR, 0755);
  }
  std::string Base(const std::string& name) {
    return std::string(TEST_BINARY_DIR) + "/pd_" + name + "_" + GetParam() + "_" + std::to_string(getpid());
  }
  std::unique_ptr<sp_test::PeerProcess> Sipp(const std::string& scenario, int sipp_port, const std::string& target,
                                             const std::string& base) {
    sp_test::PeerOptions o;
    o.limit = 40;
    o.nullInput = true;
    o.output = base + ".log";
    unlink((base + ".msg").c_str());
    std::vector<std::string> argv = {"sipp", "-sf", std::string(TEST_SOURCE_DIR) + "/sipp/" + scenario, "-t", GetParam(),
                                     "-m", "1", "-timeout", "30", "-nostdin", "-i", "127.0.0.1", "-p",
                                     std::to_string(sipp_port), "-trace_msg", "-message_file", base + ".msg"};
    if (!target.empty()) argv.push_back(target);
    return std::make_unique<sp_test::PeerProcess>(argv, o);
  }

  LogCapture log;
  Library lib;
};

TEST_P(CallDialogSipp, CallsToTheEndpointFollowTheirLadder) {
  const SippCall calls[] = {
      {"call_reinvite_update.xml", true, "> INVITE < 180 < 200 > ACK > INVITE < 200 > ACK > UPDATE < 200 > BYE < 200 "},
      {"call_offerless.xml", true, "> INVITE < 180 < 200 > ACK > BYE < 200 "},
      {"call_cancel.xml", false, "> INVITE < 180 > CANCEL < 200 < 487 > ACK "},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.scenario);
    log.Clear();
    TestAccount account;
    account.status = 180;
    const int port = sm_test::free_port();
    auto* stack = new KSeptSIPstack(&account, port, 0, 0, 4);
    account.stack = stack;
    ASSERT_EQ(stack->Start(), 0);
    const std::string base = Base(std::string(c.scenario).substr(0, 12));
    auto sipp = Sipp(c.scenario, sm_test::free_port(), "127.0.0.1:" + std::to_string(port), base);
    ASSERT_TRUE(sipp->Started());
    ASSERT_TRUE(Library::Pump([&] { return log.Has("response(180)"); }, 20000)) << log.Text();
    if (c.answer) {
      auto* dialog = dynamic_cast<SM_PhoneDialog*>(account.dialogs.at(0));
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->RespondToINVITE(200, false), 0);
    }
    EXPECT_TRUE(Library::Pump([&] { return sipp->Ended(); }, 40000));
    EXPECT_EQ(sipp->Status(), 0) << sp_test::command_output("cat '" + base + ".log'") << log.Text();
    EXPECT_EQ(ladder(sm_test::ReadFile(base + ".msg")), c.ladder);
    EXPECT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 8000)) << log.Text();
    delete stack;
  }
}

TEST_P(CallDialogSipp, ACallFromTheEndpointFollowsItsLadder) {
  TestAccount account;
  const int port = sm_test::free_port();
  auto* stack = new KSeptSIPstack(&account, port, 0, 0, 4);
  account.stack = stack;
  ASSERT_EQ(stack->Start(), 0);
  const int sipp_port = sm_test::free_port();
  const bool tcp = std::string(GetParam()) == "t1";
  const std::string base = Base("answer");
  auto sipp = Sipp("answer_call.xml", sipp_port, "", base);
  ASSERT_TRUE(sipp->Started());
  ASSERT_TRUE(Library::Pump([&] { return sp_test::loopback_port_taken(sipp_port, !tcp); }, 10000));

  auto* dialog = new SM_PhoneDialog(stack, 0);
  auto* leg = new TestLeg(990, 7);
  dialog->SetLeg(leg);
  CKSString host, via, contact;
  int hop_port = 0, type = 0;
  CKSIPWEndPoint from, to;
  CKSIPWURI uri;
  const std::string dest = "sipp@127.0.0.1:" + std::to_string(sipp_port) + (tcp ? ";transport=tcp" : "");
  ASSERT_EQ(stack->dialogParams(&account, nullptr, dest.c_str(), host, hop_port, type, via, from, nullptr, to, nullptr,
                                uri, nullptr),
            0);
  stack->BuildContact(contact, "1001", type, nullptr);
  ASSERT_EQ(dialog->InitiateCall(&uri, &from, &to, contact.GetString(), via.GetString(), "application/sdp",
                                 sm_test::local_sdp_text(), nullptr, type, host.GetString(), hop_port),
            0);
  ASSERT_TRUE(Library::Pump([&] { return leg->acked == 1; }, 20000)) << log.Text();
  EXPECT_EQ(dialog->EndCall(&account), 0);
  EXPECT_TRUE(Library::Pump([&] { return sipp->Ended(); }, 40000));
  EXPECT_EQ(sipp->Status(), 0) << sp_test::command_output("cat '" + base + ".log'") << log.Text();
  EXPECT_EQ(ladder(sm_test::ReadFile(base + ".msg")), "< INVITE > 180 > 200 < ACK < BYE > 200 ");
  EXPECT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 8000)) << log.Text();
  delete stack;
}

INSTANTIATE_TEST_SUITE_P(Transports, CallDialogSipp, ::testing::Values("u1", "t1"));

}  // namespace
