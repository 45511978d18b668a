// Stand-alone PUBLISH requests against sipp: a 407 answered once with the same body and
// a second 407 reported; 100 Trying not reported and 202 a success; two requests in
// flight keep the object until both transactions are gone; the refusals without
// addressing or without an object.
#include "signalling/SM_SimpleTRN.h"

#include <gtest/gtest.h>

#include "common2/src/base/xkvlist.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sm_dialog_peer_support.h"

namespace {

using sm_test::DialogPeerTest;
using sm_test::SippUas;

// The voice-quality report of the tests: "VQSessionReport: <report>".
class TestPublish : public SM_SimpleTRN {
 public:
  // The counter belongs to the fixture, so a test can see that the object is gone without touching
  // a pointer that may already be freed.
  TestPublish(VodoDN* dn, int* live) : SM_SimpleTRN(15, dn), m_live(live) { ++*m_live; }
  ~TestPublish() override { --*m_live; }
  // Returns -1 when there is no list or the list has no "report", before either output string or
  // the headers are touched. The Event header goes straight into the request's header set, while
  // type and text go back through the references.
  int BuildBody(XKVList* params, CKHdrSet* headers, CKSString& content_type, CKSString& body) override {
    const char* report = params ? xkvlist_get_string(params, "report", nullptr) : nullptr;
    if (!report) return -1;
    content_type = "application/vq-rtcpxr";
    body = CKSString("VQSessionReport: ") + report + "\r\n";
    headers->AddHeaderByName("Event", "vq-rtcpxr", true);
    return 0;
  }

 private:
  int* m_live;
};

class Publish : public DialogPeerTest {
 protected:
  void SetUp() override {
    DialogPeerTest::SetUp();
    account.make_publish = [this] { return new TestPublish(&account, &objects); };
  }
  static XKVList* Report(const char* text) {
    XKVList* l = xkvlist_new();
    xkvlist_add_string(l, "report", text);
    return l;
  }
  // Expects a whole message: the four characters skipped are the CR LF CR LF that ends the
  // headers.
  static std::string Body(const std::string& text) { return text.substr(text.find("\r\n\r\n") + 4); }

  int objects = 0;
};

TEST_F(Publish, ProxyChallengeAnsweredOnceThenReported) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("publish_407.xml", 2)) << sipp.Log();
  ServerAt(sipp.port);
  // 0 only says that the request was started; its outcome arrives later in trn_results, while Pump
  // runs.
  ASSERT_EQ(sm_send_simple_request(15, &account, "collector", Report("test-report")), 0);
  ASSERT_NE(account.publish, nullptr);
  EXPECT_EQ(account.publish->LiveTransactions(), 1);
  ASSERT_TRUE(Pump([&] { return !account.trn_results.empty(); })) << log.Text();
  // A failure is reported as the negated status. Comparing the whole vector also proves that the
  // first 407 was not reported.
  EXPECT_EQ(account.trn_results, std::vector<int>{-407});
  ASSERT_EQ(Sent("PUBLISH").size(), 2u);
  EXPECT_EQ(Header(Sent("PUBLISH")[0], "Proxy-Authorization"), "");
  const std::string answer = Header(Sent("PUBLISH")[1], "Proxy-Authorization");
  EXPECT_TRUE(sm_test::DigestIsRight(answer, "PUBLISH", "secret")) << answer;
  EXPECT_EQ(Body(Sent("PUBLISH")[1]), "VQSessionReport: test-report\r\n");
  EXPECT_EQ(Body(Sent("PUBLISH")[0]), Body(Sent("PUBLISH")[1]));
  EXPECT_EQ(Header(Sent("PUBLISH")[1], "Content-Type"), "application/vq-rtcpxr");
  EXPECT_EQ(Header(Sent("PUBLISH")[1], "Event"), "vq-rtcpxr");
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
  // The transactions end with their final answers: the object goes, the account forgets it.
  EXPECT_TRUE(Pump([&] { return objects == 0; }, 2000));
  EXPECT_EQ(account.objects_deleted, 1);
  EXPECT_EQ(account.publish, nullptr);
  EXPECT_TRUE(log.Has("SipTRN:PUBLISH[")) << log.Text();
  EXPECT_TRUE(log.Has(" event 6 DESTROY (dn:1001)\n"));
}

TEST_F(Publish, TwoInFlightAndEveryTwoHundredIsASuccess) {
  SippUas sipp;
  ASSERT_TRUE(sipp.Start("publish_202.xml", 2)) << sipp.Log();
  ServerAt(sipp.port);
  ASSERT_EQ(sm_send_simple_request(15, &account, "collector", Report("one")), 0);
  // Kept to compare with the object after the second send. It may be dereferenced only while the
  // objects count is still 1.
  SM_SimpleTRN* object = account.publish;
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(Pump([&] { return !account.history.empty() && account.history.back() == "<<100"; })) << log.Text();
  EXPECT_TRUE(account.trn_results.empty()) << "a 100 is not reported";
  // Sending the second request about 150 ms after the first 100 puts its 202 roughly 150 ms behind
  // the first 202. That gap lets the test observe the state with exactly one result.
  Settle(150);  // each 202 comes 300 ms after its 100: the second one later
  ASSERT_EQ(sm_send_simple_request(15, &account, "collector", Report("two")), 0);
  EXPECT_EQ(account.publish, object) << "one object for both";
  EXPECT_EQ(object->LiveTransactions(), 2);
  ASSERT_TRUE(Pump([&] { return account.trn_results.size() == 1; })) << log.Text();
  EXPECT_EQ(objects, 1) << "the second request still runs";
  EXPECT_EQ(object->LiveTransactions(), 1);
  ASSERT_TRUE(Pump([&] { return account.trn_results.size() == 2; })) << log.Text();
  // Success is reported as 1, not as the status code.
  EXPECT_EQ(account.trn_results, (std::vector<int>{1, 1})) << "202 counts as success";
  EXPECT_EQ(Body(Sent("PUBLISH")[1]), "VQSessionReport: two\r\n");
  EXPECT_TRUE(Pump([&] { return objects == 0; }, 2000));
  EXPECT_EQ(account.objects_deleted, 1);
  EXPECT_EQ(sipp.WaitExit(), 0) << sipp.Log();
}

TEST_F(Publish, RefusalsSendNothing) {
  account.server = "";
  EXPECT_EQ(sm_send_simple_request(15, &account, "collector", Report("x")), 484);
  account.server = "127.0.0.1:5999";
  EXPECT_EQ(sm_send_simple_request(11, &account, "collector", Report("x")), 486) << "no object for MESSAGE";
  account.make_publish = nullptr;
  // With neither a factory nor parameters the result is 486, not 500, so the object is looked for
  // before the body is built.
  EXPECT_EQ(sm_send_simple_request(15, &account, "collector", nullptr), 486);
  EXPECT_TRUE(account.sent.empty());
  account.make_publish = [this] { return new TestPublish(&account, &objects); };
  // The factory works again, so the object is made, but BuildBody returns -1 for the null list.
  EXPECT_EQ(sm_send_simple_request(15, &account, "collector", nullptr), 500) << "no body can be made";
  EXPECT_TRUE(account.sent.empty());
  // No transaction was started whose end could remove the object, so the test deletes it. Had the
  // account already dropped its pointer, the count below would stay at 1.
  delete account.publish;
  EXPECT_EQ(objects, 0);
}

TEST(PublishNames, EventNames) {
  // The index is the event number, so entry 6 matches the "event 6 DESTROY" log line above.
  // Spelling and case must match exactly, and 8, one past the last event, gives an empty string.
  const char* names[] = {"REQUEST", "Response", "timer", "TransportERR", "TIMEOUT", "ACK", "DESTROY", "COMPLETE", ""};
  for (int e = 0; e <= 8; ++e) EXPECT_STREQ(SM_SimpleTRN::EventName(e), names[e]) << e;
}

}  // namespace
