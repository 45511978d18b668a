/*
 * Tests a log server through its public members and a journal of what the capture outputs
 * received. A fixture builds option lists, starts a server from them, feeds it new ones and closes
 * it by handle, so a test sets options, acts, and then compares message ids, texts, levels and
 * masks with the journal. Since starting a server writes messages of its own, tests that look at
 * later behaviour clear the journal first. The timer and banner tests also replace the timer
 * service or the clock for as long as they need it.
 */
#include "TLogServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "log_handle_table.h"
#include "log_option_text.h"
#include "lms_fixture.h"
#include "log_options_merge.h"
#include "platform/os/plat_clock.h"

namespace {

using log_capture::journal;
using log_capture::with_id;
using Options = std::vector<std::pair<const char*, const char*>>;

// A server started for an application whose "log" section holds the options (none:
// no section at all).
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture factories have to be registered before Start can build outputs from names like
    // cap-a. The journal is shared by the tests, so what an earlier one left behind is dropped
    // here.
    log_capture::register_factories();
    journal().clear();
  }
  // Stop does nothing once m_server is null, so a test may also stop the server itself.
  void TearDown() override { Stop(); }

  // A null pointer adds no section, while an empty Options would still add an empty one;
  // WithoutLogSectionOneStderrEntry depends on that difference.
  static void AddSection(TKVList* options, const char* name, const Options* values) {
    if (!values) return;
    TKVList* section = kvlist_new();
    for (const auto& o : *values) kvlist_add_string(section, o.first, o.second);
    kvlist_add_list(options, name, section);
    kvlist_free(section);
  }
  // The application struct and the option list last only for this call, although the server runs
  // on after it. m_server is overwritten without being closed, so call Stop before starting a
  // second server in the same test.
  TLogServer* Start(const Options* log, const Options* extended = nullptr) {
    TKVList* options = kvlist_new();
    AddSection(options, "log", log);
    AddSection(options, "log-extended", extended);
    TLogApplication app{1, "phone", 0, nullptr, options, nullptr};
    m_server = new TLogServer();
    // EXPECT rather than ASSERT, because the fatal gtest macros can only be used in functions that
    // return void. A failed start is therefore recorded and the test carries on.
    EXPECT_EQ(0, m_server->logInitServer(&app, nullptr, nullptr, nullptr, nullptr));
    kvlist_free(options);
    return m_server;
  }
  // Configure (or UpdateOptions with the whole list as changed pairs) with new sections.
  int Reconfigure(const Options* log, const Options* extended = nullptr) {
    // The list is the complete new configuration, not a difference: a key left out here counts as
    // deleted and goes back to its default.
    TKVList* options = kvlist_new();
    AddSection(options, "log", log);
    AddSection(options, "log-extended", extended);
    TLogApplication app{1, "phone", 0, nullptr, options, nullptr};
    // The server lock is held across the whole Configure call and released before the result is
    // returned.
    m_server->Lock();
    const int r = m_server->Configure(&app, nullptr, nullptr);
    m_server->Unlock();
    kvlist_free(options);
    return r;
  }
  // The server is given up by closing its handle, not by delete. Pointers a test kept to it must
  // not be used afterwards.
  void Stop() {
    if (m_server) log_close_handle(m_server->m_handle);
    m_server = nullptr;
  }
  // The texts of that id written to "cap-a".
  std::vector<std::string> Texts(int id) {
    // Keeping one output makes counts independent of how many outputs a message went to. A test
    // without cap-a gets an empty list from here.
    std::vector<std::string> out;
    for (const auto& e : with_id(id))
      if (e.output == "cap-a") out.push_back(e.text);
    return out;
  }
  TLogServer* m_server = nullptr;
};

TEST_F(ServerTest, WithoutLogSectionOneStderrEntry) {
  TLogServer* s = Start(nullptr);
  ASSERT_EQ(1, s->m_entry_count);
  EXPECT_STREQ("stderr", s->m_entries[0].name);
  // 24 is 8 + 16, the standard and alarm bits.
  EXPECT_EQ(24u, s->m_entries[0].mask);
}

TEST_F(ServerTest, LevelListsGiveOutputAndServerMasks) {
  const Options log = {{"verbose", "trace"}, {"standard", "cap-a"}, {"debug", "cap-b"}};
  TLogServer* s = Start(&log);
  uint32_t a = 0, b = 0;
  // The conditional picks the variable to assign: strcmp gives 0 for cap-a, so its mask goes to a
  // and that of the other output to b.
  for (TLogOutput* o = s->Outputs(); o; o = o->m_next) (strcmp(o->m_name, "cap-a") ? b : a) = o->m_mask;
  EXPECT_EQ(24u, a);
  EXPECT_EQ(31u, b);
  // 30 is 31 without the lowest bit, the debug level. The mask of cap-b still has that bit, so it
  // is the server mask that keeps the 9900 message below from being written.
  EXPECT_EQ(30u, s->GetVerboseMask());
  journal().clear();
  s->WriteMessage(9900, "debug text");
  EXPECT_TRUE(with_id(9900).empty());
}

TEST_F(ServerTest, SameNameInSeveralListsIsOneOutput) {
  // The quoted name keeps its comma: one file output of that name, in a scratch folder.
  const std::string folder = std::string(::testing::TempDir()) + "same_name_" + std::to_string(getpid());
  mkdir(folder.c_str(), 0700);
  const std::string quoted = "cap-a,\"" + folder + "/cap-b,x\"";
  const Options log = {{"verbose", "all"},
                       {"standard", quoted.c_str()},
                       {"alarm", "cap-c"},
                       {"debug", "CAP-C"}};
  TLogServer* s = Start(&log);
  // Three outputs are expected: cap-a, the quoted file, and one for cap-c and CAP-C together. A
  // split at the quoted comma would make four. The merged output collects the bits of both lists,
  // alarm 16 and debug 31, which gives 31.
  int count = 0;
  bool file = false;
  for (TLogOutput* o = s->Outputs(); o; o = o->m_next) {
    ++count;
    if (strcasecmp(o->m_name, "cap-c") == 0) {
      EXPECT_EQ(31u, o->m_mask);
    }
    file |= folder + "/cap-b,x" == o->m_name;
  }
  EXPECT_EQ(3, count);
  EXPECT_TRUE(file);
  // Stopped here and not in TearDown, so that the server has let go of its file before the folder
  // is removed.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST_F(ServerTest, CompatiblePriorityKeepsAlarmsOffStandard) {
  const Options log = {{"standard", "cap-a"}, {"compatible-output-priority", "yes"}};
  TLogServer* s = Start(&log);
  ASSERT_TRUE(s->Outputs());
  // A standard list normally gives 24; with the compatible priority the alarm bit 16 is taken out
  // and 8 remains.
  EXPECT_EQ(8u, s->Outputs()->m_mask);
}

TEST_F(ServerTest, NetworkIsThePlaceholder) {
  // The name is matched without regard to case. The entry stays in the output list with mask 0, so
  // it takes no messages, and cap-a is there to catch the report about it.
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}, {"standard", "Network"}};
  TLogServer* s = Start(&log);
  bool found = false;
  for (TLogOutput* o = s->Outputs(); o; o = o->m_next)
    if (strcasecmp(o->m_name, "network") == 0) {
      found = true;
      EXPECT_EQ(0u, o->m_mask);
    }
  EXPECT_TRUE(found);
  bool reported = false;
  for (const auto& t : Texts(9900)) reported |= t == "Network output disabled, cluster undefined";
  EXPECT_TRUE(reported);
}

TEST_F(ServerTest, StartStopAndDroppedOutput) {
  const Options log = {{"verbose", "all"}, {"trace", "cap-a,cap-b"}};
  TLogServer* s = Start(&log);
  EXPECT_EQ(std::vector<std::string>{"Logging service started"}, Texts(4100));
  TLogOutput* first = s->Outputs();

  // Same names: the same objects; a vanished name is closed with 4113.
  TKVList* options = kvlist_new();
  // The whole section is given again with only cap-b missing from the trace list, so cap-b is the
  // one output that the new configuration drops.
  TKVList* section = kvlist_new();
  kvlist_add_string(section, "verbose", "all");
  kvlist_add_string(section, "trace", "cap-a");
  kvlist_add_list(options, "log", section);
  TLogApplication app{1, "phone", 0, nullptr, options, nullptr};
  journal().clear();
  EXPECT_EQ(0, s->Configure(&app, nullptr, nullptr));
  ASSERT_TRUE(s->Outputs());
  EXPECT_EQ(nullptr, s->Outputs()->m_next);
  EXPECT_STREQ("cap-a", s->Outputs()->m_name);
  EXPECT_TRUE(first == s->Outputs() || first->m_next == s->Outputs());
  EXPECT_EQ(std::vector<std::string>{"The Log Output of type 'cap-b' has been closed and deleted"},
            Texts(4113));
  kvlist_free(section);
  kvlist_free(options);

  journal().clear();
  Stop();
  EXPECT_EQ(std::vector<std::string>{"Logging service stopped"}, Texts(4109));
  // 4113 reports an output dropped by a new configuration. Outputs that end together with the
  // server are not reported that way, even though cap-a was still open.
  EXPECT_TRUE(with_id(4113).empty());
}

TEST_F(ServerTest, OptionReportsOfInitialConfiguration) {
  // Of these keys only bogus is reported as unsupported: names starting with '#', ';' or 'x-' are
  // passed over in silence. The verbose option is left out and takes its default, all, which lets
  // the reports through to cap-a.
  const Options log = {{"trace", "cap-a"}, {"bogus", "1"}, {"#c", "1"}, {";c", "1"}, {"x-c", "1"}};
  Start(&log);
  EXPECT_EQ(std::vector<std::string>{"Option 'bogus' not supported"}, Texts(4105));
  const auto set = Texts(4110);
  EXPECT_GT(set.size(), 20u);
  for (const auto& t : set) {
    EXPECT_EQ(std::string::npos, t.find("'share-expire'"));
    EXPECT_EQ(std::string::npos, t.find("'event-log-host'"));
  }
}

TEST_F(ServerTest, SectionWithoutValuesReportsEveryDefault) {
  // The order of the rows matters, as the whole vector is compared: a report that is missing,
  // added or moved fails the test. The given trace option gets no such report, and the option set
  // as message-file elsewhere is reported here as MessageFile.
  static const char* const kDefaults[][2] = {
      {"no-memory-mapping", "no"},
      {"verbose", "all"},
      {"buffering", "yes"},
      {"expire", "10 file"},
      {"segment", "100MB"},
      {"spool", ""},
      {"snapshot", ""},
      {"enable-thread", "no"},
      {"throttle-threshold", "5000"},
      {"throttle-period", "30"},
      {"recovery-timeout", "30"},
      {"keep-startup-file", "no"},
      {"MessageFile", ""},
      {"time-format", "time"},
      {"time-convert", "local"},
      {"message-format", "short"},
      {"memory-storage-size", "2 Mb"},
      {"compatible-output-priority", "no"},
      {"print-attributes", "no"},
      {"check-point", "1"},
      {"memory", ""},
      {"level-reassign-disable", "no"},
  };
  const Options log = {{"trace", "cap-a"}};
  Start(&log);
  std::vector<std::string> expected;
  for (const auto& d : kDefaults)
    expected.push_back(std::string("Option '") + d[0] + "' has been set to the value '" + d[1] + "'");
  EXPECT_EQ(expected, Texts(4110));
}

TEST_F(ServerTest, LevelReassignment) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}};
  // One key of each kind: a valid reassignment, a valid id with an unknown level name (reported by
  // 3010), and a key whose id is not a number (reported by 4105 like an unknown option).
  const Options extended = {
      {"level-reassign-4100", "alarm"}, {"level-reassign-4109", "loud"}, {"level-reassign-41x", "alarm"}};
  Start(&log, &extended);
  const auto started = with_id(4100);
  ASSERT_EQ(1u, started.size());
  // 5 is the alarm level, while 4100 normally has level 2. The reassignments are thus in force
  // before the start message is written.
  EXPECT_EQ(5u, started[0].level);
  bool wrong = false, unsupported = false;
  for (const auto& t : Texts(3010)) wrong |= t.find("'level-reassign-4109'") != std::string::npos;
  for (const auto& t : Texts(4105)) unsupported |= t.find("'level-reassign-41x'") != std::string::npos;
  EXPECT_TRUE(wrong);
  EXPECT_TRUE(unsupported);
}

TEST_F(ServerTest, WriteMessageExceptSkipsTheExcludedOutput) {
  const Options log = {{"verbose", "all"}, {"trace", "cap-a,cap-b"}};
  TLogServer* s = Start(&log);
  // Found by name because the order of the output list is not something this test relies on.
  TLogOutput* a = s->Outputs();
  while (a && strcmp(a->m_name, "cap-a") != 0) a = a->m_next;
  ASSERT_TRUE(a);
  journal().clear();
  s->WriteMessageExcept(a, 4100);
  const auto got = with_id(4100);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("cap-b", got[0].output);
}

TEST_F(ServerTest, StateOneSuspendsWritingAndZeroDoesNotResume) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}, {"state", "1"}};
  TLogServer* s = Start(&log);
  journal().clear();
  s->WriteMessage(4100);
  EXPECT_TRUE(journal().empty());
  // State 1 has set m_state to 2. A later state 0 leaves that value as it is, so the server stays
  // suspended and the second 4100 is dropped as well.
  const Options zero = {{"verbose", "all"}, {"debug", "cap-a"}, {"state", "0"}};
  ASSERT_EQ(0, Reconfigure(&zero));
  EXPECT_EQ(2, s->m_state.load());
  s->WriteMessage(4100);
  EXPECT_TRUE(with_id(4100).empty());
}

TEST_F(ServerTest, StartupSpoolReplaysInOrderToEveryOutputOfThatConfiguration) {
  // Without a section the first configuration with one spools its messages.
  TLogServer* s = Start(nullptr);
  journal().clear();
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}, {"trace", "cap-b"}};
  ASSERT_EQ(0, Reconfigure(&log));
  EXPECT_EQ(0, s->m_initial_config);
  std::vector<int> a, b;
  // Ids are compared in order of arrival, so a message that one output misses, gets twice or gets
  // in another place makes a and b differ. Anything not from cap-a counts for b, which works
  // because cap-b is the only other output configured.
  for (const auto& e : journal()) {
    if (e.id < 0) continue;
    (e.output == "cap-a" ? a : b).push_back(e.id);
  }
  // Both outputs see the whole configuration, their own creation reports included.
  ASSERT_GT(a.size(), 20u);
  EXPECT_EQ(a, b);
  int created = 0;
  for (const auto& e : with_id(4112)) created += e.output == "cap-a";
  // Two at cap-a alone: the report of its own creation and that of cap-b. Without the spool, an
  // output could not receive a report written before it existed.
  EXPECT_EQ(2, created);
  // The spool is gone: the next message goes straight out.
  EXPECT_EQ(nullptr, s->m_startup);
}

// An output that reports on its own configuration to the others.
class SelfReporting : public log_capture::CaptureOutput {
 public:
  using CaptureOutput::CaptureOutput;
  // The base class applies the entry first and its result is what the caller gets. The report goes
  // out in the middle of a configuration, which is the moment the test below needs.
  int ApplyEntry(const TLogOutputEntry* entry) override {
    const int r = CaptureOutput::ApplyEntry(entry);
    m_server->WriteMessageExcept(this, 2003);
    return r;
  }
};

class SelfReportingFactory : public TLogOutputFactory {
 public:
  // This name is what an option list uses to ask for the output, as in "cap-a,cap-self" below.
  const char* name() override { return "cap-self"; }
  int create(TLogServer* server, const TLogOutputEntry* entry, TLogOutput** output) override {
    *output = new SelfReporting(server, entry);
    return 0;
  }
};

TEST_F(ServerTest, OwnReportsBypassTheSpoolAndTheSuspension) {
  // Registration lasts for the whole process, so a repeated run of the test must not register a
  // second factory. If it fails, the flag stays false and the next run tries again.
  static bool registered = false;
  if (!registered) registered = log_register_output_factory(new SelfReportingFactory()) == 0;
  TLogServer* s = Start(nullptr);
  journal().clear();
  // Spooling: the report reaches at once the outputs already built, never its own.
  const Options log = {{"verbose", "all"}, {"debug", "cap-a,cap-self"}};
  ASSERT_EQ(0, Reconfigure(&log));
  auto got = with_id(2003);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("cap-a", got[0].output);
  // Ahead of the replayed configuration messages.
  EXPECT_EQ(2003, journal().front().id);
  // Suspended: still written.
  const Options suspended = {{"verbose", "all"}, {"debug", "cap-a,cap-self"}, {"state", "1"}};
  journal().clear();
  ASSERT_EQ(0, Reconfigure(&suspended));
  EXPECT_EQ(2, s->m_state.load());
  got = with_id(2003);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("cap-a", got[0].output);
}

TEST_F(ServerTest, VerboseOffSaysSoBeforeLoggingStops) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}};
  TLogServer* s = Start(&log);
  journal().clear();
  const Options off = {{"verbose", "off"}, {"debug", "cap-a"}};
  ASSERT_EQ(0, Reconfigure(&off));
  // The change is announced while the old mask still lets it through, and "off" is reported under
  // the name "none". After that the mask is 0 and even 2003 is dropped.
  EXPECT_EQ(std::vector<std::string>{"Log level changed from 'all' to 'none'"}, Texts(4102));
  EXPECT_EQ(0u, s->GetVerboseMask());
  journal().clear();
  s->WriteMessage(2003);
  EXPECT_TRUE(journal().empty());
}

TEST_F(ServerTest, UnderscoreSpellingIsFoundForTheDashedName) {
  // The value is found under either spelling, but the 4110 report uses the dashed name.
  const Options log = {{"trace", "cap-a"}, {"message_format", "full"}};
  TLogServer* s = Start(&log);
  EXPECT_EQ(LOG_MESSAGE_FORMAT_FULL, s->m_message_format);
  const auto set = Texts(4110);
  EXPECT_NE(set.end(), std::find(set.begin(), set.end(),
                                 "Option 'message-format' has been set to the value 'full'"));
}

TEST_F(ServerTest, RemovedReassignKeyRestoresTheLevel) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}};
  const Options extended = {{"level-reassign-4100", "alarm"}};
  TLogServer* s = Start(&log, &extended);
  // at() throws when the start message is missing, which gtest reports as a failure, where an
  // index into an empty vector would be undefined.
  ASSERT_EQ(5u, with_id(4100).at(0).level);
  journal().clear();
  ASSERT_EQ(0, Reconfigure(&log));
  EXPECT_EQ(std::vector<std::string>{"Option 'level-reassign-4100' has been deleted, default value "
                                     "'N/A (no default value)' restored"},
            Texts(4111));
  s->WriteMessage(4100);
  ASSERT_EQ(1u, with_id(4100).size());
  // Back to 2, the level 4100 has without a reassignment.
  EXPECT_EQ(2u, with_id(4100)[0].level);
}

TEST_F(ServerTest, MessageFileFromAPathIsLoadedOnce) {
  LmsFixtureDir dir;
  const std::string path =
      dir.Write("phone.lms", "LMS|7.0|phone|7.1.000|*\n77001|STANDARD|PHONE_UP|Phone %s is up\n");
  ASSERT_FALSE(path.empty());
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}, {"message-file", path.c_str()}};
  TLogServer* s = Start(&log);
  EXPECT_EQ(1u, Texts(4106).size());
  // The journal is deliberately not cleared between the configurations: the count of 4106 has to
  // stay at the 1 from the start, which shows that the same path is not loaded again.
  ASSERT_EQ(0, Reconfigure(&log));
  ASSERT_EQ(0, Reconfigure(&log));
  EXPECT_EQ(1u, Texts(4106).size());
  EXPECT_TRUE(Texts(4107).empty());
  journal().clear();
  s->WriteMessage(77001, "line 1");
  EXPECT_EQ(std::vector<std::string>{"Phone line 1 is up"}, Texts(77001));
}

TEST_F(ServerTest, UpdateOptionsMergesChangesAndApplies) {
  const Options log = {{"verbose", "all"}, {"trace", "cap-a"}};
  const Options extended = {{"level-reassign-4100", "alarm"}};
  TLogServer* s = Start(&log, &extended);
  journal().clear();
  // Added: a second output; changed: the verbose level; deleted: the reassignment.
  TKVList* added_options = kvlist_new();
  const Options more = {{"debug", "cap-b"}};
  AddSection(added_options, "log", &more);
  TLogApplication added{1, "phone", 0, nullptr, added_options, nullptr};
  TKVList* changed = kvlist_new();
  const Options level = {{"verbose", "trace"}};
  AddSection(changed, "log", &level);
  TKVList* deleted = kvlist_new();
  const Options key = {{"level-reassign-4100", ""}};
  AddSection(deleted, "log-extended", &key);
  // The deleted keys come before the changed ones. Both are plain TKVList pointers, so swapping
  // them would compile and turn the verbose change into a deletion.
  const TLogOptionChanges changes{&added, deleted, changed};
  s->Lock();
  EXPECT_EQ(0, s->UpdateOptions(&changes));
  s->Unlock();
  kvlist_free(added_options);
  kvlist_free(changed);
  kvlist_free(deleted);
  EXPECT_EQ(std::vector<std::string>{"Log level changed from 'all' to 'trace'"}, Texts(4102));
  EXPECT_EQ(1u, Texts(4111).size());
  EXPECT_EQ(std::vector<std::string>{"The Log Output of type 'cap-b' has been created and opened"}, Texts(4112));
  int outputs = 0;
  for (TLogOutput* o = s->Outputs(); o; o = o->m_next) ++outputs;
  // The trace list is in none of the three change sets, so cap-a stays and cap-b joins it.
  EXPECT_EQ(2, outputs);
  EXPECT_EQ(30u, s->GetVerboseMask());
}

// Timers recorded instead of run.
class RecordingTimers : public TLogTimerService {
 public:
  struct Timer {
    std::string name;
    log_timer_callback_t callback;
    void* data;
    int ms;
    int id;
  };
  // Ids count up from 1, which leaves 0 free to mean that no timer is set, as the check on
  // m_check_point_timer expects.
  int AddTimer(const char* name, log_timer_callback_t callback, void* data, int ms, int* id) override {
    *id = ++m_last;
    m_live.push_back({name, callback, data, ms, *id});
    return 0;
  }
  // A null pointer is refused with 1014; an id that is not live is accepted. Ids are unique, so at
  // most one entry is erased and the index skipping its successor does no harm. Writing 0 back
  // tells the owner that the timer is gone.
  int DeleteTimer(int* id) override {
    if (!id) return 1014;
    for (size_t i = 0; i < m_live.size(); ++i)
      if (m_live[i].id == *id) m_live.erase(m_live.begin() + long(i));
    *id = 0;
    return 0;
  }
  // The pointer leads into m_live and is good only until a timer is added or deleted.
  const Timer* Find(const char* name) const {
    for (const Timer& t : m_live)
      if (t.name == name) return &t;
    return nullptr;
  }
  // Fires and forgets a live timer as the connection library does.
  int Fire(const char* name) {
    // The entry is copied because deleting it, or a callback that adds a timer, changes m_live. It
    // is removed before the callback runs, so a timer of that name found afterwards must have been
    // armed anew. The local id keeps DeleteTimer from writing to the server's own field.
    const Timer* t = Find(name);
    if (!t) return -1;
    const Timer copy = *t;
    int id = copy.id;
    DeleteTimer(&id);
    CONN_EVENT event{};
    event.event = LOG_TIMER_EVENT;
    event.handle = -1;
    event.value = copy.id;
    event.data = copy.data;
    return copy.callback(&event);
  }
  std::vector<Timer> m_live;
  int m_last = 0;
};

TEST_F(ServerTest, CheckPointTimer) {
  RecordingTimers timers;
  log_set_timer_service(&timers);
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}, {"check-point", "1"}};
  TLogServer* s = Start(&log);
  const RecordingTimers::Timer* t = timers.Find("logCheckPoint");
  ASSERT_TRUE(t);
  // One hour in milliseconds: 1 * 60 * 60 * 1000.
  EXPECT_EQ(3600000, t->ms);
  EXPECT_EQ(1, int(std::count_if(timers.m_live.begin(), timers.m_live.end(),
                                 [](const RecordingTimers::Timer& x) { return x.name == "logCheckPoint"; })));
  EXPECT_NE(0, s->m_check_point_timer);
  journal().clear();
  plat::fake_clock_set(1700000000000, 1000);
  EXPECT_EQ(0, timers.Fire("logCheckPoint"));
  plat::fake_clock_clear();
  const auto points = Texts(4120);
  ASSERT_EQ(1u, points.size());
  // rfind from position 0 tests for a prefix. The clock stands at 2023-11-14 22:13:20 UTC; leaving
  // out the last digit of the day lets the test pass in time zones where it is already the 15th.
  EXPECT_EQ(0u, points[0].rfind("Check point 2023-11-1", 0)) << points[0];
  // Re-armed for the next hour.
  ASSERT_TRUE(timers.Find("logCheckPoint"));

  const Options off = {{"verbose", "all"}, {"debug", "cap-a"}, {"check-point", "0"}};
  ASSERT_EQ(0, Reconfigure(&off));
  EXPECT_EQ(nullptr, timers.Find("logCheckPoint"));
  EXPECT_EQ(0, s->m_check_point_timer);
  // A timer event of another kind is refused.
  CONN_EVENT other{};
  other.event = 1;
  EXPECT_EQ(1014, log_check_point_timer(&other));
  // The server must stop while the timers object is still in place: it is local, and TearDown
  // would run only after it is gone.
  Stop();
  EXPECT_EQ(nullptr, timers.Find("logFlush"));
  log_set_timer_service(nullptr);
}

TEST_F(ServerTest, StandardVerboseDropsPrintAndRaw) {
  const Options log = {{"verbose", "standard"}, {"debug", "cap-a"}};
  TLogServer* s = Start(&log);
  journal().clear();
  // cap-a on the debug list would take free text and raw bytes, so it is the server's verbose
  // level that drops them. Dropping is not an error: both calls return 0.
  va_list none{};
  EXPECT_EQ(0, s->PrintV("free text", none));
  EXPECT_EQ(0, s->WriteRaw("raw", 3));
  EXPECT_TRUE(journal().empty());
}

TEST_F(ServerTest, IdWithoutCatalogueEntry) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}};
  TLogServer* s = Start(&log);
  journal().clear();
  // An id unknown to the catalogue is still written, at level 0 and without text, whereas
  // FormatMessage gives a fixed replacement text for the same id.
  s->WriteMessage(777777);
  const auto got = with_id(777777);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u, got[0].level);
  EXPECT_EQ("", got[0].text);
  char buffer[64];
  va_list none{};
  EXPECT_STREQ("NO MESSAGE\n", s->FormatMessage(777777, buffer, sizeof buffer, none));
}

TEST_F(ServerTest, HandlesStartAt65536AndStaleOnesAreRefused) {
  TLogServer* s = Start(nullptr);
  const int first = s->m_handle;
  EXPECT_GE(first, 65536);
  EXPECT_NE(6, log_get_verbose_level(first));
  // 6 is the answer for a handle that is refused. This one keeps the lower 16 bits of the real
  // handle and changes the upper ones: 65536 (0x10000) would become 0xFFFF0000. The entry number
  // alone is thus not enough to be accepted.
  EXPECT_EQ(6, log_get_verbose_level(int(0xFFFF0000u | uint32_t(first & 0xFFFF))));
  Stop();
  // Even once a new server may have taken the entry, the old handle stays refused.
  TLogServer* next = Start(nullptr);
  EXPECT_NE(first, next->m_handle);
  EXPECT_EQ(6, log_get_verbose_level(first));
  EXPECT_NE(0, log_close_handle(first));
  // Closing the stale handle must not have touched the new server, even if both share an entry.
  EXPECT_NE(6, log_get_verbose_level(next->m_handle));
}

TEST(LogOutputListSuffix, ShortBufferAndUnsuffixedNames) {
  char buffer[128];
  int size = sizeof buffer;
  ASSERT_EQ(0, log_output_list_suffix("app,stdout,stderr,network,memory", ".log", buffer, &size));
  EXPECT_STREQ("app.log,stdout,stderr,network,memory", buffer);
  // size is the capacity on the way in and the length needed on the way out, counting the final
  // zero: 36 characters + 1 = 37. With a capacity of 4 the call returns 34 and still gives 37, so
  // a caller can retry with a larger buffer.
  const int needed = int(strlen(buffer)) + 1;
  EXPECT_EQ(needed, size);
  size = 4;
  EXPECT_EQ(34, log_output_list_suffix("app,stdout,stderr,network,memory", ".log", buffer, &size));
  EXPECT_EQ(needed, size);
}

TEST_F(ServerTest, BannerLines) {
  const Options log = {{"verbose", "all"}, {"debug", "cap-a"}};
  TLogServer* s = Start(&log);
  TKVList* list = kvlist_new();
  // A list among the properties is there to show that the banner passes over it and prints only
  // string values such as Site.
  kvlist_add_list(s->m_properties, "nested", list);
  kvlist_free(list);
  s->SetProperty("Site", "lab");
  s->m_banner_title = strdup("Phone log");
  plat::fake_clock_set(1700000000000, 1000);
  // 90061 seconds are 86400 + 3600 + 60 + 1, one of each unit, hence the running time 1:01:01:01
  // and a start at 21:12:19 on the day before.
  s->m_start_time = 1700000000 - 90061;
  journal().clear();
  s->WriteBanner(s->Outputs(), 3, "phone.log");
  plat::fake_clock_clear();
  std::vector<std::string> lines;
  std::string all;
  for (const auto& e : journal()) {
    lines.push_back(e.text);
    all += e.text;
  }
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ("Phone log\n", lines[0]);
  EXPECT_EQ("Application name: phone\n", lines[1]);
  EXPECT_EQ(0u, lines[2].rfind("Host name:        ", 0));
  EXPECT_EQ(std::string::npos, all.find("Application type"));
  // The leading line break ties each label to the start of a line. Where the value depends on the
  // machine or its time zone, only the label is compared.
  for (const char* head : {"\nDST:              TZ = ", "\nTime zone:        ", "\nUTC time:         2023-11-14T22:13:20.000\n",
                           "\nLocal time:       ", "\nStart time (UTC): 2023-11-13T21:12:19\n",
                           "\nRunning time:     1:01:01:01\n", "\nHost info:       ",
                           "\nFile:             (3) phone.log\n", "\nSite: lab\n"})
    EXPECT_NE(std::string::npos, all.find(head)) << head;
  EXPECT_EQ(std::string::npos, all.find("nested"));
}

struct ValueCase {
  const char* key;
  const char* value;
  int wrong;            // 4104 reports expected
  const char* reported; // 4110 text expected among the reports, or null
  // wide and field name the server member to compare with expected, one for 64-bit members and one
  // for int. A null pointer skips that comparison, and with both null expected is not used.
  int64_t TLogServer::*wide;
  int TLogServer::*field;
  int64_t expected;
  const char* extra_key = nullptr;
  const char* extra_value = nullptr;
};

class OptionValueTest : public ServerTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(OptionValueTest, ReadsValue) {
  const ValueCase& c = GetParam();
  Options log = {{"trace", "cap-a"}, {c.key, c.value}};
  // Adds a second option for cases in which one value depends on another.
  if (c.extra_key) log.push_back({c.extra_key, c.extra_value});
  TLogServer* s = Start(&log);
  EXPECT_EQ(size_t(c.wrong), with_id(4104).size()) << c.key << "=" << c.value;
  if (c.reported) {
    bool found = false;
    for (const auto& t : Texts(4110)) found |= t == c.reported;
    EXPECT_TRUE(found) << c.reported;
  }
  if (c.wide) {
    EXPECT_EQ(c.expected, s->*c.wide);
  }
  if (c.field) {
    EXPECT_EQ(c.expected, s->*c.field);
  }
}

// Units count in 1024s and a bare segment number means kilobytes: 10 MB is 10 * 1024 * 1024 =
// 10485760, "100" is 100 * 1024 = 102400. Refused values end differently: 99 Kb turns segments
// off, 5 GB falls back to 100MB, 200 day keeps its unit and becomes 10 day, and 100 Kb of memory
// storage becomes 2 * 1024 * 1024 = 2097152. A recovery timeout of 3 becomes 30 without a 4104.
// keep-startup-file is reported as yes but stays 0 when segment is no.
INSTANTIATE_TEST_SUITE_P(
    Values, OptionValueTest,
    ::testing::Values(
        ValueCase{"segment", "10 MB", 0, nullptr, &TLogServer::m_segment_bytes, nullptr, 10485760},
        ValueCase{"segment", "99 Kb", 1, nullptr, nullptr, &TLogServer::m_segment_on, 0},
        ValueCase{"segment", "100", 0, nullptr, &TLogServer::m_segment_bytes, nullptr, 102400},
        ValueCase{"segment", "5 GB", 1, "Option 'segment' has been set to the value '100MB'", nullptr, nullptr, 0},
        ValueCase{"expire", "200 day", 1, "Option 'expire' has been set to the value '10 day'", nullptr, &TLogServer::m_expire_days, 10},
        ValueCase{"memory-storage-size", "100 Kb", 1, nullptr, nullptr, &TLogServer::m_memory_storage_size, 2097152},
        ValueCase{"recovery-timeout", "3", 0, nullptr, nullptr, &TLogServer::m_recovery_timeout, 30},
        ValueCase{"keep-startup-file", "yes", 0, "Option 'keep-startup-file' has been set to the value 'yes'", nullptr, &TLogServer::m_keep_startup_file, 0, "segment", "no"}));

}  // namespace
