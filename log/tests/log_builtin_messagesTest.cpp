/*
 * Checks the compiled-in message table in two ways: as raw rows, and as a set registered in a
 * catalogue. The first test walks the whole table for order and valid formats while indexing it by
 * id, then compares a sample of rows field by field. The second follows the fallback path: a
 * catalogue is initialised and given a folder, loading the file fails, the built-in set is
 * registered, and lookups by id must then return the table's values.
 */
#include "log_builtin_messages.h"

#include <string.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "log_codes.h"
#include "log_scan_format.h"
#include "lms_fixture.h"

namespace {

TEST(LogBuiltinMessages, SampleOfEveryRange) {
  int count = 0;
  const TLogMessageRow* rows = lms_builtin_rows(&count);
  // Adding or removing a table row means changing this number too; the assertion stops the test
  // before the walk.
  ASSERT_EQ(count, 219);
  std::map<int, const TLogMessageRow*> by_id;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(rows[i].real_id, rows[i].id);
    if (i) {
      // Strictly less, so a repeated id fails as well as a misplaced one. The first row has no
      // predecessor and is skipped.
      EXPECT_LT(rows[i - 1].id, rows[i].id) << "table order";
    }
    // The texts are written for the library's own engine.
    EXPECT_EQ(log_scan_format(rows[i].text, nullptr), 0) << rows[i].id << " " << rows[i].text;
    // The map holds pointers into the table, not copies of the rows.
    by_id[rows[i].id] = &rows[i];
  }
  // Texts are compared character for character, odd spacing and spelling included: 2006 ends in a
  // space and 10724 has two spaces before "is". Tidying such a text in the table breaks this test.
  struct Case {
    int id;
    int level;
    int category;
    const char* text;
  } cases[] = {
      {1000, 4, 0, "%s Exiting"},
      {2006, 4, 0, "File '%s' not found "},
      {2207, 4, 0, "Access violation, address %s"},
      {3010, 4, 0, "Configuration option '%s' has wrong value '%s'"},
      {3204, 4, 0, "Login currently disabled; too many users"},
      {4001, 2, 0, "%s service suspended"},
      {4100, 2, 0, "Logging service started"},
      {4107, 4, 0, "Unable to load Log Messages file '%s', error code %d"},
      {4115, 5, 1, "%s, alarm condition(%s)"},
      {4131, 4, 0, "Log throttling ended.  Original verbose level restored."},
      {4200, 5, 1, "Active Alarm \"%s\" Created (ID=%s)"},
      {4210, 5, 1, "Active Alarm \"%s\" Cleared (ID=%s)"},
      {4528, 2, 0, "Authorization message received, socket %d"},
      {4543, 3, 0, "Interaction message \"%s\" received from %d (\"%s\")"},
      {4546, 4, 0, "Invalid %s message received from %s, %s"},
      {4560, 4, 0, "Warm Standby (backup) mode activated "},
      {4581, 4, 0, "Primary server %s '%s' is not available, switching to backup %s '%s'"},
      {5041, 4, 0, "Cannot create mutex, erro code %d"},
      {5200, 4, 0, "%s. Version %s"},
      {6042, 4, 0, "Configuration data read error: object type:'%s', DBID [%ld], reason '%s'"},
      {6049, 2, 0, "Configuration entity set: object type '%s', object name '%s', property name '%s' = '%s'"},
      {6086, 2, 0, "Configuration option changed: '%s':'%s' = '%s'"},
      {7041, 4, 0, "Socket %d is not responding within %d milliseconds, remote socket %d"},
      {8004, 4, 0, "The host '%s' is under control of Ordane Layer. Tolvar '%s' has connected from the host '%s' on the socket %lu."},
      {8103, 2, 0, "Secure connection is established. type '%s', info '%s', issuer '%s', subject '%s'"},
      {9000, 1, 0, "New connection established with '%s'"},
      {9005, 1, 0, "Connection closed with '%s'"},
      {9500, 4, 0, "Stuck calls detected"},
      {9900, 1, 0, "%s"},
      {9999, 4, 0, "Internal error '%s' occurred"},
      {10710, 4, 0, "Cannot set request handler"},
      {10724, 4, 0, "Client '%d' has not been found; connection '%d'  is closed"},
      {10736, 2, 0, "Unexpected message '%d' from unregistered client '%s'"},
      {10745, 1, 0, "'%s' registered; protocol version '%d.%d' id '%s'"},
      {10747, 2, 0, "Request is invalid: length of parameter '%s' is '%d' which  exceeds maximum limit '%d'"},
      {10750, 1, 0, "Start client request, dbprocesses per client '%d'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Looking up a missing id with [] would insert a null pointer, which the next lines would
    // dereference, so presence is asserted first.
    ASSERT_EQ(by_id.count(c.id), 1u);
    const TLogMessageRow* row = by_id[c.id];
    EXPECT_EQ(row->level, c.level);
    EXPECT_EQ(row->category, c.category);
    EXPECT_STREQ(row->text, c.text);
  }
  ASSERT_EQ(by_id.count(5201), 1u);
  // Only this fragment of the text is required; the rest of the row is not compared.
  EXPECT_NE(strstr(by_id[5201]->text, "%d-%d"), nullptr);
}

// The set that stands in when "common.lms" cannot be loaded.
TEST(LogBuiltinMessages, StandsInForTheCommonFile) {
  LmsFixtureDir dir;
  // c.folder is set from this string's buffer, so the string has to stay alive and unchanged while
  // the catalogue uses it.
  const std::string folder = dir.path() + "/";
  TLogCatalogue c;
  log_catalogue_init(&c);
  c.folder = folder.c_str();
  ASSERT_EQ(log_catalogue_load(&c, "common.lms", "7.1.000"), LOG_ERR_NO_FILE);
  ASSERT_EQ(lms_register_builtin_set(&c), LOG_OK);
  // The failed load left no set in front, so the head of the list is the built-in one.
  EXPECT_STREQ(c.sets->name, "VoIP endpoint");
  EXPECT_STREQ(c.sets->version, "Internal");
  EXPECT_EQ(c.sets->app_type, 0);
  const TLogMessageEntry* started = log_catalogue_find(&c, 4100);
  ASSERT_NE(started, nullptr);
  EXPECT_STREQ(started->text, "Logging service started");
  // Level and category come through registration unchanged: row 4100 has level 2 in the table
  // sample, 9900 has level 1 and 4200 has category 1.
  EXPECT_EQ(started->level, 2);
  const TLogMessageEntry* bare = log_catalogue_find(&c, 9900);
  ASSERT_NE(bare, nullptr);
  EXPECT_STREQ(bare->text, "%s");
  EXPECT_EQ(bare->level, 1);
  EXPECT_EQ(bare->level_bit, 1);
  // Table level 4 rows are Standard.
  EXPECT_EQ(log_catalogue_find(&c, 1000)->level, 4);
  EXPECT_EQ(log_catalogue_find(&c, 4200)->category, 1);
  log_catalogue_free(&c);
}

}  // namespace
