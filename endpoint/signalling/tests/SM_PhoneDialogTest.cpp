// The call dialog against a peer on loopback UDP (and TCP for a transfer), with the
// test account and test leg: the event table, offer/answer placement and transfer.
#include "signalling/SM_PhoneDialog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "signalling/KSeptSIPstack.h"
#include "signalling/sipconn_glue.h"
#include "sm_stack_fixture.h"
#include "sm_test_account.h"
#include "sm_test_leg.h"

namespace {

using sm_test::Library;
using sm_test::LogCapture;
using sm_test::TestAccount;
using sm_test::TestLeg;

// Sends SIP messages built as text and checks what the dialog under test answers, logs and hands
// to its leg. CallDialog and OutgoingCall run a stack against a Peer, which holds one call's
// identifiers and keeps messages until a test asks for them; the version given to sdp_body tells a
// new description from a repeated one. Offer tracking, SDP search and the splitting of refer
// targets are tested directly, without a peer. TearDown fails while dialogs are live, so a test
// has to bring its calls to an end, with the ACKs and BYE answers this takes.
std::string sdp_body(int version) {
  return "v=0\r\no=peer 1 " + std::to_string(version) +
         " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 7000 RTP/AVP 0\r\n"
         "a=rtpmap:0 PCMU/8000\r\n";
}

// The value of a header of a message text, empty when none.
std::string header(const std::string& m, const std::string& name) {
  // The line break in front and the colon behind make this match whole names, so "To" does not
  // find "Refer-To". The comparison is case-sensitive and the first such header wins.
  size_t at = m.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the CRLF, the name and the colon; for "To" that is 2 + 2 + 1 = 5 characters.
  at += name.size() + 3;
  while (at < m.size() && m[at] == ' ') ++at;
  return m.substr(at, m.find("\r\n", at) - at);
}

// Takes the text after ";tag=" up to the next parameter, a closing bracket or the end:
// "<sip:a@h>;tag=12;x=1" gives "12". Without a tag the result is empty, which Peer treats as not
// known yet.
std::string tag_of(const std::string& value) {
  size_t at = value.find(";tag=");
  if (at == std::string::npos) return "";
  at += 5;
  size_t end = value.find_first_of(";>", at);
  return value.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string body_of(const std::string& m) {
  size_t at = m.find("\r\n\r\n");
  return at == std::string::npos ? "" : m.substr(at + 4);
}

// One SIP peer on loopback UDP with one call at a time: it builds the requests of its
// side of the dialog, answers the stack's requests and keeps what it received.
class Peer {
 public:
  explicit Peer(int stack_port) : stack_port(stack_port) {}

  // The identifiers that belong to one call. With Save and Restore a test switches between two
  // calls on the same socket; the branch counter and the kept messages are not part of it and stay
  // shared.
  struct Call {
    std::string call_id, local_tag, branch;
    int cseq;
  };
  Call Save() const { return {call_id, local_tag, branch, cseq}; }
  void Restore(const Call& c) {
    call_id = c.call_id;
    local_tag = c.local_tag;
    branch = c.branch;
    cseq = c.cseq;
  }
  // The empty tag lets the next response supply the stack's tag, and the zero makes the first
  // request of the call carry CSeq 1.
  void NewCall(const std::string& id) {
    call_id = id;
    local_tag = "";
    cseq = 0;
  }
  // Builds a request of the current call. A with_cseq of 0 takes the next number; ACK and CANCEL
  // have to pass the number of their INVITE instead, because they must not advance the count.
  std::string Build(const std::string& method, const std::string& body = "", const std::string& extra = "",
                    int with_cseq = 0) {
    if (with_cseq == 0) with_cseq = ++cseq;
    // A CANCEL keeps the branch of the request before it, since that is how the stack finds the
    // INVITE to cancel. Other requests get a new branch from a counter that is never reset.
    if (method != "ACK" && method != "CANCEL") branch = "z9hG4bK" + call_id + "-" + std::to_string(++branches);
    // The ACK of a 2xx is a transaction of its own and takes a new branch. The ACK of a rejection
    // must repeat the INVITE's branch; tests ask for that with ack_same_branch, and no request
    // with a new branch may be built in between.
    if (method == "ACK" && !ack_same_branch) branch = "z9hG4bK" + call_id + "-a" + std::to_string(++branches);
    const std::string p = std::to_string(udp.port);
    // The From tag is "pt-" plus the Call-ID, so tests can write it into a Replaces header without
    // looking it up. The To tag is left out until the stack's tag is known, which makes the first
    // INVITE open a new dialog.
    std::string m = method + " sip:1001@127.0.0.1:" + std::to_string(stack_port) + " SIP/2.0\r\n" +
                    "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=" + branch + "\r\n" + "Max-Forwards: 70\r\n" +
                    "From: <sip:peer@127.0.0.1:" + p + ">;tag=pt-" + call_id + "\r\n" + "To: <sip:1001@127.0.0.1:" +
                    std::to_string(stack_port) + ">" + (local_tag.empty() ? "" : ";tag=" + local_tag) + "\r\n" +
                    "Call-ID: " + call_id + "\r\n" + "CSeq: " + std::to_string(with_cseq) + " " + method + "\r\n" +
                    "Contact: <sip:peer@127.0.0.1:" + p + ">\r\n" + extra;
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return m;
  }
  void Send(const std::string& m) { ASSERT_TRUE(udp.Send(m, stack_port)); }
  // The next message starting with start (others are kept in seen); empty on time-out.
  std::string Expect(const std::string& start, int ms = 4000) {
    // Messages kept by earlier calls are searched first, in the order of their arrival, so a test
    // may ask for two answers in another order than they came.
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i].compare(0, start.size(), start) == 0) {
        std::string m = seen[i];
        seen.erase(seen.begin() + static_cast<long>(i));
        return Took(m);
      }
    // The limit covers only the wait for new messages. Tests that expect nothing to come pass 300
    // ms and so pay just that time for the check.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::string m = udp.Receive(100);
      if (m.empty()) continue;
      if (m.compare(0, start.size(), start) == 0) return Took(m);
      seen.push_back(m);
    }
    return "";
  }
  // A 200 (or code) answer to a request the stack sent.
  void Answer(const std::string& request, int code = 200, const std::string& body = "") {
    std::string m = "SIP/2.0 " + std::to_string(code) + " " + (code == 200 ? "OK" : "Status") + "\r\n";
    // Via, From, To, Call-ID and CSeq are copied unchanged so that the stack can match the answer
    // to its request. The To already has its tag here, because these requests belong to an
    // existing dialog.
    for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"}) m += std::string(h) + ": " + header(request, h) + "\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Contact: <sip:peer@127.0.0.1:" + std::to_string(udp.port) + ">\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Send(m);
  }
  // A response to an INVITE the stack sent, with a To tag of the peer.
  void AnswerInvite(const std::string& invite, int code, const std::string& body = "", const std::string& extra = "") {
    std::string m = "SIP/2.0 " + std::to_string(code) + " Status\r\n";
    for (const char* h : {"Via", "From", "Call-ID", "CSeq"}) m += std::string(h) + ": " + header(invite, h) + "\r\n";
    // The To of a first INVITE has no tag, so one is added. It is the same for each answer, so a
    // 183 and a following 487 or 200 belong to one dialog.
    m += "To: " + header(invite, "To") + ";tag=callee\r\n" + extra;
    m += "Contact: <sip:peer@127.0.0.1:" + std::to_string(udp.port) + ">\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Send(m);
  }

  sm_test::UdpPeer udp;
  int stack_port;
  std::string call_id;
  std::string local_tag;
  std::string branch;
  int cseq = 0;
  int branches = 0;
  bool ack_same_branch = false;
  std::vector<std::string> seen;

 private:
  // Learns the stack's tag from the first response that a test takes and that has one. A response
  // without a tag leaves the field empty, so the next one is tried.
  std::string Took(const std::string& m) {
    if (local_tag.empty() && m.compare(0, 8, "SIP/2.0 ") == 0) local_tag = tag_of(header(m, "To"));
    return m;
  }
};

class CallDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib.status, 0);
    sipconn_local[0].sip_text = "127.0.0.1";
    sipconn_local[0].sip.Resolve(4, "127.0.0.1", false);
    account.status = 180;
    port = sm_test::free_port();
    stack = new KSeptSIPstack(&account, port, 0, 0, 4);
    account.stack = stack;
    ASSERT_EQ(stack->Start(), 0);
    // Made after the stack has started, because it sends to the stack's port; the peer's own port
    // comes from its socket.
    peer = new Peer(port);
  }
  void TearDown() override {
    // The wait has to come before the deletes: the dialogs still work on the stack, and the peer's
    // socket receives what they send while ending.
    EXPECT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 3000)) << "dialogs left\n" << log.Text();
    delete peer;
    delete stack;
  }
  SM_PhoneDialog* Dialog(size_t i = 0) {
    // Null for an index past the end as well as for a dialog of another class, so the result is
    // checked before it is used in doubtful cases.
    return i < account.dialogs.size() ? dynamic_cast<SM_PhoneDialog*>(account.dialogs[i]) : nullptr;
  }
  TestLeg* Leg(size_t i = 0) { return i < account.legs.size() ? account.legs[i] : nullptr; }
  // An incoming call up to its 180.
  std::string Ring(const std::string& id, const std::string& body = sdp_body(1), const std::string& extra = "") {
    peer->NewCall(id);
    // The INVITE text is also kept in the fixture. An empty body makes the call offerless, and
    // extra can add complete header lines such as Replaces.
    invite = peer->Build("INVITE", body, extra);
    peer->Send(invite);
    return peer->Expect("SIP/2.0 180");
  }
  // The call answered and acknowledged.
  void Connect(const std::string& id) {
    // An ASSERT in a helper leaves only the helper, not the test that called it; the failure is
    // recorded all the same.
    ASSERT_NE(Ring(id), "");
    // The call just rung is the last in the account's list, so this also works after earlier
    // calls.
    ASSERT_EQ(Dialog(account.dialogs.size() - 1)->RespondToINVITE(200, false), 0);
    ASSERT_NE(peer->Expect("SIP/2.0 200"), "");
    // The ACK repeats the number of the INVITE, still in cseq because no request was built since.
    peer->Send(peer->Build("ACK", "", "", peer->cseq));
    ASSERT_TRUE(Library::Pump([&] { return log.Has("event 26 CONNECTED/ACK"); }, 3000)) << log.Text();
  }
  // Hangs up from the peer.
  void Bye() {
    peer->Send(peer->Build("BYE"));
    EXPECT_NE(peer->Expect("SIP/2.0 200"), "");
  }

  LogCapture log;
  Library lib;
  TestAccount account;
  KSeptSIPstack* stack = nullptr;
  Peer* peer = nullptr;
  int port = 0;
  std::string invite;
};

TEST_F(CallDialog, AnIncomingCallRingsIsAnsweredAndAnswersItsRequests) {
  const std::string ringing = Ring("in-1");
  ASSERT_NE(ringing, "") << log.Text();
  // The leg holds 183 as the first SDP code: a 180 carries none.
  EXPECT_EQ(header(ringing, "Content-Length"), "0");
  SM_PhoneDialog* dialog = Dialog();
  TestLeg* leg = Leg();
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(dialog->Leg(), static_cast<SmCallLeg*>(leg));
  EXPECT_EQ(dialog->MinSDPCode(), 183);
  EXPECT_EQ(leg->accepted, 1);
  EXPECT_EQ(leg->history.front(), "<< INVITE");
  const std::string id = std::to_string(dialog->GetDialogId());
  EXPECT_TRUE(log.Has("SIPdialog[" + id + "] event 12 INVITE (re:INVITE)\n")) << log.Text();
  EXPECT_TRUE(log.Has("SIPdialog[" + id + "] INVITE sip:1001@127.0.0.1:")) << log.Text();
  EXPECT_TRUE(log.Has("offer-in-INVITE, RemoteSDP(ver=1,offer)")) << log.Text();

  ASSERT_EQ(dialog->RespondToINVITE(200, false), 0);
  const std::string ok = peer->Expect("SIP/2.0 200");
  EXPECT_NE(body_of(ok).find("o=- 7 1 IN IP4"), std::string::npos) << ok;
  peer->Send(peer->Build("ACK", "", "", peer->cseq));
  ASSERT_TRUE(Library::Pump([&] { return leg->acked == 1; }, 3000)) << log.Text();

  // OPTIONS and INFO are accepted within the call; MESSAGE stands for a method the dialog does not
  // handle, which is refused with 501 and logged.
  struct {
    const char* method;
    const char* status;
    const char* logged;
  } requests[] = {
      {"OPTIONS", "SIP/2.0 200", nullptr},
      {"INFO", "SIP/2.0 200", nullptr},
      {"MESSAGE", "SIP/2.0 501", "Method not implemented, rejected\n"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method);
    peer->Send(peer->Build(r.method));
    EXPECT_NE(peer->Expect(r.status), "") << log.Text();
    if (r.logged) {
      EXPECT_TRUE(log.Has(r.logged)) << log.Text();
    }
  }
  // An ACK event without transaction is only logged.
  const size_t lines = leg->history.size();
  EXPECT_EQ(dialog->OnDialogEventResult(26, nullptr), 0);
  EXPECT_TRUE(log.Has("(no transaction, ACK ignored)"));
  EXPECT_EQ(leg->history.size(), lines);

  // The server transaction's time-out in the call: BYE with cause 408 and the time.
  TKSIPTransactionDescriptor none;
  // The time-out event is handed in directly, which saves the test from waiting for a real
  // transaction to run out.
  dialog->OnDialogEventResult(40, &none);
  EXPECT_TRUE(log.Has("SIPdialog[" + id + "] event 40 CONNECTED/TimeoutST at T\n")) << log.Text();
  const std::string bye = peer->Expect("BYE ");
  EXPECT_EQ(header(bye, "Reason"), "SIP;cause=408;text=\"timeout-ST\"") << bye;
  // Without this answer the BYE would stay open and the dialog might outlast the wait in TearDown.
  peer->Answer(bye);
}

TEST_F(CallDialog, AReInviteDropsTheInviteStillWaitingForItsAckAndRefersWaitWith491) {
  ASSERT_NE(Ring("re-1"), "");
  SM_PhoneDialog* dialog = Dialog();
  TestLeg* leg = Leg();
  ASSERT_EQ(dialog->RespondToINVITE(200, false), 0);
  ASSERT_NE(peer->Expect("SIP/2.0 200"), "");
  // No ACK: the re-INVITE finds the first INVITE's transaction still waiting.
  peer->Send(peer->Build("INVITE", sdp_body(2)));
  // The first 200 was taken above and its ACK never sent, so the CSeq check is needed to show that
  // this is the answer to the second INVITE and not a repeat of the first.
  const std::string ok = peer->Expect("SIP/2.0 200");
  ASSERT_NE(ok, "") << log.Text();
  EXPECT_EQ(header(ok, "CSeq"), "2 INVITE");
  EXPECT_EQ(log.Count("WARNING: assuming ACK was lost, dropping TRN["), 1) << log.Text();
  EXPECT_TRUE(log.Has("offer-in-INVITE, RemoteSDP(ver=2,offer)")) << log.Text();
  // The only ACK so far, which is why the leg's count is 1 although two INVITEs were answered.
  peer->Send(peer->Build("ACK", "", "", 2));
  ASSERT_TRUE(Library::Pump([&] { return leg->acked == 1; }, 3000));

  // An INVITE handed over as an in-dialog request is refused.
  leg->check_reinvite = [&] {
    TKSIPTransactionDescriptor current = dialog->CurrentInfo();
    dialog->OnDialogEventResult(24, &current);
    return 488;
  };
  peer->Send(peer->Build("INVITE", sdp_body(3)));
  EXPECT_NE(peer->Expect("SIP/2.0 500"), "");
  EXPECT_TRUE(log.Has("Incorrect event for this method\n"));
  peer->Send(peer->Build("ACK", "", "", 3));
  leg->check_reinvite = nullptr;

  // While a re-INVITE waits for the leg's description, a REFER gets 491.
  leg->sdp_ready = false;
  peer->Send(peer->Build("INVITE", sdp_body(4)));
  ASSERT_TRUE(Library::Pump([&] { return leg->queued == 200; }, 3000)) << log.Text();
  peer->Send(peer->Build("REFER", "", "Refer-To: <sip:bob@127.0.0.1:9>\r\n"));
  EXPECT_NE(peer->Expect("SIP/2.0 491"), "") << log.Text();
  EXPECT_EQ(leg->refer_result, -1);
  Bye();
}

TEST_F(CallDialog, CancelGets200And487AndARingingCallIsDeclined) {
  ASSERT_NE(Ring("cancel-1"), "");
  // The CANCEL already shares the INVITE's branch; the flag makes the ACK of the 487 share it too.
  peer->ack_same_branch = true;
  peer->Send(peer->Build("CANCEL", "", "", peer->cseq));
  // A cancelled call yields two final answers, told apart by CSeq: the 200 belongs to the CANCEL
  // and the 487 to the INVITE, both with number 1.
  const std::string cancel_ok = peer->Expect("SIP/2.0 200");
  EXPECT_EQ(header(cancel_ok, "CSeq"), "1 CANCEL");
  const std::string terminated = peer->Expect("SIP/2.0 487");
  EXPECT_EQ(header(terminated, "CSeq"), "1 INVITE") << log.Text();
  EXPECT_TRUE(log.Has("event 16 CALLED/CANCELED")) << log.Text();
  peer->Send(peer->Build("ACK", "", "", 1));

  ASSERT_NE(Ring("decline-1"), "");
  // Ending an incoming call that has not been answered sends a rejection, here 603, instead of a
  // BYE. Index 1 is the second call of this test.
  EXPECT_EQ(Dialog(1)->EndCall(&account), 0);
  const std::string declined = peer->Expect("SIP/2.0 603");
  EXPECT_NE(declined, "") << log.Text();
  peer->Send(peer->Build("ACK", "", "", 1));

  // A rejection never carries SDP.
  account.status = 486;
  peer->NewCall("busy-1");
  peer->Send(peer->Build("INVITE", sdp_body(1)));
  const std::string busy = peer->Expect("SIP/2.0 486");
  EXPECT_EQ(header(busy, "Content-Length"), "0") << busy;
  EXPECT_TRUE(log.Has(" -- rejected 486")) << log.Text();
  peer->Send(peer->Build("ACK", "", "", 1));
}

TEST_F(CallDialog, AnOfferlessInviteGetsTheOfferIn200AndAnAckWithoutAnswerEndsTheCall) {
  ASSERT_NE(Ring("offerless-1", ""), "");
  SM_PhoneDialog* dialog = Dialog();
  TestLeg* leg = Leg();
  EXPECT_EQ(leg->reuses, std::vector<bool>{false});
  ASSERT_EQ(dialog->RespondToINVITE(200, false), 0);
  const std::string ok = peer->Expect("SIP/2.0 200");
  EXPECT_NE(body_of(ok).find("m=audio 9000"), std::string::npos) << ok;
  // The offer went out in the 200, so the ACK has to bring the answer. The ACK sent next has no
  // body, and the dialog ends the call with cause 411.
  EXPECT_EQ(dialog->OfferState(), SM_OFFER_200);
  peer->Send(peer->Build("ACK", "", "", 1));
  const std::string bye = peer->Expect("BYE ");
  EXPECT_EQ(header(bye, "Reason"), "SIP;cause=411") << log.Text();
  EXPECT_TRUE(log.Has("] rejected 411 ")) << log.Text();
  peer->Answer(bye);
}

// Outgoing calls from the leg's side: the stack calls the peer.
class OutgoingCall : public CallDialog {
 protected:
  // Places one call to the peer and hands back both the dialog and its leg. The checks inside are
  // EXPECT, since the fatal ASSERT macros can only stand in functions that return void.
  SM_PhoneDialog* Call(TestLeg** leg_out) {
    auto* dialog = new SM_PhoneDialog(stack, 0);
    // The counter goes up before it is added, so the legs of one test are numbered 901, 902 and so
    // on.
    auto* leg = new TestLeg(900 + static_cast<int>(++calls), 7);
    dialog->SetLeg(leg);
    CKSString host, via;
    int hop_port = 0, type = 0;
    CKSIPWEndPoint from, to;
    CKSIPWURI uri;
    const std::string dest = "peer@127.0.0.1:" + std::to_string(peer->udp.port);
    EXPECT_EQ(stack->dialogParams(&account, nullptr, dest.c_str(), host, hop_port, type, via, from, nullptr, to,
                                  nullptr, uri, nullptr),
              0);
    CKSString contact;
    stack->BuildContact(contact, "1001", type, nullptr);
    EXPECT_EQ(dialog->InitiateCall(&uri, &from, &to, contact.GetString(), via.GetString(), "application/sdp",
                                   sm_test::local_sdp_text(), nullptr, type, host.GetString(), hop_port),
              0);
    *leg_out = leg;
    return dialog;
  }
  size_t calls = 0;
};

TEST_F(OutgoingCall, ACallIsResentOnceCanceledOrDroppedAndHungUp) {
  TestLeg* leg = nullptr;
  SM_PhoneDialog* dialog = Call(&leg);
  std::string first = peer->Expect("INVITE ");
  ASSERT_NE(first, "") << log.Text();
  EXPECT_TRUE(log.Has("initiate(sip:peer@127.0.0.1:" + std::to_string(peer->udp.port) + "), offer-in-INVITE\n"))
      << log.Text();
  EXPECT_EQ(leg->history.front(), ">> 6 text");
  // The challenged INVITE goes once more; a second time nothing is sent.
  EXPECT_EQ(dialog->ResendINVITE("application/sdp", sm_test::local_sdp_text(), nullptr), 0);
  EXPECT_EQ(header(peer->Expect("INVITE "), "CSeq"), "2 INVITE");
  EXPECT_EQ(dialog->ResendINVITE("application/sdp", sm_test::local_sdp_text(), nullptr), -1);
  EXPECT_EQ(peer->Expect("INVITE ", 300), "");
  // Before any provisional response the INVITE cannot be cancelled: the dialog drops it.
  const int live = SM_PhoneDialog::Live();
  EXPECT_EQ(dialog->EndCall(&account), 0);
  EXPECT_TRUE(log.Has("drop TRN[")) << log.Text();
  EXPECT_TRUE(Library::Pump([&] { return SM_PhoneDialog::Live() == live - 1; }, 2000));

  // Ringing with an unreliable 183 and SDP: the answer goes early to the leg.
  dialog = Call(&leg);
  std::string invite2 = peer->Expect("INVITE ");
  // Once a provisional answer has arrived, ending the call means a CANCEL. The peer then has to
  // answer twice, the CANCEL with 200 and the INVITE with 487, and the stack acknowledges the
  // latter.
  peer->AnswerInvite(invite2, 183, sdp_body(1));
  ASSERT_TRUE(Library::Pump([&] { return leg->early.size() == 1; }, 3000)) << log.Text();
  EXPECT_TRUE(log.Has("RemoteSDP(ver=1,NR)")) << log.Text();
  EXPECT_EQ(dialog->EndCall(&account), 0);
  const std::string cancel = peer->Expect("CANCEL ");
  ASSERT_NE(cancel, "") << log.Text();
  peer->Answer(cancel);
  peer->AnswerInvite(invite2, 487);
  EXPECT_NE(peer->Expect("ACK "), "");

  // Answered: the ACK goes, and the hang-up is a BYE with cause 200.
  dialog = Call(&leg);
  std::string invite3 = peer->Expect("INVITE ");
  peer->AnswerInvite(invite3, 200, sdp_body(1));
  EXPECT_NE(peer->Expect("ACK "), "") << log.Text();
  ASSERT_TRUE(Library::Pump([&] { return leg->acked == 1; }, 3000));
  ASSERT_EQ(leg->remote.size(), 1u);
  // The offer was in the INVITE, so the description from the 200 has to reach the leg marked as an
  // answer.
  EXPECT_EQ(leg->remote[0]->m_is_offer, 0);
  EXPECT_EQ(dialog->EndCall(&account), 0);
  const std::string bye = peer->Expect("BYE ");
  EXPECT_EQ(header(bye, "Reason"), "SIP;cause=200");
  peer->Answer(bye);
}


// A message text parsed into a message that outlives the call.
struct Parsed {
  // The parser gets a writable copy that ends in a zero byte, while the length passed leaves that
  // byte out. buffer is declared before message and is therefore destroyed after it.
  explicit Parsed(const std::string& text) : buffer(text.begin(), text.end()) {
    buffer.push_back('\0');
    message.Parse(buffer.data(), static_cast<int>(text.size()));
  }
  std::vector<char> buffer;
  CKSIPWMessage message;
};

// Gives a complete response, with the Content-Type line left out when no type is passed. Its CSeq
// names INVITE throughout, also when TrackOffer is told that the message is a PRACK or UPDATE:
// there the context argument decides.
std::string response_with(const std::string& content_type, const std::string& body, int code = 200) {
  return "SIP/2.0 " + std::to_string(code) + " OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK1\r\n"
         "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>;tag=2\r\nCall-ID: c@h\r\nCSeq: 1 INVITE\r\n" +
         (content_type.empty() ? "" : "Content-Type: " + content_type + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(CallDialogOffer, TheSDPOfAMultipartBodyIsFoundInItsParts) {
  const std::string sdp = sdp_body(3);
  // In the multipart rows the search goes from part to part by their Content-type line. A first
  // part with a different type is passed over, but one without such a line ends the search even
  // though SDP follows. Without a boundary parameter the parts cannot be found.
  struct {
    const char* name;
    std::string type;
    std::string body;
    bool found;
  } cases[] = {
      {"plain", "application/sdp", sdp, true},
      {"other type", "text/plain", sdp, false},
      {"second part", "multipart/mixed;boundary=xyz",
       "--xyz\r\nContent-type: application/isup\r\n\r\nabc\r\n--xyz\r\nContent-type: application/sdp\r\n\r\n" + sdp +
           "--xyz--\r\n",
       true},
      {"a part without the line ends the search", "multipart/mixed;boundary=xyz",
       "--xyz\r\nContent-Length: 3\r\n\r\nabc\r\n--xyz\r\nContent-type: application/sdp\r\n\r\n" + sdp +
           "--xyz--\r\n",
       false},
      {"no boundary", "multipart/mixed", "--xyz\r\nContent-type: application/sdp\r\n\r\n" + sdp + "--xyz--\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed m(response_with(c.type, c.body));
    ASSERT_TRUE(m.message.IsParsed());
    const CKSString found = SM_PhoneDialog::FindSDPText(&m.message);
    if (c.found) {
      // The text must begin right at "v=0", so the blank line between a part's headers and its
      // content does not belong to the result.
      EXPECT_EQ(std::string(found.GetString()).substr(0, 4), "v=0\r");
      EXPECT_NE(std::string(found.GetString()).find("m=audio 7000"), std::string::npos);
    } else {
      EXPECT_TRUE(found.IsEmpty()) << found.GetString();
    }
  }
}

// Where the offer was, step by step, on a dialog with a test leg (no network).
TEST(CallDialogOffer, OfferStatesFollowTheMessages) {
  LogCapture log;
  TestAccount account;
  // Never started: the dialogs need a stack to be built on, but nothing is sent in this test.
  KSeptSIPstack stack(&account, 5070, 0, 0, 4);
  // One message given to TrackOffer and what must hold after it. The offers count adds up over the
  // steps of a case and is not the number for this step.
  struct Step {
    int context;
    int version;  // 0: no SDP
    int result;
    int state;
    int offers;  // SDPs flagged as offers that the leg got so far
  };
  // In the first row, version 5 in the PRACK equals the INVITE's and counts as an answer, so state
  // and offer count stay; version 6 is newer, which moves the state to SM_OFFER_PRACK and raises
  // the count from 1 to 2. A missing SDP gives 411 where one is needed, while a superfluous one is
  // ignored with 200.
  struct {
    const char* name;
    int start_state;
    std::vector<Step> steps;
    const char* logged;
  } cases[] = {
      {"a PRACK SDP not newer than the INVITE's is an answer",
       0,
       {{SM_CTX_INVITE, 5, 200, SM_OFFER_INVITE, 1}, {SM_CTX_PRACK, 5, 200, SM_OFFER_INVITE, 1},
        {SM_CTX_PRACK, 6, 200, SM_OFFER_PRACK, 2}},
       nullptr},
      {"a second SDP in the 2xx after the answer in a reliable 1xx is ignored",
       SM_OFFER_INVITE,
       {{SM_CTX_PROV_100REL, 2, 200, SM_OFFER_ANSWER_IN_100REL, 0}, {SM_CTX_2XX, 3, 200, SM_OFFER_ANSWER_IN_100REL, 0}},
       "new SDP(ver=3) ignored"},
      {"an offer in the 2xx to an offerless INVITE",
       SM_OFFER_NONE,
       {{SM_CTX_2XX, 4, 200, SM_OFFER_200, 1}},
       nullptr},
      {"an offerless 2xx after an offerless INVITE lacks the SDP",
       SM_OFFER_NONE,
       {{SM_CTX_2XX, 0, 411, SM_OFFER_NONE, 0}},
       nullptr},
      {"an UPDATE without SDP", SM_OFFER_INVITE, {{SM_CTX_UPDATE, 0, 411, SM_OFFER_INVITE, 0}}, nullptr},
      {"an unreliable 1xx SDP after an offerless INVITE is ignored",
       SM_OFFER_NONE,
       {{SM_CTX_PROV, 2, 200, SM_OFFER_NONE, 0}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    auto* dialog = new SM_PhoneDialog(&stack, 0);
    auto* leg = new TestLeg(0, 7);
    dialog->SetLeg(leg);
    // Puts the dialog into the middle of a negotiation, as if the INVITE had already gone out with
    // or without an offer.
    dialog->SetOfferState(c.start_state);
    for (const auto& step : c.steps) {
      Parsed m(response_with(step.version ? "application/sdp" : "", step.version ? sdp_body(step.version) : ""));
      EXPECT_EQ(dialog->TrackOffer(step.context, &m.message), step.result) << step.context;
      EXPECT_EQ(dialog->OfferState(), step.state) << step.context;
      int offers = 0;
      // m_is_offer is added up over the whole list of descriptions the leg has received, so
      // answers in it add 0.
      for (SmSDP* sdp : leg->remote) offers += sdp->m_is_offer;
      EXPECT_EQ(offers, step.offers) << step.context;
    }
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    }
    dialog->DESTROY();
    dialog->Release();
  }
  // Without a leg nothing is tracked.
  auto* bare = new SM_PhoneDialog(&stack, 0);
  Parsed m(response_with("application/sdp", sdp_body(1)));
  EXPECT_EQ(bare->TrackOffer(SM_CTX_INVITE, &m.message), 500);
  bare->Release();
}

TEST(CallDialogTransfer, ARefersTargetSplitsAtReplaces) {
  // The rows show %40, %3B and %3D decoded to "@", ";" and "=", while %2C stays as it is, and
  // blanks at the end cut off. A text that starts with "?Replaces=" is not split, because no
  // target would be left in front of it.
  struct {
    const char* text;
    const char* target;
    const char* replaces;  // null: none
  } cases[] = {
      {"sip:bob@host;transport=tcp?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2", "sip:bob@host;transport=tcp",
       "abc@host;to-tag=1;from-tag=2"},
      {"sip:bob@host?Replaces=x%2Cy  ", "sip:bob@host", "x%2Cy"},
      {"?Replaces=abc%40host", "?Replaces=abc%40host", nullptr},
      {"sip:bob@host", "sip:bob@host", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CKSString target, replaces;
    // The result says whether a Replaces part was found. Both outputs are set either way: without
    // one, the target is the whole text and replaces is empty.
    EXPECT_EQ(SM_PhoneDialog::SplitReferTarget(c.text, target, replaces), c.replaces != nullptr);
    EXPECT_STREQ(target.GetString(), c.target);
    EXPECT_STREQ(replaces.GetString(), c.replaces ? c.replaces : "");
  }
}


// A TCP peer on loopback: takes one connection and reads whole messages.
class TcpPeer {
 public:
  // The bound socket reports its number through port, which tests put into SIP addresses; they
  // check that it is above 0 before going on.
  TcpPeer() {
    m_listen = sm_test::bound_socket(SOCK_STREAM, &port);
    if (m_listen >= 0) listen(m_listen, 1);
  }
  ~TcpPeer() {
    if (m_conn >= 0) close(m_conn);
    if (m_listen >= 0) close(m_listen);
  }
  // Runs inside Pump and polls without waiting, so the stack can go on working while the peer
  // looks for data. A message that does not begin with start is thrown away here, whereas Peer
  // keeps it for later.
  std::string Expect(const std::string& start, int ms = 4000) {
    std::string got;
    Library::Pump([&] {
      if (m_conn < 0) {
        pollfd p = {m_listen, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        m_conn = accept(m_listen, nullptr, nullptr);
        // Accepting and reading are separate rounds: after the connection is taken, the next call
        // of this function looks for data.
        return false;
      }
      pollfd p = {m_conn, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char buffer[8192];
        ssize_t r = read(m_conn, buffer, sizeof buffer);
        if (r > 0) m_data.append(buffer, static_cast<size_t>(r));
      }
      // TCP delivers a stream without message limits, so one read may hold half a message or
      // several. The loop takes whole ones off the front; what follows a match stays in m_data for
      // the next Expect.
      for (;;) {
        size_t end = m_data.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::string head = m_data.substr(0, end + 4);
        // A message without Content-Length counts as having no body, because atoi gives 0 for an
        // empty text.
        const size_t length = static_cast<size_t>(atoi(header(head, "Content-Length").c_str()));
        // The head is complete but part of the body is still on its way; nothing is removed until
        // it has arrived.
        if (m_data.size() < end + 4 + length) return false;
        std::string m = m_data.substr(0, end + 4 + length);
        m_data.erase(0, end + 4 + length);
        if (m.compare(0, start.size(), start) == 0) {
          got = m;
          return true;
        }
      }
    }, ms);
    return got;
  }
  void Send(const std::string& text) {
    // Before a connection exists this does nothing, so a test has to receive a message first.
    if (m_conn >= 0) {
      EXPECT_EQ(write(m_conn, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
  }
  void Answer(const std::string& request, int code, const std::string& body = "") {
    std::string m = "SIP/2.0 " + std::to_string(code) + " Status\r\n";
    for (const char* h : {"Via", "From", "Call-ID", "CSeq"}) m += std::string(h) + ": " + header(request, h) + "\r\n";
    // The tag is added only when the request has none. That way the same method can answer the
    // first INVITE and the later BYE of the dialog.
    m += "To: " + header(request, "To") + (header(request, "To").find(";tag=") == std::string::npos ? ";tag=bob" : "") +
         "\r\nContact: <sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=tcp>\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Send(m);
  }
  int port = 0;

 private:
  int m_listen = -1;
  int m_conn = -1;
  std::string m_data;
};

TEST_F(CallDialog, AReferPlacesTheNewCallOverTcpWithReplacesAndReportsItsProgress) {
  Connect("xfer-1");
  SM_PhoneDialog* dialog = Dialog();
  TestLeg* leg = Leg();
  TcpPeer bob;
  ASSERT_GT(bob.port, 0);
  const std::string target = "sip:bob@127.0.0.1:" + std::to_string(bob.port) + ";transport=tcp";
  peer->Send(peer->Build("REFER", "",
                         "Refer-To: <" + target + "?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n"
                         "Referred-By: <sip:peer@127.0.0.1>\r\n"));
  EXPECT_NE(peer->Expect("SIP/2.0 202"), "") << log.Text();
  const std::string invite = bob.Expect("INVITE ");
  ASSERT_NE(invite, "") << log.Text();
  // The request line keeps the transport parameter, while the Replaces part has moved out of the
  // URI into a header of its own, with its escapes decoded.
  EXPECT_EQ(invite.substr(0, invite.find("\r\n")), "INVITE " + target + " SIP/2.0");
  EXPECT_EQ(header(invite, "Replaces"), "abc@host;to-tag=1;from-tag=2");
  EXPECT_EQ(header(invite, "Referred-By"), "<sip:peer@127.0.0.1>");
  EXPECT_EQ(header(invite, "Via").substr(0, 12), "SIP/2.0/TCP ");
  EXPECT_NE(body_of(invite).find("m=audio 9000"), std::string::npos);
  // Old and new dialog are linked through Next and Previous, and the leg has moved along: the old
  // dialog has none now, though its own call with the peer is still up.
  ASSERT_NE(dialog->Next(), nullptr);
  SM_PhoneDialog* transfer = dialog->Next();
  EXPECT_EQ(transfer->Previous(), dialog);
  EXPECT_EQ(transfer->Leg(), static_cast<SmCallLeg*>(leg));
  EXPECT_EQ(dialog->Leg(), nullptr);
  EXPECT_TRUE(log.Has("moved to SIPdialog[" + std::to_string(transfer->GetDialogId()) + "] --")) << log.Text();
  EXPECT_EQ(leg->refer_to, "<sip:bob@127.0.0.1:" + std::to_string(bob.port) + ">");

  // Each answer from the new callee has to produce one NOTIFY to the transferor, with the status
  // line as its body. The 180 keeps the subscription active; the 200 ends it.
  struct {
    int code;
    const char* body;
    const char* state;
  } progress[] = {{180, "SIP/2.0 180 Ringing\r\n", "active;expires=9999"}, {200, "SIP/2.0 200 Ok\r\n", "terminated"}};
  for (const auto& p : progress) {
    SCOPED_TRACE(p.code);
    bob.Answer(invite, p.code, p.code == 200 ? sdp_body(1) : "");
    const std::string notify = peer->Expect("NOTIFY ");
    ASSERT_NE(notify, "") << log.Text();
    EXPECT_EQ(body_of(notify), p.body);
    EXPECT_EQ(header(notify, "Subscription-State"), p.state);
    EXPECT_EQ(header(notify, "Event"), "refer");
    EXPECT_EQ(header(notify, "Content-Type"), "message/sipfrag");
    // The NOTIFY is a request of the stack and needs its 200 before the next step of progress is
    // triggered.
    peer->Answer(notify);
  }
  EXPECT_NE(bob.Expect("ACK "), "") << log.Text();
  // The transferor hangs up; then the transfer call ends, and the leg goes with it.
  Bye();
  EXPECT_EQ(transfer->EndCall(&account), 0);
  const std::string bye = bob.Expect("BYE ");
  ASSERT_NE(bye, "");
  bob.Answer(bye, 200);
}

TEST_F(CallDialog, BadOrFailingRefersAreAnsweredAndTheLegStays) {
  Connect("xfer-2");
  SM_PhoneDialog* dialog = Dialog();
  TestLeg* leg = Leg();
  peer->Send(peer->Build("REFER"));
  EXPECT_NE(peer->Expect("SIP/2.0 400"), "");
  EXPECT_TRUE(log.Has("Bad REFER request -- no Refer-To:\n")) << log.Text();
  // The bracket is never closed, so the header is there but cannot be parsed; it gets the same 400
  // as a missing one, with a different log line.
  peer->Send(peer->Build("REFER", "", "Refer-To: <\r\n"));
  EXPECT_NE(peer->Expect("SIP/2.0 400"), "");
  EXPECT_TRUE(log.Has("Bad REFER request -- could not parse Refer-To\n")) << log.Text();
  // The account cannot place the call: 502 and nothing more.
  leg->refer_target_code = 502;
  peer->Send(peer->Build("REFER", "", "Refer-To: <sip:bob@127.0.0.1:9>\r\n"));
  EXPECT_NE(peer->Expect("SIP/2.0 502"), "");
  // A refused REFER must not start a subscription, which the short wait for a NOTIFY confirms.
  EXPECT_EQ(peer->Expect("NOTIFY ", 300), "");
  // After the 202 there is no TLS listener to carry the call: the transferor hears a
  // terminating 488 and the call stays.
  leg->refer_target_code = 202;
  peer->Send(peer->Build("REFER", "", "Refer-To: <sip:bob@127.0.0.1:9;transport=tls>\r\n"));
  EXPECT_NE(peer->Expect("SIP/2.0 202"), "");
  const std::string notify = peer->Expect("NOTIFY ");
  EXPECT_EQ(body_of(notify), "SIP/2.0 488 Not Acceptable Here\r\n") << log.Text();
  EXPECT_EQ(header(notify, "Subscription-State"), "terminated");
  peer->Answer(notify);
  // The leg is still with the old dialog and no linked dialog is left behind, so the failed
  // transfer has not disturbed the call.
  EXPECT_EQ(dialog->Leg(), static_cast<SmCallLeg*>(leg));
  EXPECT_EQ(dialog->Next(), nullptr);
  EXPECT_TRUE(log.Has("Bad REFER -- could not make Via for requested transport\n")) << log.Text();
  Bye();
}

TEST_F(CallDialog, ReplacesTakesARingingCallOrIsANewCall) {
  ASSERT_NE(Ring("ring-1"), "");
  // Kept for two later uses: the stack's tag goes into the Replaces header, and the branch and
  // number go into the ACK of this call's 487.
  const Peer::Call first = peer->Save();
  SM_PhoneDialog* ringing = Dialog();
  // The extra early-only parameter does not stop the match.
  const std::string replaces = "Replaces: ring-1;to-tag=" + first.local_tag + ";from-tag=pt-ring-1;early-only\r\n";
  peer->NewCall("ring-2");
  peer->Send(peer->Build("INVITE", sdp_body(1), replaces));
  // The call that was taken over had not been answered, so the new one gets a 183 and no 200.
  EXPECT_NE(peer->Expect("SIP/2.0 183"), "") << log.Text();
  const std::string terminated = peer->Expect("SIP/2.0 487");
  EXPECT_EQ(header(terminated, "Call-ID"), "ring-1");
  EXPECT_TRUE(log.Has("Replaces: Dialog[" + std::to_string(ringing->GetDialogId()) + "]\n")) << log.Text();
  // The ACKs of the final rejections go with their INVITE's branch.
  peer->ack_same_branch = true;
  const Peer::Call second = peer->Save();
  // The 487 belongs to the first call, so its identifiers have to be back in place before the ACK
  // is built.
  peer->Restore(first);
  peer->Send(peer->Build("ACK", "", "", 1));
  // The replacing call without leg is cancelled by its caller.
  peer->Restore(second);
  // After the switch back, branch holds the second INVITE's value again, which the CANCEL needs to
  // be matched to it.
  peer->Send(peer->Build("CANCEL", "", "", 1));
  EXPECT_NE(peer->Expect("SIP/2.0 487"), "");
  peer->Send(peer->Build("ACK", "", "", 1));

  // A Replaces that names no dialog: a new call.
  ASSERT_NE(Ring("ring-3", sdp_body(1), "Replaces: nothing;to-tag=1;from-tag=2\r\n"), "") << log.Text();
  EXPECT_TRUE(log.Has("Could not match Replaces: header\n"));
  EXPECT_EQ(Dialog(account.dialogs.size() - 1)->EndCall(&account), 0);
  EXPECT_NE(peer->Expect("SIP/2.0 603"), "");
  peer->Send(peer->Build("ACK", "", "", 1));
}

TEST_F(CallDialog, ReplacesOfAConfirmedCallComesOnlyFromItsPeerOrTheServer) {
  // An address other than the peer's, so the takeover further down succeeds because it comes from
  // the call's own peer and not because it comes from the server.
  account.server = "127.0.0.9";
  Connect("conf-1");
  const Peer::Call first = peer->Save();
  SM_PhoneDialog* confirmed = Dialog();
  TestLeg* leg = Leg();
  // Seen from the stack, its own tag is the to-tag and the peer's is the from-tag. The stranger
  // sends exactly the same header, so the different outcome is due to the sender.
  const std::string replaces = "Replaces: conf-1;to-tag=" + first.local_tag + ";from-tag=pt-conf-1\r\n";
  // A stranger (another port, not the server) is refused and the call stays.
  Peer stranger(port);
  stranger.NewCall("conf-2");
  stranger.Send(stranger.Build("INVITE", sdp_body(1), replaces));
  EXPECT_NE(stranger.Expect("SIP/2.0 403"), "") << log.Text();
  stranger.ack_same_branch = true;
  stranger.Send(stranger.Build("ACK", "", "", 1));
  EXPECT_EQ(confirmed->Leg(), static_cast<SmCallLeg*>(leg));

  // The call's own peer may: the leg moves and the old dialog says BYE.
  peer->NewCall("conf-3");
  peer->Send(peer->Build("INVITE", sdp_body(1), replaces));
  // The 200 comes without RespondToINVITE being called, because the leg taken over is already in
  // an answered call.
  const std::string ok = peer->Expect("SIP/2.0 200");
  ASSERT_NE(ok, "") << log.Text();
  EXPECT_NE(body_of(ok).find("m=audio 9000"), std::string::npos);
  const std::string bye = peer->Expect("BYE ");
  EXPECT_EQ(header(bye, "Call-ID"), "conf-1");
  peer->Answer(bye);
  // Asked through the leg because that is what moves; the dialog it names has to be the one made
  // for the new INVITE.
  SM_PhoneDialog* replacing = leg->GetDialog();
  ASSERT_NE(replacing, nullptr);
  EXPECT_NE(replacing, confirmed);
  EXPECT_EQ(replacing->Leg(), static_cast<SmCallLeg*>(leg));
  EXPECT_TRUE(log.Has("moved to SIPdialog[" + std::to_string(replacing->GetDialogId()) + "] --")) << log.Text();
  peer->Send(peer->Build("ACK", "", "", 1));
  // The peer's identifiers are those of conf-3, whose tag was learned from its 200, so this ends
  // the replacing call; the old one ended with the BYE answered above.
  Bye();
}

}  // namespace
