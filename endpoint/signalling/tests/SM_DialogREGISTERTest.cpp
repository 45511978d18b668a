// The account's registration against sipp registrars (a 407 that sipp checks, a fixed
// refresh period on the fake clock, the "@2" DN, a Contact corrected from the Via, a 503
// that blacklists the registrar) and against kamailio with digest authentication (401,
// registration, the location table, the refresh at half the grant, unregistration, a
// wrong password). Every outcome is read from what the account was told.
#include "signalling/SM_DialogREGISTER.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sip/stack/message/SIPOX_Auth.h"
#include "sm_dialog_peer_support.h"

namespace {

using sm_test::DialogPeerTest;
using sm_test::SippUas;

// Constructing the dialog is enough to start a registration; no test calls a separate start. The
// account collects what the dialog reports, including its deletion, so a test either ends the
// dialog with DESTROY or waits for Deleted when the dialog goes by itself.
class Registration : public DialogPeerTest {
 protected:
  SM_DialogREGISTER* Register(const char* dn = "1001") { return new SM_DialogREGISTER(&account, dn); }
  bool Deleted() { return !account.deleted.empty(); }
};

// A 401 (sipp checks the answer with verifyauth), a 407 (sipp's verifyauth reads
// Authorization only, so the test checks that digest itself) and a 401 with MD5-sess
// and no qop (the answer carries its cnonce, and the stack's own check takes it):
// answered once, registered.
TEST_F(Registration, ChallengeAnsweredOnce) {
  // The header column is where the credentials are expected: a 401 is answered in Authorization, a
  // 407 in Proxy-Authorization.
  struct {
    const char* scenario;
    const char* header;
  } cases[] = {{"register_401.xml", "Authorization"},
               {"register_407.xml", "Proxy-Authorization"},
               {"register_401_md5sess.xml", "Authorization"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // One account serves all three rounds, so its lists are emptied for the counts below to belong
    // to this scenario alone.
    account.reg_results.clear();
    account.sent.clear();
    account.deleted.clear();
    SippUas sipp;
    ASSERT_TRUE(sipp.Start(c.scenario)) << sipp.Log();
    ServerAt(sipp.port);
    SM_DialogREGISTER* d = Register();
    ASSERT_TRUE(Pump([&] { return !account.reg_results.empty(); })) << log.Text();
    // A single 1 means the challenge itself was not reported to the account as a failure.
    EXPECT_EQ(account.reg_results, std::vector<int>{1}) << sipp.Log();
    EXPECT_TRUE(d->IsActive());
    ASSERT_EQ(Sent("REGISTER").size(), 2u);
    // The first REGISTER goes without credentials, the second with them; two in all shows that the
    // challenge was answered exactly once.
    EXPECT_EQ(Header(Sent("REGISTER")[0], c.header), "");
    const std::string answer = Header(Sent("REGISTER")[1], c.header);
    EXPECT_EQ(answer.rfind("Digest username=\"1001\"", 0), 0u) << answer;
    EXPECT_TRUE(sm_test::DigestIsRight(answer, "REGISTER", "secret")) << answer;
    SIPOX_Auth auth;
    // The stack parses its own answer as if it were a challenge and recomputes the digest with the
    // uri taken from that answer. The parsed list belongs to the test and is freed below.
    XKVList* received = auth.ParseChallenge(answer.c_str());
    ASSERT_NE(received, nullptr) << answer;
    EXPECT_EQ(auth.VerifyResponse(received, "REGISTER", sm_test::digest_param(answer, "uri").c_str(), "secret"), 1)
        << answer;
    xkvlist_free(received);
    EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
    const std::string id = std::to_string(d->GetDialogId());
    // The rejection is logged as an event although the account is not told of it; event 1 is the
    // REGISTER sent again with the credentials.
    EXPECT_TRUE(log.Has("REGISTERdialog[" + id + "] event 3 REG/REJECTED\n"));
    EXPECT_TRUE(log.Has("REGISTERdialog[" + id + "] event 1 REG/Sent:Renew\n"));
    d->DESTROY();
    // DESTROY reports the deletion before it returns, so no pumping is needed here.
    EXPECT_EQ(account.deleted.size(), 1u);
  }
  EXPECT_TRUE(log.Has("REGISTERdialog[~],dn=1001\n"));
}

// A challenged unregistration goes again with credentials; the dialog lives until that
// is answered.
TEST_F(Registration, ChallengedUnregistrationIsAnswered) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("register_unregister_401.xml")) << sipp.Log();
  ServerAt(sipp.port);
  SM_DialogREGISTER* d = Register();
  ASSERT_TRUE(Pump([&] { return !account.reg_results.empty(); })) << log.Text();
  // Unregister reports 0 to the account at once, before the registrar has answered. The list is
  // compared again at the end to show that neither the challenge nor the final 200 adds a result.
  ASSERT_EQ(d->Unregister(), 0);
  EXPECT_EQ(account.reg_results, (std::vector<int>{1, 0}));
  ASSERT_TRUE(Pump([&] { return !account.deleted.empty(); })) << log.Text() << sipp.Log();
  // The three are the registration, the unregistration and its repeat with credentials. The
  // registration is not challenged in this scenario, so index 2 is the repeat.
  ASSERT_EQ(Sent("REGISTER").size(), 3u);
  EXPECT_EQ(Header(Sent("REGISTER")[2], "Expires"), "0");
  EXPECT_TRUE(sm_test::DigestIsRight(Header(Sent("REGISTER")[2], "Authorization"), "REGISTER", "secret"));
  EXPECT_EQ(account.history.back(), "<<200") << "the answer to the repeated unregistration reached the dialog";
  EXPECT_EQ(account.reg_results, (std::vector<int>{1, 0}));
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
}

// A refresh period of our own wins over a one-hour grant; the "@2" DN registers user 1001.
TEST_F(Registration, RenewPeriodOnTheFakeClock) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("register_renew.xml")) << sipp.Log();
  ServerAt(sipp.port);
  account.options["sip-reg-renew"] = "30";
  SM_DialogREGISTER* d = Register("1001@2");
  EXPECT_EQ(d->DNText(), "1001");
  // The refresh goes out at half the basis: the configured 30 s gives a basis of 60 and a refresh
  // after 30 s.
  EXPECT_EQ(d->RenewalBasis(), 60);
  ASSERT_TRUE(Pump([&] { return account.reg_results.size() == 1; })) << log.Text();
  // The configured period moves only the refresh; the Expires asked for stays at 1800.
  EXPECT_EQ(Header(Sent("REGISTER")[0], "Expires"), "1800");
  for (size_t refresh = 1; refresh <= 2; ++refresh) {
    // Before round n, n REGISTERs have been sent, so more than n means that this round's refresh
    // is out. A refresh following the one-hour grant would come only after 1800 s.
    const int64_t after = AdvanceUntil([&] { return Sent("REGISTER").size() > refresh; }, 40000, 100, 29000);
    EXPECT_GE(after, 29900) << "30 s after the accepted registration";
    EXPECT_LE(after, 30100);
    // The next period runs from the accepted answer, so each answer has to arrive before the clock
    // is moved on.
    ASSERT_TRUE(Pump([&] { return account.reg_results.size() == refresh + 1; }, 5000)) << sipp.Log();
    EXPECT_EQ(Header(Sent("REGISTER").back(), "Expires"), "1800");
  }
  EXPECT_EQ(account.reg_results, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
  d->DESTROY();
}

// Without a refresh period: Expires 1800 asked, half of the registrar's 3600 granted.
TEST_F(Registration, DefaultExpiryRefreshesAtHalfTheGrant) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("register_renew.xml")) << sipp.Log();
  ServerAt(sipp.port);
  // With 0 and -1 neither setting takes effect: the expiry asked for falls back to 1800 and the
  // refresh follows the grant. Half of the 3600 s granted is 1800 s, while half of what was asked
  // would be 900 s and fail the lower bound.
  account.options["sip-reg-renew"] = "0";
  account.options["sip-reg-expires"] = "-1";
  SM_DialogREGISTER* d = Register();
  EXPECT_EQ(d->ExpirySetting(), 1800);
  ASSERT_TRUE(Pump([&] { return account.reg_results.size() == 1; })) << log.Text();
  const int64_t after = AdvanceUntil([&] { return Sent("REGISTER").size() > 1; }, 1900000, 1000, 1790000);
  EXPECT_GE(after, 1799000) << "half the 3600 granted";
  EXPECT_LE(after, 1801000);
  EXPECT_TRUE(Pump([&] { return account.reg_results.size() == 2; }, 5000)) << sipp.Log();
  d->DESTROY();
}

// "sip-reg-to-tag" "renew": refreshes carry the registrar's To tag; otherwise the first To.
TEST_F(Registration, RefreshToFollowsTheToTagOption) {
  for (const char* option : {"renew", "keep", ""}) {
    SCOPED_TRACE(option);
    account.sent.clear();
    account.reg_results.clear();
    if (*option) account.options["sip-reg-to-tag"] = option;
    SippUas sipp;
    ASSERT_TRUE(sipp.Start("register_renew.xml")) << sipp.Log();
    ServerAt(sipp.port);
    account.options["sip-reg-renew"] = "10";
    SM_DialogREGISTER* d = Register();
    ASSERT_TRUE(Pump([&] { return account.reg_results.size() == 1; })) << log.Text();
    ASSERT_GE(AdvanceUntil([&] { return Sent("REGISTER").size() > 1; }, 15000, 500), 0);
    const std::string to = Header(Sent("REGISTER")[1], "To");
    // Both sides are booleans: the tag must be in the refresh's To exactly when the option is
    // "renew".
    EXPECT_EQ(to.find(";tag=reg1") != std::string::npos, std::string(option) == "renew") << to;
    // The dialog learns the registrar's tag in every round; the option decides only whether the
    // refresh's To carries it.
    EXPECT_EQ(d->GetRemoteTag(), "reg1");
    d->DESTROY();
  }
}

TEST_F(Registration, DnWithServerIndexRegistersItsUser) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("register_ok.xml")) << sipp.Log();
  ServerAt(sipp.port);
  SM_DialogREGISTER* d = Register("1001@2");
  ASSERT_TRUE(Pump([&] { return !account.reg_results.empty(); })) << log.Text();
  EXPECT_EQ(account.reg_results, std::vector<int>{1});
  // The "@2" is not part of the user: the Contact has 1001 alone, at the local port.
  EXPECT_EQ(Header(Sent("REGISTER")[0], "Contact"), "<sip:1001@127.0.0.1:" + std::to_string(port) + ">");
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
  d->DESTROY();
}

TEST_F(Registration, FixContactRegistersAgainWithTheLearnedAddress) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("register_fix_contact.xml")) << sipp.Log();
  ServerAt(sipp.port);
  account.options["sip-via-rport"] = "fix-contact";
  SM_DialogREGISTER* d = Register();
  ASSERT_TRUE(Pump([&] { return !account.reg_results.empty(); })) << log.Text();
  EXPECT_EQ(account.reg_results, std::vector<int>{1}) << "success only on the answer that shows no change";
  ASSERT_EQ(Sent("REGISTER").size(), 2u);
  EXPECT_EQ(Header(Sent("REGISTER")[1], "Contact"), "<sip:1001@10.99.0.1:7777>");
  const std::string id = std::to_string(d->GetDialogId());
  EXPECT_TRUE(log.Has("REGISTERdialog[" + id + "] new-contact <sip:1001@10.99.0.1:7777>\n")) << log.Text();
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
  // Some more time is given so that a late second success would show up.
  Settle(100);
  EXPECT_EQ(account.reg_results, std::vector<int>{1});
  d->DESTROY();
}

TEST_F(Registration, ServiceUnavailableBlacklistsTheRegistrar) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("register_503.xml")) << sipp.Log();
  ServerAt(sipp.port);
  Register();
  ASSERT_TRUE(Pump([&] { return Deleted(); })) << log.Text();
  // A final failure is reported as the negated status code, here 503 as -503. The dialog then goes
  // by itself, without DESTROY.
  EXPECT_EQ(account.reg_results, std::vector<int>{-503});
  EXPECT_TRUE(log.Has("SmDNS:blacklisted(127.0.0.1|" + std::to_string(sipp.port) + ")")) << log.Text();
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
}

// A registrar that never answers: -1 after the transaction's 32 s, the registrar is
// blacklisted and the dialog goes.
TEST_F(Registration, TimeoutOnTheFakeClock) {
  sm_test::UdpPeer silent;
  ServerAt(silent.port);
  Register();
  // The clock is moved 33 s, one second past the 32 s at which the transaction gives up.
  Advance(33000, 500);
  ASSERT_TRUE(Pump([&] { return Deleted(); }, 3000)) << log.Text();
  EXPECT_EQ(account.reg_results, std::vector<int>{-1});
  EXPECT_TRUE(log.Has("SmDNS:blacklisted(127.0.0.1|" + std::to_string(silent.port) + ")")) << log.Text();
  EXPECT_TRUE(log.Has("event 4 REG/Timeout\n"));
}

TEST_F(Registration, NoServerGivesFiveHundredAndTheDialogGoes) {
  account.server = "";
  SM_DialogREGISTER* d = Register();
  // The result is there as soon as the constructor returns. The dialog is ended by then but
  // deleted only later, so it can still be asked for its state here.
  EXPECT_EQ(account.reg_results, std::vector<int>{-500});
  EXPECT_TRUE(d->IsEnded());
  ASSERT_TRUE(Pump([&] { return Deleted(); }, 2000));
  // The dialog is gone by now: only the pointer's value is compared, nothing is read through it.
  // The cast gives the base pointer that the account's list holds.
  EXPECT_EQ(account.deleted[0], static_cast<CKSIPDialog*>(d));
}

TEST(RegistrationNames, EventNames) {
  const char* names[] = {"Sent:REGISTER", "REG/Sent:Renew", "REG/accepted", "REG/REJECTED", "REG/Timeout",
                         "REG/terminated", ""};
  // The last entry, 6, and the -1 below lie outside the named events and must give an empty
  // string, not null, which EXPECT_STREQ would reject.
  for (int e = 0; e <= 6; ++e) EXPECT_STREQ(SM_DialogREGISTER::StateName(e), names[e]) << e;
  EXPECT_STREQ(SM_DialogREGISTER::StateName(-1), "");
}

// kamailio as registrar with digest authentication (qop auth) and the location table in
// memory, read back over its control socket.
class KamailioRegistration : public DialogPeerTest {
 protected:
  KamailioRegistration() : DialogPeerTest(false) {}
  void TearDown() override {
    // kamailio's log is printed only for a failed test.
    if (HasFailure()) std::cerr << sm_test::ReadFile(klog);
    kamailio.Stop();
  }
  bool StartKamailio() {
    kport = sm_test::free_port();
    // The counter gives each start in this process its own folder, so the configuration and log of
    // one test are not mixed with another's.
    static int runs = 0;
    dir = sm_test::dialog_scratch("kamailio" + std::to_string(++runs));
    mkdir(dir.c_str(), 0755);
    // The control socket's path must stay short, whatever the build folder's depth.
    ctl = sockets.Path("ctl.sock");
    // A socket file left by an earlier run would satisfy the wait at the end before the new
    // kamailio has made its own.
    unlink(ctl.c_str());
    const std::string cfg = dir + "/registrar.cfg";
    std::string config = sm_test::ReadFile(std::string(TEST_SOURCE_DIR) + "/kamailio/registrar_auth.cfg");
    for (auto [key, value] : {std::pair<std::string, std::string>{"@PORT@", std::to_string(kport)},
                              {"@CTL@", ctl},
                              {"@PASSWORD@", "secret"}}) {
      // Each occurrence of the placeholder is replaced, and the search starts from the beginning
      // each time. A value must therefore never contain its own placeholder, or the loop would not
      // end.
      for (size_t at; (at = config.find(key)) != std::string::npos;) config.replace(at, key.size(), value);
    }
    // The temporary stream is closed at the end of this statement, so the whole configuration is
    // on disk before kamailio reads it.
    std::ofstream(cfg) << config;
    klog = dir + "/kamailio.log";
    // kamailio stays in the foreground and logs to stderr, which goes to klog. The time limit of
    // 90 s ends it even if Stop is never reached.
    kamailio.Start(sp_test::shell("exec timeout 90 kamailio -f '" + cfg + "' -DD -E -Y '" + dir + "' -P '" + dir +
                                  "/pid' > '" + klog + "' 2>&1"));
    if (!sp_test::wait_for_peer_port(kamailio, kport, true, 15000)) return false;
    struct stat st;
    // The SIP port can be open before the control socket exists, and Lookup needs the socket. The
    // wait lasts at most 250 times 20 ms, 5 s.
    for (int i = 0; i < 250 && stat(ctl.c_str(), &st) != 0; ++i) usleep(20000);
    return stat(ctl.c_str(), &st) == 0;
  }
  SM_DialogREGISTER* Register() { return new SM_DialogREGISTER(&account, "1001"); }
  std::string Lookup() {
    // The "s:" makes kamcmd pass 1001 as a string; it would otherwise be sent as a number, which
    // is no address of record.
    return sp_test::command_output("timeout 10 kamcmd -s 'unix:" + ctl + "' ul.lookup location s:1001 2>&1");
  }

  sp_test::ShortSocketFolder sockets{"kam"};
  sp_test::PeerProcess kamailio;
  int kport = 0;
  std::string dir, ctl, klog;
};

TEST_F(KamailioRegistration, ChallengeRegisterRefreshUnregister) {
  ASSERT_TRUE(StartKamailio()) << sm_test::ReadFile(klog);
  ServerAt(kport);
  account.options["sip-reg-expires"] = "2";  // raised to kamailio's minimum of 4 s
  SM_DialogREGISTER* d = Register();
  ASSERT_TRUE(Pump([&] { return !account.reg_results.empty(); })) << log.Text();
  EXPECT_EQ(account.reg_results, std::vector<int>{1}) << log.Text();
  // kamailio runs in real time, so this refresh is measured on the steady clock, not on a fake
  // one.
  const auto registered = std::chrono::steady_clock::now();
  ASSERT_EQ(Sent("REGISTER").size(), 2u);
  EXPECT_EQ(Header(Sent("REGISTER")[0], "Authorization"), "");
  EXPECT_NE(Header(Sent("REGISTER")[1], "Authorization").find("qop=auth"), std::string::npos);
  EXPECT_EQ(d->GetPeerExpiry(), 4u) << "kamailio's grant";
  const std::string contact = "sip:1001@127.0.0.1:" + std::to_string(port);
  std::string listed = Lookup();
  EXPECT_NE(listed.find(contact), std::string::npos) << listed;

  // The refresh at half the 4 s grant.
  ASSERT_TRUE(Pump([&] { return account.reg_results.size() >= 2; }, 6000)) << log.Text();
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - registered);
  // Half the 4 s grant is 2 s, with slack for pumping and the lookup in between. Half of the 2 s
  // configured would be 1 s and fall below the lower bound.
  EXPECT_GE(gap.count(), 1800);
  EXPECT_LE(gap.count(), 3500);
  EXPECT_EQ(account.reg_results.back(), 1);

  // Further refreshes may have added results, so the unregistration is judged against the count
  // taken just before it.
  const size_t results = account.reg_results.size();
  ASSERT_EQ(d->Unregister(), 0);
  EXPECT_EQ(account.reg_results.size(), results + 1);
  EXPECT_EQ(account.reg_results.back(), 0);
  EXPECT_FALSE(d->IsActive());
  EXPECT_EQ(Header(Sent("REGISTER").back(), "Expires"), "0");
  // The dialog goes once the unregistration is over; looking up the location before that could
  // still find the contact.
  ASSERT_TRUE(Pump([&] { return !account.deleted.empty(); }, 6000)) << log.Text();
  listed = Lookup();
  EXPECT_EQ(listed.find(contact), std::string::npos) << listed;
}

TEST_F(KamailioRegistration, WrongPasswordIsChallengedTwice) {
  ASSERT_TRUE(StartKamailio()) << sm_test::ReadFile(klog);
  ServerAt(kport);
  account.password = "wrong";
  Register();
  ASSERT_TRUE(Pump([&] { return !account.deleted.empty(); })) << log.Text();
  // The first 401 is answered with the wrong digest and not reported. The second ends the attempt,
  // and no third REGISTER follows.
  EXPECT_EQ(account.reg_results, std::vector<int>{-401});
  int challenges = 0;
  for (const auto& h : account.history) challenges += h == "<<401";
  EXPECT_EQ(challenges, 2);
  EXPECT_EQ(Sent("REGISTER").size(), 2u);
}

}  // namespace

#include "core/tests/ks_netns_support.h"

namespace {

// Inside a namespace where 10.99.0.1 is a second local address, a 200 saying the
// REGISTER came from there means this host's address changed: -380, and the dialog goes.
TEST(RegistrationNetns, LocalAddressChangedGivesMinus380) {
  int status = 0;
  // Running "true" in new namespaces shows whether the kernel allows them; where it does not, the
  // test is skipped, not failed.
  const std::string refused = sp_test::command_output("timeout 20 unshare -n -m true 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the kernel refuses network namespaces here: " << refused;
  const std::string script =
      KS_NETNS_VETH_SETUP "ip addr add 10.99.0.1/24 dev veth1\nexec " SM_REGISTER_NETNS_PROBE "\n";
  // The script is passed to sh inside single quotes, so it must not contain one itself.
  const std::string out = sp_test::command_output("timeout 60 unshare -n -m sh -c '" + script + "' 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  EXPECT_NE(out.find("started=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("log:NOTE: local IP changed, must re-register\n"), std::string::npos) << out;
  // The leading newline makes this match a whole line of the probe's output. The check after it
  // makes sure that the 200 was not also reported as a success.
  EXPECT_NE(out.find("\nresult=-380\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("result=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("deleted=1\n"), std::string::npos) << out;
}

}  // namespace
