// The REGISTER and SUBSCRIBE dialogs on a whole stack over the connection library
// against real peers on loopback: sipp as registrar and as subscriber (UDP and TCP),
// and kamailio as registrar, read back over its control socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "dialog_net_support.h"
#include "dialog_test_kinds.h"
#include "testsupport/peer_process.h"

namespace {

using namespace dialog_test;

// A row drives both ends of a run: sipp starts with the first field, while the stack's port, Via,
// Contact and target come from the other three. The four must therefore name the same transport.
struct Transport {
  const char* sipp;  // sipp's -t
  int type;          // the stack's transport type
  const char* via;   // Via transport name
  const char* uri;   // URI transport parameter
};

// DialogKamailio takes row 0 for its transport type, so UDP has to stay first. The Via names also
// end up in the test names.
const Transport kTransports[] = {{"u1", 1, "UDP", "udp"}, {"t1", 2, "TCP", "tcp"}};

// The stack's trace of a failed run, for the test output.
void dump_on_failure(const KsipTestSink& sink) {
  if (!::testing::Test::HasFailure()) return;
  const std::string& text = sink.Text();
  // Keeps the tail, where the failure is most likely to show: a trace of 75000 characters is
  // printed from position 15000.
  std::cerr << (text.size() > 60000 ? text.substr(text.size() - 60000) : text);
}

// Members are destroyed in reverse order, so the references in held go before net, whose messages,
// manager and dialogs they were built on. The sink goes last.
class DialogPeers : public ::testing::TestWithParam<Transport> {
 protected:
  // This body runs after sink and net are built, and the destructor's body runs before they go, so
  // the raised trace level covers the test itself but not the stack's construction or teardown.
  DialogPeers() { ksip_set_trace_level(1, 3); }
  ~DialogPeers() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    // Checked before the dump, so that a failure raised here would bring out the trace as well.
    BuiltMessages::Instance().Check();
    dump_on_failure(sink);
  }

  std::string ViaPrefix(const Transport& t) const {
    return std::string("SIP/2.0/") + t.via + " 127.0.0.1:" + std::to_string(net.Port(t.type));
  }
  std::string ContactOf(const Transport& t, const char* user) const {
    return std::string("<sip:") + user + "@127.0.0.1:" + std::to_string(net.Port(t.type)) + ";transport=" + t.uri +
           ">";
  }
  // A REGISTER dialog of alice sent to the registrar at port.
  TestRegister* StartRegistration(const Transport& t, int port, uint32_t own_expiry) {
    auto* d = new TestRegister(&net.messages, &net.manager, &net.dialogs, true);
    // The reference in held lets the test go on using the raw pointer returned here until the
    // fixture is gone.
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    // Set before InitiateTo, because the first REGISTER already carries this value in its Expires
    // header.
    d->SetOwnExpiry(own_expiry);
    std::string target = "sip:127.0.0.1:" + std::to_string(port) + ";transport=" + t.uri;
    CKSIPWURI uri = Parsed<CKSIPWURI>(net.messages, target);
    CKSIPWEndPoint aor = Parsed<CKSIPWEndPoint>(net.messages, "<sip:alice@127.0.0.1>");
    CKSIPWEndPoint contact = Parsed<CKSIPWEndPoint>(net.messages, ContactOf(t, "alice"));
    CKHdrSet extra(net.messages.BufferManager());
    extra.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
    extra.AddHeader(KSIP_HDR_USER_AGENT, "dialog-test/1", true);
    std::string via = ViaPrefix(t);
    // The same address is From and To, since alice registers herself. EXPECT is used because
    // ASSERT returns without a value, which a function returning a pointer can't do.
    EXPECT_EQ(d->InitiateTo(&uri, &aor, &aor, &contact, via.c_str(), &extra, t.type, "127.0.0.1", port), 0);
    return d;
  }

  KsipTestSink sink;
  NetDialogStack net;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
};

TEST_P(DialogPeers, RegisterAgainstSippRegistrar) {
  const Transport& t = GetParam();
  ASSERT_TRUE(net.ready);
  int port = 0;
  // The transport is in the name, so the UDP and TCP runs don't overwrite each other's log.
  std::string log = scratch_path(std::string("registrar_") + t.sipp + ".log");
  sp_test::PeerProcess sipp;
  // A sipp that lost its port to another program runs again on another.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    port = sp_test::free_loopback_port_pair();
    // With -m 1 sipp exits after one call, and its exit status is the verdict read at the end. Its
    // own 30 s limit and the outer 40 s one bound a run that hangs.
    sipp.Start(sp_test::shell("timeout 40 sipp -sf '" + std::string(TEST_SOURCE_DIR) + "/sipp/registrar.xml' -t " +
                              t.sipp + " -i 127.0.0.1 -p " + std::to_string(port) + " -m 1 -timeout 30 -nostdin > '" +
                              log + "' 2>&1"));
    // The loop goes round again just for a taken port. A sipp that is up, or that failed for
    // another reason, leaves it, and the wait below then decides the test.
    if (wait_for_port(sipp, port, t.type == 1) || !sp_test::port_was_taken(read_text(log))) break;
  }
  ASSERT_TRUE(wait_for_port(sipp, port, t.type == 1)) << read_text(log);
  // The 500 s asked for is far above the 4 s granted. A refresh timed from the dialog's own expiry
  // would come after 250 s, long past the 12 s given to the pump.
  TestRegister* d = StartRegistration(t, port, 500);
  // Registered, then refreshed at half the 4 s grant, registered again.
  std::chrono::steady_clock::time_point registered, refreshed;
  // Kept outside the lambda, so an event is looked at once however often the pump calls it. The
  // times are those at which the pump noticed the event.
  size_t seen = 0;
  bool done = net.Pump(
      [&] {
        for (; seen < d->events.size(); ++seen) {
          // Index 1 picks the first REGISTERED. The one after the refresh has index 3, and taking
          // its time instead would make the gap negative.
          if (d->events[seen] == KSIP_REG_EVENT_REGISTERED && seen == 1) registered = std::chrono::steady_clock::now();
          if (d->events[seen] == KSIP_REG_EVENT_REFRESH_SENT) refreshed = std::chrono::steady_clock::now();
        }
        // Stopping on Terminated as well lets a refused registration fail at the event comparison
        // below without waiting out the 12 s.
        return d->events.size() >= 4 || d->GetState() == CKSIPDialogCS::kTerminated;
      },
      12000);
  ASSERT_TRUE(done) << read_text(log);
  // This has to hold before the gap is computed, because both time points are set only when their
  // events were seen.
  ASSERT_EQ(d->events, (std::vector<int>{KSIP_REG_EVENT_SENT, KSIP_REG_EVENT_REGISTERED, KSIP_REG_EVENT_REFRESH_SENT,
                                         KSIP_REG_EVENT_REGISTERED}))
      << read_text(log);
  int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(refreshed - registered).count();
  // Half of 4 s is 2000 ms. The lower bound leaves 100 ms for noticing REGISTERED late, and the
  // upper one still lies before the grant runs out.
  EXPECT_GE(gap, 1900) << "the refresh waits for half the grant";
  EXPECT_LE(gap, 3500);
  EXPECT_EQ(d->GetPeerExpiry(), 4u);
  ASSERT_EQ(d->Unregister(), 0);
  EXPECT_TRUE(net.Pump([&] { return d->GetState() == CKSIPDialogCS::kTerminated; }, 10000));
  // 45 s is longer than the outer 40 s limit on sipp, so a stuck sipp is ended by that limit
  // before this wait gives up.
  EXPECT_TRUE(net.Pump([&] { return sipp.Ended(); }, 45000));
  EXPECT_EQ(sipp.Status(), 0) << read_text(log);
  // At least three requests were built: the first REGISTER, its refresh and the unregistration,
  // which is the last and carries Expires 0.
  ASSERT_GE(d->built.size(), 3u);
  EXPECT_EQ(HeaderOf(d->built.back(), "Expires"), "0");
  d->DESTROY();
}

TEST_P(DialogPeers, SubscriptionFromSippSubscriber) {
  const Transport& t = GetParam();
  ASSERT_TRUE(net.ready);
  int port = 0;
  TestSubscription* d = nullptr;
  std::string contact = ContactOf(t, "stack");
  std::string via = ViaPrefix(t);
  // Here the peer opens the dialog, so it is made inside the pump when the SUBSCRIBE arrives. The
  // contact, Via and factory must be in place before sipp starts.
  net.transaction_factory.make_dialog = [&](CKSIPTransaction* tr, CKSIPWMessage* r) -> CKSIPDialog* {
    // One SUBSCRIBE makes the dialog. Other methods, and requests that reach the factory once d is
    // set, get none from here.
    if (r->GetMethodId() != KSIP_METHOD_SUBSCRIBE || d) return nullptr;
    d = new TestSubscription(&net.messages, &net.manager, &net.dialogs);
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    d->SetLocalContactText(contact.c_str());
    if (d->Accept(tr, r, via.c_str()) != 0) return nullptr;
    // The route set from the SUBSCRIBE, as the endpoint's subscription takes it.
    d->SetRouteSet(r, 0);
    // In-dialog requests go back where the subscriber is.
    d->target_type = t.type;
    d->target_host = "127.0.0.1";
    // The lambda captures port by reference, so this is the port of the attempt whose sipp sent
    // the SUBSCRIBE.
    d->target_port = port;
    return d;
  };
  std::string log = scratch_path(std::string("subscriber_") + t.sipp + ".log");
  sp_test::PeerProcess sipp;
  // The subscriber sends at once; one that lost its port to another program (and sent
  // nothing) runs again on another.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    port = sp_test::free_loopback_port_pair();
    sipp.Start(sp_test::shell("timeout 40 sipp -sf '" + std::string(TEST_SOURCE_DIR) + "/sipp/subscriber.xml' 127.0.0.1:" +
                              std::to_string(net.Port(t.type)) + " -t " + t.sipp + " -i 127.0.0.1 -p " +
                              std::to_string(port) + " -m 1 -timeout 30 -nostdin > '" + log + "' 2>&1"));
    // The stack has to be pumped while sipp runs, or the SUBSCRIBE would find no one to answer it.
    // Waiting for the exit too ends a failed attempt early.
    net.Pump([&] { return (d && d->GetState() == CKSIPDialogCS::kEstablished) || sipp.Ended(); }, 15000);
    if (d || !sipp.Ended() || !sp_test::port_was_taken(read_text(log))) break;
  }
  ASSERT_TRUE(net.Pump([&] { return d && d->GetState() == CKSIPDialogCS::kEstablished; }, 15000)) << read_text(log);
  EXPECT_EQ(Entries(d->GetRouteSet()), (std::vector<std::string>{"36:<sip:p1;lr>", "36:<sip:p2;lr>"}));
  EXPECT_EQ(d->GetOwnExpiry(), 120u);
  CKHdrSet extra(net.messages.BufferManager());
  extra.AddHeaderByName("Event", "message-summary", true);
  extra.AddHeaderByName("Subscription-State", "active;expires=120", true);
  extra.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_NOTIFY, nullptr, nullptr, 0, &extra, nullptr), 0);
  // Copied before the pump runs again, since later messages would change what built.back()
  // returns. The routes must keep the route set's order, p1 before p2.
  std::string notify = d->built.back();
  EXPECT_EQ(OwnView(notify).routes, (std::vector<std::string>{"<sip:p1;lr>", "<sip:p2;lr>"}));
  // The test makes no call to end the subscription; it waits for the pumped traffic and timers to
  // bring the dialog to Terminated.
  EXPECT_TRUE(net.Pump([&] { return d->GetState() == CKSIPDialogCS::kTerminated; }, 15000)) << read_text(log);
  EXPECT_TRUE(net.Pump([&] { return sipp.Ended(); }, 45000));
  EXPECT_EQ(sipp.Status(), 0) << read_text(log);
  EXPECT_EQ(HeaderOf(d->built.back(), "Expires"), "0");
  d->DESTROY();
}

// The Via name becomes the suffix, as in
// Transports/DialogPeers.SubscriptionFromSippSubscriber/TCP.
INSTANTIATE_TEST_SUITE_P(Transports, DialogPeers, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.via); });

// kamailio as registrar (usrloc in memory), read back with kamcmd.
class DialogKamailio : public ::testing::Test {
 protected:
  DialogKamailio() { ksip_set_trace_level(1, 3); }
  ~DialogKamailio() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    BuiltMessages::Instance().Check();
    dump_on_failure(sink);
  }

  KsipTestSink sink;
  NetDialogStack net;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
};

TEST_F(DialogKamailio, RegisterAndUnregister) {
  ASSERT_TRUE(net.ready);
  int port = fd_test::free_port(SOCK_DGRAM);
  std::string dir = scratch_path("kamailio");
  // The result is not looked at: a folder left by an earlier run makes mkdir fail, and it serves
  // just as well.
  mkdir(dir.c_str(), 0755);
  // The control socket's path must stay short, whatever the build folder's depth.
  sp_test::ShortSocketFolder sockets("kam");
  std::string ctl = sockets.Path("ctl.sock");
  std::string cfg = dir + "/registrar.cfg";
  std::string config = read_text(std::string(TEST_SOURCE_DIR) + "/kamailio/registrar.cfg");
  for (auto [key, value] : {std::pair<std::string, std::string>{"@PORT@", std::to_string(port)}, {"@CTL@", ctl}}) {
    // Replaces until the placeholder is gone. This ends because neither the port number nor the
    // socket path contains the placeholder it stands in for.
    for (size_t at; (at = config.find(key)) != std::string::npos;) config.replace(at, key.size(), value);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // kamailio reads it.
  std::ofstream(cfg) << config;
  std::string log = dir + "/kamailio.log";
  sp_test::PeerProcess kamailio(sp_test::shell("timeout 60 kamailio -f '" + cfg + "' -DD -E -Y '" + dir + "' -P '" + dir + "/pid' > '" + log +
                "' 2>&1"));
  ASSERT_TRUE(wait_for_port(kamailio, port, true, 15000)) << read_text(log);
  struct stat st;
  // The control socket may appear later than the SIP port, so it is polled 250 times at 20 ms,
  // about 5 s in all.
  for (int i = 0; i < 250 && stat(ctl.c_str(), &st) != 0; ++i) usleep(20000);
  ASSERT_EQ(stat(ctl.c_str(), &st), 0) << read_text(log);

  Transport udp = kTransports[0];
  auto* d = new TestRegister(&net.messages, &net.manager, &net.dialogs, true);
  held.push_back(CKXPtrCOM<CKSIPDialog>(d));
  d->SetOwnExpiry(300);
  CKSIPWURI uri = Parsed<CKSIPWURI>(net.messages, "sip:127.0.0.1:" + std::to_string(port));
  CKSIPWEndPoint aor = Parsed<CKSIPWEndPoint>(net.messages, "<sip:alice@127.0.0.1>");
  // Kept without angle brackets, because this text is later searched for in kamcmd's output.
  std::string contact_uri = "sip:alice@127.0.0.1:" + std::to_string(net.UdpPort());
  CKSIPWEndPoint contact = Parsed<CKSIPWEndPoint>(net.messages, "<" + contact_uri + ">");
  CKHdrSet extra(net.messages.BufferManager());
  extra.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
  std::string via = std::string("SIP/2.0/UDP 127.0.0.1:") + std::to_string(net.UdpPort());
  ASSERT_EQ(d->InitiateTo(&uri, &aor, &aor, &contact, via.c_str(), &extra, udp.type, "127.0.0.1", port), 0);
  ASSERT_TRUE(net.Pump([&] { return d->events.size() >= 2; }, 10000)) << read_text(log);
  ASSERT_EQ(d->events, (std::vector<int>{KSIP_REG_EVENT_SENT, KSIP_REG_EVENT_REGISTERED})) << read_text(log);
  EXPECT_GT(d->GetPeerExpiry(), 0u) << "the registrar's grant in the Contact";
  EXPECT_LE(d->GetPeerExpiry(), 300u);
  // Asks the registrar's own location table, so the check doesn't rest on what the dialog believes
  // about itself.
  std::string listed = run("kamcmd -s 'unix:" + ctl + "' ul.lookup location alice");
  EXPECT_NE(listed.find(contact_uri), std::string::npos) << listed;

  ASSERT_EQ(d->Unregister(), 0);
  ASSERT_TRUE(net.Pump([&] { return d->GetState() == CKSIPDialogCS::kTerminated; }, 10000)) << read_text(log);
  EXPECT_EQ(d->events.back(), KSIP_REG_EVENT_UNREGISTERING);
  // Looked up only after the dialog has terminated, so that the question doesn't overtake the
  // unregistration. The same lookup must now lack the contact.
  std::string after = run("kamcmd -s 'unix:" + ctl + "' ul.lookup location alice");
  EXPECT_EQ(after.find(contact_uri), std::string::npos) << after;
  d->DESTROY();
  // Unlike sipp with its one call, kamailio keeps running until it is stopped.
  kamailio.Stop();
}

}  // namespace
