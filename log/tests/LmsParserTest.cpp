/*
 * Feeds small message files to the parser and compares the exact diagnostics, the usable flag and
 * the parsed entries. Parse writes a body behind a dummy CRC line, positions the stream after it
 * and captures standard error while the parser is constructed, since construction does the
 * reading. The tests then look at the finished object, first with the default parser and at the
 * end with the strict and lenient switches.
 */
#include "LmsParser.h"

#include <stdio.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TLogCatalogue.h"
#include "lms_fixture.h"

namespace {

const char kHeader[] = "LMS|7.0|common|7.1.000|*\n";

struct Parsed {
  std::unique_ptr<LmsParser> parser;
  std::string errors;  // what reached the standard error stream
};

// The parser reads from offset 9 on and never looks at the CRC line itself.
Parsed Parse(const std::string& body, bool strict = false, bool lenient = false) {
  // One directory serves all calls, and each call overwrites the same t.lms. Only the parser's own
  // results may therefore be used afterwards, not the file.
  static LmsFixtureDir dir;
  const std::string path = dir.path() + "/t.lms";
  EXPECT_TRUE(LmsFixtureDir::Raw(path, "00000000\n" + body));
  Parsed p;
  FILE* f = fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr);
  // Eight zeros and the line feed make 9 bytes, so reading starts at the first byte of body.
  fseek(f, 9, SEEK_SET);
  testing::internal::CaptureStderr();
  // With both switches off the derived LogLmsParser is used, so the diagnostics table covers that
  // class, while either switch selects the base class with explicit flags.
  if (strict || lenient)
    p.parser.reset(new LmsParser(f, "t.lms", strict, lenient));
  else
    p.parser.reset(new LogLmsParser(f, "t.lms"));
  p.errors = testing::internal::GetCapturedStderr();
  // The stream is closed before the parser is returned, so the entries checked later must not
  // depend on it.
  fclose(f);
  return p;
}

// Closes the output whenever errors were counted against a file with records. The header faults
// that are fatal at once, and the files reported as having no message defined, end without it.
const std::string kFatalEnd = "Fatal error 't.lms': errors found, file cannot be proceed\n";

TEST(LmsParser, Diagnostics) {
  // Long enough to be rejected as a format; the case shows that the record is reported by line and
  // the file refused.
  const std::string long_format(1000, 'f');
  struct Case {
    const char* what;
    std::string body;
    std::string errors;
    bool usable;
  } cases[] = {
      {"good file", std::string(kHeader) + "1000=2000|STANDARD|MSG_X|Started %s\n", "", true},
      {"ignored line starting with blanks", std::string(kHeader) + "  garbage|x\n1|TRACE|A|a\n", "", true},
      {"comments and empty lines", std::string(kHeader) + ";c\n\n\r\n1|TRACE|A|a", "", true},
      {"doubled percent is a conversion of the engine", std::string(kHeader) + "1|TRACE|A|100%% at %T %@\n", "",
       true},
      {"unknown conversion draws the format warning", std::string(kHeader) + "1|TRACE|A|100%q\n",
       "Warning 't.lms': Unknown format specification in line  2\n Message: 100%q\n", true},
      {"blank before the bar", std::string(kHeader) + "1000 |STANDARD|MSG_X|x\n2|TRACE|B|b\n",
       "Error 't.lms': Invalid message id '1000 ', line 2 skipped\n" + kFatalEnd, false},
      {"bad real id", std::string(kHeader) + "5=x|TRACE|A|a\n2|TRACE|B|b\n",
       "Error 't.lms': Invalid real message id 'x', line 2 skipped\n" + kFatalEnd, false},
      {"id without a bar", std::string(kHeader) + "5\n2|TRACE|B|b\n",
       "Error 't.lms': Invalid message id, line 2 skipped\n" + kFatalEnd, false},
      {"priority without a bar", std::string(kHeader) + "5|TRACE\n2|TRACE|B|b\n",
       "Error 't.lms': Invalid message type, line 2\n" + kFatalEnd, false},
      {"name without a bar", std::string(kHeader) + "5|TRACE|A\n2|TRACE|B|b\n",
       "Error 't.lms': Invalid message name, line 2\n" + kFatalEnd, false},
      {"format of 1000 characters", std::string(kHeader) + "5|TRACE|A|" + long_format + "\n2|TRACE|B|b\n",
       "Error 't.lms': Invalid message format, line 2\n" + kFatalEnd, false},
      {"unknown category", std::string(kHeader) + "1000|STANDARD|MSG_X|Value %d|SYSTEM\n",
       "Error 't.lms': Invalid message category 'SYSTEM' in line 2\n" + kFatalEnd, false},
      {"bad signature", "XMS|7.0|common|7.1.000|*\n1|TRACE|A|a\n",
       "Error 't.lms': Invalid file signature\n" + kFatalEnd, false},
      {"format 2.0", "LMS|2.0|common|7.1.000|*\n1|TRACE|A|a\n",
       "Error 't.lms': Unsupported lms version\n" + kFatalEnd, false},
      {"type * with a further character", "LMS|7.0|common|7.1.000|*x\n1|TRACE|A|a\n",
       "Fatal error 't.lms': Unexpected char 78 in file type\n", false},
      {"no version field", "LMS|7.0|common\n1|TRACE|A|a\n", "Fatal error 't.lms': LMS File version not found\n",
       false},
      {"no type field", "LMS|7.0|common|7.1.000\n1|TRACE|A|a\n", "Fatal error 't.lms': LMS File type not found\n",
       false},
      {"empty after the CRC line", "", "Error 't.lms': Invalid lms header\nWarning 't.lms': No message defined\n",
       false},
      {"header without a line end", "LMS|7.0|common|7.1.000|*",
       "Error 't.lms': Invalid LMS header\nWarning 't.lms': No message defined\n", false},
      {"duplicate ids", std::string(kHeader) + "7|TRACE|A|a\n7|TRACE|B|b\n",
       "Error 't.lms': Duplicate message id in line 2 and line 3\n" + kFatalEnd, false},
      {"duplicate names", std::string(kHeader) + "7|TRACE|A|a\n8|TRACE|A|b\n",
       "Error 't.lms': Duplicate message name in line 2 and line 3\n" + kFatalEnd, false},
      {"obsolete priority", std::string(kHeader) + "7|INFO|A|a\n",
       "Warning 't.lms': Obsolete prioirty name 'INFO' in line 2\n", true},
      {"unknown priority", std::string(kHeader) + "7|SYSTEM|A|a\n",
       "Error 't.lms': Invalid message 'A' priority 'SYSTEM' in line 2\n" + kFatalEnd, false},
      {"priorities are case-sensitive", std::string(kHeader) + "7|trace|A|a\n",
       "Error 't.lms': Invalid message 'A' priority 'trace' in line 2\n" + kFatalEnd, false},
      {"header and no records", kHeader, "Warning 't.lms': No message defined\n", true},
      {"escapes are not translated", std::string(kHeader) + "7|TRACE|A|a\\nb\\\\c\\q\n",
       "Warning 't.lms': Translation of string literals doesn't supported\n Line 2 Message: a\\nb\\\\c\\q\n"
       "Warning 't.lms': Translation of string literals doesn't supported\n Line 2 Message: a\\nb\\\\c\\q\n",
       true},
      {"line numbers after a bad record", std::string(kHeader) + "x|TRACE|A|a\n;c\n\n8|TRACE|B|%q\n",
       "Error 't.lms': Invalid message id 'x', line 2 skipped\n"
       "Warning 't.lms': Unknown format specification in line  5\n Message: %q\n" + kFatalEnd,
       false},
      {"carriage returns alone end lines", "LMS|7.0|common|7.1.000|*\r7|TRACE|A|a\r8|TRACE|B|%q\r",
       "Warning 't.lms': Unknown format specification in line  3\n Message: %q\n", true},
      {"CR LF ends one line", "LMS|7.0|common|7.1.000|*\r\n7|TRACE|A|a\r\n8|TRACE|B|%q\r\n",
       "Warning 't.lms': Unknown format specification in line  3\n Message: %q\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = Parse(c.body);
    EXPECT_EQ(p.errors, c.errors);
    EXPECT_EQ(p.parser->Usable(), c.usable);
  }
}

// The three records differ in their optional parts: one has a separate real id, two name a
// category, and the last has a further field that must be dropped without a diagnostic.
TEST(LmsParser, HeaderAndEntries) {
  const Parsed p = Parse(std::string(kHeader) +
                         "1000=2000|STANDARD|MSG_X|Started %s\n"
                         "1001|STANDARD|ALPHA|Value %d|AUDIT\n"
                         "1002|TRACE|MSG_Y|a|ALARM|ignored after the category\n");
  ASSERT_EQ(p.errors, "");
  const LmsParser& parser = *p.parser;
  EXPECT_STREQ(parser.SetName(), "common");
  EXPECT_STREQ(parser.FileVersion(), "7.1.000");
  EXPECT_STREQ(parser.AppType(), "*");
  EXPECT_STREQ(parser.FormatText(), "7.0");
  // The major number goes into the high byte and the minor into the low one: "7.0" gives 0x700,
  // and "1.0" below gives 0x100.
  EXPECT_EQ(parser.FormatNumber(), 0x700);
  ASSERT_EQ(parser.Count(), 3);
  // Sorted by name.
  const LmsEntry* e = parser.Entries();
  // ALPHA stands second in the file but comes first here, so the indexes below do not follow file
  // order.
  EXPECT_STREQ(e[0].name, "ALPHA");
  EXPECT_STREQ(e[1].name, "MSG_X");
  EXPECT_STREQ(e[2].name, "MSG_Y");
  EXPECT_EQ(e[1].id, 1000);
  EXPECT_EQ(e[1].real_id, 2000);
  EXPECT_EQ(e[1].line, 2);
  EXPECT_EQ(log_priority_by_name(e[1].priority), 4);
  // No category was given, which reads as 0; ALARM is 1 and AUDIT is 2.
  EXPECT_EQ(log_category_by_name(e[1].category), 0);
  EXPECT_STREQ(e[1].format, "Started %s");
  // Without "=" the real id is the id itself.
  EXPECT_EQ(e[0].real_id, 1001);
  EXPECT_EQ(log_category_by_name(e[0].category), 2);
  EXPECT_EQ(log_category_by_name(e[2].category), 1);
  EXPECT_STREQ(e[2].format, "a");

  // An old format number is accepted too, and an application type may be a name with a blank in
  // it.
  const Parsed old = Parse("LMS|1.0|x|1|VoIP endpoint\n1|TRACE|A|a\n");
  EXPECT_EQ(old.parser->FormatNumber(), 0x100);
  EXPECT_STREQ(old.parser->AppType(), "VoIP endpoint");
}

// One body with an error and a warning shows both shifts. Strict turns the format warning into an
// error, giving a count of 2 and the fatal end line. Lenient turns the bad id into a warning,
// giving a count of 0 and no fatal line, though the record is still reported as skipped.
TEST(LmsParser, StrictAndLenientSwitches) {
  const std::string body = std::string(kHeader) + "x|TRACE|A|a\n8|TRACE|B|%q\n";
  const Parsed strict = Parse(body, true, false);
  EXPECT_EQ(strict.errors,
            "Error 't.lms': Invalid message id 'x', line 2 skipped\n"
            "Error 't.lms': Unknown format specification in line  3\n Message: %q\n" + kFatalEnd);
  EXPECT_EQ(strict.parser->ErrorCount(), 2);
  const Parsed lenient = Parse(body, false, true);
  EXPECT_EQ(lenient.errors,
            "Warning 't.lms': Invalid message id 'x', line 2 skipped\n"
            "Warning 't.lms': Unknown format specification in line  3\n Message: %q\n");
  EXPECT_EQ(lenient.parser->ErrorCount(), 0);
}

}  // namespace
