/*
 * Checks that the format scanner accepts what the engine can print and names the right arguments
 * for each conversion. The first tests look at the scanner alone: its answer, its limits and the
 * rows of its table. The last one hands the scanner's rows to the engine, so an argument too many
 * or too few shows in the printed text.
 */
#include "log_scan_format.h"

#include <stdarg.h>

#include <string>

#include <gtest/gtest.h>

#include "TLogServerData.h"
#include "TLogWindow.h"
#include "log_format_engine.h"
#include "fuzz/log_fuzz_engine.h"

namespace {

TEST(LogScanFormat, AcceptsExactlyTheEngineConversions) {
  // Two refusals come from size and not from an unknown letter. "%1234567d" has nine characters
  // and passes while "%12345678d" has ten and does not, and "%*.*D" would take four arguments: two
  // for the stars, then the block and its count.
  struct Case {
    const char* format;
    int answer;
  } cases[] = {
      {"plain text", 0},
      {"%s %d %i %u %o %x %X %b %c %p %S", 0},
      {"%e %E %f %g %G", 0},
      {"%-08.3f % +#0d", 0},
      {"%I64d %I64X %lld %ld %hd %Lu", 0},
      {"%T %.3T %l.3T %t %#0.1D %4.1D %r", 0},
      {"%*.*d", 0},
      {"%1234567d", 0},
      {"%12345678d", -1},
      {"%*.*D", -1},
      {"%%", 0},
      {"%@", 0},
      {"100%% %-5%", 0},
      {"%q", -1},
      {"%n", -1},
      {"abc%", -1},
      {"%I6d", -1},
      {"%hhd", -1},
      {"%.T", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(log_scan_format(c.format, nullptr), c.answer);
  }
  EXPECT_EQ(log_scan_format(nullptr, nullptr), -1);
}

TEST(LogScanFormat, ConversionLimit) {
  std::string ok;
  // 255 conversions are the most a format may have; the next one makes the scanner refuse the
  // whole format.
  for (int i = 0; i < 255; ++i) ok += "%d";
  EXPECT_EQ(log_scan_format(ok.c_str(), nullptr), 0);
  EXPECT_EQ(log_scan_format((ok + "%d").c_str(), nullptr), -1);
}

TEST(LogScanFormat, TableRows) {
  LogFormatTable table;
  ASSERT_EQ(log_scan_format("a %*d b %#0.1D %r %I64x", &table), 0);
  ASSERT_EQ(table.count, 4);
  struct Row {
    const char* text;
    int count;
    // In the order the engine takes them, so a star's int comes before the value. Entries past
    // count are not compared.
    int args[3];
  } rows[] = {
      {"%*d", 2, {LOG_ARG_INT, LOG_ARG_INT}},
      {"%#0.1D", 2, {LOG_ARG_POINTER, LOG_ARG_INT}},
      {"%r", 2, {LOG_ARG_TEXT, LOG_ARG_ARG_LIST}},
      {"%I64x", 1, {LOG_ARG_INT64}},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].text);
    EXPECT_STREQ(table.rows[i].text, rows[i].text);
    ASSERT_EQ(table.rows[i].arg_count, rows[i].count);
    for (int k = 0; k < rows[i].count; ++k) EXPECT_EQ(table.rows[i].args[k], rows[i].args[k]);
  }
}

}  // namespace

// The scanner and the engine agree on every conversion: the engine, given exactly the
// arguments the scanner names, then prints the argument after them.
namespace {

// Appends "|%d" and passes only the arguments named for the first row, so the output ends in
// "|222" when the engine took exactly those. The variadic arguments serve as the nested list for
// "%r". A refused format or a wrong table returns a marker that cannot end that way.
std::string agree(const char* conversion, ...) {
  va_list nested;
  va_start(nested, conversion);
  log_fuzz::nested() = &nested;
  std::string format = std::string(conversion) + "|%d";
  LogFormatTable table;
  std::string out;
  if (log_scan_format(format.c_str(), &table) != 0)
    out = "<refused>";
  else if (table.count != 2 || table.rows[1].arg_count != 1 || table.rows[1].args[0] != LOG_ARG_INT)
    out = "<rows>";
  else
    out = log_fuzz::with_arguments(format.c_str(), table.rows[0].args, table.rows[0].arg_count);
  // Cleared before the list ends, so the shared pointer does not outlast it.
  log_fuzz::nested() = nullptr;
  va_end(nested);
  return out;
}

}  // namespace

TEST(LogScanFormat, ScannerAndEngineAgreeOnEveryConversion) {
  const char* conversions[] = {
      "%%",   "%@",    "%c",     "%s",     "%.2s",  "%*s",   "%-*.*s", "%S",     "%d",     "%5.3d", "%-5d",
      "%+d",  "% d",   "%*.*d",  "%i",     "%u",    "%o",    "%#o",    "%x",     "%#X",    "%b",    "%hd",
      "%ld",  "%lld",  "%I64d",  "%Lu",    "%p",    "%e",    "%E",     "%f",     "%08.3f", "%g",    "%G",
      "%.*f", "%Lf",   "%4.1D",  "%#0.1D", "%.4D",  "%T",    "%.3T",   "%l.3T",  "%.T",    "%t",    "%l.3t",
      "%r",   "%5%",   "%-3@",
  };
  for (const char* c : conversions) {
    SCOPED_TRACE(c);
    std::string out = agree(c, 7);
    // With fewer than four characters size() - 4 would wrap round and substr would throw.
    ASSERT_GE(out.size(), 4u) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "|222") << out;
  }
  // The report's case: "%T" takes no argument.
  EXPECT_EQ(agree("%T").substr(8), "|222");
}
