// The account's stack and its incoming calls: the call dialog asks the account, answers
// with the leg's status, and carries the account's Contact form and Via.
#include "signalling/KSeptSIPstack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signalling/SM_PhoneDialog.h"
#include "signalling/sipconn_glue.h"
#include "sm_stack_fixture.h"
#include "sm_test_account.h"
#include "testsupport/peer_process.h"

namespace {

using sm_test::Library;
using sm_test::LogCapture;
using sm_test::TestAccount;

// The tests wrap a KSeptSIPstack around a TestAccount and check what passes between the two when a
// call arrives. The fixture's tests hand a parsed INVITE and a hand-made dialog straight to
// on_incoming_dialog, without starting the stack. The sipp test starts it and drives the same path
// over UDP and then TCP. All of them rely on the global sipconn_local[0], which is set to loopback
// first because the expected Contact texts carry that address. A dialog keeps a pointer to its
// stack, so dialogs have to be gone before the stack is.
const char* kInvite =
    "INVITE sip:1001@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKks1\r\n"
    "From: <sip:peer@127.0.0.1:5999>;tag=p1\r\n"
    "To: <sip:1001@127.0.0.1>\r\n"
    "Call-ID: ks-1@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:peer@127.0.0.1:5999>\r\n"
    "Content-Length: 0\r\n\r\n";

class AccountStack : public ::testing::Test {
 protected:
  AccountStack() {
    // The entry is global to the process, so its text is kept here for the destructor to put back.
    saved_text = sipconn_local[0].sip_text;
    sipconn_local[0].sip_text = "127.0.0.1";
    sipconn_local[0].sip.Resolve(4, "127.0.0.1", false);
    // Parse is given writable memory, so the literal is copied. The copy includes the closing
    // zero, while the length passed to Parse leaves it out.
    buffer.assign(kInvite, kInvite + strlen(kInvite) + 1);
    invite.Parse(buffer.data(), static_cast<int>(strlen(kInvite)));
  }
  ~AccountStack() override { sipconn_local[0].sip_text = saved_text; }

  CKSString saved_text;
  // Declared before invite and therefore destroyed after it, so the text outlives the message
  // parsed from it.
  std::vector<char> buffer;
  CKSIPWMessage invite;
};

// What on_incoming_dialog leaves in the dialog, by account kind, option and transport.
TEST_F(AccountStack, IncomingCallsTakeTheAccountsContactAndVia) {
  ASSERT_TRUE(invite.IsParsed());
  struct {
    const char* name;
    bool vodo;
    const char* rport;  // sip-via-rport, null when absent
    // 1 is UDP, 2 is TCP and 3 is TLS, as the row names show. Only the TCP row expects a transport
    // parameter; the secure row is told apart by its scheme and by port 5071.
    int type;
    const char* contact;
    bool via_rport;
  } cases[] = {
      {"plain over UDP", false, nullptr, 1, "<sip:1001@127.0.0.1:5070>", false},
      {"plain over TCP", false, nullptr, 2, "<sip:1001@127.0.0.1:5070;transport=tcp>", false},
      {"secure over TLS", true, nullptr, 3, "<vodo:1001@127.0.0.1:5071>", false},
      {"fix-contact", false, "fix-contact", 1, "<sip:1001@127.0.0.1:5070>", true},
      {"empty rport option", false, "", 1, "<sip:1001@127.0.0.1:5070>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestAccount account;
    account.vodo = c.vodo;
    account.status = 180;
    // Tests the pointer and not the text: the row with "" does set the option, to an empty value,
    // and still expects ";rport". Only a null leaves the option out.
    if (c.rport) account.options["sip-via-rport"] = c.rport;
    KSeptSIPstack stack(&account, 5070, 5071, 0, 4);
    auto* dialog = new SM_PhoneDialog(&stack, 0);
    dialog->SetInviteTransportType(c.type);
    const CKSString via = "SIP/2.0/UDP 127.0.0.1:5070";
    dialog->SetViaPrefix(via);
    // Both results start at values the test does not expect, -1 and 0, so a call that leaves them
    // untouched fails the checks below.
    int rue = -1;
    int status = 0;
    KSeptSIPconn* call = stack.on_incoming_dialog(dialog, &invite, &rue, &status);
    EXPECT_EQ(status, 180);
    EXPECT_EQ(rue, 0);
    ASSERT_EQ(account.legs.size(), 1u);
    EXPECT_EQ(call, account.legs[0]);
    // Comparing the whole vector also proves that the account was asked for one call and no more.
    EXPECT_EQ(account.calls_made, std::vector<int>{kVodoCallIncoming});
    EXPECT_EQ(account.invites, std::vector<std::string>{"call-id"});
    EXPECT_STREQ(dialog->GetLocalContactText().GetString(), c.contact);
    EXPECT_STREQ(dialog->GetViaPrefix().GetString(),
                 c.via_rport ? "SIP/2.0/UDP 127.0.0.1:5070;rport" : via.GetString());
    // Handed to no dialog: the test's own.
    delete call;
    // The dialog was built with the address of this pass's stack, a local, so it is ended and
    // released before the loop body closes.
    dialog->DESTROY();
    dialog->Release();
  }
}

TEST_F(AccountStack, AnAccountWithoutLegAnswers480) {
  TestAccount account;
  account.refuse = true;
  KSeptSIPstack stack(&account, 5070, 0, 0, 4);
  auto* dialog = new SM_PhoneDialog(&stack, 0);
  int status = 0;
  // The result pointer for rue may be null, at least when the account refuses. The refusal shows
  // as a null leg together with the 480.
  EXPECT_EQ(stack.on_incoming_dialog(dialog, &invite, nullptr, &status), nullptr);
  EXPECT_EQ(status, 480);
  dialog->DESTROY();
  dialog->Release();
}

TEST(KSeptSIPstackEvents, TransactionEventsAreOnlyNamed) {
  const char* names[] = {"REQUEST", "Response", "timer", "TransportERR", "TIMEOUT", "ACK", "DESTROY", "COMPLETE"};
  // The index is the event's number, and the comparison is case-sensitive, so the mixed spelling
  // of the names is part of what is checked.
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(KSeptSIPstack::EventName(i), names[i]);
  // The first number past the table and a negative one both give an empty text, not a null
  // pointer.
  EXPECT_STREQ(KSeptSIPstack::EventName(8), "");
  EXPECT_STREQ(KSeptSIPstack::EventName(-1), "");
}


// The first message of the text that starts with the line start, up to its blank line.
std::string message_starting(const std::string& text, const std::string& start) {
  size_t at = text.find(start);
  if (at == std::string::npos) return "";
  // Both line-end styles are searched because "\r\n\r\n" does not contain "\n\n"; neither search
  // would find the other's blank line.
  size_t end = text.find("\n\n", at);
  size_t end2 = text.find("\r\n\r\n", at);
  // The nearer blank line wins: with "\n\n" at 900 and "\r\n\r\n" at 400 the message ends at 400.
  // When neither exists, the rest of the text is returned.
  if (end2 != std::string::npos && (end == std::string::npos || end2 < end)) end = end2;
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// sipp calls a started account stack: the leg rings (180), then the call is refused
// busy (486) and sipp acknowledges; over TCP the Contact names the transport.
TEST(KSeptSIPstackSipp, AnInitialInviteGetsTheAccountsAnswers) {
  LogCapture log;
  Library lib;
  ASSERT_EQ(lib.status, 0);
  sipconn_local[0].sip_text = "127.0.0.1";
  sipconn_local[0].sip.Resolve(4, "127.0.0.1", false);
  // These are sipp's transport modes: u1 is UDP and t1 is TCP, each with one socket for all calls.
  for (const char* mode : {"u1", "t1"}) {
    SCOPED_TRACE(mode);
    TestAccount account;
    account.status = 180;
    // Over TCP the account asks for rport in its dialogs' Via.
    const bool tcp = std::string(mode) == "t1";
    if (tcp) account.options["sip-via-rport"] = "fix-contact";
    int port = sm_test::free_port();
    auto* stack = new KSeptSIPstack(&account, port, 0, 0, 4);
    ASSERT_EQ(stack->Start(), 0);
    int sipp_port = sm_test::free_port();
    mkdir(TEST_BINARY_DIR, 0755);
    const std::string base = std::string(TEST_BINARY_DIR) + "/ks_invite_" + mode + "_" + std::to_string(getpid());
    const std::string messages = base + ".msg";
    // Clears a file left under the same name, so the 180 read back below comes from this run.
    unlink(messages.c_str());
    sp_test::PeerOptions o;
    // Longer than sipp's own -timeout of 20, so sipp normally gives up by itself first and its
    // exit status stays meaningful.
    o.limit = 40;
    o.nullInput = true;
    o.output = base + ".log";
    sp_test::PeerProcess sipp({"sipp", "-sf", std::string(TEST_SOURCE_DIR) + "/sipp/invite_ring_busy.xml", "-t", mode,
                               "-m", "1", "-timeout", "20", "-nostdin", "-i", "127.0.0.1", "-p",
                               std::to_string(sipp_port), "-trace_msg", "-message_file", messages,
                               "127.0.0.1:" + std::to_string(port)},
                              o);
    ASSERT_TRUE(sipp.Started());
    // The leg rings first; the "user" then refuses the call.
    ASSERT_TRUE(Library::Pump([&] { return !account.legs.empty() && log.Has("180 Ringing"); }, 20000))
        << log.Text();
    // The ASSERT above guarantees a leg, and the cast gives null if the account was handed some
    // other kind of dialog.
    auto* dialog = dynamic_cast<SM_PhoneDialog*>(account.dialogs[0]);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Leg(), static_cast<SmCallLeg*>(account.legs[0]));
    EXPECT_TRUE(log.Has("response(180)")) << log.Text();
    const std::string via = dialog->GetViaPrefix().GetString();
    EXPECT_EQ(via, std::string(tcp ? "SIP/2.0/TCP 127.0.0.1:" : "SIP/2.0/UDP 127.0.0.1:") + std::to_string(port) +
                       (tcp ? ";rport" : ""));
    // Sent by the test in the role of the user. The sipp scenario can only finish after this final
    // answer, so the wait for its end comes next.
    EXPECT_EQ(dialog->RespondToINVITE(486, false), 0);
    EXPECT_TRUE(Library::Pump([&] { return sipp.Ended(); }, 40000));
    // sipp exits with 0 only when its calls succeeded, so this covers the whole exchange as seen
    // from the caller.
    EXPECT_EQ(sipp.Status(), 0) << sp_test::command_output("cat '" + o.output + "'");
    const std::string ringing = message_starting(sm_test::ReadFile(messages), "SIP/2.0 180 Ringing");
    // The closing bracket is part of the expected text: over UDP it must follow the port directly,
    // which rules out a transport parameter.
    const std::string contact = std::string("Contact: <sip:1001@127.0.0.1:") + std::to_string(port) +
                                (tcp ? ";transport=tcp>" : ">");
    EXPECT_NE(ringing.find(contact), std::string::npos) << ringing;
    // A first route without port is looked up by SRV.
    EXPECT_TRUE(log.Has("SIPstack:on_incoming_dialog(1stRoute=proxy.invalid:0)")) << log.Text();
    EXPECT_TRUE(log.Has("SmDNS:ResolveSRV(sip:proxy.invalid;lr,NULL)")) << log.Text();
    // Waits for the last dialog before the stack it points to is deleted.
    EXPECT_TRUE(Library::Pump([] { return SM_PhoneDialog::Live() == 0; }, 8000)) << "dialogs left";
    delete stack;
  }
}

}  // namespace
