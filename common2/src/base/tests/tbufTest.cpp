/*
 * Tests text formatting into a buffer that is either fixed or grows from caller memory to the
 * heap. Tables of expected texts come first, with fmt and vfmt running the engine on a fresh
 * buffer and handing back a copy of the bytes and the result. The growth and fixed buffer tests
 * then look directly at the buffer's fields and at the memory behind it. The last part runs the
 * engine and snprintf on the same formats and values and wants identical bytes and counts, leaving
 * out the cases where the two differ by intent.
 */
#include "tbuf.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

// The text is copied by length and not up to a NUL, so a NUL that the engine writes as content
// stays visible.
struct Out {
  std::string text;
  int result;
};

// Formats through the engine on a 1024-byte stack buffer that may grow.
Out vfmt(const char* format, va_list args) {
  char stack[1024];
  tbuf_t b;
  EXPECT_EQ(tbuf_init(&b, stack, sizeof stack, 1), 0);
  int r = tbuf_vformat(format, args, &b);
  // The copy must be made before tbuf_free, since data may point to a heap block by now. The
  // length is the distance from data to pos.
  Out out{std::string(b.data, static_cast<size_t>(b.pos - b.data)), r};
  if (r >= 0) {
    // On success a NUL stands at pos without being counted in the length.
    EXPECT_EQ(*b.pos, '\0') << "terminated";
  }
  tbuf_free(&b);
  return out;
}

Out fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Out out = vfmt(format, args);
  va_end(args);
  return out;
}

// Zero fill goes between the sign or prefix and the digits: -42 in width 5 gives "-0042". A
// precision switches zero fill off, so "%06.3d" of 7 first becomes "007" and is then padded with
// blanks. A negative star width means left alignment, and a negative star precision counts as
// none. Pointers have at least eight hex digits, no prefix and no use for a width.
TEST(Tbuf, EngineConversions) {
  struct Case {
    const char* what;
    Out got;
    const char* want;
  };
  // The wide text cases take UTF-16 and produce UTF-8, with width and precision counted in bytes.
  // The first character of the sample needs two bytes, so a precision of 1 yields nothing instead
  // of half a character, and the three bytes of the whole text get one blank in width 4. A lone
  // surrogate becomes the replacement character.
  const Case cases[] = {
      {"precision and width", fmt("%5.3d", 7), "  007"},
      {"left", fmt("%-5d", 7), "7    "},
      {"zero fill after sign", fmt("%05d", -42), "-0042"},
      {"plus", fmt("%+d", 5), "+5"},
      {"blank", fmt("% d", 5), " 5"},
      {"plus cancels blank", fmt("%+ d", 5), "+5"},
      {"blank zero fill", fmt("% 05d", 42), " 0042"},
      {"alt hex", fmt("%#x", 255), "0xff"},
      {"alt upper hex", fmt("%#X", 255), "0XFF"},
      {"alt hex of 0", fmt("%#x", 0), "0"},
      {"alt hex zero fill", fmt("%#08x", 255), "0x0000ff"},
      {"alt octal", fmt("%#o", 8), "010"},
      {"alt octal of 0", fmt("%#o", 0), "00"},
      {"alt octal with precision", fmt("%#.5o", 8), "00010"},
      {"alt octal of 0, precision 0", fmt("%#.0o", 0), "0"},
      {"binary", fmt("%b", 5), "101"},
      {"binary zero", fmt("%b", 0), "0"},
      {"pointer", fmt("%p", reinterpret_cast<void*>(255)), "000000ff"},
      {"pointer ignores width", fmt("%20p", reinterpret_cast<void*>(255)), "000000ff"},
      {"pointer is whole", fmt("%p", reinterpret_cast<void*>(0x123456789abULL)), "123456789ab"},
      {"short", fmt("%hd", 65535), "-1"},
      {"unsigned short", fmt("%hu", 65537), "1"},
      {"long", fmt("%ld", LONG_MIN), "-9223372036854775808"},
      {"unsigned long hex", fmt("%lx", ~0UL), "ffffffffffffffff"},
      {"int min", fmt("%d", INT_MIN), "-2147483648"},
      {"L keeps int", fmt("%Ld|%d", 3, 4), "3|4"},
      {"zero with precision 0", fmt("%.0d", 0), ""},
      {"zero with precision 0 keeps width", fmt("%3.0d", 0), "   "},
      {"precision beats zero flag", fmt("%06.3d", 7), "   007"},
      {"null text", fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"text precision", fmt("%.2s", "abc"), "ab"},
      {"text zero fill", fmt("%05s", "ab"), "000ab"},
      {"char", fmt("[%-3c]", 'q'), "[q  ]"},
      {"star width", fmt("%*d", 4, 7), "   7"},
      {"negative star width", fmt("%-*d", -4, 7), "7   "},
      {"negative star width alone", fmt("%*d|", -3, 7), "7  |"},
      {"negative star precision ignored", fmt("%.*d", -1, 7), "7"},
      {"fixed", fmt("%.2f", 3.14159), "3.14"},
      {"fixed width", fmt("%8.2f", 3.14159), "    3.14"},
      {"fixed zero fill after sign", fmt("%+08.2f", 3.14159), "+0003.14"},
      {"g precision 0 is 1", fmt("%.0g", 36.0), "4e+01"},
      {"g default", fmt("%g", 0.0001), "0.0001"},
      {"exponent", fmt("%E", 1.5), "1.500000E+00"},
      {"long double", fmt("%.3Lf", 2.5L), "2.500"},
      {"infinity ignores zero fill", fmt("%06f", 1.0 / 0.0), "   inf"},
      {"wide text", fmt("%S", u"\u00e9z"), "\xC3\xA9z"},
      {"wide precision keeps characters whole", fmt("[%.1S]", u"\u00e9z"), "[]"},
      {"wide width counts bytes", fmt("[%4S]", u"\u00e9z"), "[ \xC3\xA9z]"},
      {"wide null", fmt("%S", static_cast<const char16_t*>(nullptr)), "(null)"},
      {"wide pair and lone surrogate", fmt("%S", u"\U0001F600\xD800"), "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.want) << c.what;
    // The result is the number of bytes written, not of characters, so the wide texts count their
    // UTF-8 length.
    EXPECT_EQ(c.got.result, static_cast<int>(strlen(c.want))) << c.what;
  }
}

// An unknown conversion letter is written as it stands and ends the formatting: "a%%b" gives "a%"
// and the b is lost. Only one l is accepted, so the second one in "%lld" is such a letter.
TEST(Tbuf, UnknownConversionEndsTheText) {
  struct Case {
    const char* what;
    Out got;
    // A std::string, because a format that breaks off inside a specification writes its own ending
    // NUL as text: "ab%" gives three bytes.
    std::string want;
  };
  const Case cases[] = {
      {"percent", fmt("a%%b"), "a%"},
      {"unknown letter", fmt("x%qy"), "xq"},
      {"second l", fmt("x%lld", 5LL), "xl"},
      {"n is unknown", fmt("x%nz", nullptr), "xn"},
      {"64-bit prefix is unknown", fmt("%I64d", 5LL), "I"},
      {"ends after percent", fmt("ab%"), std::string("ab\0", 3)},
      {"ends after width", fmt("ab%5"), std::string("ab\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.want) << c.what;
    EXPECT_EQ(c.got.result, static_cast<int>(c.want.size())) << c.what;
  }
}

TEST(Tbuf, LongSpecificationsProduceNoText) {
  // With 300 flags the f and S conversions yield no text, but the text around them is still
  // written; d copes with the same length.
  std::string flags(300, '-');
  EXPECT_EQ(fmt(("[%" + flags + "f]").c_str(), 1.0).text, "[]");
  EXPECT_EQ(fmt(("[%" + flags + "S]").c_str(), u"a").text, "[]");
  EXPECT_EQ(fmt(("[%" + flags + "d]").c_str(), 1).text, "[1]");
}

TEST(Tbuf, ConversionsLargerThanTheArea) {
  // 1999 blanks and one digit make 2000 bytes, more than the 1024 that vfmt starts with, so one
  // conversion alone has to grow the buffer.
  std::string want(1999, ' ');
  want += "1";
  EXPECT_EQ(fmt("%2000d", 1).text, want);
  Out zeros = fmt("%.1500d", 7);
  EXPECT_EQ(zeros.text, std::string(1499, '0') + "7");
  // 1e300 written without decimals has 301 digits.
  Out wide = fmt("%.0f", 1e300);
  EXPECT_EQ(wide.text.size(), 301u);
  // "2.0" takes three of the 1500 places, which leaves 1497 blanks.
  Out fwidth = fmt("%1500.1f", 2.0);
  EXPECT_EQ(fwidth.text, std::string(1497, ' ') + "2.0");
}

TEST(Tbuf, GrowsFromCallerMemoryToTheHeap) {
  char stack[1024];
  memset(stack, 'z', sizeof stack);
  tbuf_t b;
  ASSERT_EQ(tbuf_init(&b, stack, sizeof stack, 1), 0);
  std::string text;
  for (int i = 0; i < 1500; ++i) text.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(tbuf_printf(&b, "%s", text.c_str()), 1500);
  EXPECT_NE(b.data, stack);
  // Growth adds half the size and 1000 more: 1024 + 512 + 1000 = 2536.
  EXPECT_EQ(b.size, 2536);
  EXPECT_EQ(b.free, 2536 - 1500);
  EXPECT_EQ(b.pos, b.data + 1500);
  EXPECT_EQ(std::string(b.data), text);
  // The move to the heap happens only when the caller's area is full, so all 1024 bytes there hold
  // text and none of the z filling is left.
  EXPECT_EQ(std::string(stack, 1024), text.substr(0, 1024)) << "caller memory keeps what was written before";
  // A second growth reallocates the heap block.
  ASSERT_EQ(tbuf_printf(&b, "%s%s", text.c_str(), text.c_str()), 3000);
  // The same rule again: 2536 + 1268 + 1000 = 4804, enough for the 4500 characters and their NUL.
  EXPECT_EQ(b.size, 2536 + 1268 + 1000);
  EXPECT_EQ(std::string(b.data), text + text + text);
  EXPECT_EQ(tbuf_reset(&b), 0);
  // Reset makes the whole size free again without giving the grown block back.
  EXPECT_EQ(b.free, b.size);
  EXPECT_EQ(tbuf_free(&b), 0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0);
}

TEST(Tbuf, InitAndGrowRules) {
  tbuf_t b;
  EXPECT_EQ(tbuf_init(nullptr, nullptr, 0, 1), -1);
  EXPECT_EQ(tbuf_init(&b, nullptr, 10, 0), -1) << "no memory and no growth";
  ASSERT_EQ(tbuf_init(&b, nullptr, 0, 2), 0);
  // Without caller memory the buffer is allocated at once, and the growth rule applied to a size
  // of 0 gives 1000.
  EXPECT_EQ(b.size, 1000);
  EXPECT_EQ(b.data[0], '\0');
  EXPECT_EQ(tbuf_printf(&b, "%d-%s", 12, "x"), 4);
  EXPECT_STREQ(b.data, "12-x");
  EXPECT_EQ(tbuf_free(&b), 0);
  EXPECT_EQ(tbuf_free(nullptr), -1);
  EXPECT_EQ(tbuf_reset(nullptr), -1);

  // Holds no NUL on purpose, so the check below shows that init itself writes one.
  char mem[4] = {'a', 'b', 'c', 'd'};
  ASSERT_EQ(tbuf_init(&b, mem, 4, 0), 0);
  EXPECT_EQ(mem[0], '\0');
  EXPECT_EQ(tbuf_grow(&b, 'x'), -1) << "fixed buffers do not grow";
  EXPECT_EQ(tbuf_free(&b), 0);
  EXPECT_EQ(b.data, mem) << "caller memory is left alone";

  // Terminating a full growable buffer grows it and does not advance.
  char two[2];
  // The two letters fill the area exactly. The NUL then forces a growth, while pos stays at 2
  // because the terminator is not text.
  ASSERT_EQ(tbuf_init(&b, two, 2, 1), 0);
  EXPECT_EQ(tbuf_printf(&b, "ab"), 2);
  EXPECT_EQ(b.pos - b.data, 2);
  EXPECT_STREQ(b.data, "ab");
  tbuf_free(&b);
}

TEST(Tbuf, FixedBuffersEndInANul) {
  struct Case {
    const char* what;
    int size;
    int value;
    // Negative when the text and its NUL do not fit: minus the count reached at the failure. Eight
    // digits in eight bytes give -8, since only the NUL lacks room.
    int result;
    const char* text;
  };
  const Case cases[] = {
      {"fits with its NUL", 8, 1234567, 7, "1234567"},
      {"NUL does not fit", 8, 12345678, -8, "1234567"},
      {"text does not fit", 8, 123456789, -9, "1234567"},
      {"one byte", 1, 5, -1, ""},
  };
  for (const Case& c : cases) {
    char mem[16];
    // The filling makes a write past the given size show up in the byte right behind it.
    memset(mem, 'x', sizeof mem);
    EXPECT_EQ(tbuf_snprintf(mem, c.size, "%d", c.value), c.result) << c.what;
    EXPECT_STREQ(mem, c.text) << c.what;
    EXPECT_EQ(mem[c.size], 'x') << c.what << ": nothing past the size";
  }
  char mem[8];
  // The fill of the failing conversion is counted before it is written.
  EXPECT_EQ(tbuf_snprintf(mem, 8, "ab%10d", 1), -12);
  // Two letters and a fill to width 10 give the count of 12, but only seven characters and the NUL
  // are kept.
  EXPECT_STREQ(mem, "ab     ");
  EXPECT_EQ(tbuf_snprintf(mem, 0, "a"), -1);
  EXPECT_EQ(tbuf_snprintf(nullptr, 8, "a"), -1);
  EXPECT_EQ(tbuf_snprintf(mem, 8, nullptr), -1);
}

TEST(Tbuf, ScannerRecordsArgumentKinds) {
  struct Case {
    const char* format;
    std::vector<int> kinds;
  };
  // Each star records an int of its own before the value, so "%*.*f" gives 2, 2 and 10. An unknown
  // conversion records 0 and ends the scan, which is why the %d after "%%" is missing.
  const Case cases[] = {
      {"%s %ld %*.*f %S", {6, 4, 2, 2, 10, 13}},
      {"%c %d %i %u %o %x %X %b %p", {2, 2, 2, 3, 3, 3, 3, 3, 5}},
      {"%lu %hd %Lg %e %E %G", {5, 2, 11, 10, 10, 10}},
      {"%d %% %d", {2, 0}},
      {"%d %lld", {2, 0}},
      {"plain", {}},
      {"%-0+ #*.*x", {2, 2, 3}},
  };
  for (const Case& c : cases) {
    int kinds[TBUF_MAX_ARG_KINDS + 1];
    int n = tbuf_format_arg_kinds(kinds, c.format);
    // The kinds start at index 1, so the array needs one element more than the largest count.
    EXPECT_EQ(std::vector<int>(kinds + 1, kinds + 1 + n), c.kinds) << c.format;
  }
  std::string many;
  for (int i = 0; i < 300; ++i) many += "%d";
  int kinds[TBUF_MAX_ARG_KINDS + 1];
  // 300 conversions are cut to 255, so a long format cannot write past the array.
  EXPECT_EQ(tbuf_format_arg_kinds(kinds, many.c_str()), 255);
}

TEST(Tbuf, ArgKindNames) {
  // Numbers outside 1 to 13 have no name of their own; 13 is the kind the scanner records for %S.
  EXPECT_STREQ(tbuf_arg_kind_name(0), "unknown");
  EXPECT_STREQ(tbuf_arg_kind_name(5), "unsigned long");
  EXPECT_STREQ(tbuf_arg_kind_name(13), "const wchar_t*");
  EXPECT_STREQ(tbuf_arg_kind_name(14), "unknown");
  EXPECT_STREQ(tbuf_arg_kind_name(-1), "unknown");
}

// The engine against the C library over every combination of flags, width (0 means
// none) and precision (-1 means none) where the two follow the same rules.
namespace differential {

struct Values {
  char conv;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<const char*> texts;
};

// The value is passed through variable arguments with its own type, so the caller must give
// exactly the type that the conversion reads.
template <typename T>
void compare(const std::string& format, T value, int* mismatches) {
  char ours[4096];
  char theirs[4096];
  int a = tbuf_snprintf(ours, sizeof ours, format.c_str(), value);
  int b = snprintf(theirs, sizeof theirs, format.c_str(), value);
  // Compares by length because "%c" with 0 writes a NUL in the middle, where a string comparison
  // would stop.
  if (a != b || memcmp(ours, theirs, static_cast<size_t>(b)) != 0) {
    // Every mismatch is counted but only the first ten are printed, so a broad failure stays
    // readable.
    if (++*mismatches <= 10)
      ADD_FAILURE() << format << ": engine " << a << " [" << std::string(ours, a > 0 ? a : 0) << "] libc " << b
                    << " [" << std::string(theirs, b > 0 ? b : 0) << "]";
  }
}

class TbufDifferential : public ::testing::TestWithParam<char> {};

TEST_P(TbufDifferential, SameBytesAsSnprintf) {
  const char conv = GetParam();
  const std::vector<long long> signed_values = {0, 1, -1, 42, -42, 123456789, INT_MAX, INT_MIN};
  const std::vector<long long> unsigned_values = {0, 1, 8, 255, 0x7fffffff, UINT_MAX};
  const std::vector<double> doubles = {0.0,   -0.0,  1.0,    -1.5,       3.14159,   1e-5, 123456.789,
                                       1e20, 0.5,   -2.5e-300, 1e300, 1.0 / 0.0, -(0.0 / 0.0)};
  const std::vector<const char*> texts = {"", "a", "hello world", "0123456789abcdef"};
  const char flag_chars[] = "-+ #0";
  int mismatches = 0;
  int compared = 0;
  for (int mask = 0; mask < 32; ++mask) {
    std::string flags;
    // Bit f of the mask selects flag f: 17 gives "-0", bit 8 stands for # and bit 16 for the zero
    // flag.
    for (int f = 0; f < 5; ++f)
      if (mask & (1 << f)) flags += flag_chars[f];
    bool zero = (mask & 16) != 0;
    if (zero && (conv == 'c' || conv == 's')) continue;  // C leaves it undefined; the engine fills zeros
    for (int width = 0; width <= 20; ++width) {
      for (int prec = -1; prec <= 12; ++prec) {
        // The angle brackets make missing or surplus padding at either end visible.
        std::string format = "<%" + flags;
        if (width) format += std::to_string(width);
        if (prec >= 0) format += "." + std::to_string(prec);
        format += conv;
        format += ">";
        switch (conv) {
          case 'd':
          case 'i':
            for (long long v : signed_values) compare(format, static_cast<int>(v), &mismatches), ++compared;
            break;
          case 'u':
          case 'o':
          case 'x':
          case 'X':
            for (long long v : unsigned_values) {
              // Here C prints "0", while the engine prints "00" when no precision is given.
              if (conv == 'o' && v == 0 && (mask & 8)) continue;  // "#o" of 0 differs on purpose
              compare(format, static_cast<unsigned>(v), &mismatches), ++compared;
            }
            break;
          case 'c':
            for (int v : {int('a'), int(' '), 0}) compare(format, v, &mismatches), ++compared;
            break;
          case 's':
            for (const char* v : texts) compare(format, v, &mismatches), ++compared;
            break;
          default:
            for (double v : doubles) compare(format, v, &mismatches), ++compared;
            break;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Guards against loops that skip everything. Even c, with half of the flag sets left out, makes
  // 16 * 21 * 14 * 3 = 14112 comparisons.
  EXPECT_GT(compared, 1000);
}

INSTANTIATE_TEST_SUITE_P(Conversions, TbufDifferential,
                         ::testing::Values('d', 'i', 'u', 'o', 'x', 'X', 'c', 's', 'e', 'E', 'f', 'g', 'G'),
                         [](const ::testing::TestParamInfo<char>& info) { return std::string(1, info.param); });

TEST(TbufDifferential, SizePrefixes) {
  int mismatches = 0;
  for (const char* flags : {"", "-", "+", " ", "#", "0", "#0", "- "}) {
    for (const char* width : {"", "3", "12", "25"}) {
      for (const char* prec : {"", ".0", ".5", ".22"}) {
        std::string head = std::string("%") + flags + width + prec;
        // The edges of the 16-bit range show whether the h prefix cuts the promoted int back to a
        // short.
        for (short v : {0, 1, -1, 32767, -32768}) {
          compare(head + "hd", v, &mismatches);
          compare(head + "hx", static_cast<unsigned short>(v), &mismatches);
        }
        for (long v : {0L, -1L, LONG_MAX, LONG_MIN, 1234567890123L}) {
          compare(head + "ld", v, &mismatches);
          compare(head + "li", v, &mismatches);
          // Leaves out 0 with the # flag, where the engine's octal output differs from C by
          // intent.
          if (v != 0 || !strchr(flags, '#')) compare(head + "lo", static_cast<unsigned long>(v), &mismatches);
          compare(head + "lx", static_cast<unsigned long>(v), &mismatches);
          compare(head + "lX", static_cast<unsigned long>(v), &mismatches);
          compare(head + "lu", static_cast<unsigned long>(v), &mismatches);
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace differential
}  // namespace
