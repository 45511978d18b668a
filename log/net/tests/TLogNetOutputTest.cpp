// The network output against the management server stand-in: the disabled path, the
// hello, setup and records in order, the send passes, re-applying the entry, failover
// to the backup, a lost connection and the reconnect values. Every wait is bounded.
#include "TLogNetOutput.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "TMCManager.h"
#include "common2/src/base/msg.h"
#include "common2/src/conn/api/conn_connection.h"
#include "log/TLogRecord.h"
#include "log/TLogServer.h"
#include "log/log_api.h"
#include "log/log_handle_table.h"
#include "log/log_msgsrv_params.h"
#include "log/tests/log_capture.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"
#include "tmc_test_server.h"

namespace {

using tmc_test::Clock;
using tmc_test::pump_until;
using log_capture::journal;
using log_capture::with_id;

// A management record as the server read it, with the log record in its payload.
struct Received {
  int32_t type = 0, subtype = 0, flags = 0, value1 = 0, value2 = 0, sender = 0;
  std::string text;  // the log record's text (1101), the hello's host (101)
};

// Bytes that do not unpack give a default Received, whose type 0 matches neither the hello (101)
// nor a log record, so callers filter by type and need no error path. A null text becomes an empty
// string, because std::string cannot be built from a null pointer.
Received read(const std::string& bytes) {
  Received out;
  msg_t* m = unpack_message(bytes.data(), int(bytes.size()));
  if (!m) return out;
  TMCRecord* r = tmc_record_new();
  if (tmc_record_from_kvlist(m, r) == 0) {
    out = {r->type, r->subtype, r->flags, r->value1, r->value2, r->sender, r->text ? r->text : ""};
    if (r->type == TMC_TYPE_LOG_RECORD && r->payload) {
      TLogRecord record;
      memset(&record, 0, sizeof record);
      // The payload is itself a packed log record, and its text replaces the outer one. The
      // release belongs inside the success branch: it frees what the unpack filled in, after the
      // text has been copied to the std::string.
      if (log_record_unpack(&record, r->payload, r->payload_length) == 0) {
        out.text = record.text;
        log_record_release(&record);
      }
    }
  }
  tmc_record_free(r);
  msg_free(m);
  return out;
}

std::vector<Received> log_records(tmc_test::Server& s) {
  std::vector<Received> out;
  for (const std::string& b : s.Messages()) {
    Received r = read(b);
    if (r.type == TMC_TYPE_LOG_RECORD) out.push_back(r);
  }
  return out;
}

const int kTraceText = 50001;
const TLogMessageRow kMessages[] = {{2, kTraceText, 0, "%s", kTraceText}};

class TLogNetOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paired with conn_cleanup in TearDown, whose result of 0 is checked as well. The factories
    // have to be registered before a test calls log_create, since that is where the configured
    // outputs are made.
    ASSERT_EQ(conn_startup(), 0);
    log_capture::register_factories();
    log_net_output_register();
    journal().clear();
  }
  void TearDown() override {
    // The log goes first because its network output uses the manager and the connections; the
    // options it was created from are freed after it, then the manager, and the connection library
    // is shut down last.
    if (handle) log_close(handle);
    handle = 0;
    if (app.options) kvlist_free(app.options);
    tmc_manager_delete();
    EXPECT_EQ(conn_cleanup(), 0);
    journal().clear();
  }

  // A server whose "trace" level goes to the network output and everything to cap-a.
  int Create(const TKVList* params, const char* spool = TEST_BINARY_DIR) {
    // This dbid comes back in the records on the wire: the ordering test expects 77 both as the
    // sender and as value1.
    app.dbid = 77;
    app.name = "net-test";
    app.options = kvlist_new();
    tmc_test::add_network_log_section(app.options, spool);
    const int r = log_create(&handle, &app, params);
    // The message table belongs to a handle, so it can be registered only once the create has
    // succeeded. Write() depends on it, as it logs under kTraceText with a plain "%s" format.
    if (r == 0) log_register_messages(handle, kMessages, 1);
    return r;
  }

  // Created on a server with only a primary (the stand-in), reconnect timeout in seconds
  // (0: none), and the hello arrived.
  bool CreateAndConnect(tmc_test::Server& s, int reconnect_timeout = 0) {
    TKVList* params = log_msgsrv_params("127.0.0.1", s.port(), 11, "main", nullptr, 0, 0, nullptr);
    // With 0 the key is left out of the list altogether, which is different from passing a timeout
    // of 0.
    if (reconnect_timeout) kvlist_add_int(kvlist_get_list(params, "primary", nullptr), "reconnectTimeout", reconnect_timeout);
    const int r = Create(params);
    log_free_params(params);
    // The hello has arrived but no setup was sent back, so the output is connected and not yet
    // ready. Tests use this state to fill the spool before they let the sending start with
    // setup_bytes().
    return r == 0 && pump_until([&] { return s.Count() >= 1; });
  }

  // Walks the server's output list under the handle guard and returns null when the handle has no
  // server, no output is called "network", or that output was made by another factory and fails
  // the cast. The pointer is used after the guard is gone, so it must not be kept beyond
  // log_close.
  TLogNetOutput* Output() {
    TLogHandleGuard guard(handle);
    for (TLogOutput* o = guard.server() ? guard.server()->Outputs() : nullptr; o; o = o->m_next)
      if (strcmp(o->m_name, "network") == 0) return dynamic_cast<TLogNetOutput*>(o);
    return nullptr;
  }

  // 9900 is a Debug message, which the network output never takes.
  void Write(const char* text) { log_write_safe(handle, kTraceText, text); }

  static int Count(int id) { return int(with_id(id).size()); }

  // The texts of the test's own records ("<prefix> <n>") the server got, in arrival order.
  static std::vector<int> Numbers(tmc_test::Server& s, const std::string& prefix, size_t first = 0) {
    // For prefix "run" the text "run 12 ppp" matches "run " and atoi starts at offset 4, stopping
    // at the next space, which gives 12. The parameter first skips log records of every kind, not
    // only those with the prefix, so pass a count taken from log_records().
    std::vector<int> out;
    const std::vector<Received> got = log_records(s);
    for (size_t i = first; i < got.size(); ++i)
      if (got[i].text.rfind(prefix + " ", 0) == 0) out.push_back(atoi(got[i].text.c_str() + prefix.size() + 1));
    return out;
  }

  int handle = 0;
  TLogApplication app = {};
};

TEST_F(TLogNetOutputTest, WithoutParametersTheOutputDisablesItself) {
  ASSERT_EQ(Create(nullptr), 0);
  TLogNetOutput* o = Output();
  ASSERT_NE(o, nullptr) << "the network factory is ours";
  // A mask of 0 selects no level, which is how the output turns itself off while staying in the
  // list. The empty spool at the end shows that the write was filtered out before it got there.
  EXPECT_EQ(o->m_mask, 0u);
  auto got = with_id(9900);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].text, "Network output disabled, cluster undefined");
  Write("not for the network");
  EXPECT_EQ(o->Spool()->Count(), 0) << "no record reaches it";
}

TEST_F(TLogNetOutputTest, AfterTheSetupRecordsGoOutInOrderAsLogRecords) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  TKVList* params = log_msgsrv_params("127.0.0.1", s.port(), 11, "main", nullptr, 0, 0, nullptr);
  // Taken before the create, so the time measured up to the hello includes the whole first delay
  // and the lower bound of 100 ms cannot fail because of a late start of the clock.
  const Clock::time_point created = Clock::now();
  ASSERT_EQ(Create(params), 0);
  log_free_params(params);
  TLogNetOutput* o = Output();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->m_mask & 1u, 0u) << "no Debug records";
  for (int i = 0; i < 5; ++i) Write(("early " + std::to_string(i)).c_str());  // spooled while not ready
  ASSERT_TRUE(pump_until([&] { return s.Count() >= 1; }));
  EXPECT_GE(Clock::now() - created, std::chrono::milliseconds(100)) << "the first attempt waits 100 ms";
  // The hello is the first message on the connection, ahead of the five records that are already
  // spooled. Its value1 and text repeat the port and host the output was told to connect to.
  const Received hello = read(s.Messages()[0]);
  EXPECT_EQ(hello.type, 101);
  EXPECT_EQ(hello.flags, 5);
  EXPECT_EQ(hello.value1, s.port());
  EXPECT_EQ(hello.text, "127.0.0.1");
  EXPECT_EQ(Count(4500), 1);
  s.Send(tmc_test::setup_bytes());
  // Message 4503 marks the point where the setup has been accepted. Without this wait the "late"
  // records could still be written in the not-ready state, and the test would no longer cover both
  // the spooled and the ready path.
  ASSERT_TRUE(pump_until([&] { return Count(4503) == 1; }));
  EXPECT_EQ(o->State(), LOG_NET_READY);
  for (int i = 0; i < 5; ++i) Write(("late " + std::to_string(i)).c_str());
  // Our own connection messages are records too: wait for the test's ten.
  ASSERT_TRUE(pump_until([&] { return Numbers(s, "early").size() + Numbers(s, "late").size() >= 10; }));
  const std::vector<Received> got = log_records(s);
  std::vector<std::string> texts;
  for (const Received& r : got) texts.push_back(r.text);
  const std::vector<std::string> want = {"early 0", "early 1", "early 2", "early 3", "early 4",
                                         "late 0",  "late 1",  "late 2",  "late 3",  "late 4"};
  ASSERT_GE(texts.size(), want.size());
  // Our own connection messages are records too; the test's come in the order written.
  std::vector<std::string> ours;
  for (const std::string& t : texts)
    if (t.rfind("early", 0) == 0 || t.rfind("late", 0) == 0) ours.push_back(t);
  EXPECT_EQ(ours, want);
  // These header values hold for the output's own connection messages too. The message id does
  // not, so it is checked below on the "early" records alone.
  for (const Received& r : got) {
    EXPECT_EQ(r.subtype, 2);
    EXPECT_EQ(r.flags, 3);
    EXPECT_EQ(r.sender, 77);
    EXPECT_EQ(r.value1, 77) << "the record's application dbid";
  }
  for (const Received& r : got) {
    if (r.text.rfind("early", 0) == 0) {
      EXPECT_EQ(r.value2, kTraceText) << "the record's message id";
    }
  }
}

TEST_F(TLogNetOutputTest, ThirtyRecordsOfAThousandBytesTakeThreePasses) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(CreateAndConnect(s));
  TLogNetOutput* o = Output();
  // Stopped before the setup so that the spool holds exactly the thirty.
  while (o->Spool()->Count() > 0) {
    TKSSQueuePackedData e;
    o->Spool()->Pop(&e);
    free(e.data);
  }
  const std::string filler(1000, 'x');
  TLogRecord record;
  memset(&record, 0, sizeof record);
  // Records of 1000 packed bytes: the text is cut to fit.
  int text_length = 1000;
  // Measures the packing overhead instead of assuming it. If a text of 1000 packs to 1060 bytes,
  // the length drops by 60 to 940; the second round packs a text of 940 and corrects whatever is
  // still off, changing nothing when the result is exactly 1000.
  for (int k = 0; k < 2; ++k) {
    std::string text(size_t(text_length), 'x');
    Write(text.c_str());
    TKSSQueuePackedData e;
    o->Spool()->Pop(&e);
    text_length -= e.length - 1000;
    free(e.data);
  }
  for (int i = 0; i < 30; ++i) Write(std::string(size_t(text_length), char('a' + i % 26)).c_str());
  // Exactly thirty are needed, as the indexes 9, 10, 19 and 20 used further down are the edges of
  // the three bursts of ten.
  ASSERT_EQ(o->Spool()->Count(), 30);
  s.Send(tmc_test::setup_bytes());
  std::vector<Clock::time_point> when;
  size_t seen = 0;
  // Arrival times are taken by the poll, not by the server: each round stamps the records that are
  // new since the last one. Records seen in the same round get nearly the same time, so the stamps
  // are as fine as the polling.
  ASSERT_TRUE(pump_until([&] {
    const size_t n = log_records(s).size();
    for (; seen < n; ++seen) when.push_back(Clock::now());
    return o->Spool()->Count() == 0 && n >= 30;
  }));
  // Three bursts of ten, about 100 ms apart.
  ASSERT_GE(when.size(), 30u);
  // 60 ms separates the two cases: the ten records of one pass must lie closer together than that,
  // while neighbours from different passes, nominally 100 ms apart, must lie further apart. The
  // margin allows for polling delay on both sides.
  EXPECT_LT(when[9] - when[0], std::chrono::milliseconds(60));
  EXPECT_GE(when[10] - when[9], std::chrono::milliseconds(60));
  EXPECT_LT(when[19] - when[10], std::chrono::milliseconds(60));
  EXPECT_GE(when[20] - when[19], std::chrono::milliseconds(60));
}

// Counts names of the form "lognet-*.qsp". The size test keeps name.size() - 4 from wrapping
// around, and a folder that cannot be opened counts as 0.
int spill_files(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("lognet-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".qsp") == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

TEST_F(TLogNetOutputTest, RecordsWrittenWhileTheServerIsDownSpillToFilesAndAllArrive) {
  std::string folder = std::string(TEST_BINARY_DIR) + "/spoolXXXXXX";
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  // The probe exists just to be given a free port. Leaving the scope closes it, so the output
  // finds nobody listening there until the real server is started on the same number.
  int port = 0;
  {
    tmc_test::Server probe;
    port = probe.port();
  }
  TKVList* params = log_msgsrv_params("127.0.0.1", port, 11, "main", nullptr, 0, 0, nullptr);
  // Retries come one second apart, so that the server started later is found within the 4000 ms
  // allowed for the hello.
  kvlist_add_int(kvlist_get_list(params, "primary", nullptr), "reconnectTimeout", 1);
  ASSERT_EQ(Create(params, folder.c_str()), 0);
  log_free_params(params);
  const int total = 5000;
  for (int i = 0; i < total; ++i) Write(("down " + std::to_string(i)).c_str());
  // 5000 records less the 999 of the ring leave 4001 for files of 1000, so three files is a loose
  // lower bound. It is checked before the server starts, because files disappear as they are read
  // back.
  EXPECT_GE(spill_files(folder), 3) << "the ring holds 999, the rest goes to files of 1000";
  tmc_test::Server s(port);
  ASSERT_TRUE(s.ok()) << "the port was taken meanwhile";
  ASSERT_TRUE(pump_until([&] { return s.Count() >= 1; }, 4000));
  s.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] { return int(Numbers(s, "down").size()) >= total; }, 30000));
  std::vector<int> want(total);
  for (int i = 0; i < total; ++i) want[size_t(i)] = i;
  // Comparing with the full sequence 0 to 4999 catches a lost record, a repeated one and a swap
  // where reading passes from one file to the next or back to the ring.
  EXPECT_EQ(Numbers(s, "down"), want);
  EXPECT_EQ(spill_files(folder), 0) << "read files are removed";
  // rmdir removes an empty folder only, which is the state the check above has just asked for.
  rmdir(folder.c_str());
}

// The server reads some records and closes: what went to the old connection after the
// last record it read is lost, in one run, and nothing else.
TEST_F(TLogNetOutputTest, RecordsLostWithABrokenConnectionAreOneRunAfterTheLastRead) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(CreateAndConnect(s, 1));
  TLogNetOutput* o = Output();
  const int total = 300;
  // The padding of 200 characters makes the run heavy enough to need several passes, so that the
  // connection can be closed while part of it is still spooled. Numbers() ignores the padding.
  for (int i = 0; i < total; ++i) Write(("run " + std::to_string(i) + " " + std::string(200, 'p')).c_str());
  s.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] { return Numbers(s, "run").size() >= 20; }));
  s.CloseClient();
  ASSERT_TRUE(pump_until([&] { return Count(4504) == 1; }));
  // Read between the loss and the reconnect a second later, while the count still describes the
  // old connection. It covers all records handed over, whether or not the server read them.
  const int64_t handed = o->SentOnConnection();
  const std::vector<int> first = Numbers(s, "run");
  // Marks where the second connection's records begin in the server's list, and is passed to
  // Numbers() so that the two runs are not mixed.
  const size_t first_count = log_records(s).size();
  ASSERT_TRUE(pump_until([&] { return s.Accepted() == 2 && s.Count() > first_count; }, 4000));
  s.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] {
    const std::vector<int> again = Numbers(s, "run", first_count);
    return !again.empty() && again.back() == total - 1;
  }, 10000));
  const std::vector<int> second = Numbers(s, "run", first_count);
  // Everything read on the first connection must be the unbroken start of the run: entry i has
  // number i. This is what makes first.back() the true last record read.
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], int(i)) << "in order, none missing";
  const int last_read = first.back();
  ASSERT_FALSE(second.empty());
  // If 24 was the last number read and the new connection starts with 31, the records 25 to 30 are
  // lost and the gap is 31 - 24 - 1 = 6. A negative gap would mean that a record was sent twice.
  const int gap = second.front() - last_read - 1;
  EXPECT_GE(gap, 0);
  // The records handed to the old connection include our own messages; the run cannot
  // be longer than all of them after the last one read.
  EXPECT_LE(gap, handed - int64_t(first.size()));
  for (size_t i = 1; i < second.size(); ++i) ASSERT_EQ(second[i], second[i - 1] + 1) << "one run only";
}

// The same bound when the far end is killed: socat relays to the stand-in and is ended
// with SIGKILL mid-run, then started again on its port.
TEST_F(TLogNetOutputTest, AServerKilledMidRunLosesOnlyOneRunAfterTheLastRead) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  const int port = sp_test::free_loopback_port_pair();
  sp_test::PeerOptions options;
  options.limit = 60;
  options.nullInput = true;
  const std::vector<std::string> relay = {"socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr",
                                          "TCP:127.0.0.1:" + std::to_string(s.port())};
  sp_test::PeerProcess socat(relay, options);
  // The relay is a separate process and needs time to start listening. Creating the log earlier
  // would spend connection attempts on a closed port.
  ASSERT_TRUE(pump_until([&] { return sp_test::loopback_port_taken(port, false); }));
  TKVList* params = log_msgsrv_params("127.0.0.1", port, 11, "main", nullptr, 0, 0, nullptr);
  kvlist_add_int(kvlist_get_list(params, "primary", nullptr), "reconnectTimeout", 1);
  // 15 is the highest count the output accepts; with a retry each second it leaves time for the
  // relay to be started again before the attempts run out.
  kvlist_add_int(kvlist_get_list(params, "primary", nullptr), "reconnectAttempts", 15);
  ASSERT_EQ(Create(params), 0);
  log_free_params(params);
  TLogNetOutput* o = Output();
  ASSERT_TRUE(pump_until([&] { return s.Count() >= 1; }));
  const int total = 300;
  for (int i = 0; i < total; ++i) Write(("kill " + std::to_string(i) + " " + std::string(200, 'k')).c_str());
  s.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] { return Numbers(s, "kill").size() >= 20; }));
  socat.Stop(SIGKILL, 0);
  ASSERT_TRUE(pump_until([&] { return Count(4504) == 1; }));
  const int64_t handed = o->SentOnConnection();
  ASSERT_TRUE(pump_until([&] { return s.PeerClosed(); }));
  const std::vector<int> first = Numbers(s, "kill");
  const size_t first_count = log_records(s).size();
  // Uses the same command line and so the same port, which the output keeps trying; reuseaddr lets
  // the new process bind it although connections of the old one may linger.
  sp_test::PeerProcess again(relay, options);
  ASSERT_TRUE(pump_until([&] { return s.Accepted() == 2 && s.Count() > first_count; }, 8000));
  s.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] {
    const std::vector<int> later = Numbers(s, "kill", first_count);
    return !later.empty() && later.back() == total - 1;
  }, 10000));
  const std::vector<int> second = Numbers(s, "kill", first_count);
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], int(i));
  const int gap = second.front() - first.back() - 1;
  EXPECT_GE(gap, 0);
  EXPECT_LE(gap, handed - int64_t(first.size()));
  for (size_t i = 1; i < second.size(); ++i) ASSERT_EQ(second[i], second[i - 1] + 1);
}

TEST_F(TLogNetOutputTest, ReapplyingKeepsTheConnectionAndChangedParametersMoveIt) {
  tmc_test::Server s;
  tmc_test::Server t;
  ASSERT_TRUE(s.ok() && t.ok());
  TKVList* params = log_msgsrv_params("127.0.0.1", s.port(), 11, "main", nullptr, 0, 0, nullptr);
  ASSERT_EQ(Create(params), 0);
  ASSERT_TRUE(pump_until([&] { return s.Count() >= 1; }));
  s.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] { return Count(4503) == 1; }));
  // The same parameters are applied to a running log. The connection has to survive this, since a
  // reconnect would need a new hello and setup.
  ASSERT_EQ(log_configure(handle, &app, params), 0);
  log_free_params(params);
  const std::chrono::milliseconds settle(300);
  // The condition is never true, so this simply keeps the pump running for 300 ms. That something
  // does not happen cannot be waited for, and a second connection needs time to show up.
  pump_until([] { return false; }, int(settle.count()));
  EXPECT_EQ(s.Accepted(), 1) << "no second hello";
  EXPECT_FALSE(s.PeerClosed());

  TKVList* moved = log_msgsrv_params("127.0.0.1", t.port(), 12, "other", nullptr, 0, 0, nullptr);
  ASSERT_EQ(log_configure(handle, &app, moved), 0);
  log_free_params(moved);
  // Both halves matter: the old server must see its connection end and the new one must get a
  // hello, not just a bare connect.
  EXPECT_TRUE(pump_until([&] { return s.PeerClosed() && t.Count() >= 1; }));
  EXPECT_EQ(read(t.Messages()[0]).type, 101);
}

TEST_F(TLogNetOutputTest, APrimaryThatDoesNotAnswerFailsOverToTheBackup) {
  int closed_port = 0;
  {
    tmc_test::Server gone;
    closed_port = gone.port();
  }
  tmc_test::Server backup;
  ASSERT_TRUE(backup.ok());
  // The backup's port is live while the primary's was given back when the probe was destroyed, so
  // connecting to the primary is refused.
  TKVList* params = log_msgsrv_params("127.0.0.1", closed_port, 11, "main", "127.0.0.1", backup.port(), 12, "spare");
  kvlist_add_int(kvlist_get_list(params, "primary", nullptr), "reconnectAttempts", 2);
  kvlist_add_int(kvlist_get_list(params, "primary", nullptr), "reconnectTimeout", 1);
  ASSERT_EQ(Create(params), 0);
  log_free_params(params);
  for (int i = 0; i < 3; ++i) Write(("during " + std::to_string(i)).c_str());
  ASSERT_TRUE(pump_until([&] { return backup.Count() >= 1; }, 8000));
  backup.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] { return Count(4503) == 1; }));
  // The primary is tried twice but announced once, so the count of 2 stands for two servers and
  // not for attempts. In the same way 4502 appears once, after the second failure.
  EXPECT_EQ(Count(4500), 2) << "one per server";
  auto cannot = with_id(4502);
  ASSERT_EQ(cannot.size(), 1u) << "after the primary's last attempt";
  EXPECT_NE(cannot[0].text.find("port " + std::to_string(closed_port)), std::string::npos) << cannot[0].text;
  EXPECT_NE(with_id(4503)[0].text.find("'spare'"), std::string::npos);
  // These three were written before any server was reachable, so their arrival shows that the
  // spool survives the move from one server to the next.
  ASSERT_TRUE(pump_until([&] {
    int n = 0;
    for (const Received& r : log_records(backup)) n += r.text.rfind("during", 0) == 0;
    return n == 3;
  }));
}

TEST_F(TLogNetOutputTest, ConnectionMessagesStopOnceEveryServerFailed) {
  int ports[2] = {0, 0};
  for (int& p : ports) {
    tmc_test::Server gone;
    p = gone.port();
  }
  TKVList* params = log_msgsrv_params("127.0.0.1", ports[0], 11, "main", "127.0.0.1", ports[1], 12, "spare");
  for (const char* half : {"primary", "backup"}) {
    kvlist_add_int(kvlist_get_list(params, half, nullptr), "reconnectAttempts", 1);
    kvlist_add_int(kvlist_get_list(params, half, nullptr), "reconnectTimeout", 1);
  }
  ASSERT_EQ(Create(params), 0);
  log_free_params(params);
  TLogNetOutput* o = Output();
  // primary, backup, then the primary again: its attempt says nothing any more.
  ASSERT_TRUE(pump_until([&] { return o->ServerIndex() == 0 && o->Attempts() == 1 && Count(4502) >= 2; }, 6000));
  // 1300 ms is longer than the reconnect timeout of one second, so at least one more attempt falls
  // into this wait. The counts below must still be 2.
  pump_until([] { return false; }, 1300);
  EXPECT_EQ(Count(4500), 2);
  EXPECT_EQ(Count(4502), 2);
  EXPECT_NE(with_id(4502)[0].text.find("'main'"), std::string::npos);
  EXPECT_NE(with_id(4502)[1].text.find("'spare'"), std::string::npos);
}

TEST_F(TLogNetOutputTest, ALostReadyConnectionIsReportedAndReconnected) {
  tmc_test::Server s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(CreateAndConnect(s, 1));
  s.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] { return Count(4503) == 1; }));
  s.CloseClient();
  ASSERT_TRUE(pump_until([&] { return Count(4504) == 1; }));
  // Written while there is no connection, so they wait in the spool until the second setup
  // arrives.
  for (int i = 0; i < 4; ++i) Write(("after " + std::to_string(i)).c_str());
  ASSERT_TRUE(pump_until([&] { return s.Accepted() == 2; }, 4000)) << "reconnected after the timeout";
  s.Send(tmc_test::setup_bytes());
  ASSERT_TRUE(pump_until([&] {
    std::vector<std::string> after;
    for (const Received& r : log_records(s))
      if (r.text.rfind("after", 0) == 0) after.push_back(r.text);
    // Equality with the whole list, not a count, demands the written order and rules out
    // duplicates.
    return after == std::vector<std::string>{"after 0", "after 1", "after 2", "after 3"};
  }));
}

TEST_F(TLogNetOutputTest, ReconnectValuesAreBoundedAndTheServerCountFollowsTheList) {
  struct Case {
    const char* what;
    int attempts, timeout;
    int want_attempts, want_ms;
  };
  // Values outside 1 to 15 attempts fall back to 1, and timeouts outside 1 to 86400 seconds to
  // 1000 ms; they are not clamped to the nearest limit, so 16 gives 1 and not 15. The largest
  // timeout, 86400 * 1000 = 86400000 ms, fits an int.
  const Case cases[] = {{"attempts 0", 0, 5, 1, 5000},         {"attempts 16", 16, 5, 1, 5000},
                        {"attempts 15", 15, 5, 15, 5000},      {"timeout 0 s", 3, 0, 3, 1000},
                        {"timeout 86400 s", 3, 86400, 3, 86400000}, {"timeout 86401 s", 3, 86401, 3, 1000}};
  ASSERT_EQ(Create(nullptr), 0);
  for (const Case& c : cases) {
    TKVList* params = log_msgsrv_params("127.0.0.1", 1, 11, "main", nullptr, 0, 0, nullptr);
    TKVList* primary = kvlist_get_list(params, "primary", nullptr);
    kvlist_add_int(primary, "reconnectAttempts", c.attempts);
    kvlist_add_int(primary, "reconnectTimeout", c.timeout);
    TLogServer* server = new TLogServer();
    server->ReadTransportParams(&app, params, nullptr);
    {
      TLogNetOutput o(server, nullptr);
      o.Start();
      o.ChooseServer(true);
      EXPECT_EQ(o.AttemptsPerServer(), c.want_attempts) << c.what;
      EXPECT_EQ(o.ReconnectTimeoutMs(), c.want_ms) << c.what;
      EXPECT_EQ(o.ServerCount(), 1) << c.what;
      o.Close();
    }
    server->Release();
    log_free_params(params);
  }
  // Only a backup: two servers, the first attempt on index 0 with an empty host.
  TKVList* only_backup = log_msgsrv_params("x", 1, 0, nullptr, "127.0.0.1", 2, 12, nullptr);
  // The builder is given a primary so that a list exists, and then the entry is removed. The count
  // remains 2 because a backup keeps its position at index 1 even without a primary in front of
  // it.
  kvlist_delete(only_backup, "primary");
  TLogServer* server = new TLogServer();
  server->ReadTransportParams(&app, only_backup, nullptr);
  {
    TLogNetOutput o(server, nullptr);
    o.Start();
    EXPECT_EQ(o.ServerCount(), 2);
    o.ChooseServer(true);
    EXPECT_EQ(o.ServerIndex(), 0);
    EXPECT_STREQ(o.Host(), "");
    o.ChooseServer(false);
    EXPECT_EQ(o.ServerIndex(), 1);
    EXPECT_STREQ(o.Host(), "127.0.0.1");
    o.Close();
  }
  server->Release();
  log_free_params(only_backup);
}

}  // namespace
