// The call dialog against sipp over UDP and TCP: calls to the endpoint (answered with a
// re-INVITE and an UPDATE, offerless, cancelled, reliable 183 with PRACK), a call from
// it, a transfer by REFER to a second sipp, and INVITEs with Replaces for ringing and
// confirmed calls; each compared with the SIP ladder that sipp's message trace shows.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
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
// (it may or may not come) and retransmissions are left out.
std::string ladder(const std::string& trace) {
  std::istringstream in(trace);
  std::string line, out, last, step, cseq;
  char direction = 0;
  // Closes the message collected so far. In a step such as "< 100 " the word starts at offset 2,
  // which is where the 100 is looked for. last is updated for skipped messages too, so a message
  // counts as a repeat only when it directly follows its twin.
  auto flush = [&] {
    // A retransmission repeats the message before it (same start line and CSeq).
    if (!step.empty() && step.compare(2, 4, "100 ") != 0 && step + cseq != last) out += step;
    if (!step.empty()) last = step + cseq;
    step.clear();
    cseq.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool sent = line.find("message sent") != std::string::npos;
    if (sent || line.find("message received") != std::string::npos) {
      flush();
      direction = sent ? '>' : '<';
      continue;
    }
    // Text before the first marker is ignored, and so are blank lines, so the first line with
    // content after a marker is taken as the start line.
    if (!direction || line.empty()) continue;
    if (step.empty()) {
      // "SIP/2.0 180 Ringing" gives "180", the three characters from offset 8; "INVITE sip:..."
      // gives the text up to its first space.
      const std::string word =
          line.compare(0, 8, "SIP/2.0 ") == 0 ? line.substr(8, 3) : line.substr(0, line.find(' '));
      step = std::string(1, direction) + " " + word + " ";
    } else if (line.compare(0, 5, "CSeq:") == 0) {
      // The CSeq keeps neighbouring equal answers apart: in "> PRACK < 200 < 200 > ACK" one 200
      // answers the PRACK and the next the INVITE. By the step alone the second would be dropped
      // as a retransmission.
      cseq = line;
    }
  }
  // No marker follows the last message, so it has to be closed here or the ladder would lose its
  // final step.
  flush();
  return out;
}

// A capture of the endpoint's port (and a probe port, so that the start can be seen
// without sending the endpoint anything), bounded by its own duration and timeout(1).
class Capture {
 public:
  Capture(const std::string& file, int port) : m_file(file), m_port(port) {
    // A file left by an earlier run would otherwise be read by Ladder() if this capture never
    // starts.
    unlink(file.c_str());
    m_probe_port = sm_test::free_port();
    const int probe_port = m_probe_port;
    sp_test::PeerOptions o;
    o.limit = 45;
    o.output = file + ".log";
    o.nullInput = true;
    o.stopSignal = SIGINT;
    o.stopGraceMs = 3000;
    // With -w alone tshark prints no packet lines; -P brings them back and -l flushes each one,
    // which Probes() needs because it reads the log while the capture is running. The limit of 45
    // s leaves tshark time to stop by itself after 40 s.
    m_tshark = std::make_unique<sp_test::PeerProcess>(
        std::vector<std::string>{"tshark", "-i", "lo", "-a", "duration:40", "-f",
                                 "port " + std::to_string(port) + " or udp port " + std::to_string(probe_port), "-l",
                                 "-P", "-w", file},
        o);
    // Returns once the first probe is listed, or after 200 tries 50 ms apart, at least ten
    // seconds, when no capture runs. Ready() tells the two cases apart.
    Probe(0);
  }
  bool Ready() { return Probes() > 0; }
  // Probe datagrams until the capture shows more than seen of them: what came before
  // has then reached the capture too.
  void Probe(int seen) {
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(m_probe_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200 && Probes() <= seen; ++i) {
      sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      usleep(50000);
    }
    close(probe);
  }
  // Counts the UDP rows in tshark's printed summary. Other datagrams on the captured ports may be
  // listed the same way, so the number serves for comparison with an earlier count, not as the
  // number of probes sent.
  int Probes() {
    const std::string text = sm_test::ReadFile(m_file + ".log");
    int n = 0;
    for (size_t at = text.find(" UDP "); at != std::string::npos; at = text.find(" UDP ", at + 1)) ++n;
    return n;
  }
  // The ladder as sipp saw it: frames to the endpoint's port are sipp's ("> ").
  std::string Ladder() {
    // The current count is taken first, so with 3 rows listed the probing goes on until a fourth
    // shows up. After that the capture can be stopped without cutting off earlier SIP frames.
    Probe(Probes());
    m_tshark->Stop();
    const std::string p = std::to_string(m_port);
    // The port is a random free one, so both transports have to be mapped to SIP explicitly. Each
    // output line holds UDP port, TCP port and info text, separated by tabs.
    const std::string fields = sp_test::command_output(
        "timeout 20 tshark -r '" + m_file + "' -d udp.port==" + p + ",sip -d tcp.port==" + p +
        ",sip -Y sip -T fields -E separator=/t -e udp.dstport -e tcp.dstport -e _ws.col.Info 2>/dev/null");
    std::istringstream in(fields);
    std::string line, out, last;
    while (std::getline(in, line)) {
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      // One of the two port fields is empty, so joining them gives the port for either transport:
      // "5070" and "" over UDP, "" and "5070" over TCP.
      const std::string to_port = line.substr(0, a) + line.substr(a + 1, b - a - 1);
      const char direction = to_port == p ? '>' : '<';
      // One frame may carry several messages: "Request: BYE sip:... | Status: 200 OK".
      std::string info = line.substr(b + 1);
      for (size_t at = 0; at < info.size();) {
        size_t next = info.find(" | ", at);
        std::string item = info.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? info.size() : next + 3;
        std::string word;
        if (item.compare(0, 9, "Request: ") == 0) {
          // For "Request: BYE sip:..." the next space is at 12, so 12 - 9 = 3 characters are
          // taken: "BYE". An item of neither kind leaves word empty and is skipped below.
          word = item.substr(9, item.find(' ', 9) - 9);
        } else if (item.compare(0, 8, "Status: ") == 0) {
          word = item.substr(8, 3);
        }
        if (word.empty() || word == "100") continue;
        // No CSeq is at hand here, so two equal neighbouring steps become one. That suits the
        // ladder compared this way, the first call's, which has no such pair.
        const std::string step = std::string(1, direction) + " " + word + " ";
        // Retransmissions repeat the step before.
        if (step != last) out += step;
        last = step;
      }
    }
    return out;
  }

 private:
  std::string m_file;
  int m_port;
  int m_probe_port = 0;
  std::unique_ptr<sp_test::PeerProcess> m_tshark;
};

struct SippCall {
  const char* scenario;
  int status;         // the leg's first answer
  bool reliable;      // its provisional answers are reliable (100rel)
  const char* ready;  // the log line after which the test answers 200; null: never
  const char* ladder;
};

// The parameter is sipp's transport mode, "u1" for one UDP socket or "t1" for one TCP socket. It
// goes straight into sipp's -t option and into the file names.
class CallDialogSipp : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib.status, 0);
    sipconn_local[0].sip_text = "127.0.0.1";
    sipconn_local[0].sip.Resolve(4, "127.0.0.1", false);
    mkdir(TEST_BINARY_DIR, 0755);
  }
  std::string Base(const std::string& name) {
    // The transport and the process id in the name keep the two instances of a test, and test
    // programs running side by side, from writing to the same files.
    return std::string(TEST_BINARY_DIR) + "/pd_" + name + "_" + GetParam() + "_" + std::to_string(getpid());
  }
  // Starts one sipp whose output goes to base.log and whose message trace goes to base.msg. An
  // empty target makes it wait for a call instead of placing one. keys holds name and value in
  // turn, for the placeholders in the scenario.
  std::unique_ptr<sp_test::PeerProcess> Sipp(const std::string& scenario, int sipp_port, const std::string& target,
                                             const std::string& base,
                                             const std::vector<std::string>& keys = std::vector<std::string>()) {
    sp_test::PeerOptions o;
    o.limit = 40;
    o.nullInput = true;
    o.output = base + ".log";
    unlink((base + ".msg").c_str());
    // With -m 1 sipp exits after a single call, so the tests can wait for its end and read the
    // result from its exit status. Its own timeout of 30 s comes before the process limit of 40 s.
    std::vector<std::string> argv = {"sipp", "-sf", std::string(TEST_SOURCE_DIR) + "/sipp/" + scenario, "-t", GetParam(),
                                     "-m", "1", "-timeout", "30", "-nostdin", "-i", "127.0.0.1", "-p",
                                     std::to_string(sipp_port), "-trace_msg", "-message_file", base + ".msg"};
    for (size_t i = 0; i + 1 < keys.size(); i += 2) {
      argv.push_back("-key");
      argv.push_back(keys[i]);
      argv.push_back(keys[i + 1]);
    }
    if (!target.empty()) argv.push_back(target);
    return std::make_unique<sp_test::PeerProcess>(argv, o);
  }

  // Declared before lib, so the capture is in place when the library starts and is still there
  // when the library is destroyed.
  LogCapture log;
  Library lib;
};

// Each row gets a fresh account and stack. The test waits for the provisional answer in the log,
// sends the 200 when the row asks for it, and then compares sipp's exit status and trace with the
// expected ladder.
TEST_P(CallDialogSipp, CallsToTheEndpointFollowTheirLadder) {
  const SippCall calls[] = {
      {"call_reinvite_update.xml", 180, false, "response(180)",
       "> INVITE < 180 < 200 > ACK > INVITE < 200 > ACK > UPDATE < 200 > BYE < 200 "},
      {"call_offerless.xml", 180, false, "response(180)", "> INVITE < 180 < 200 > ACK > BYE < 200 "},
      {"call_cancel.xml", 180, false, nullptr, "> INVITE < 180 > CANCEL < 200 < 487 > ACK "},
      {"call_100rel_answer.xml", 183, true, "event 63 CALLED/Sent:PRACKresp",
       "> INVITE < 183 > PRACK < 200 < 200 > ACK > BYE < 200 "},
      {"call_100rel_offer.xml", 183, true, "event 63 CALLED/Sent:PRACKresp",
       "> INVITE < 183 > PRACK < 200 < 200 > ACK > BYE < 200 "},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.scenario);
    log.Clear();
    TestAccount account;
    account.status = c.status;
    const bool reliable = c.reliable;
    account.setup_leg = [reliable](TestLeg* leg) { leg->reliable = reliable; };
    const int port = sm_test::free_port();
    auto* stack = new KSeptSIPstack(&account, port, 0, 0, 4);
    if (c.reliable) stack->SetDialogFlags(KSIP_DIOPT_100REL);
    account.stack = stack;
    ASSERT_EQ(stack->Start(), 0);
    // Drops "call_" and keeps up to 12 characters, for example "reinvite_upd" or "100rel_answe".
    // The five results differ, so no row overwrites another's files.
    const std::string base = Base(std::string(c.scenario).substr(5, 12));
    // The first call's ladder is also read from the wire, once (over UDP): a capture
    // costs seconds.
    std::unique_ptr<Capture> capture;
    // The address comparison works because c is a reference into the array. The capture has to run
    // before sipp starts, or the first INVITE would be missing from the wire ladder.
    if (&c == &calls[0] && std::string(GetParam()) == "u1") capture = std::make_unique<Capture>(base + ".pcapng", port);
    auto sipp = Sipp(c.scenario, sm_test::free_port(), "127.0.0.1:" + std::to_string(port), base);
    ASSERT_TRUE(sipp->Started());
    ASSERT_TRUE(Library::Pump([&] { return log.Has(CKSString::Sprintf("response(%d)", c.status).GetString()); }, 20000))
        << log.Text();
    // The cancelled call has no ready text, as it must stay unanswered until sipp's CANCEL. The
    // reliable calls wait for the answer to the PRACK, so the 200 to the INVITE comes after it as
    // their ladders demand.
    if (c.ready) {
      ASSERT_TRUE(Library::Pump([&] { return log.Has(c.ready); }, 20000)) << log.Text();
      auto* dialog = dynamic_cast<SM_PhoneDialog*>(account.dialogs.at(0));
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->RespondToINVITE(200, false), 0);
    }
    EXPECT_TRUE(Library::Pump([&] { return sipp->Ended(); }, 40000));
    EXPECT_EQ(sipp->Status(), 0) << sp_test::command_output("cat '" + base + ".log'") << log.Text();
    EXPECT_EQ(ladder(sm_test::ReadFile(base + ".msg")), c.ladder);
    if (capture && capture->Ready()) {
      EXPECT_EQ(capture->Ladder(), c.ladder);
    } else if (capture) {
      std::cout << "[ NOTE ] no capture on lo (tshark missing or not allowed): wire ladder not compared\n";
    }
    // The dialogs were created on this stack, so it is deleted only after the wait for the last of
    // them to go.
    EXPECT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 8000)) << log.Text();
    delete stack;
  }
}

TEST_P(CallDialogSipp, CallsFromTheEndpointFollowTheirLadder) {
  struct {
    const char* scenario;
    bool reliable;  // 100rel on: the answer comes in a reliable 183
    const char* ladder;
  } calls[] = {
      {"answer_call.xml", false, "< INVITE > 180 > 200 < ACK < BYE > 200 "},
      {"answer_100rel.xml", true, "< INVITE > 183 < PRACK > 200 > 200 < ACK < BYE > 200 "},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.scenario);
    log.Clear();
    TestAccount account;
    const int port = sm_test::free_port();
    auto* stack = new KSeptSIPstack(&account, port, 0, 0, 4);
    if (c.reliable) stack->SetDialogFlags(KSIP_DIOPT_100REL);
    account.stack = stack;
    ASSERT_EQ(stack->Start(), 0);
    const int sipp_port = sm_test::free_port();
    const bool tcp = std::string(GetParam()) == "t1";
    // The first 11 characters, "answer_call" and "answer_100r", are enough to keep the two rows'
    // files apart.
    const std::string base = Base(std::string(c.scenario).substr(0, 11));
    auto sipp = Sipp(c.scenario, sipp_port, "", base);
    ASSERT_TRUE(sipp->Started());
    // sipp must have bound its port before the endpoint calls, since a TCP connection to a port
    // without a listener is refused at once.
    ASSERT_TRUE(Library::Pump([&] { return sp_test::loopback_port_taken(sipp_port, !tcp); }, 10000));

    auto* dialog = new SM_PhoneDialog(stack, 0);
    auto* leg = new TestLeg(990, 7);
    dialog->SetLeg(leg);
    CKSString host, via, contact;
    int hop_port = 0, type = 0;
    CKSIPWEndPoint from, to;
    CKSIPWURI uri;
    const std::string dest = "sipp@127.0.0.1:" + std::to_string(sipp_port) + (tcp ? ";transport=tcp" : "");
    // Works out the next hop, transport type, Via, From, To and request URI from the destination
    // text. BuildContact and InitiateCall below take these results, so this call has to come first
    // and succeed.
    ASSERT_EQ(stack->dialogParams(&account, nullptr, dest.c_str(), host, hop_port, type, via, from, nullptr, to,
                                  nullptr, uri, nullptr),
              0);
    stack->BuildContact(contact, "1001", type, nullptr);
    ASSERT_EQ(dialog->InitiateCall(&uri, &from, &to, contact.GetString(), via.GetString(), "application/sdp",
                                   sm_test::local_sdp_text(), nullptr, type, host.GetString(), hop_port),
              0);
    ASSERT_TRUE(Library::Pump([&] { return leg->acked == 1; }, 20000)) << log.Text();
    // The answer came once: in the reliable 183 when there was one, else in the 200.
    ASSERT_EQ(leg->remote.size(), 1u) << log.Text();
    if (c.reliable) {
      // The 200 brings SDP again after the answer in the reliable 183. It is logged and ignored,
      // which is why the leg still has a single remote description.
      EXPECT_TRUE(log.Has("offer-in-INVITE(answer-in-100rel), new SDP(ver=1) ignored")) << log.Text();
    }
    EXPECT_EQ(dialog->EndCall(&account), 0);
    EXPECT_TRUE(Library::Pump([&] { return sipp->Ended(); }, 40000));
    EXPECT_EQ(sipp->Status(), 0) << sp_test::command_output("cat '" + base + ".log'") << log.Text();
    EXPECT_EQ(ladder(sm_test::ReadFile(base + ".msg")), c.ladder);
    EXPECT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 8000)) << log.Text();
    delete stack;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, CallDialogSipp, ::testing::Values("u1", "t1"));


// The endpoint stack of one account and the first sipp's call to it, answered.
class TwoSipps : public CallDialogSipp {
 protected:
  // Each test calls this first, because Target() and the account's stack pointer depend on it. If
  // it fails early, TearDown still works: deleting a null stack does nothing.
  void Start() {
    port = sm_test::free_port();
    stack = new KSeptSIPstack(&account, port, 0, 0, 4);
    account.stack = stack;
    account.status = 180;
    ASSERT_EQ(stack->Start(), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 8000)) << log.Text();
    delete stack;
  }
  // Waits for one sipp to end and judges it by exit status and ladder. These are EXPECT checks, so
  // after a mismatch the test goes on to the other sipp.
  void Finish(sp_test::PeerProcess& sipp, const std::string& base, const std::string& expected) {
    EXPECT_TRUE(Library::Pump([&] { return sipp.Ended(); }, 40000));
    EXPECT_EQ(sipp.Status(), 0) << sp_test::command_output("cat '" + base + ".log'") << log.Text();
    EXPECT_EQ(ladder(sm_test::ReadFile(base + ".msg")), expected);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }
  TestAccount account;
  KSeptSIPstack* stack = nullptr;
  int port = 0;
};

TEST_P(TwoSipps, AReferredCallGoesToTheSecondSippAndIsReported) {
  Start();
  const bool tcp = std::string(GetParam()) == "t1";
  const int bob_port = sm_test::free_port();
  const std::string bob_base = Base("bob");
  auto bob = Sipp("answer_transfer.xml", bob_port, "", bob_base);
  // The second sipp must be listening before the first one sends its REFER, because the endpoint
  // then calls this port.
  ASSERT_TRUE(Library::Pump([&] { return sp_test::loopback_port_taken(bob_port, !tcp); }, 10000));
  const std::string base = Base("refer");
  auto alice = Sipp("call_refer.xml", sm_test::free_port(), Target(), base, {"bob_port", std::to_string(bob_port)});
  ASSERT_TRUE(Library::Pump([&] { return log.Has("response(180)"); }, 20000)) << log.Text();
  auto* dialog = dynamic_cast<SM_PhoneDialog*>(account.dialogs.at(0));
  ASSERT_NE(dialog, nullptr);
  // Fetched now because the transfer takes the leg away from this dialog; the pointer is used
  // below to find the dialog that holds it afterwards.
  TestLeg* leg = account.legs.at(0);
  EXPECT_EQ(dialog->RespondToINVITE(200, false), 0);
  // The two NOTIFYs report the progress of the new call while the first sipp is still in its own
  // call; its BYE comes after both.
  Finish(*alice, base, "> INVITE < 180 < 200 > ACK > REFER < 202 < NOTIFY > 200 < NOTIFY > 200 > BYE < 200 ");
  EXPECT_TRUE(log.Has("-- SIPconnector[")) << log.Text();
  // The transfer call holds the leg now; it ends it.
  SM_PhoneDialog* transfer = leg->GetDialog();
  ASSERT_NE(transfer, nullptr);
  EXPECT_NE(transfer, dialog);
  EXPECT_EQ(transfer->EndCall(&account), 0);
  Finish(*bob, bob_base, "< INVITE > 180 > 200 < ACK < BYE > 200 ");
}

TEST_P(TwoSipps, ReplacesTakesOverARingingOrAConfirmedCall) {
  Start();
  struct {
    const char* first;
    const char* second;
    bool answer;
    const char* first_ladder;
    const char* second_ladder;
  } cases[] = {
      {"call_ringing_replaced.xml", "call_replaces_ringing.xml", false, "> INVITE < 180 < 487 > ACK ",
       "> INVITE < 183 > CANCEL < 200 < 487 > ACK "},
      {"call_confirmed_replaced.xml", "call_replaces_confirmed.xml", true, "> INVITE < 180 < 200 > ACK < BYE > 200 ",
       "> INVITE < 200 > ACK > BYE < 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    log.Clear();
    // Both cases share one account, whose list of dialogs keeps growing, so the new call's
    // position is the size before it arrives.
    const size_t index = account.dialogs.size();
    const std::string base = Base(std::string(c.first).substr(5, 9));
    auto first = Sipp(c.first, sm_test::free_port(), Target(), base);
    ASSERT_TRUE(Library::Pump([&] { return log.Has("response(180)"); }, 20000)) << log.Text();
    auto* dialog = dynamic_cast<SM_PhoneDialog*>(account.dialogs.at(index));
    ASSERT_NE(dialog, nullptr);
    // The dialog goes during the run.
    const std::string replaced = "Replaces: Dialog[" + std::to_string(dialog->GetDialogId()) + "]";
    if (c.answer) {
      EXPECT_EQ(dialog->RespondToINVITE(200, false), 0);
      // The ACK must have arrived before the second INVITE is sent, or the call to be replaced
      // would not be confirmed yet.
      ASSERT_TRUE(Library::Pump([&] { return log.Has("event 26 CONNECTED/ACK"); }, 20000)) << log.Text();
    }
    const std::string second_base = Base(std::string(c.second).substr(5, 13));
    // The tags are named from the endpoint's side: its local tag is the to-tag of Replaces and the
    // remote tag is the from-tag. They are read here, while the dialog still exists.
    auto second = Sipp(c.second, sm_test::free_port(), Target(), second_base,
                       {"rcid", dialog->GetCallId().GetString(), "rtotag", dialog->GetLocalTag().GetString(),
                        "rfromtag", dialog->GetRemoteTag().GetString()});
    Finish(*first, base, c.first_ladder);
    Finish(*second, second_base, c.second_ladder);
    EXPECT_TRUE(log.Has(replaced)) << log.Text();
    if (c.answer) {
      EXPECT_TRUE(log.Has("-- SIPconnector[")) << log.Text();
    }
    ASSERT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 8000)) << log.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoSipps, ::testing::Values("u1", "t1"));

}  // namespace
