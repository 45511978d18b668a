/*
 * Runs the expiry registry against real files in a scratch folder and checks which ones survive. A
 * test acquires the registry for a server, then registers a folder and base name, which picks up
 * the stamped files already there and prunes them to the limits. Files reported as added count as
 * open until they are reported closed, and a later register call runs another pass. The registry
 * is shared process-wide state, so each test releases what it acquired before it ends.
 */
#include "log_expiry.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "log_file_names.h"
#include "platform/fs/plat_file.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder with log files of "earlier runs".
class ExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // folders; leftovers of an earlier run are removed first.
    m_folder = std::string(::testing::TempDir()) + "expiry_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override {
    // Faults are set outside the fixture object, so one left pending could hit a removal in the
    // next test.
    plat::fs_test::clear_faults();
    fs::remove_all(m_folder);
  }
  std::string Make(const std::string& name) {
    const std::string path = m_folder + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // when the path is returned.
    std::ofstream(path) << "x";
    return path;
  }
  // A file stamped now, as an output opens it.
  std::string MakeNow(const char* base) {
    // Stamps rise strictly even within one millisecond, so two calls in a row make two files
    // rather than one.
    char stamp[64];
    log_file_time_name(stamp, sizeof stamp, 0, ".log");
    return Make(std::string(base) + "." + stamp);
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(m_folder)) out.insert(e.path().filename().string());
    return out;
  }
  std::string m_folder;
  // Only the addresses matter: they stand for two different servers as owners of a registry.
  int m_server_a = 0, m_server_b = 0;
};

// One day apart, kA the oldest and kD the newest.
const char* const kA = "ep.20190412_093015_123.log";
const char* const kB = "ep.20190413_093015_123.log";
const char* const kC = "ep.20190414_093015_123.log";
const char* const kD = "ep.20190415_093015_123.log";

TEST_F(ExpiryTest, FileLimitDeletesTheOldestOfEarlierRuns) {
  // Created out of order, so age has to come from the stamp in the name and not from the order of
  // creation.
  for (const char* n : {kD, kB, kA, kC}) Make(n);
  const std::string other = Make("ep.old.log");
  Make("ep.abcdefghijklmnopqrstuvw");  // 23 characters, but not a stamp
  Make("epx.20190412_093015_123.log");
  TLogExpiryRegistry* r = log_expiry_acquire(3, LOG_EXPIRY_NONE, 0, &m_server_a);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, log_expiry_share_mode());
  const std::string e = MakeNow("ep");
  log_expiry_register(r, m_folder.c_str(), "ep", 3, LOG_EXPIRY_NONE, nullptr);
  log_expiry_add_file(r, e.c_str());
  // Five stamped files of base "ep" meet a limit of 3, so kA and kB go, leaving kC, kD and the new
  // one. The three names that do not fit the base and stamp pattern are neither counted nor
  // deleted.
  EXPECT_EQ(3, log_expiry_group_size(r, m_folder.c_str(), "ep"));
  const std::set<std::string> left = Files();
  EXPECT_EQ(0u, left.count(kA));
  EXPECT_EQ(0u, left.count(kB));
  EXPECT_EQ(1u, left.count(kC));
  EXPECT_EQ(1u, left.count(kD));
  EXPECT_EQ(1u, left.count(fs::path(e).filename().string()));
  EXPECT_EQ(1u, left.count("ep.old.log"));
  EXPECT_EQ(1u, left.count("ep.abcdefghijklmnopqrstuvw"));
  EXPECT_EQ(1u, left.count("epx.20190412_093015_123.log"));
  log_expiry_release(r);
  // -1 means that no registry exists any more; while one was held, the answer was its share mode,
  // 0.
  EXPECT_EQ(-1, log_expiry_share_mode());
}

TEST_F(ExpiryTest, DayLimitDeletesFilesStampedBeforeTheCutoff) {
  char old_stamp[64], recent_stamp[64];
  // Two days are 172800 seconds. One file lies 60 seconds beyond the cutoff and one 60 seconds
  // inside it, a margin wide enough for the time the test itself takes.
  log_file_time_name(old_stamp, sizeof old_stamp, 172800 + 60, ".log");
  log_file_time_name(recent_stamp, sizeof recent_stamp, 172800 - 60, ".log");
  Make(std::string("ep.") + old_stamp);
  Make(std::string("ep.") + recent_stamp);
  TLogExpiryRegistry* r = log_expiry_acquire(LOG_EXPIRY_NONE, 2, 0, &m_server_a);
  log_expiry_register(r, m_folder.c_str(), "ep", LOG_EXPIRY_NONE, 2, nullptr);
  const std::set<std::string> left = Files();
  EXPECT_EQ(0u, left.count(std::string("ep.") + old_stamp));
  EXPECT_EQ(1u, left.count(std::string("ep.") + recent_stamp));
  log_expiry_release(r);
}

TEST_F(ExpiryTest, SharedBudgetKeepsOneFilePerOutput) {
  Make(kA);
  Make(kB);
  TLogExpiryRegistry* a = log_expiry_acquire(1, LOG_EXPIRY_NONE, 1, &m_server_a);
  TLogExpiryRegistry* b = log_expiry_acquire(1, LOG_EXPIRY_NONE, 1, &m_server_b);
  // In share mode 1 the second server gets the same registry, so it is released twice below, once
  // for each acquire.
  ASSERT_EQ(a, b);
  EXPECT_EQ(1, log_expiry_share_mode());
  const std::string fa = MakeNow("ep");
  log_expiry_register(a, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  log_expiry_add_file(a, fa.c_str());
  const std::string fb = MakeNow("ep");
  log_expiry_register(b, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  log_expiry_add_file(b, fb.c_str());
  // One more pass with both new files known: the limit is 1, yet both must stay, while kA and kB
  // are gone.
  log_expiry_register(b, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  const std::set<std::string> expected = {fs::path(fa).filename().string(), fs::path(fb).filename().string()};
  EXPECT_EQ(expected, Files());
  log_expiry_release(a);
  log_expiry_release(b);
  EXPECT_EQ(-1, log_expiry_share_mode());
}

TEST_F(ExpiryTest, OpenFilesAreCountedButNotDeletedUntilClosed) {
  TLogExpiryRegistry* r = log_expiry_acquire(1, LOG_EXPIRY_NONE, 0, &m_server_a);
  log_expiry_register(r, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  const std::string first = MakeNow("ep");
  log_expiry_add_file(r, first.c_str());
  const std::string second = MakeNow("ep");
  log_expiry_add_file(r, second.c_str());
  // Two files exceed the limit of 1, but both are still open, so this pass deletes nothing. Once
  // the first is closed, the next pass removes it and keeps the newer one.
  log_expiry_register(r, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  EXPECT_EQ(2u, Files().size());
  log_expiry_file_closed(r, first.c_str());
  log_expiry_register(r, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  EXPECT_EQ(std::set<std::string>{fs::path(second).filename().string()}, Files());
  log_expiry_release(r);
}

TEST_F(ExpiryTest, FolderSpellingsOfOneGroup) {
  TLogExpiryRegistry* r = log_expiry_acquire(5, LOG_EXPIRY_NONE, 0, &m_server_a);
  log_expiry_register(r, m_folder.c_str(), "ep", 5, LOG_EXPIRY_NONE, nullptr);
  // An empty folder means the working folder, where this call prunes too, so the base must be one
  // that no real log there uses.
  log_expiry_register(r, "", "expiry-group-test", 5, LOG_EXPIRY_NONE, nullptr);
  struct Case {
    std::string folder;
    bool same;
  };
  // One trailing slash is ignored, two are not. The last two rows name the working folder, where
  // no "ep" group was registered.
  const Case cases[] = {{m_folder, true},      {m_folder + "/", true},   {m_folder + "//", false},
                        {m_folder + "x", false}, {"", false},            {".", false}};
  for (const Case& c : cases)
    EXPECT_EQ(c.same, log_expiry_group_size(r, c.folder.c_str(), "ep") >= 0) << c.folder;
  for (const char* dot : {"", ".", "./"})
    EXPECT_GE(log_expiry_group_size(r, dot, "expiry-group-test"), 0) << dot;
  EXPECT_EQ(-1, log_expiry_group_size(r, "..", "expiry-group-test"));
  const std::string long_base(600, 'b');
  log_expiry_register(r, m_folder.c_str(), long_base.c_str(), 5, LOG_EXPIRY_NONE, nullptr);
  // A 600-character base is not registered at all, so the size is -1 and not 0.
  EXPECT_EQ(-1, log_expiry_group_size(r, m_folder.c_str(), long_base.c_str()));
  log_expiry_release(r);
}

TEST_F(ExpiryTest, AFailedDeletionStaysRegisteredForTheNextPass) {
  Make(kA);
  Make(kB);
  TLogExpiryRegistry* r = log_expiry_acquire(1, LOG_EXPIRY_NONE, 0, &m_server_a);
  // Makes one removal fail with EBUSY. The first pass then leaves both files on disk and in the
  // group, and the second pass deletes kA.
  plat::fs_test::set_fault(plat::fs_test::kFaultRemove, EBUSY, 1);
  log_expiry_register(r, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  EXPECT_EQ(2, log_expiry_group_size(r, m_folder.c_str(), "ep"));
  EXPECT_EQ(2u, Files().size());
  log_expiry_register(r, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  EXPECT_EQ(std::set<std::string>{kB}, Files());
  // A file already gone leaves the list.
  log_expiry_add_file(r, (m_folder + "/" + kA).c_str());
  // An open file is not deleted, so the missing one has to be closed before a pass will try it and
  // drop it from the list.
  log_expiry_file_closed(r, (m_folder + "/" + kA).c_str());
  log_expiry_register(r, m_folder.c_str(), "ep", 1, LOG_EXPIRY_NONE, nullptr);
  EXPECT_EQ(1, log_expiry_group_size(r, m_folder.c_str(), "ep"));
  log_expiry_release(r);
}

TEST_F(ExpiryTest, SmallerLimitsPruneAtOnce) {
  for (const char* n : {kA, kB, kC, kD}) Make(n);
  TLogExpiryRegistry* r = log_expiry_acquire(10, LOG_EXPIRY_NONE, 0, &m_server_a);
  log_expiry_register(r, m_folder.c_str(), "ep", 10, LOG_EXPIRY_NONE, nullptr);
  EXPECT_EQ(4u, Files().size());
  // Takes the server's address instead of the registry and prunes by itself, with no further
  // register call: four files shrink to the two newest.
  log_expiry_set_limits_for(2, LOG_EXPIRY_NONE, &m_server_a);
  EXPECT_EQ((std::set<std::string>{kC, kD}), Files());
  log_expiry_release(r);
}

}  // namespace
