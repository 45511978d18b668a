// The SIP message history: labels and summaries, the account limit, finished records,
// call times, message look-ups, dialog references, and the API's SIP-message replies
// read from a call's history.
#include "signalling/SmSIPhistory.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "core/KsEndpointCore.h"
#include "core/KsLogger.h"
#include "core/ks_time.h"
#include "core/ks_sip_message.h"
#include "platform/os/plat_clock.h"
#include "signalling/KSeptSIPconn.h"
#include "signalling/SmSIPmessage.h"

namespace {

// The text comes back as a malloc'd buffer that is freed here, and a null result becomes an empty
// string. The list itself stays with the caller.
std::string Text(XKVList* list) {
  char* t = xkvlist_to_text(list);
  std::string r = t ? t : "";
  free(t);
  return r;
}

std::string Summary(const SmSIPhistory& h) {
  CKSString s;
  h.SummaryText(s);
  return s.GetString();
}

// A request; the body, when given, goes with its type.
std::string Request(const char* method, int cseq, const char* extra = "", const char* type = nullptr,
                    const std::string& body = "") {
  // The Via branch and the CSeq both come from cseq, so messages with different numbers can be
  // told apart later. The extra text must consist of whole header lines, each with its CR LF,
  // because it is put in unchanged. Content-Length is computed from the body, so the two always
  // agree.
  std::string m = std::string(method) + " sip:1002@127.0.0.1 SIP/2.0\r\n" +
                  "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + std::to_string(cseq) + "\r\n" +
                  "From: <sip:1001@127.0.0.1>;tag=f1\r\n" + "To: <sip:1002@127.0.0.1>\r\n" +
                  "Call-ID: h1@127.0.0.1\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra;
  if (type) m += std::string("Content-Type: ") + type + "\r\n";
  m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return m;
}

std::string Response(int code, int cseq, const char* method, const char* type = nullptr, const std::string& body = "") {
  // The reason phrase is the same odd word for all codes, so a test that finds it knows the text
  // came from the message and not from a table of standard phrases.
  std::string m = "SIP/2.0 " + std::to_string(code) + " Whatever\r\n" +
                  "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + std::to_string(cseq) + "\r\n" +
                  "From: <sip:1001@127.0.0.1>;tag=f1\r\n" + "To: <sip:1002@127.0.0.1>;tag=t1\r\n" +
                  "Call-ID: h1@127.0.0.1\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  if (type) m += std::string("Content-Type: ") + type + "\r\n";
  m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return m;
}

const char kSdp[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

// A received message as the stack hands it over: parsed, its text kept by the caller.
void Receive(SmSIPhistory* h, const std::string& text, const char* prefix = "<<") {
  // The message lives only until this function returns, so the history must have taken what it
  // needs by then. A failed ASSERT leaves only this helper, and the calling test goes on.
  SmSIPmessage m(nullptr, text, true);
  ASSERT_TRUE(m.IsParsed()) << text;
  h->Record(prefix, &m);
}

void Send(SmSIPhistory* h, const std::string& text, const char* prefix = ">>") {
  // The event code is 0, so a label such as ">>INVITE" has to be worked out from the message text
  // itself.
  h->RecordEvent(prefix, 0, text.data(), static_cast<int>(text.size()));
}

// The endpoint clock never goes back: the fake one starts after every time it has shown.
void StartFakeClock() { plat::fake_clock_set(1000000, ks_time_ms64() + 1000); }

// The CSeq header of a trace list, which the tests number uniquely.
std::string CSeqOf(XKVList* trace) {
  // A missing trace gives "none", which lets the tables below state "not found" as an ordinary
  // expected text.
  if (!trace) return "none";
  // A pair can lack a key, so the key is tested before strcmp sees it.
  for (XKVPair* p = trace->first; p; p = p->next)
    if (xkvpair_key(p) && strcmp(xkvpair_key(p), "CSeq") == 0) return xkvpair_string(p);
  return "no-cseq";
}

// The endpoint log's lines at level 3 and below, as this thread wrote them.
class CaptureLogger : public KsLogger {
 public:
  // The logger installs itself while being constructed, so a test must create it before the code
  // whose lines it wants to see.
  CaptureLogger() : KsLogger(nullptr) {
    m_level = KS_LOG_INFO;
    Install();
  }
  // Lines longer than the buffer are cut by vsnprintf, so only the first 4095 characters can be
  // compared.
  void VPrint(int level, const char* format, va_list args) override {
    char line[4096];
    vsnprintf(line, sizeof(line), format, args);
    if (level <= KS_LOG_INFO) lines.push_back(line);
  }
  // The whole line must match, including its final newline.
  bool Has(const std::string& line) const {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> lines;
};

TEST(SmSIPhistory, EventCodeNames) {
  // The table covers named codes, gaps and negative values, which give "UNKNOWN", and status codes
  // from 100 up, which are written as their own number.
  const struct {
    int code;
    const char* name;
  } cases[] = {{0, "none"},        {1, "ACK"},      {6, "INVITE"},  {15, "PUBLISH"}, {16, "UNKNOWN"},
               {91, "100rel"},     {92, "INVITE(answer-in-100rel)"}, {96, "ReINIVTE"}, {98, "timeout"},
               {99, "next"},       {50, "UNKNOWN"}, {-3, "UNKNOWN"}, {100, "100"},    {486, "486"}};
  for (const auto& c : cases) EXPECT_STREQ(sm_history_code_name(c.code).GetString(), c.name) << c.code;
}

TEST(SmSIPhistory, SummaryClassifiesEachMessage) {
  const std::string sipfrag = "SIP/2.0 200 OK\r\n";
  // The label is the direction prefix followed by the method or status code, and the value tells
  // what the message carries. The tag ':' marks the short names SDP and MSML; a plain content type
  // has tag 0. For a refer NOTIFY the status of the fragment is appended, so "SIP/2.0 200 OK"
  // gives "refer;200", and the package name is written in lower case even when the header has
  // REFER.
  const struct {
    const char* what;
    std::string text;
    bool sent;
    const char* label;
    int type;
    const char* value;
    int tag;
  } cases[] = {
      {"refer NOTIFY with a 200 fragment",
       Request("NOTIFY", 1, "Event: refer\r\n", "message/sipfrag;version=2.0", sipfrag), false, "<<NOTIFY", XKV_STRING,
       "refer;200", 0},
      {"refer NOTIFY in another case, 180 fragment",
       Request("NOTIFY", 2, "Event: REFER\r\n", "message/sipfrag", "SIP/2.0 180 Ringing\r\n"), false, "<<NOTIFY",
       XKV_STRING, "refer;180", 0},
      {"refer NOTIFY without fragment", Request("NOTIFY", 3, "Event: refer\r\n"), false, "<<NOTIFY", XKV_STRING,
       "refer", 0},
      {"other event package", Request("NOTIFY", 4, "Event: talk\r\n"), true, ">>NOTIFY", XKV_STRING, "talk", 0},
      {"SDP offer", Request("INVITE", 5, "", "application/sdp", kSdp), true, ">>INVITE", XKV_STRING, "SDP", ':'},
      {"SDP answer", Response(200, 5, "INVITE", "application/sdp", kSdp), false, "<<200", XKV_STRING, "SDP", ':'},
      {"media server markup", Request("INFO", 6, "", "application/msml+xml", "<msml/>"), false, "<<INFO", XKV_STRING,
       "MSML", ':'},
      {"other body", Request("INFO", 7, "", "application/dtmf-relay", "Signal=1\r\n"), true, ">>INFO", XKV_STRING,
       "application/dtmf-relay", 0},
      {"no body", Request("BYE", 8), false, "<<BYE", XKV_EMPTY, nullptr, 0},
  };
  for (const auto& c : cases) {
    SmSIPhistory h(0, 0);
    // Sent messages go in as raw text and received ones as a parsed message, so the table
    // exercises both ways into the record.
    if (c.sent)
      Send(&h, c.text);
    else
      Receive(&h, c.text);
    ASSERT_NE(h.GetAll(), nullptr) << c.what;
    ASSERT_EQ(xkvlist_count(h.GetAll()), 1) << c.what;
    XKVPair* p = h.GetAll()->first;
    EXPECT_STREQ(xkvpair_key(p), c.label) << c.what;
    EXPECT_EQ(xkvpair_type(p), c.type) << c.what;
    if (c.value) {
      EXPECT_STREQ(xkvpair_string(p), c.value) << c.what;
    }
    EXPECT_EQ(xkvpair_tag(p), c.tag) << c.what;
    // The message list holds the whole message under the same label.
    XKVList* trace = h.GetByIndex(1);
    ASSERT_NE(trace, nullptr) << c.what;
    // Comparing pointers shows that FindLast and GetByIndex return the same stored list and not
    // copies, so a caller must not free the result.
    EXPECT_EQ(h.FindLast(c.label, 0), trace) << c.what;
    EXPECT_EQ(h.Count(), 1);
  }
}

TEST(SmSIPhistory, EventsWithoutMessageAndUnparsedBytes) {
  SmSIPhistory h(0, 0);
  // Without message bytes the label is the prefix plus the name of the code: 98 gives ">>timeout".
  h.RecordEvent(">>", 98, nullptr, 0);
  h.RecordEvent("+>", 91, nullptr, 0);
  // Bytes that are no SIP message are kept under the event's name, not lost.
  h.RecordEvent(">>", 6, "garbage", 7);
  EXPECT_EQ(Summary(h), "(\">>timeout\",\"+>100rel\",\">>INVITE\")");
  // The message list of such an event is a single pair, with the prefix as key and the name as
  // value.
  EXPECT_EQ(Text(h.GetByIndex(1)), "(\">>\"=\"timeout\")");
  EXPECT_EQ(h.Count(), 3);
}

TEST(SmSIPhistory, AccountRecordKeepsTwentyOfTwentyFive) {
  // An account's key is 2147000000 plus its number, so account 77 is found under 2147000077.
  SmSIPhistory h(SmSIPhistory::AccountKey(77), SmSIPhistory::kAccountLimit);
  EXPECT_EQ(SmSIPhistory::Find(2147000077), &h);
  for (int i = 1; i <= 25; ++i) {
    // Odd numbers are sent and even ones received. Of 25 entries the first five are dropped, which
    // makes number 6, a received 401, the oldest one left.
    if (i % 2)
      Send(&h, Request("REGISTER", i));
    else
      Receive(&h, Response(401, i, "REGISTER"));
  }
  // Count leaves out the "..." marker, while the summary list includes it and therefore has 21
  // pairs.
  EXPECT_EQ(h.Count(), 20);
  const std::string summary = Summary(h);
  // rfind with position 0 only looks at the start, so this is a "begins with" test.
  EXPECT_EQ(summary.rfind("(\"...\"", 0), 0u) << summary;
  // "..." and the twenty most recent, oldest first: entry 6 was received.
  EXPECT_EQ(xkvlist_count(h.GetAll()), 21);
  EXPECT_STREQ(xkvpair_key(h.GetAll()->first->next), "<<401");
  // Indexes start at 1 with the oldest kept message, and the marker takes no index.
  EXPECT_EQ(CSeqOf(h.GetByIndex(1)), "6 REGISTER");
  EXPECT_EQ(CSeqOf(h.GetByIndex(20)), "25 REGISTER");
  EXPECT_EQ(h.GetByIndex(21), nullptr);
  // The marker is not repeated as trimming goes on.
  Send(&h, Request("REGISTER", 26));
  // The marker's opening quote is at offset 1, so a search from offset 2 can only find a second
  // marker.
  EXPECT_EQ(Summary(h).find("\"...\"", 2), std::string::npos);
  EXPECT_EQ(CSeqOf(h.GetByIndex(1)), "7 REGISTER");
}

TEST(SmSIPhistory, RecordWithoutEntries) {
  // Key 0 means the record is not registered, so no look-up by key can reach it.
  SmSIPhistory h(0, 0);
  // A record without entries returns null from its list getters, while its summary text is the
  // word NULL.
  EXPECT_EQ(h.GetAll(), nullptr);
  EXPECT_EQ(h.GetByIndex(1), nullptr);
  EXPECT_EQ(h.FindLast(nullptr, 0), nullptr);
  EXPECT_EQ(Summary(h), "NULL");
  EXPECT_EQ(SmSIPhistory::Find(0), nullptr);
}

TEST(SmSIPhistory, ThirteenthRetiredRecordReleasesTheOldest) {
  // The registry and the finished records are shared by the whole process and outlast a test, so
  // the tests use separate key ranges.
  const int base = 880001;
  for (int i = 0; i < 13; ++i) {
    std::unique_ptr<SmSIPhistory> h(new SmSIPhistory(base + i, 0));
    Send(h.get(), Request("INVITE", i + 1));
    // The returned copy belongs to the store of finished records; it stays when the live object is
    // deleted at the end of this pass.
    SmSIPhistory* kept = h->Retire();
    // The live record is emptied and unregistered; the finished copy holds the entries.
    EXPECT_EQ(h->Key(), 0);
    EXPECT_EQ(h->Count(), 0);
    EXPECT_EQ(SmSIPhistory::Find(base + i), kept);
    EXPECT_TRUE(kept->Retained());
    EXPECT_EQ(kept->Count(), 1);
    // At i = 11 twelve records have been retired, which is exactly the limit, so the first one
    // must still be there. The thirteenth then pushes it out.
    if (i == 11) {
      EXPECT_NE(SmSIPhistory::Find(base), nullptr);
    }
  }
  EXPECT_EQ(SmSIPhistory::Find(base), nullptr);
  ASSERT_NE(SmSIPhistory::Find(base + 1), nullptr);
  // The record at base + 1 was made in the pass with i = 1 and therefore holds CSeq 2.
  EXPECT_EQ(CSeqOf(SmSIPhistory::Find(base + 1)->GetByIndex(1)), "2 INVITE");
  EXPECT_EQ(SmSIPhistory::FinishedCount(), SmSIPhistory::kFinishedLimit);
}

TEST(SmSIPhistory, ReusedKeyReleasesTheEarlierHolder) {
  const int key = 881000;
  // A finished record under the key goes when a new call takes the key.
  {
    SmSIPhistory first(key, 0);
    // After this the live object has key 0, so its destruction at the end of the block leaves the
    // finished copy registered.
    first.Retire();
  }
  SmSIPhistory* finished = SmSIPhistory::Find(key);
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->Retained());
  const int before = SmSIPhistory::FinishedCount();
  // Constructing a record under the key releases the finished one, so the pointer taken above must
  // not be used from here on.
  SmSIPhistory live(key, 0);
  EXPECT_EQ(SmSIPhistory::Find(key), &live);
  EXPECT_EQ(SmSIPhistory::FinishedCount(), before - 1);
  // A live one only loses its registration.
  SmSIPhistory second(key, 0);
  EXPECT_EQ(SmSIPhistory::Find(key), &second);
  // The earlier object still exists and belongs to this test; only its key is cleared.
  EXPECT_EQ(live.Key(), 0);
}

TEST(SmSIPhistory, CallTimesOnTheFakeClock) {
  StartFakeClock();
  {
    // Destroyed while ringing: ring is the whole time, talk 0, no "held".
    SmSIPhistory h(882001, 0);
    // Times are kept in hundredths of a second and rounded: 3004 ms is 300.4, which gives 300 and
    // prints as 3.0.
    plat::fake_clock_advance(3004);
    SmSIPhistory* kept = h.Retire();
    EXPECT_EQ(kept->Ring(), 300);
    EXPECT_EQ(kept->Talk(), 0);
    // Timings builds a new list that the caller has to free.
    XKVList* t = kept->Timings();
    EXPECT_EQ(Text(t), "(\"ring\"@2=3.0,\"talk\"@2=0.0)");
    xkvlist_free(t);
  }
  {
    SmSIPhistory h(882002, 0);
    // 2005 ms is 200.5 hundredths, which becomes 201.
    plat::fake_clock_advance(2005);  // rounds up
    h.MediaActive();
    h.MediaActive();  // nothing measured while media runs
    plat::fake_clock_advance(5000);
    // The counters are handed over at both stops and added up: 250, 2 and 3 become 500, 4 and 6,
    // printed as live 5.0, plc 0.04 and cng 0.06. The fourth stays zero and no pair appears for
    // it.
    const int32_t counters[4] = {250, 2, 3, 0};
    h.MediaInactive(counters);
    plat::fake_clock_advance(1000);
    h.MediaActive();  // after a pause: held
    plat::fake_clock_advance(2000);
    h.MediaInactive(counters);
    plat::fake_clock_advance(400);  // media stopped: retirement measures nothing more
    SmSIPhistory* kept = h.Retire();
    EXPECT_EQ(kept->Ring(), 201);
    // The two media periods add up, 5000 ms and 2000 ms giving 700, while the 1000 ms pause
    // between them goes to held as 100.
    EXPECT_EQ(kept->Talk(), 700);
    EXPECT_EQ(kept->Held(), 100);
    XKVList* t = kept->Timings();
    EXPECT_EQ(Text(t), "(\"ring\"@2=2.01,\"held\"@2=1.0,\"talk\"@2=7.0,\"live\"@2=5.0,\"plc\"@2=0.04,\"cng\"@2=0.06)");
    xkvlist_free(t);
  }
  {
    // A call leg's own record: destroyed while ringing, read back by its id.
    KSeptSIPconn* call = new KSeptSIPconn(882003, 1);
    ASSERT_EQ(SmSIPhistory::Find(882003), call->History());
    plat::fake_clock_advance(4000);
    delete call;
    // The lock is held for as long as the pointer from Find is used, because a finished record can
    // be released when others retire.
    SmSIPhistoryLock lock;
    SmSIPhistory* kept = SmSIPhistory::Find(882003);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->Retained());
    EXPECT_EQ(kept->Ring(), 400);
    EXPECT_EQ(kept->Talk(), 0);
    EXPECT_EQ(kept->Held(), 0);
    // The call is gone, so the finished record must not point back to it.
    EXPECT_EQ(kept->Owner(), nullptr);
  }
  // The fake clock is global and would otherwise stay in force for the tests that follow.
  plat::fake_clock_clear();
}

TEST(SmSIPhistory, FindLastBySummaryText) {
  SmSIPhistory h(0, 0);
  Send(&h, Request("INVITE", 1, "", "application/sdp", kSdp));
  Receive(&h, Response(100, 1, "INVITE"));
  Receive(&h, Response(180, 1, "INVITE"));
  Receive(&h, Response(200, 1, "INVITE", "application/sdp", kSdp));
  Send(&h, Request("ACK", 1));
  Receive(&h, Request("INVITE", 2, "", "application/sdp", kSdp));
  Send(&h, Response(200, 2, "INVITE", "application/sdp", kSdp));
  Send(&h, Request("INVITE", 3, "", "application/sdp", kSdp), "+>");
  Send(&h, Request("INVITE", 4, "", "application/sdp", kSdp));
  // The search runs from the newest entry backwards, and skip counts matches, not entries. Text
  // without a prefix matches any direction: "INVITE" with skip 1 finds the "+>" one, number 3.
  // "2xx" stands for a class of codes and "<<1" matches as a beginning, yet "18x" finds nothing
  // although a 180 is recorded. Empty or null text matches any entry, and a negative skip finds
  // nothing.
  const struct {
    const char* text;
    int skip;
    const char* cseq;
  } cases[] = {
      {"INVITE", 0, "4 INVITE"},  {"INVITE", 1, "3 INVITE"},   {"INVITE", 2, "2 INVITE"},
      {"INVITE", 3, "1 INVITE"},  {"INVITE", 4, "none"},       {">>INVITE", 0, "4 INVITE"},
      {">>INVITE", 1, "1 INVITE"}, {">>INVITE", 2, "none"},    {"<<INVITE", 0, "2 INVITE"},
      {"+>INVITE", 0, "3 INVITE"}, {"2xx", 0, "2 INVITE"},     {"2xx", 1, "1 INVITE"},
      {"1xx", 0, "1 INVITE"},     {"18x", 0, "none"},          {"<<1xx", 0, "1 INVITE"},
      {"<<1", 0, "1 INVITE"},     {"", 1, "3 INVITE"},         {nullptr, 0, "4 INVITE"},
      {"ACK", 0, "1 ACK"},        {"BYE", 0, "none"},          {"INVITE", -1, "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CSeqOf(h.FindLast(c.text, c.skip)), c.cseq) << (c.text ? c.text : "null") << " skip " << c.skip;
}

TEST(SmSIPhistory, MergeTakesOverAnotherAccountsHistory) {
  SmSIPhistory mine(SmSIPhistory::AccountKey(301), SmSIPhistory::kAccountLimit);
  SmSIPhistory previous(SmSIPhistory::AccountKey(302), SmSIPhistory::kAccountLimit);
  Send(&mine, Request("REGISTER", 10));
  Send(&previous, Request("REGISTER", 1));
  Receive(&previous, Response(200, 1, "REGISTER"));
  // The other record's entries go in front of this one's, so REGISTER 10 moves to index 3. With
  // false, both records keep their own keys.
  mine.Merge(&previous, false);
  EXPECT_EQ(Summary(mine), "(\">>REGISTER\",\"<<200\",\">>REGISTER\")");
  EXPECT_EQ(CSeqOf(mine.GetByIndex(3)), "10 REGISTER");
  EXPECT_EQ(mine.Count(), 3);
  EXPECT_EQ(previous.Count(), 0);
  EXPECT_EQ(previous.GetAll(), nullptr);
  EXPECT_EQ(SmSIPhistory::Find(SmSIPhistory::AccountKey(302)), &previous);
  // Two full histories keep the limit.
  for (int i = 0; i < 20; ++i) Send(&previous, Request("OPTIONS", 100 + i));
  // Three entries here and twenty there make 23, so the oldest three are dropped and REGISTER 10
  // stays the newest.
  mine.Merge(&previous, false);
  EXPECT_EQ(mine.Count(), 20);
  EXPECT_EQ(CSeqOf(mine.GetByIndex(20)), "10 REGISTER");
  // With the key: the other record's key moves here.
  SmSIPhistory moved(883001, 0);
  // A record has only one key, so taking over the other one gives up 883001, and the emptied
  // record is left with key 0.
  moved.Merge(&previous, true);
  EXPECT_EQ(SmSIPhistory::Find(SmSIPhistory::AccountKey(302)), &moved);
  EXPECT_EQ(SmSIPhistory::Find(883001), nullptr);
  EXPECT_EQ(previous.Key(), 0);
  EXPECT_EQ(moved.Key(), SmSIPhistory::AccountKey(302));
}

TEST(SmSIPhistory, LogLinesOfCallsAndAccounts) {
  CaptureLogger log;
  StartFakeClock();
  KSeptSIPconn* call = new KSeptSIPconn(887001, 1);
  call->RecordOutgoing(">>", 6, nullptr, 0);
  plat::fake_clock_advance(1500);
  call->History()->MediaActive();
  plat::fake_clock_advance(2500);
  // Media is still running here, so destroying the call has to close the talk period itself: 2500
  // ms prints as 2.5.
  delete call;
  plat::fake_clock_clear();
  EXPECT_TRUE(log.Has("SIPhistory:(\">>INVITE\")\n"));
  EXPECT_TRUE(log.Has("SIPtimes:(\"ring\"@2=1.5,\"talk\"@2=2.5)\n"));
  SmSIPhistory account(SmSIPhistory::AccountKey(887), SmSIPhistory::kAccountLimit);
  const std::string reg = Request("REGISTER", 1);
  // The line logged for an account is the summary of its whole history so far, so the incoming 401
  // is logged together with the REGISTER before it.
  sm_history_account_outgoing(&account, 5, reg.data(), static_cast<int>(reg.size()));
  SmSIPmessage challenge(nullptr, Response(401, 1, "REGISTER"), true);
  sm_history_account_incoming(&account, &challenge);
  EXPECT_TRUE(log.Has("SIP.out(\">>REGISTER\")\n"));
  EXPECT_TRUE(log.Has("SIP.inc(\">>REGISTER\",\"<<401\")\n"));
}

TEST(SmSIPhistory, ReadersOnOtherThreadsWhileTheLoopRetires) {
  // The API's replies run on its own threads while the main loop records, retires and
  // (past twelve finished records) deletes; the reads copy under the history lock.
  const int base = 886000;
  // Sixteen keys against twelve finished records means that some of the look-ups must miss, and
  // that records are released as well as replaced while the reader runs.
  const int keys = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    // The request list is built and freed inside the reader thread, so it isn't shared with the
    // main thread.
    XKVList* last = xkvlist_from_text("(msg=\"last\")");
    while (!stop) {
      for (int k = 0; k < keys; ++k) {
        // The replies are lists of the reader's own, which it frees, so they stay valid when the
        // record behind them is deleted.
        xkvlist_free(ks_get_sip_message(base + k, nullptr));
        xkvlist_free(ks_get_sip_message(base + k, last));
        CKSString text = ks_sip_message_text(std::to_string(base + k).c_str(), 1, nullptr);
        (void)text;
        ++reads;
      }
    }
    xkvlist_free(last);
  });
  const std::string invite = Request("INVITE", 1, "", "application/sdp", kSdp);
  const std::string ok = Response(200, 1, "INVITE", "application/sdp", kSdp);
  // 400 passes over 16 keys take each key 25 times.
  for (int i = 0; i < 400; ++i) {
    SmSIPhistory* h = new SmSIPhistory(base + i % keys, 0);
    Send(h, invite);
    Receive(h, ok);
    h->Retire();
    delete h;
  }
  // The loop above may end before the reader has got going, so the test waits for three passes
  // over the keys, 48 reads. The deadline keeps it from hanging if the reader is stuck.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reads < 3 * keys && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  // The reader uses local variables of this function, so it must have ended before they go out of
  // scope.
  reader.join();
  EXPECT_GE(reads.load(), 3 * keys);
  EXPECT_EQ(SmSIPhistory::FinishedCount(), SmSIPhistory::kFinishedLimit);
}

TEST(SmSIPdlgRefs, LookupOfRecentCalls) {
  SmSIPdlgRefs refs;
  std::unique_ptr<SmSIPhistory> records[12];
  // Lookup returns an id only while a history is registered for it, so these records must exist
  // before the ids are pushed.
  for (int i = 0; i < 12; ++i) records[i].reset(new SmSIPhistory(884000 + i, 0));
  refs.Push(true, 884000);
  refs.Push(false, 884001);
  refs.Push(true, 884002);
  // "inc" counts calls pushed with true, "out" those pushed with false, and "last" both in the
  // order they were pushed, with 0 as the newest. Case doesn't matter and a missing number means
  // 0. The word must match in full, so "incoming~0" gives -1, as do a negative and a non-numeric
  // index.
  const struct {
    const char* text;
    int id;
  } cases[] = {
      {"inc~0", 884002}, {"INC", 884002},   {"inc~1", 884000}, {"inc~2", -1},     {"out~0", 884001},
      {"Out", 884001},   {"last~0", 884002}, {"last~1", 884001}, {"last~2", 884000}, {"last~3", -1},
      {"foo~0", -1},     {"~0", -1},         {"inc~x", -1},    {"inc~-1", -1},    {"incoming~0", -1},
      {"", -1},          {nullptr, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(refs.Lookup(c.text), c.id) << (c.text ? c.text : "null");
  // Ten of each are kept, the oldest going first.
  for (int i = 3; i < 12; ++i) refs.Push(true, 884000 + i);
  EXPECT_EQ(refs.Lookup("inc~0"), 884011);
  // Eleven incoming calls have been pushed by now: 884000 and 884002 to 884011. The first has
  // dropped out, which puts 884002 at index 9.
  EXPECT_EQ(refs.Lookup("inc~9"), 884002);
  EXPECT_EQ(refs.Lookup("inc~10"), -1);
  EXPECT_EQ(refs.Lookup("last~9"), 884002);
  // The outgoing list has its own ten places, so 884001 is still there although twelve calls were
  // pushed in all.
  EXPECT_EQ(refs.Lookup("out~0"), 884001);
  // Only while the call's history exists.
  records[11].reset();
  // The vanished call keeps its place: index 0 gives -1 and the next call is still index 1, so
  // indexes don't shift when a history goes.
  EXPECT_EQ(refs.Lookup("inc~0"), -1);
  EXPECT_EQ(refs.Lookup("inc~1"), 884010);
}

// The API's SIP-message replies over a call's history.
class SipMessageReplies : public ::testing::Test {
 protected:
  // Both lists belong to this helper, so the reply is turned into text before they are freed.
  std::string Query(int account, const char* request_text) {
    XKVList* request = xkvlist_from_text(request_text);
    XKVList* reply = api.CtrlQuery("getSIP", account, request);
    std::string r = Text(reply);
    xkvlist_free(reply);
    xkvlist_free(request);
    return r;
  }
  KsEndpointCore api;
};

TEST_F(SipMessageReplies, ControlQueryAndMessageTexts) {
  const int id = 885001;
  const std::string invite = Request("INVITE", 1, "", "application/sdp", kSdp);
  KSeptSIPconn* call = new KSeptSIPconn(id, 1);
  call->RecordOutgoing(">>", 6, invite.data(), static_cast<int>(invite.size()));
  {
    // These messages are gone before the first query, so the replies can only come from what the
    // history stored.
    SmSIPmessage ringing(nullptr, Response(180, 1, "INVITE"), true);
    call->RecordIncoming("<<", &ringing);
    SmSIPmessage ok(nullptr, Response(200, 1, "INVITE", "application/sdp", kSdp), true);
    call->RecordIncoming("<<", &ok);
  }
  call->RecordOutgoing(">>", 98, nullptr, 0);
  // The tag ':' is written as its character code, hence the @58 after the SDP entries.
  const std::string all = "(200,\"id\"=885001,\"sip\"=(\">>INVITE\"@58=\"SDP\",\"<<180\",\"<<200\"@58=\"SDP\",\">>timeout\"))";
  EXPECT_EQ(Query(1, "(id=885001)"), all);
  // Message number 0 selects no single message and gives the same summary as a request without
  // msg.
  EXPECT_EQ(Query(1, "(id=885001,msg=0)"), all);
  // One message: its whole trace list.
  std::string one = Query(1, "(id=885001,msg=\"INVITE\")");
  EXPECT_EQ(one.rfind("(200,\"id\"=885001,\"msg\"=(\">>\"=\"INVITE sip:1002@127.0.0.1 SIP/2.0\",", 0), 0u) << one;
  // The line ends of the body are shown as '|' in the trace list.
  EXPECT_NE(one.find("\"content\"=\"v=0|"), std::string::npos) << one;
  // A number is an index from 1, and a text searches from the newest, so "<<" with skip 1 passes
  // over the 200 and finds the 180. There are four entries, so 5 is out of range. An unknown call
  // id gives the same 404 as an unknown message.
  const struct {
    const char* request;
    const char* first_pair;  // null: 404
  } picks[] = {
      {"(id=885001,msg=2)", "\"<<\"=\"SIP/2.0 180 Whatever\""},
      {"(id=885001,msg=\"last\")", "\">>\"=\"timeout\""},
      {"(id=885001,msg=\"last\",skip=1)", "\"<<\"=\"SIP/2.0 200 Whatever\""},
      {"(id=885001,msg=\"1xx\")", "\"<<\"=\"SIP/2.0 180 Whatever\""},
      {"(id=885001,msg=\"2xx\",skip=1)", nullptr},
      {"(id=885001,msg=\"<<\",skip=1)", "\"<<\"=\"SIP/2.0 180 Whatever\""},
      {"(id=885001,msg=5)", nullptr},
      {"(id=885001,msg=-2)", nullptr},
      {"(id=885001,msg=\"BYE\")", nullptr},
      {"(id=4242)", nullptr},
  };
  for (const auto& p : picks) {
    const std::string r = Query(1, p.request);
    if (p.first_pair)
      EXPECT_EQ(r.rfind(std::string("(200,\"id\"=885001,\"msg\"=(") + p.first_pair, 0), 0u) << p.request << " -> " << r;
    else
      EXPECT_EQ(r, "(404,\"st\"=\"SIP msg not found\")") << p.request;
  }
  // The message as SIP text, exactly as it was sent (trailing line ends dropped).
  std::string expected = invite;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  EXPECT_EQ(std::string(api.GetSIPmessage("885001", 1).GetString()), expected);
  EXPECT_EQ(std::string(api.GetSIPmessageByName("885001", ">>INVITE").GetString()), expected);
  EXPECT_EQ(std::string(api.GetSIPmessageByName("885001", "18x").GetString()), "");
  const std::string ringing = api.GetSIPmessageByName("885001", "1xx").GetString();
  EXPECT_EQ(ringing.rfind("SIP/2.0 180 Whatever\r\nVia: SIP/2.0/UDP", 0), 0u) << ringing;
  // With no body the text ends in its last header, so the header must start exactly its own length
  // before the end.
  EXPECT_EQ(ringing.find("Content-Length: 0"), ringing.size() - strlen("Content-Length: 0"));
  // The id must be a number from the first to the last character; the longest one here doesn't fit
  // in 32 bits.
  for (const char* bad : {"", "abc", "885001x", "99999999999"})
    EXPECT_TRUE(api.GetSIPmessage(bad, 1).IsEmpty()) << bad;
  // Here index 0 gives nothing, unlike msg=0 in the query above.
  EXPECT_TRUE(api.GetSIPmessage("885001", 0).IsEmpty());
  EXPECT_TRUE(api.GetSIPmessage("885001", 9).IsEmpty());
  // The ended call's history still answers.
  delete call;
  EXPECT_EQ(Query(1, "(id=885001)"), all);
  EXPECT_EQ(std::string(api.GetSIPmessage("885001", 1).GetString()), expected);
}

// A selection that finds no call gives 481, in contrast to the 404 given for an id or message that
// isn't there.
TEST_F(SipMessageReplies, CallSelectionWithoutId) {
  // No account: nothing selected by state or default letters.
  EXPECT_EQ(Query(4711, "(ps=\"connected\")"), "(481,\"st\"=\"call not found\")");
  EXPECT_EQ(Query(4711, "(ps=\"ringing\")"), "(481,\"st\"=\"call not found\")");
  EXPECT_EQ(Query(4711, "()"), "(481,\"st\"=\"call not found\")");
  EXPECT_EQ(Query(4711, "(dlg=\"inc~0\")"), "(481,\"st\"=\"call not found\")");
  // "dev": the account's own history.
  SmSIPhistory account(SmSIPhistory::AccountKey(4711), SmSIPhistory::kAccountLimit);
  // An account record without messages is still found, so the reply is 200 with an empty list. Its
  // id is the account key, 2147000000 plus 4711, and the word is accepted in capitals too.
  EXPECT_EQ(Query(4711, "(dlg=\"DEV\")"), "(200,\"id\"=2147004711,\"sip\"=())");
  // Event code 5 without bytes is recorded under the name REGISTER, which the next query then
  // finds by that name.
  sm_history_account_outgoing(&account, 5, nullptr, 0);
  EXPECT_EQ(Query(4711, "(dlg=\"dev\",msg=\"REGISTER\")"), "(200,\"id\"=2147004711,\"msg\"=(\">>\"=\"REGISTER\"))");
}

}  // namespace
