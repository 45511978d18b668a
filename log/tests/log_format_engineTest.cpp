/*
 * Checks the log's own printf-like engine by formatting into a TLogWindow over a local buffer and
 * comparing both the text left there and the number returned. Fmt and Nested lead into VFmt, which
 * builds the window and runs the engine, while Glibc gives the reference text for the conversions
 * the two have in common. The tests that print times share one server data object, so what one of
 * them leaves in it is still there for the next. Fixed expectations come first, then missing
 * arguments, windows that fill up, cached times and a generated comparison table.
 */
#include "log_format_engine.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TLogServerData.h"
#include "TLogWindow.h"
#include "platform/os/plat_clock.h"

namespace {

// 2019-04-12 14:03:07.042 UTC.
const int64_t kSeconds = 1555077787;
// The 42 milliseconds are what "%.3T" has to print as ".042" and "%.6T" as ".042000".
const int64_t kWallMs = kSeconds * 1000 + 42;

// The answer is not always the length of the text: "a%@b" leaves three bytes, one of them a NUL,
// and answers 2, and a bad dump size leaves "a" and answers -1.
struct Result {
  std::string text;
  int answer;
};

// Built on the first call and kept until the process ends. Times are set to print in UTC, so the
// expected texts hold in whatever time zone the tests run.
TLogServerData* UtcServer() {
  static TLogServerData* server = [] {
    TLogServerData* s = new TLogServerData;
    s->SetTimeConvert(true);
    return s;
  }();
  return server;
}

Result VFmt(const char* format, va_list args) {
  char buffer[8192];
  TLogWindow window(UtcServer(), buffer, sizeof buffer);
  Result r;
  r.answer = log_format_engine(&window, format, args);
  // The length comes from the window and not from a search for a NUL, because "%@" puts a NUL
  // inside the text.
  r.text.assign(buffer, size_t(window.Written()));
  return r;
}

Result Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result r = VFmt(format, args);
  va_end(args);
  return r;
}

// The outer format gets the inner one and the address of this call's arguments.
Result Nested(const char* outer, const char* inner, ...) {
  va_list args;
  va_start(args, inner);
  // "%r" takes two arguments, the inner format and a pointer to a va_list, so args has to stay
  // open until Fmt has returned.
  Result r = Fmt(outer, inner, &args);
  va_end(args);
  return r;
}

// Cuts at 8191 characters. The longest text of the comparison table, 1e300 under "%f" with 301
// digits before the point and ten after it, stays far below that.
std::string Glibc(const char* format, ...) {
  char buffer[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Holds the clock at kWallMs for one scope. The destructor releases it even when a test returns
// early, so later tests do not inherit the fixed time.
class FakeClock {
 public:
  FakeClock() { plat::fake_clock_set(kWallMs, 1000); }
  ~FakeClock() { plat::fake_clock_clear(); }
};

TEST(LogFormatEngine, Conversions) {
  FakeClock clock;
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  const unsigned char words[] = {0x01, 0x02, 0x03, 0x04};
  const char* null_text = nullptr;
  // The cases only store lambdas, which run in the loop further down, so the clock and the byte
  // arrays captured by reference must live until then. A worked dump: "%4.1D" over five bytes
  // prints four one-byte items to a line, so "01 02 03 04 " is 12 characters, the line break 1 and
  // "05 " 3, which gives the answer 16.
  struct Case {
    const char* what;
    std::function<Result()> run;
    std::string text;
    int answer;
  } cases[] = {
      {"precision pads digits, width blanks", [] { return Fmt("%5.3d", 7); }, "  007", 5},
      {"left-justified", [] { return Fmt("%-5d|", 7); }, "7    |", 6},
      {"zero padding after the sign", [] { return Fmt("%08.3f", -1.5); }, "-001.500", 8},
      {"#x of 0 has no prefix", [] { return Fmt("%#x", 0); }, "0", 1},
      {"#x of 255", [] { return Fmt("%#x", 255); }, "0xff", 4},
      {"#o of 0 gives two zeros", [] { return Fmt("%#o", 0); }, "00", 2},
      {"binary", [] { return Fmt("%b", 5); }, "101", 3},
      {"I64X", [] { return Fmt("%I64X", int64_t(1) << 40); }, "10000000000", 11},
      {"null text", [=] { return Fmt("%s", null_text); }, "(null)", 6},
      {"text precision", [] { return Fmt("%.2s", "abc"); }, "ab", 2},
      {"dump lines", [&] { return Fmt("%4.1D", bytes, 5); }, "01 02 03 04 \n05 ", 16},
      {"dump offsets and characters", [] { return Fmt("%#0.1D", "AB", 2); }, "000000: 41 42 AB", 16},
      {"dump of 2-byte little-endian items", [&] { return Fmt("%.2D", words, 2); }, "0201 0403 ", 10},
      {"dump characters per line, dots for controls", [] { return Fmt("%#2.1D", "AB\x01\x7f", 4); },
       "41 42 AB\n01 7F ..", 17},
      {"dump offsets on every line", [&] { return Fmt("%02.1D", bytes, 3); }, "000000: 01 02 \n000002: 03 ", 26},
      {"dump of a null block", [] { return Fmt("[%D]", nullptr, 4); }, "[]", 2},
      {"dump with a bad item size stops", [&] { return Fmt("a%.3Db", bytes, 1); }, "a", -1},
      {"unknown conversion ends the text", [] { return Fmt("ab%qcd"); }, "ab", 2},
      {"percent", [] { return Fmt("100%%"); }, "100%", 4},
      {"I without 64 ends the text", [] { return Fmt("x%Iy", 1); }, "x", 1},
      {"NUL is written but not counted", [] { return Fmt("a%@b"); }, std::string("a\0b", 3), 2},
      {"time", [] { return Fmt("%T"); }, "14:03:07", 8},
      {"time with milliseconds", [] { return Fmt("%.3T"); }, "14:03:07.042", 12},
      {"time with the date", [] { return Fmt("%l.3T"); }, "2019-04-12 14:03:07.042", 23},
      {"time with six digits", [] { return Fmt("%.6T"); }, "14:03:07.042000", 15},
      {"given time", [] { return Fmt("%t", kSeconds); }, "14:03:07", 8},
      {"given time with date and no fraction source", [] { return Fmt("%l.2t", kSeconds); },
       "2019-04-12 14:03:07.00", 22},
      {"nested format", [] { return Nested("[%r]", "%d-%s", 5, "x"); }, "[5-x]", 5},
      {"plus cancels blank", [] { return Fmt("%+ d", 5); }, "+5", 2},
      {"blank sign", [] { return Fmt("% d", 5); }, " 5", 2},
      {"minus cancels zero", [] { return Fmt("%-05d|", 7); }, "7    |", 6},
      {"negative star width left-justifies", [] { return Fmt("%*d|", -4, 7); }, "7   |", 5},
      {"negative star precision is none", [] { return Fmt("%.*d", -1, 7); }, "7", 1},
      {"zero with precision 0 has no digits", [] { return Fmt("[%.0d]", 0); }, "[]", 2},
      {"zero-padded negative", [] { return Fmt("%05d", -42); }, "-0042", 5},
      {"zero-padded hex prefix", [] { return Fmt("%#06x", 255); }, "0x00ff", 6},
      {"short", [] { return Fmt("%hd", 70000); }, "4464", 4},
      {"long is 64-bit", [] { return Fmt("%ld", -5000000000L); }, "-5000000000", 11},
      {"64-bit binary", [] { return Fmt("%lb", int64_t(1) << 40); }, "1" + std::string(40, '0'), 41},
      {"smallest int", [] { return Fmt("%d", std::numeric_limits<int>::min()); }, "-2147483648", 11},
      {"pointer has 8 digits at least", [] { return Fmt("%p", reinterpret_cast<void*>(0x1234)); },
       "00001234", 8},
      {"pointer keeps all 64 bits",
       [] { return Fmt("%p", reinterpret_cast<void*>(uintptr_t(0x123456789abcULL))); }, "123456789abc", 12},
      {"character", [] { return Fmt("%3c", 'A'); }, "  A", 3},
      {"zero flag pads texts with zeros", [] { return Fmt("%05s", "b"); }, "0000b", 5},
      {"wide text as UTF-8", [] { return Fmt("%S", u"h\u00e9\U0001F600"); }, "h\xc3\xa9\xf0\x9f\x98\x80", 7},
      {"wide precision keeps whole characters", [] { return Fmt("%.2S|", u"h\u00e9"); }, "h|", 2},
      {"null wide text", [] { return Fmt("%S", static_cast<const char16_t*>(nullptr)); }, "(null)", 6},
      {"infinity is padded with blanks", [] { return Fmt("%06f", HUGE_VAL); }, "   inf", 6},
      {"g with precision 0 uses 1", [] { return Fmt("%.0g", 2.5); }, "2", 1},
      {"precision above 1024 is cut", [] { return Fmt("%.2000f", 1.0); }, "1." + std::string(1024, '0'), 1026},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = c.run();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.answer, c.answer);
  }
}

TEST(LogFormatEngine, NullFormatOrWindow) {
  char buffer[8];
  // The window has no server data; a call that lacks its format is refused without it.
  TLogWindow window(nullptr, buffer, sizeof buffer);
  EXPECT_EQ(log_format(&window, nullptr), -1);
  EXPECT_EQ(log_format(nullptr, "x"), -1);
}

// Every write path stops at the end of a caller's window and never writes beyond it.
TEST(LogFormatEngine, FullWindowStopsWithoutOverrun) {
  // Twice the window's 9998 bytes, so this text cannot fit whichever way it is written. The dump
  // case overflows too: 5000 bytes at three characters each need at least 15000.
  const std::string big(20000, 'x');
  std::vector<unsigned char> block(5000, 0x41);
  struct Case {
    const char* what;
    std::function<int(TLogWindow*)> run;
  } cases[] = {
      {"plain text", [&](TLogWindow* w) { return log_format(w, big.c_str()); }},
      {"one text conversion", [&](TLogWindow* w) { return log_format(w, "%s", big.c_str()); }},
      {"padding", [](TLogWindow* w) { return log_format(w, "%20000d", 1); }},
      {"left padding", [](TLogWindow* w) { return log_format(w, "%-20000s|", "a"); }},
      {"dump", [&](TLogWindow* w) { return log_format(w, "%D", block.data(), 5000); }},
      {"many conversions", [](TLogWindow* w) {
         int r = 0;
         // Each round writes five digits and a NUL, six bytes. After 1666 rounds 9996 bytes are
         // used and the next round no longer fits, so the loop ends on a negative answer well
         // before 3000.
         for (int i = 0; i < 3000 && r >= 0; ++i) r = log_format(w, "%05d%@", i);
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The window is told of 9998 bytes while the buffer has 10066. The last 68 keep their '#'
    // unless something writes past the end.
    std::vector<char> buffer(10002 + 64, '#');
    TLogWindow window(UtcServer(), buffer.data(), 9998);
    const int answer = c.run(&window);
    EXPECT_LT(answer, 0);
    EXPECT_EQ(window.Written(), 9998);
    EXPECT_EQ(std::string(buffer.begin() + 9998, buffer.end()), std::string(10002 + 64 - 9998, '#'));
  }
  std::vector<char> buffer(9998);
  TLogWindow window(nullptr, buffer.data(), 9998);
  // A text that is cut answers the negated size of the full window. Plain text conversions need no
  // server data, hence the null.
  EXPECT_EQ(log_format(&window, "%s", big.c_str()), -9998);
}

// Within one second the cache answers; a change of flags or digits is still honoured.
TEST(LogFormatEngine, TimeCacheFollowsFlagsAndDigits) {
  char buffer[256];
  TLogWindow window(UtcServer(), buffer, sizeof buffer);
  // The order of the steps matters. The first five share one second and differ in flags, digits or
  // microseconds, so a cached text reused without a check would show up. Digits are cut and not
  // rounded: 42000 microseconds with two digits give ".04". A negative fraction prints as 0.
  struct Step {
    int64_t seconds;
    int32_t microseconds;
    int flags;
    int digits;
    const char* text;
  } steps[] = {
      {kSeconds, 42000, LOG_TIME_DATE, 3, "2019-04-12 14:03:07.042"},
      {kSeconds, 42000, 0, 3, "14:03:07.042"},
      {kSeconds, 42000, 0, 2, "14:03:07.04"},
      {kSeconds, 999999, 0, 6, "14:03:07.999999"},
      {kSeconds, -5, 0, 1, "14:03:07.0"},
      {kSeconds + 1, 0, 0, 0, "14:03:08"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    // Puts the window back to its start, so that Written() counts this step alone; the server data
    // stays the same and with it the cached time.
    window.m_write_pos = buffer;
    const int n = log_time_text(&window, s.seconds, s.microseconds, s.flags, s.digits);
    EXPECT_EQ(std::string(buffer, size_t(window.Written())), s.text);
    EXPECT_EQ(n, int(strlen(s.text)));
  }
}

// The engine's standard conversions against glibc over a generated table.
TEST(LogFormatEngine, StandardConversionsMatchGlibc) {
  const char* const flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+ ", "#0", "-#", "+0", " 0", "-+ #0"};
  const char* const widths[] = {"", "1", "5", "12"};
  const char* const precisions[] = {"", ".0", ".1", ".3", ".10"};
  // glibc does not know the I64 prefix in this sense, so it is given "ll" for the same 64-bit
  // argument.
  struct Length {
    const char* ours;
    const char* glibc;
  } const lengths[] = {{"", ""}, {"h", "h"}, {"l", "l"}, {"ll", "ll"}, {"I64", "ll"}};
  const long long ints[] = {0, 1, -1, 7, 255, 70000, -70000, 2147483647LL, -2147483648LL,
                            (1LL << 40) + 3, -(1LL << 50), std::numeric_limits<long long>::min()};
  const double doubles[] = {0.0, -0.0, 1.0, -1.5, 3.14159265358979, 1e-5, 123456789.0, 1e300, HUGE_VAL, NAN};
  const char* const texts[] = {"", "a", "hello world"};
  int checked = 0, mismatches = 0;
  auto check = [&](const std::string& ours, const std::string& theirs, const char* format) {
    ++checked;
    // Every mismatch is counted but only the first 20 are printed, since one broken rule can fail
    // in thousands of combinations. The final check on the count still fails the test.
    if (ours != theirs && ++mismatches <= 20)
      ADD_FAILURE() << format << ": engine \"" << ours << "\", glibc \"" << theirs << "\"";
  };
  for (const char* flags : flag_sets) {
    const std::string f = flags;
    const bool zero = f.find('0') != std::string::npos;
    const bool alt = f.find('#') != std::string::npos;
    for (const char* width : widths) {
      for (const char* precision : precisions) {
        const std::string head = "%" + f + width + precision;
        for (const char conv : std::string("diuoxX")) {
          // "#o" always puts its own 0 before the digits, which glibc merges with the
          // precision's zeros; the table keeps to values and precisions where both agree.
          const bool alt_octal = alt && conv == 'o';
          if (alt_octal && *precision) continue;
          for (const Length& len : lengths) {
            const std::string ours = head + len.ours + conv;
            const std::string theirs = head + len.glibc + conv;
            for (long long v : ints) {
              // The value as the conversion sees it after its length prefix: 70000 becomes 4464
              // under "h", and -(1LL << 50) becomes 0 without a prefix. The zero test below needs
              // this value and not v, or such cases would slip into "#o" of 0, where the engine
              // prints "00" and glibc "0".
              const long long seen = *len.glibc == 'l' ? v : *len.glibc == 'h' ? short(v) : int(v);
              if (alt_octal && seen == 0) continue;
              Result r;
              std::string g;
              // The argument must have the width the format reads, since a variadic call converts
              // nothing to fit: 64 bits for l, ll and I64, an int for the rest. "h" also takes an
              // int, as a short is promoted.
              if (*len.glibc == 'l') {
                r = Fmt(ours.c_str(), v);
                g = Glibc(theirs.c_str(), v);
              } else {
                r = Fmt(ours.c_str(), int(v));
                g = Glibc(theirs.c_str(), int(v));
              }
              check(r.text, g, ours.c_str());
              EXPECT_EQ(r.answer, int(g.size())) << ours;
            }
          }
        }
        for (const char conv : std::string("eEfgG")) {
          const std::string format = head + conv;
          for (double v : doubles) check(Fmt(format.c_str(), v).text, Glibc(format.c_str(), v), format.c_str());
        }
        // Zero padding of texts and characters differs from glibc on purpose (zeros).
        if (zero) continue;
        const std::string s = head + "s";
        for (const char* t : texts) check(Fmt(s.c_str(), t).text, Glibc(s.c_str(), t), s.c_str());
        // C gives a precision no meaning with "%c", so characters are compared without one only.
        if (*precision) continue;
        const std::string c = head + "c";
        check(Fmt(c.c_str(), 'q').text, Glibc(c.c_str(), 'q'), c.c_str());
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << checked;
  // Catches a skip that grows too wide and leaves little to compare. The integer loops alone make
  // 13 * 4 * 5 * 6 * 5 * 12 = 93600 combinations before anything is skipped.
  EXPECT_GT(checked, 50000);
}

}  // namespace
