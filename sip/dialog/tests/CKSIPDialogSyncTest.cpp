// Dialog sync records: the base's lines, the scanner's verdicts and fields, and a
// record read back into another dialog.
#include "CKSIPDialogHAScanner.h"

#include <gtest/gtest.h>

#include <map>

#include "common2/src/base/conn_clock.h"
#include "dialog_test_kinds.h"
#include "sip/stack/util/ksip_base64.h"

namespace {

using namespace dialog_test;

// The lines of a record as key to values, in order per key.
std::map<int, std::vector<std::string>> Lines(const std::string& record) {
  std::map<int, std::vector<std::string>> out;
  size_t at = 0;
  while (at < record.size()) {
    size_t end = record.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
    // EXPECT_NE records the failure and goes on, so this break is needed. Without it, npos + 2
    // wraps around to 1 and the loop would scan the same text again without end.
    if (end == std::string::npos) break;
    std::string line = record.substr(at, end - at);
    size_t eq = line.find('=');
    out[atoi(line.substr(0, eq).c_str())].push_back(line.substr(eq + 1));
    at = end + 2;
  }
  return out;
}

// The order of the members matters: they are destroyed from the last to the first, so the dialogs
// in held are released while the stack, the timers and the trace sink still exist.
class DialogSync : public ::testing::Test {
 protected:
  DialogSync() { ksip_set_trace_level(1, 3); }
  ~DialogSync() override {
    ksip_set_trace_level(0, 0);
  }
  void TearDown() override { BuiltMessages::Instance().Check(); }
  // Scans a record text; the scanner answer.
  int Scan(CKSIPDialogHAScanner& scanner, std::string text) {
    // The copy stays in the fixture until the test ends; the parameter itself is gone as soon as
    // Scan returns.
    m_texts.push_back(text);
    std::string& kept = m_texts.back();
    // The scanner takes a writable buffer with a length. An empty text is handed over as a null
    // pointer with length 0, which is the "no text" row of the verdict table.
    return scanner.Scan(kept.empty() ? nullptr : &kept[0], static_cast<int>(kept.size()));
  }
  // The tags are chosen so that the record is predictable: the local end point brings the fixed
  // tag lt-1, while the remote one has none, so no remote tag line can appear. The returned
  // pointer is borrowed, because held keeps the reference.
  TestDialog* Initiated() {
    auto* d = new TestDialog(stack);
    held.push_back(CKXPtrCOM<CKSIPDialog>(d));
    CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:peer@127.0.0.2:5070");
    CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:stack@127.0.0.1>;tag=lt-1");
    CKSIPWEndPoint remote = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:peer@127.0.0.2>");
    d->Initiate(&target, &local, &remote, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "127.0.0.2", 5070, nullptr);
    return d;
  }

  KsipTestSink sink;
  KsipFakeTimers timers;
  DialogStack stack;
  std::vector<CKXPtrCOM<CKSIPDialog>> held;
  std::vector<std::string> m_texts;
};

TEST_F(DialogSync, BaseLinesOfASimpleDialog) {
  TestDialog* d = Initiated();
  CKSString record;
  ASSERT_EQ(d->Serialize(record), 0);
  auto lines = Lines(Text(record));
  for (int key : {50, 66, 68, 70, 74}) EXPECT_EQ(lines.count(key), 1u) << key << " is always written";
  // None of these keys has a value after a plain Initiate. A field that is not set leaves out its
  // line instead of writing an empty value, which the scanner would refuse with -1.
  for (int key : {51, 52, 53, 54, 71, 72, 73, 75, 59, 60, 63, 64, 65}) EXPECT_EQ(lines.count(key), 0u) << key;
  EXPECT_EQ(lines[55], (std::vector<std::string>{"lt-1"}));
  EXPECT_EQ(lines.count(56), 0u) << "no remote tag yet";
  EXPECT_EQ(lines[57], (std::vector<std::string>{"sip:peer@127.0.0.2:5070"}));
  EXPECT_EQ(lines[61], (std::vector<std::string>{"<sip:stack@127.0.0.1>;tag=lt-1"}));
  EXPECT_EQ(lines[66], (std::vector<std::string>{"1"}));
  EXPECT_EQ(lines[67], (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(lines[68], (std::vector<std::string>{"5070"}));
  EXPECT_EQ(lines[69], (std::vector<std::string>{kViaPrefix}));
  EXPECT_EQ(lines[70], (std::vector<std::string>{"2800"}));
  // No request has been sent yet, so the local CSeq in the record is still 0.
  EXPECT_EQ(lines[74], (std::vector<std::string>{"0"}));
  // Written keys in the table's order.
  std::string text = Text(record);
  EXPECT_LT(text.find("50="), text.find("55="));
  EXPECT_LT(text.find("69="), text.find("70="));
  EXPECT_LT(text.find("70="), text.find("74="));
  EXPECT_NE(sink.Text().find(":>> SERIALIZE >>"), std::string::npos);
}

TEST_F(DialogSync, RecordsReadBack) {
  // The cases start from a dialog that already has an identity. This shows which values a record
  // replaces, which it empties by leaving them out, and which it leaves as they were.
  struct {
    const char* name;
    std::string record;
    std::function<void(TestDialog&)> check;
  } cases[] = {
      {"flags and CSeq", "50=5\r\n74=7\r\n",
       [](TestDialog& d) {
         EXPECT_EQ(d.GetOptionFlags(), 5u);
         for (int i = 0; i < 4; ++i) EXPECT_EQ(d.GetTagBits(i), 0u);
         // Reading back puts the local CSeq 1000 ahead of the recorded number, so 7 becomes 1007.
         // The round trip test sees the same step from 41 to 1041.
         EXPECT_EQ(d.GetLocalCSeq(), 1007u);
         EXPECT_TRUE(d.GetLocalTag().IsEmpty()) << "an absent tag empties it";
       }},
      {"two routes in order", "71=<sip:p1;lr>\r\n71=<sip:p2;lr>\r\n",
       [](TestDialog& d) {
         EXPECT_EQ(Entries(d.GetRouteSet()), (std::vector<std::string>{"36:<sip:p1;lr>", "36:<sip:p2;lr>"}));
       }},
      {"a value before any name adds nothing", "73=orphan\r\n72=X-A\r\n73=1\r\n73=2\r\n",
       [](TestDialog& d) { EXPECT_EQ(Entries(d.GetExtraHeaders()), (std::vector<std::string>{"X-A:1"})); }},
      {"values that do not parse keep the dialog's", "57=not a uri\r\n61=<sip:broken\r\n",
       [](TestDialog& d) {
         // A line that is present but does not parse leaves the value from Initiate in place, and
         // Deserialize still returns 0. An absent tag line behaves differently: it empties the
         // tag.
         EXPECT_EQ(Text(ksip_dialog_value_text(d.GetRemoteTarget())), "sip:peer@127.0.0.2:5070");
         EXPECT_EQ(Text(ksip_dialog_value_text(d.GetLocalEndPoint())), "<sip:stack@127.0.0.1>;tag=lt-1");
       }},
  };
  for (const auto& c : cases) {
    TestDialog* d = Initiated();
    CKSIPDialogHAScanner scanner(stack.messages.BufferManager());
    ASSERT_EQ(Scan(scanner, c.record), 0) << c.name;
    ASSERT_EQ(d->Deserialize(scanner, c.record.c_str()), 0) << c.name;
    c.check(*d);
  }
}

TEST_F(DialogSync, ScanVerdicts) {
  // A text that ends in a key without '=' gives -2, and the other malformed texts here give -1. In
  // the empty line case the scan stops with 0 before it reaches "=broken", a line that would be
  // refused if it were read.
  struct {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"a value that starts with the line end", "50=1\r\n55=\r\n56=x\r\n", -1},
      {"an empty value at the end of the text", "50=1\r\n55=", -1},
      {"a CR inside a value", "50=1\r\n55=a\rb\r\n", -1},
      {"a line that starts with the separator", "=1\r\n", -1},
      {"a last line without separator", "50=1\r\n74", -2},
      {"a leading continuation", " 50=1\r\n", -1},
      {"no text", "", -1},
      {"an empty line ends the scan", "50=1\r\n\r\n=broken\r\n", 0},
      {"keys without meaning never stop it", "59=a\r\n60=b\r\n99=c\r\nx=y\r\n55=t\r\n", 0},
  };
  for (const auto& c : cases) {
    CKSIPDialogHAScanner scanner(stack.messages.BufferManager());
    EXPECT_EQ(Scan(scanner, c.text), c.result) << c.name;
  }
}

TEST_F(DialogSync, ScannerFields) {
  CKSIPDialogHAScanner scanner(stack.messages.BufferManager());
  char encoded[64];
  int n = ksip_base64_encode(reinterpret_cast<const unsigned char*>("INVITE x"), 8, encoded, sizeof encoded);
  ASSERT_GT(n, 0);
  // One record mixes good lines with special ones: the largest 32-bit number, key 56 twice, a
  // value continued on the next line, keys without a field, and a 205 value that is not base64.
  // None of them makes the scan fail.
  std::string record = "1=3\r\n2=57\r\n3=call-9@h\r\n4=4294967295\r\n"
                       "56=rt\r\n66=2\r\n"
                       "64=<sip:a@b>;x=1,\r\n <sip:c@d>\r\n"  // continued on the next line
                       "59=unused\r\n60=unused\r\n99=high\r\n56=second\r\n"
                       "204=" + std::string(encoded, static_cast<size_t>(n)) + "\r\n205=!!!\r\n206=1500\r\n"
                       "203=70000\r\n400=4\r\n405=text\r\n";
  int64_t before = conn_monotonic_ms();
  ASSERT_EQ(Scan(scanner, record), 0);
  EXPECT_EQ(scanner.m_recordKind, 3);
  EXPECT_EQ(scanner.m_dialogId, 57);
  EXPECT_EQ(Text(scanner.m_callId), "call-9@h");
  EXPECT_EQ(scanner.m_kindFlags, 0xFFFFFFFFu);
  EXPECT_EQ(Text(scanner.m_remoteTag), "second") << "fields take the last line";
  EXPECT_EQ(scanner.m_transportType, 2);
  EXPECT_EQ(Text(scanner.m_remoteContact), "<sip:a@b>;x=1,\r\n <sip:c@d>") << "one value over two lines";
  EXPECT_EQ(Text(scanner.m_invite204), "INVITE x");
  EXPECT_TRUE(scanner.m_invite205.IsEmpty()) << "a value that does not decode is not stored";
  // Key 206 holds an age in milliseconds, which the scanner turns into a point on the local
  // monotonic clock by subtracting it from the current time. The clock moves during the scan, so
  // the result is checked between the readings before and after it, each less 1500.
  EXPECT_GE(scanner.m_invite206, before - 1500);
  EXPECT_LE(scanner.m_invite206, conn_monotonic_ms() - 1500);
  EXPECT_EQ(scanner.m_link400, 4u);
  EXPECT_EQ(Text(scanner.m_link405), "text");
  CKSString kept;
  EXPECT_EQ(scanner.GetText(56, kept), 0);
  EXPECT_EQ(Text(kept), "rt") << "the key table keeps the first text";
  // These keys set no field, yet their text can still be fetched by number. The loop leaves the
  // text of key 99 in kept, which the next check reads.
  for (int key : {59, 60, 99}) {
    EXPECT_EQ(scanner.GetText(key, kept), 0) << key;
  }
  EXPECT_EQ(Text(kept), "high");
  EXPECT_EQ(scanner.GetText(58, kept), -1);
  // Keys that mean nothing here changed no field.
  EXPECT_TRUE(scanner.m_requestUri.IsEmpty());
  EXPECT_EQ(scanner.m_optionFlags, 0u);
}

TEST_F(DialogSync, RoundTripIntoAnotherDialog) {
  TestDialog* d = Initiated();
  d->SetOptionFlags(0x200);
  d->SetTagBits(0, 1);
  d->SetTagBits(3, 2);
  d->SetLocalContactText("<sip:stack@127.0.0.1:5060>");
  d->SetUserAgent("agent/1");
  d->SetLocalCSeq(41);
  auto response = Message(stack.messages,
                          "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\n"
                          "From: <sip:stack@127.0.0.1>;tag=lt-1\r\nTo: <sip:peer@127.0.0.2>;tag=rt-1\r\n"
                          "Call-ID: c@h\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@10.0.0.9:5080>\r\n"
                          "Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\nContent-Length: 0\r\n\r\n");
  d->SetContact(response.Get());
  d->SetRouteSet(response.Get(), 1);
  // One header is added by name and one by its number. Both come back under their names and in the
  // order in which they were added.
  d->GetExtraHeaders().AddHeaderByName("X-Line", "7", true);
  d->GetExtraHeaders().AddHeader(KSIP_HDR_SUBJECT, "hello", true);
  CKSString record;
  d->Serialize(record);
  CKSIPDialogHAScanner scanner(stack.messages.BufferManager());
  ASSERT_EQ(Scan(scanner, Text(record)), 0);
  // The copy is never initiated, so the identity, routes and headers checked below can only come
  // from the record.
  TestDialog copy(stack);
  ASSERT_EQ(copy.Deserialize(scanner, record.GetString()), 0);
  EXPECT_EQ(copy.GetOptionFlags(), 0x200u);
  EXPECT_EQ(copy.GetTagBits(0), 1u);
  EXPECT_EQ(copy.GetTagBits(3), 2u);
  EXPECT_EQ(Text(copy.GetLocalTag()), "lt-1");
  EXPECT_EQ(Text(ksip_dialog_value_text(copy.GetRemoteTarget())), "sip:peer@10.0.0.9:5080");
  EXPECT_EQ(Text(ksip_dialog_value_text(copy.GetRemoteContactEndPoint())), "<sip:peer@10.0.0.9:5080>");
  EXPECT_EQ(Text(copy.GetRemoteContactText()), "<sip:peer@10.0.0.9:5080>");
  EXPECT_EQ(Text(copy.GetLocalContactText()), "<sip:stack@127.0.0.1:5060>");
  EXPECT_EQ(Entries(copy.GetRouteSet()), Entries(d->GetRouteSet()));
  EXPECT_EQ(Entries(copy.GetExtraHeaders()), (std::vector<std::string>{"X-Line:7", "Subject:hello"}));
  EXPECT_EQ(Text(copy.GetTransportHost()), "p2");
  EXPECT_EQ(Text(copy.GetViaPrefix()), kViaPrefix);
  EXPECT_EQ(copy.GetHAWord(), 2800);
  EXPECT_EQ(copy.GetLocalCSeq(), 1041u);
  EXPECT_EQ(Text(copy.GetUserAgent()), "agent/1");
  EXPECT_TRUE(copy.GetCallId().IsEmpty()) << "the Call-ID is the manager's line";
  EXPECT_NE(sink.Text().find(":<< DESERIALIZE <<"), std::string::npos);
}

// A manager whose HA fields say: enabled, this node is a backup.
class BackupManager : public CKSIPDialogManager {
 public:
  explicit BackupManager(CKSIPTransactionManager* t) : CKSIPDialogManager(nullptr, t) {
    m_haEnabled = 1;
    m_primary = 0;
  }
};

TEST_F(DialogSync, ABackupDropsTheInviteTransactionsOfARestoredDialog) {
  BackupManager backup(&stack.manager);
  // The dialog gets the backup manager in place of the stack's own. The manager is declared before
  // hold, so it outlives the dialog's last reference.
  auto* d = new TestDialog(stack, &backup);
  CKXPtrCOM<CKSIPDialog> hold(d);
  CKSIPWURI target = Parsed<CKSIPWURI>(stack.messages, "sip:peer@127.0.0.2:5070");
  CKSIPWEndPoint local = Parsed<CKSIPWEndPoint>(stack.messages, "<sip:stack@127.0.0.1>");
  d->Initiate(&target, &local, &local, kViaPrefix, nullptr, nullptr, 0, nullptr, 1, "127.0.0.2", 5070, nullptr);
  d->AddKindFlags(KSIP_DLGSIG_HA_SEND);
  TKSIPTransactionDescriptor invite, info;
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_INVITE, nullptr, nullptr, 0, nullptr, &invite), 0);
  ASSERT_EQ(d->SendRequest(KSIP_METHOD_INFO, nullptr, nullptr, 0, nullptr, &info), 0);
  // With 0 the dialog looks for its pending client INVITE itself. The check below makes sure that
  // there is an id for Deserialize to clear.
  d->SetNackTransaction(0);
  ASSERT_EQ(d->GetNackTransactionId(), invite.id);
  size_t live = stack.manager.Transactions().Size();
  CKSIPDialogHAScanner scanner(stack.messages.BufferManager());
  ASSERT_EQ(Scan(scanner, "50=0\r\n"), 0);
  // The record goes into a dialog with two running transactions. On a backup this unregisters the
  // INVITE, releases it in the transaction manager and clears the nack id, while the INFO stays.
  d->Deserialize(scanner, "");
  EXPECT_FALSE(d->IsTransactionRegistered(invite.id));
  EXPECT_TRUE(d->IsTransactionRegistered(info.id)) << "only INVITE transactions go";
  EXPECT_EQ(stack.manager.Transactions().Size(), live - 1) << "released in the transaction manager";
  EXPECT_EQ(d->GetNackTransactionId(), 0u);
  d->DESTROY();
}

}  // namespace
