/*
 * Tests the message catalogue, which gathers sets of messages from files or built-in tables and
 * finds entries by id through a hash table. The fixture writes the files once and gives each test
 * an empty catalogue. The tests then load sets, look entries up, change their levels and restore
 * them, and check that a load failing at any point leaves earlier contents in place. Allocation
 * and file opening are replaced through global hooks, which have to be reset after use.
 */
#include "TLogCatalogue.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_codes.h"
#include "log_diagnostics.h"
#include "lms_fixture.h"

namespace {

// The ids and levels are repeated in the expectations of LoadsAFileAndFindsItsEntries. Only 4107
// has a different real id, and two records name a category.
const char kCommon[] =
    "LMS|7.0|common|7.1.000|*\n"
    "4106|STANDARD|MSG_LOADED|From the file '%s'\n"
    "4107=4108|ALARM|MSG_ALARM|Alarm %s|ALARM\n"
    "4200|INTERACTION|MSG_AUDIT|Audit %d|AUDIT\n"
    "4300|DEBUG|MSG_DEBUG|Debug\n";

// The catalogue is a plain member and so new for each test, while the directory is static and
// shared. Tests may add files to it but must not change the common ones.
class Catalogue : public testing::Test {
 protected:
  // Every test reads the same files, made once.
  static void SetUpTestSuite() {
    dir_ = new LmsFixtureDir;
    ASSERT_TRUE(dir_->Write({
        {"common.lms", kCommon, false},
        {"errors.lms", "LMS|7.0|x|7.1.000|*\n1|NONE|A|a\n", false},
        {"fatal.lms", "LMS|7.0|x|7.1.000|*x\n1|TRACE|A|a\n", false},
        {"old.lms", "LMS|7.0|old|7.0.999|*\n1|TRACE|A|a\n", false},
        {"app.lms", "LMS|7.0|app|1|VoIP endpoint\n77|TRACE|A|a\n", false},
    }));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  Catalogue() { log_catalogue_init(&c_); }
  ~Catalogue() override {
    // Hooks and diagnostics are process-wide, not part of c_, so they are put back here even when
    // a test stops early at a failed assertion.
    log_catalogue_free(&c_);
    log_test::set_catalogue_calloc(nullptr);
    log_test::set_catalogue_fopen(nullptr);
    log_set_diagnostics(0);
  }
  static std::string Path(const char* name) { return dir_->Path(name); }

  TLogCatalogue c_;
  static LmsFixtureDir* dir_;
};

LmsFixtureDir* Catalogue::dir_ = nullptr;

// Checks the fields of each entry after a load. The bit follows the level as 1 shifted left by
// level minus one: level 4 gives 8 and level 5 gives 16. Level and loaded_level are equal until
// something reassigns the entry.
TEST_F(Catalogue, LoadsAFileAndFindsItsEntries) {
  const std::string path = Path("common.lms");
  ASSERT_EQ(log_catalogue_load(&c_, path.c_str(), "7.1.000"), LOG_OK);
  struct Case {
    int32_t id;
    int32_t real_id;
    int32_t level;
    int32_t bit;
    int32_t category;
    const char* text;
  } cases[] = {
      {4106, 4106, 4, 8, 0, "From the file '%s'"},
      {4107, 4108, 5, 16, 1, "Alarm %s"},
      {4200, 4200, 3, 4, 2, "Audit %d"},
      {4300, 4300, 1, 1, 0, "Debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const TLogMessageEntry* e = log_catalogue_find(&c_, c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->real_id, c.real_id);
    EXPECT_EQ(e->level, c.level);
    EXPECT_EQ(e->loaded_level, c.level);
    EXPECT_EQ(e->level_bit, c.bit);
    EXPECT_EQ(e->category, c.category);
    EXPECT_STREQ(e->text, c.text);
  }
  // 4108 is only the real id of 4107; lookup goes by the id before the "=".
  EXPECT_EQ(log_catalogue_find(&c_, 4108), nullptr);
  EXPECT_EQ(log_catalogue_has_set(&c_, "common"), LOG_ERR_SET_LOADED);
  // The set name comes from the header, not from the path, and is compared with case. For a loaded
  // set the answer is a non-zero code, not a plain true.
  EXPECT_EQ(log_catalogue_has_set(&c_, "Common"), 0);
  EXPECT_EQ(log_catalogue_has_set(&c_, path.c_str()), 0);
  EXPECT_EQ(log_catalogue_has_set(&c_, ""), LOG_ERR_BAD_ARGUMENT);
  EXPECT_EQ(log_catalogue_has_set(&c_, nullptr), LOG_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(c_.sets->version, "7.1.000");
  EXPECT_EQ(c_.sets->app_type, 0);
  // Four entries do not raise the table above its smallest size.
  EXPECT_EQ(c_.bucket_count, uint32_t(LOG_CATALOGUE_MIN_BUCKETS));
}

FILE* FailOpen(const char*, const char*) { return nullptr; }
void* FailCalloc(size_t, size_t) { return nullptr; }

TEST_F(Catalogue, LoadResults) {
  const std::string good = Path("common.lms");
  const std::string bad_crc = Path("crc.lms");
  std::string bytes = LmsFixtureDir::Read(good);
  // Flips one bit beyond the 9 bytes of the CRC line, so the stored sum stays and the content no
  // longer matches it.
  bytes[30] ^= 1;
  ASSERT_TRUE(LmsFixtureDir::Raw(bad_crc, bytes));
  const std::string with_errors = Path("errors.lms");
  const std::string fatal = Path("fatal.lms");
  const std::string old = Path("old.lms");
  struct Case {
    const char* what;
    std::string name;
    const char* version;
    int answer;
  } cases[] = {
      {"empty name", "", "7.1.000", LOG_ERR_BAD_ARGUMENT},
      {"no such file", Path("none.lms"), "7.1.000", LOG_ERR_NO_FILE},
      {"CRC mismatch", bad_crc, "7.1.000", LOG_ERR_CRC},
      {"errors in the file", with_errors, "7.1.000", LOG_ERR_BAD_FILE},
      {"fatal header", fatal, "7.1.000", LOG_ERR_BAD_FILE},
      {"older than required", old, "7.1.000", LOG_ERR_BAD_FILE},
      {"newer than required", old, "7.0", LOG_OK},
      {"no required version", good, nullptr, LOG_OK},
  };
  // The cases share one catalogue, so the successful loads at the end of the table leave their
  // sets in it for the checks that follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Parser messages are expected for the bad files; capturing them keeps them out of the test
    // output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_catalogue_load(&c_, c.name.c_str(), c.version), c.answer);
    testing::internal::GetCapturedStderr();
  }
  const TLogMessageSet* sets = c_.sets;
  // The file exists but cannot be opened, which has a code different from that for a missing file.
  log_test::set_catalogue_fopen(FailOpen);
  EXPECT_EQ(log_catalogue_load(&c_, good.c_str(), "7.1.000"), LOG_ERR_FILE_OPEN);
  log_test::set_catalogue_fopen(nullptr);
  log_test::set_catalogue_calloc(FailCalloc);
  EXPECT_EQ(log_catalogue_load(&c_, good.c_str(), "7.1.000"), LOG_ERR_NO_MEMORY);
  log_test::set_catalogue_calloc(nullptr);
  // Failed loads leave the catalogue as it was.
  EXPECT_EQ(c_.sets, sets);
  ASSERT_NE(log_catalogue_find(&c_, 4106), nullptr);
}

// Allocations after the first n succeed no more.
int g_calls_left = 0;
// The countdown lets a test choose which allocation is the first to fail: with 2 left, two succeed
// and the third returns null.
void* CallocFor(size_t count, size_t size) { return g_calls_left-- > 0 ? calloc(count, size) : nullptr; }

// Each round lets one more allocation succeed, so the failure moves through every allocation of
// the load in turn until a load gets through.
TEST_F(Catalogue, NoMemoryAtAnyStepLeavesTheCatalogue) {
  const std::string good = Path("common.lms");
  static const TLogMessageRow rows[] = {{4, 1, 0, "one", 1}};
  // A set already present shows whether a failed load disturbs what was there before.
  ASSERT_EQ(lms_register_internal_set(&c_, rows, 1, 0), LOG_OK);
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    g_calls_left = n;
    log_test::set_catalogue_calloc(CallocFor);
    const int r = log_catalogue_load(&c_, good.c_str(), "7.1.000");
    log_test::set_catalogue_calloc(nullptr);
    if (r == LOG_OK) break;
    EXPECT_EQ(r, LOG_ERR_NO_MEMORY);
    // The internal set must still be the only one, its id still found, and nothing of the file
    // visible.
    EXPECT_EQ(c_.sets->next, nullptr);
    EXPECT_NE(log_catalogue_find(&c_, 1), nullptr);
    EXPECT_EQ(log_catalogue_find(&c_, 4106), nullptr);
  }
  // Also proves that a load got through within the 20 rounds; otherwise the loop would end without
  // having covered every step.
  EXPECT_NE(log_catalogue_find(&c_, 4106), nullptr);
}

// The version text is printed only for the diagnostics switch set here, so the comparison needs it
// on before the load.
TEST_F(Catalogue, OlderVersionIsReported) {
  const std::string old = Path("old.lms");
  log_set_diagnostics(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log_catalogue_load(&c_, old.c_str(), "7.1.000"), LOG_ERR_BAD_FILE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Version 7.0.999 of log messages file " + old + " is incorrect. Required version 7.1.000\n");
}

TEST_F(Catalogue, FolderForBareNames) {
  const std::string folder = dir_->path() + "/";
  c_.folder = folder.c_str();
  ASSERT_EQ(log_catalogue_load(&c_, "app.lms", "1"), LOG_OK);
  EXPECT_NE(log_catalogue_find(&c_, 77), nullptr);
  // The hook names type 0 "VoIP endpoint"; the set takes the index minus one.
  EXPECT_EQ(c_.sets->app_type, -1);
  // A name with a slash is not a bare name, so the folder is not put in front of it.
  EXPECT_EQ(log_catalogue_load(&c_, "./app.lms", "1"), LOG_ERR_NO_FILE);
  const std::string long_name(600, 'a');
  EXPECT_EQ(log_catalogue_load(&c_, long_name.c_str(), "1"), LOG_ERR_NO_FILE);
}

// The same id is defined in a file and in a table. The set added last answers for it, and ids
// found only in the older set stay reachable: 4107 still comes from the file. Loading the file
// again puts its text back in front.
TEST_F(Catalogue, NewestSetWins) {
  static const TLogMessageRow table[] = {{4, 4106, 0, "From the table", 4106}};
  const std::string path = Path("common.lms");
  ASSERT_EQ(log_catalogue_load(&c_, path.c_str(), "7.1.000"), LOG_OK);
  ASSERT_EQ(lms_register_internal_set(&c_, table, 1, 3), LOG_OK);
  EXPECT_STREQ(log_catalogue_find(&c_, 4106)->text, "From the table");
  EXPECT_STREQ(log_catalogue_find(&c_, 4107)->text, "Alarm %s");
  EXPECT_STREQ(c_.sets->name, "VoIP endpoint");
  EXPECT_STREQ(c_.sets->version, "Internal");
  EXPECT_EQ(c_.sets->app_type, 3);
  ASSERT_EQ(log_catalogue_load(&c_, path.c_str(), "7.1.000"), LOG_OK);
  EXPECT_STREQ(log_catalogue_find(&c_, 4106)->text, "From the file '%s'");
}

TEST_F(Catalogue, EmptyCatalogueFindsNothing) {
  EXPECT_EQ(log_catalogue_find(&c_, 4106), nullptr);
  // No table at all is refused, whereas a table with a count of zero registers as an empty set.
  EXPECT_EQ(lms_register_internal_set(&c_, nullptr, 0, 0), LOG_ERR_NO_MEMORY);
  static const TLogMessageRow none[] = {{4, 1, 0, "x", 1}};
  ASSERT_EQ(lms_register_internal_set(&c_, none, 0, 0), LOG_OK);
  // Without entries no bucket array is made, so find, reassign and restore all have to cope with a
  // null one.
  EXPECT_EQ(c_.buckets, nullptr);
  EXPECT_EQ(log_catalogue_find(&c_, 1), nullptr);
  EXPECT_EQ(log_catalogue_reassign(&c_, 1, 4), LOG_ERR_NO_SUCH_ID);
  EXPECT_EQ(log_catalogue_restore(&c_, 1), LOG_ERR_NO_SUCH_ID);
}

// Reassigning takes the numbering of the tables: 0 means level 4, 1 to 5 mean themselves, and
// others such as 6 or -1 give level 0 with no bit, which differs from level 1.
TEST_F(Catalogue, ReassignAndRestore) {
  static const TLogMessageRow rows[] = {
      {2, 10, 0, "ten", 10},
      {5, 11, 1, "eleven", 11},
  };
  ASSERT_EQ(lms_register_internal_set(&c_, rows, 2, 0), LOG_OK);
  struct Case {
    int number;
    int level;
    int bit;
  } cases[] = {{6, 0, 0}, {0, 4, 8}, {4, 4, 8}, {1, 1, 1}, {3, 3, 4}, {5, 5, 16}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_EQ(log_catalogue_reassign(&c_, 10, c.number), LOG_OK);
    // The entry is changed in place, so this pointer also sees the restored values below.
    const TLogMessageEntry* e = log_catalogue_find(&c_, 10);
    EXPECT_EQ(e->level, c.level);
    EXPECT_EQ(e->level_bit, c.bit);
    // Restoring goes back to the loaded level 2, not to the one from the previous case.
    ASSERT_EQ(log_catalogue_restore(&c_, 10), LOG_OK);
    EXPECT_EQ(e->level, 2);
    EXPECT_EQ(e->level_bit, 2);
  }
  log_catalogue_reassign(&c_, 10, 6);
  log_catalogue_reassign(&c_, 11, 1);
  log_catalogue_restore_all(&c_);
  EXPECT_EQ(log_catalogue_find(&c_, 10)->level_bit, 2);
  EXPECT_EQ(log_catalogue_find(&c_, 11)->level, 5);
  EXPECT_EQ(log_catalogue_reassign(&c_, 12, 4), LOG_ERR_NO_SUCH_ID);
}

TEST_F(Catalogue, ChainsMoveFoundEntriesToTheFront) {
  // Ids that share a bucket of the smallest table.
  std::vector<int32_t> ids;
  // Repeats the catalogue's hash for id 1, the id combined with itself shifted left by 9, modulo
  // the table size. If that hash changes, this line and the search below must change with it.
  const uint32_t target = (1u | (1u << 9)) % LOG_CATALOGUE_MIN_BUCKETS;
  for (int32_t id = 1; ids.size() < 3; ++id)
    if ((uint32_t(id) | (uint32_t(id) << 9)) % LOG_CATALOGUE_MIN_BUCKETS == target) ids.push_back(id);
  const TLogMessageRow rows[] = {
      {4, ids[0], 0, "a", ids[0]},
      {4, ids[1], 0, "b", ids[1]},
      {4, ids[2], 0, "c", ids[2]},
  };
  ASSERT_EQ(lms_register_internal_set(&c_, rows, 3, 0), LOG_OK);
  // Visits the ids out of order, so a found entry is taken from different places in the chain;
  // each time it must become the head.
  for (int32_t id : {ids[0], ids[2], ids[1], ids[0]}) {
    TLogMessageEntry* e = log_catalogue_find(&c_, id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, id);
    EXPECT_EQ(c_.buckets[target], e);
  }
  // Moving entries must neither drop one nor link one twice.
  int chain = 0;
  for (TLogMessageEntry* e = c_.buckets[target]; e; e = e->next) ++chain;
  EXPECT_EQ(chain, 3);
}

// Ids run from -20 to 1479, so negative ids are hashed and found as well. With 1500 entries the
// table takes exactly that many buckets.
TEST_F(Catalogue, BucketCountFollowsTheEntries) {
  std::vector<TLogMessageRow> rows;
  for (int i = 0; i < 1500; ++i) rows.push_back({4, i - 20, 0, "x", i - 20});
  ASSERT_EQ(lms_register_internal_set(&c_, rows.data(), int(rows.size()), 0), LOG_OK);
  EXPECT_EQ(c_.bucket_count, 1500u);
  for (int i = 0; i < 1500; ++i) ASSERT_NE(log_catalogue_find(&c_, i - 20), nullptr) << i;
}

// Unknown, lower-case and null names do not fail: they fall back to priority 1 and category 0. The
// same text is put through both lookups, so ALARM is priority 5 and category 1, while AUDIT is
// only a category and falls back to priority 1.
TEST(LogCatalogueNames, PrioritiesCategoriesAndTableLevels) {
  struct Name {
    const char* text;
    int priority;
    int category;
  } names[] = {
      {"DEBUG", 1, 0}, {"TRACE", 2, 0}, {"INTERACTION", 3, 0}, {"STANDARD", 4, 0}, {"ALARM", 5, 1},
      {"INFO", 2, 0},  {"WARNING", 4, 0}, {"ERROR", 4, 0},     {"AUDIT", 1, 2},    {"APP", 1, 0},
      {"trace", 1, 0}, {nullptr, 1, 0},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.text ? n.text : "(none)");
    EXPECT_EQ(log_priority_by_name(n.text), n.priority);
    EXPECT_EQ(log_category_by_name(n.text), n.category);
  }
  // Pairs of table number and level: 0 stands for 4, 1 to 5 map to themselves, and numbers outside
  // that range give 0.
  const int levels[][2] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 0}, {7, 0}, {-1, 0}};
  for (const auto& l : levels) EXPECT_EQ(log_level_from_table(l[0]), l[1]) << l[0];
}

}  // namespace
