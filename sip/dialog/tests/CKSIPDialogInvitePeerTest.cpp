// The INVITE dialog on a whole stack over the connection library against sipp on
// loopback (UDP and TCP): sipp calls the test agent (answered, cancelled before and
// after ringing); the agent calls sipp callees that send a reliable 183, grant a
// short session, refuse a re-INVITE with 491, and redirect to two more sipps. tshark
// captures the calls whose headers matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "dialog_net_support.h"
#include "invite_test_agent.h"

namespace {

using namespace dialog_test;

// Runs each test once over UDP and once over TCP, with the stack in the test process and sipp as
// child processes. An incoming INVITE passes through the make_dialog hook to NewAgent and Accept;
// an outgoing call goes through Call to NewAgent and Initiate. Both ways apply the fixture's
// options and setup, so a test must fill these in before the call starts. Results are judged by
// sipp's exit status, the agent's event list and state, and, where a capture was taken, by header
// fields that Fields reads from it once StopCapture has ended it.
struct Transport {
  const char* sipp;  // sipp's -t
  // Selects the stack's port through net.Port and is handed to Initiate; the tests also compare it
  // with 1 to tell wait_for_port that the peer is on UDP.
  int type;          // the stack's transport type
  const char* via;   // Via transport name
  const char* uri;   // URI transport parameter
};

const Transport kTransports[] = {{"u1", 1, "UDP", "udp"}, {"t1", 2, "TCP", "tcp"}};

class InvitePeers : public ::testing::TestWithParam<Transport> {
 protected:
  InvitePeers() {
    ksip_set_trace_level(1, 3);
    net.transaction_factory.make_dialog = [this](CKSIPTransaction* t, CKSIPWMessage* r) -> CKSIPDialog* {
      const TKSpan& to_tag = r->m_toValue.m_paramList.m_tag;
      // Only an INVITE without a To tag opens a dialog here; a tagged one belongs to a call that
      // is already known.
      if (r->GetMethodId() != KSIP_METHOD_INVITE || (to_tag.ptr && to_tag.len > 0)) return nullptr;
      InviteAgent* a = NewAgent();
      // On failure the hook returns null but the agent remains in held, so Current() still yields
      // it and TearDown destroys it.
      return a->Accept(t, r, ViaPrefix().c_str()) == 0 ? a : nullptr;
    };
  }
  ~InvitePeers() override { ksip_set_trace_level(0, 0); }
  void TearDown() override {
    for (auto& d : held)
      if (d.Get()) d->DESTROY();
    BuiltMessages::Instance().Check();
    if (HasFailure()) {
      const std::string& text = sink.Text();
      std::cerr << (text.size() > 60000 ? text.substr(text.size() - 60000) : text);
    }
  }

  const Transport& T() const { return GetParam(); }
  std::string ViaPrefix() const { return std::string("SIP/2.0/") + T().via + " 127.0.0.1:" + std::to_string(net.Port(T().type)); }
  // Shared by both call directions. The agent is held first, then gets the options and a contact
  // with the port and transport under test; setup comes last, so it can change what was set before
  // it, and still ahead of Accept or Initiate.
  InviteAgent* NewAgent() {
    auto* a = new InviteAgent(&net.messages, &net.manager, &net.dialogs);
    held.push_back(CKXPtrCOM<CKSIPDialog>(a));
    a->SetOptionFlags(options);
    std::string contact = "<sip:stack@127.0.0.1:" + std::to_string(net.Port(T().type)) + ";transport=" + T().uri + ">";
    a->SetLocalContactText(contact.c_str());
    if (setup) setup(a);
    return a;
  }
  // The newest agent, or null when no INVITE has arrived yet. The cast holds because NewAgent
  // alone fills held, with InviteAgents.
  InviteAgent* Current() { return held.empty() ? nullptr : static_cast<InviteAgent*>(held.back().Get()); }
  int FreePort() { return sp_test::free_loopback_port_pair(); }
  // sipp with a scenario file (or a built-in one) on a free port, bounded.
  std::unique_ptr<sp_test::PeerProcess> Sipp(const std::string& scenario, int port, const std::string& name,
                                             const std::string& remote = "") {
    std::string log = scratch_path(name + "_" + T().sipp + ".log");
    // A retry under the same name overwrites its log, so the path is listed once. RunCaller and
    // Callee read logs.back() as the log of the sipp just started, which holds as long as each
    // sipp of a test has a name of its own.
    if (std::find(logs.begin(), logs.end(), log) == logs.end()) logs.push_back(log);
    // A name containing ".xml" is taken as a scenario file, other names as one of sipp's built-in
    // scenarios, for example "uac".
    std::string sf = scenario.find(".xml") != std::string::npos ? "-sf '" + scenario + "'" : "-sn " + scenario;
    // sipp stops itself after 30 s and timeout ends it after 40 s, both before the 45 s wait in
    // Ends runs out.
    auto p = std::make_unique<sp_test::PeerProcess>(sp_test::shell(
        "timeout 40 sipp " + sf + " " + remote + " -t " + T().sipp + " -i 127.0.0.1 -p " + std::to_string(port) +
        " -m 1 -timeout 30 -nostdin > '" + log + "' 2>&1"));
    return p;
  }
  // A port seen free can be taken by another program before sipp binds it; sipp then
  // ends at once and runs again on another port (at most 5 times).
  // A sipp caller run to its end; false when it did not end in time.
  bool RunCaller(std::unique_ptr<sp_test::PeerProcess>* sipp, const std::string& scenario, const std::string& name,
                 const std::string& remote) {
    // True says only that sipp ended, so callers must still check its status. Another attempt
    // follows only when the log shows a taken port; any other failure is returned at once, and so
    // is the fifth one.
    for (int attempt = 1;; ++attempt) {
      *sipp = Sipp(scenario, FreePort(), name, remote);
      if (!Ends(**sipp)) return false;
      if ((*sipp)->Status() == 0 || attempt == 5 || !sp_test::port_was_taken(read_text(logs.back()))) return true;
    }
  }
  // A sipp callee holding its port (in *port), with a capture of that port started
  // first when asked (null when the capture did not start: see capture_ready).
  std::unique_ptr<sp_test::PeerProcess> Callee(const std::string& scenario, const std::string& name, int* port,
                                               std::unique_ptr<sp_test::PeerProcess>* tshark = nullptr) {
    std::unique_ptr<sp_test::PeerProcess> sipp;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      *port = FreePort();
      if (tshark) {
        // Each attempt captures another port into the same file, so the earlier capture is let go
        // before the next one unlinks and rewrites that file.
        tshark->reset();
        *tshark = Capture(*port);
        if (!capture_ready) return nullptr;
      }
      sipp = Sipp(scenario, *port, name);
      // The loop also ends when sipp failed for a reason other than a taken port, and after five
      // attempts. The result may thus be a sipp that is not listening, which is why the tests call
      // wait_for_port again.
      if (wait_for_port(*sipp, *port, T().type == 1) || !sp_test::port_was_taken(read_text(logs.back()))) break;
    }
    return sipp;
  }
  std::string Logs() const {
    std::string out;
    for (const auto& l : logs) out += "---- " + l + "\n" + read_text(l);
    return out;
  }
  // A capture of the peer's port, until stopped.
  std::unique_ptr<sp_test::PeerProcess> Capture(int port) {
    capture = scratch_path(std::string("capture_") + T().sipp + ".pcapng");
    unlink(capture.c_str());
    auto p = start_port_capture(capture, port, 40, &capture_ready);
    // Fields needs this port later to read the file, so it always describes the latest capture.
    captured_port = port;
    return p;
  }
  // Field values of the captured SIP frames that pass the filter, one line a frame.
  std::string Fields(const std::string& filter, const std::string& fields) {
    std::string port = std::to_string(captured_port);
    // The port is a random free one that tshark does not link to SIP, so -d tells it to decode
    // both UDP and TCP on that port as SIP.
    std::string cmd = "tshark -r '" + capture + "' -d udp.port==" + port + ",sip -d tcp.port==" + port +
                      ",sip -Y '" + filter + "' -T fields -E separator=, ";
    // Turns the comma list into one -e option per field: "sip.RSeq,sip.Require" is cut at 8 into
    // "-e sip.RSeq -e sip.Require", and at then passes the end and stops the loop.
    for (size_t at = 0, next; at < fields.size(); at = next + 1) {
      next = fields.find(',', at);
      if (next == std::string::npos) next = fields.size();
      cmd += "-e " + fields.substr(at, next - at) + " ";
    }
    return sp_test::command_output("timeout 20 " + cmd + " 2>/dev/null");
  }
  // An outgoing call of a new agent to the sipp callee on port.
  InviteAgent* Call(int port, const std::string& call_id = "", const std::string& from_tag = "") {
    InviteAgent* a = NewAgent();
    // The Call-ID and From tag are set only when given; the redirect test needs known values
    // because its scenario files contain them.
    if (!call_id.empty()) a->SetCallId(call_id.c_str());
    std::string target = "sip:callee@127.0.0.1:" + std::to_string(port) + ";transport=" + T().uri;
    CKSIPWURI uri = Parsed<CKSIPWURI>(net.messages, target);
    CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(
        net.messages, "<sip:stack@127.0.0.1>" + (from_tag.empty() ? std::string() : ";tag=" + from_tag));
    CKSIPWEndPoint remote = Parsed<CKSIPWEndPoint>(net.messages, "<sip:callee@127.0.0.1>");
    CKHdrSet extra(net.messages.BufferManager());
    extra.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
    std::string via = ViaPrefix();
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The agent is returned even when Initiate fails.
    EXPECT_EQ(a->Initiate(&uri, &local, &remote, via.c_str(), "application/sdp", kFixedSdp,
                          static_cast<int>(strlen(kFixedSdp)), &extra, T().type, "127.0.0.1", port, nullptr),
              0);
    return a;
  }
  bool Ends(sp_test::PeerProcess& p) { return net.Pump([&] { return p.Ended(); }, 45000); }
  // The capture hands over its packets a while after they passed (more so on a busy
  // machine): it stops once it has shown the call's last one, the BYE's 200.
  void StopCapture(sp_test::PeerProcess& p) {
    // The result of the wait is ignored on purpose of stopping in either case: if the last packet
    // never shows, the capture still ends and the Fields comparisons tell what is there.
    net.Pump([&] { return read_text(capture + ".log").find("200 OK (BYE)") != std::string::npos; }, 15000);
    p.Stop();
  }

  KsipTestSink sink;
  NetDialogStack net;
  // Declared after net, so on destruction these pointers are released while the stack still
  // exists.
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
  uint32_t options = 0;
  std::function<void(InviteAgent*)> setup;
  std::vector<std::string> logs;
  std::string capture;
  int captured_port = 0;
  bool capture_ready = false;
};

TEST_P(InvitePeers, SippCallsTheAgent) {
  ASSERT_TRUE(net.ready);
  setup = [](InviteAgent* a) { a->answer = true; };
  std::unique_ptr<sp_test::PeerProcess> sipp;
  ASSERT_TRUE(RunCaller(&sipp, "uac", "uac", "127.0.0.1:" + std::to_string(net.Port(T().type)) + " -d 200")) << Logs();
  EXPECT_EQ(sipp->Status(), 0) << Logs();
  InviteAgent* a = Current();
  // Null here means that no INVITE reached the stack.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Events(), "12 13 14 26 43 57 58");
  EXPECT_EQ(a->GetState(), CKSIPDialogInvite::kDestroyed);
}

TEST_P(InvitePeers, SippCancelsBeforeAndAfterRinging) {
  ASSERT_TRUE(net.ready);
  for (bool ringing : {false, true}) {
    SCOPED_TRACE(ringing);
    // Replaced in each round before sipp starts, as the hook applies it when the INVITE comes in.
    // Current() then gives this round's agent, the last one held.
    setup = [ringing](InviteAgent* a) { a->ring = ringing; };
    std::string scenario = std::string(TEST_SOURCE_DIR) + "/sipp/invite_cancel_" + (ringing ? "ringing" : "early") + ".xml";
    std::unique_ptr<sp_test::PeerProcess> sipp;
    ASSERT_TRUE(RunCaller(&sipp, scenario, ringing ? "cancel_ringing" : "cancel_early",
                          "127.0.0.1:" + std::to_string(net.Port(T().type))))
        << Logs();
    EXPECT_EQ(sipp->Status(), 0) << Logs();
    InviteAgent* a = Current();
    ASSERT_NE(a, nullptr);
    // The two lists differ only in 13, which appears when the agent rings.
    EXPECT_EQ(a->Events(), ringing ? "12 13 16 19 20 58" : "12 16 19 20 58");
    EXPECT_EQ(a->IsEnded(), 1);
  }
}

TEST_P(InvitePeers, ReliableProvisionalWithPrack) {
  ASSERT_TRUE(net.ready);
  options = KSIP_DIOPT_100REL;
  setup = [](InviteAgent* a) { a->prack = true; };
  int port = 0;
  std::unique_ptr<sp_test::PeerProcess> tshark;
  auto sipp = Callee(std::string(TEST_SOURCE_DIR) + "/sipp/callee_prack.xml", "callee_prack", &port, &tshark);
  // Must come before the next line: Callee returns null when the capture did not start, and *sipp
  // would then dereference it.
  ASSERT_TRUE(capture_ready) << "the capture did not start: " << read_text(capture + ".log");
  ASSERT_TRUE(wait_for_port(*sipp, port, T().type == 1)) << Logs();
  InviteAgent* a = Call(port);
  // An ended call stops the wait too, so a refused call fails at the state check below instead of
  // using up the 15 s.
  ASSERT_TRUE(net.Pump([&] { return a->GetState() == CKSIPDialogInvite::kConnected || a->IsEnded(); }, 15000))
      << Logs();
  ASSERT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  EXPECT_TRUE(a->Saw(64)) << "PRACK sent";
  EXPECT_TRUE(a->Saw(65)) << "its 200";
  ASSERT_EQ(a->Term(nullptr), 0);
  ASSERT_TRUE(Ends(*sipp)) << Logs();
  EXPECT_EQ(sipp->Status(), 0) << Logs();
  StopCapture(*tshark);
  // One line per frame, so this also proves that a single 183 was captured: RSeq 1 and Require
  // 100rel.
  EXPECT_EQ(Fields("sip.Status-Code == 183", "sip.RSeq,sip.Require"), "1,100rel\n");
  // RAck repeats the RSeq of the 183 (1), then the CSeq number and method of the request it
  // answered (1 INVITE).
  EXPECT_EQ(Fields("sip.Method == \"PRACK\"", "sip.RAck"), "1 1 INVITE\n");
  EXPECT_NE(Fields("sip.Method == \"INVITE\"", "sip.Supported").find("100rel"), std::string::npos);
}

TEST_P(InvitePeers, SessionRefreshedByTheAgent) {
  ASSERT_TRUE(net.ready);
  // When the agent saw each answer: a loaded machine may end a Pump late.
  std::vector<std::chrono::steady_clock::time_point> answered;
  setup = [&answered](InviteAgent* a) {
    a->EnableSessionTimerAsRefresher(1800, 90);
    a->refresh = true;
    a->on_event = [&answered](int code, const TKSIPTransactionDescriptor&) {
      if (code == 29) answered.push_back(std::chrono::steady_clock::now());
    };
  };
  int port = 0;
  std::unique_ptr<sp_test::PeerProcess> tshark;
  auto sipp = Callee(std::string(TEST_SOURCE_DIR) + "/sipp/callee_timer.xml", "callee_timer", &port, &tshark);
  ASSERT_TRUE(capture_ready) << "the capture did not start: " << read_text(capture + ".log");
  ASSERT_TRUE(wait_for_port(*sipp, port, T().type == 1)) << Logs();
  InviteAgent* a = Call(port);
  ASSERT_TRUE(net.Pump([&] { return a->Saw(29); }, 15000)) << Logs();
  // The first 29 came from the answer to the initial INVITE, the second from the answer to the
  // refresh, which the agent sends without being asked by the test.
  ASSERT_TRUE(net.Pump([&] { return a->Count(29) >= 2 || a->IsEnded(); }, 15000)) << Logs();
  EXPECT_TRUE(a->Saw(KSIP_DI_E_SE_REFRESH));
  ASSERT_GE(answered.size(), 2u) << a->Events();
  int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(answered[1] - answered[0]).count();
  // Two thirds of 6 s is 4000 ms; the window allows 200 ms less and 1500 ms more for a slow
  // machine.
  EXPECT_GE(gap, 3800) << "two thirds of the 6 s session";
  EXPECT_LE(gap, 5500);
  ASSERT_EQ(a->Term(nullptr), 0);
  ASSERT_TRUE(Ends(*sipp)) << Logs();
  EXPECT_EQ(sipp->Status(), 0) << Logs();
  StopCapture(*tshark);
  // The first INVITE asks for 1800 s, the callee's answer cuts that to 6, and the refresh INVITE
  // carries the granted 6 instead of 1800.
  EXPECT_EQ(Fields("sip.Method == \"INVITE\"", "sip.Session-Expires"), "1800;refresher=uac\n6;refresher=uac\n");
  // The CSeq method keeps the 200 to the BYE out of the list.
  EXPECT_EQ(Fields("sip.Status-Code == 200 && sip.CSeq.method == \"INVITE\"", "sip.Session-Expires"),
            "6;refresher=uac\n6;refresher=uac\n");
}

TEST_P(InvitePeers, ReInviteRefusedWith491IsSentAgain) {
  ASSERT_TRUE(net.ready);
  options = KSIP_DIOPT_491;
  setup = [](InviteAgent* a) { a->resend_491 = true; };
  int port = 0;
  auto sipp = Callee(std::string(TEST_SOURCE_DIR) + "/sipp/callee_491.xml", "callee_491", &port);
  ASSERT_TRUE(wait_for_port(*sipp, port, T().type == 1)) << Logs();
  InviteAgent* a = Call(port);
  ASSERT_TRUE(net.Pump([&] { return a->Saw(29); }, 15000)) << Logs();
  // Sent only after the first 29, when the initial INVITE has been answered; the second 29 awaited
  // below is therefore that of the re-INVITE sent again after the 491.
  ASSERT_EQ(a->ReInvite(), 0);
  ASSERT_TRUE(net.Pump([&] { return a->Saw(KSIP_DI_E_491_RESEND); }, 10000)) << Logs();
  ASSERT_TRUE(net.Pump([&] { return a->Count(29) >= 2; }, 10000)) << Logs();
  EXPECT_TRUE(a->Saw(34));
  ASSERT_EQ(a->Term(nullptr), 0);
  ASSERT_TRUE(Ends(*sipp)) << Logs();
  EXPECT_EQ(sipp->Status(), 0) << Logs();
}

TEST_P(InvitePeers, RedirectedToTheThirdTarget) {
  ASSERT_TRUE(net.ready);
  options = KSIP_DIOPT_AUTO_REDIRECT;
  // The ports are written into the scenario files before any sipp runs, so they are chosen here
  // and kept, without Callee's change of port. They are drawn again until all three differ.
  int one = FreePort(), two = FreePort(), three = FreePort();
  while (two == one) two = FreePort();
  while (three == one || three == two) three = FreePort();
  std::string call_id = "redirect-" + std::to_string(getpid()) + "@127.0.0.1";
  std::string tag = "redir-" + std::to_string(getpid());
  // Replaces every occurrence of each key. The search restarts from the beginning after each
  // replacement, so a value must never contain its own key, or the loop would not end.
  auto fill = [&](const std::string& name, const std::string& out_name) {
    std::string text = read_text(std::string(TEST_SOURCE_DIR) + "/sipp/" + name);
    for (auto [key, value] : {std::pair<std::string, std::string>{"@TWO@", std::to_string(two)},
                              {"@THREE@", std::to_string(three)}, {"@CALLID@", call_id}, {"@TAG@", tag}})
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    std::string path = scratch_path(out_name + "_" + T().sipp + ".xml");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sipp opens it.
    std::ofstream(path) << text;
    return path;
  };
  auto s1 = Sipp(fill("redirect.xml", "redirect"), one, "redirect");
  auto s2 = Sipp(std::string(TEST_SOURCE_DIR) + "/sipp/busy.xml", two, "busy");
  auto s3 = Sipp(fill("answer_redirected.xml", "answer"), three, "answer");
  // All three must listen before the call starts, because the agent moves on to the later targets
  // by itself.
  for (auto [p, port] : {std::pair<sp_test::PeerProcess*, int>{s1.get(), one}, {s2.get(), two}, {s3.get(), three}})
    ASSERT_TRUE(wait_for_port(*p, port, T().type == 1)) << Logs();
  InviteAgent* a = Call(one, call_id, tag);
  ASSERT_TRUE(net.Pump([&] { return a->GetState() == CKSIPDialogInvite::kConnected || a->IsEnded(); }, 15000))
      << Logs();
  ASSERT_EQ(a->GetState(), CKSIPDialogInvite::kConnected);
  // One redirect leads from the first port to the second, the other on to the third, where the
  // transport port must end up.
  EXPECT_EQ(a->Count(KSIP_DI_E_REDIRECTED), 2);
  EXPECT_EQ(a->GetTransportPort(), three);
  ASSERT_EQ(a->Term(nullptr), 0);
  for (auto* p : {s1.get(), s2.get(), s3.get()}) {
    ASSERT_TRUE(Ends(*p)) << Logs();
    EXPECT_EQ(p->Status(), 0) << Logs();
  }
}

// The Via name becomes the suffix of the test name, UDP or TCP; gtest requires these suffixes to
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Transports, InvitePeers, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.via); });

}  // namespace
