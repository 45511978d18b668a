/*
 * Checks the two text forms of a key/value list: the printer, which hands its lines to a callback,
 * and the dump, which writes to a stream. Lists are built with the kvlist calls or by hand as
 * packed bytes, turned into a string by the helpers and compared with the exact text expected. The
 * filter source and the binary limit are set for the whole process, so a test that changes one
 * puts it back. WordsSource does this for the filter by being installed just as long as it lives.
 */
#include "kvprint.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "TKVListFilterSource.h"
#include "TKVListPrintFilter.h"
#include "kvlist.h"
#include "log_capture.h"
#include "testsupport/printf_collector.h"

namespace {

// What the printers print.
std::string print(TKVList* list) {
  std::string out;
  EXPECT_EQ(kvlist_print_with(&out, sp_test::printf_collect, list), 0);
  return out;
}

// Packs the list and prints the bytes, so that a test can hold both forms to the same text. The
// packed block is freed here, after the printer has finished reading it.
std::string print_packed(TKVList* list) {
  int length = 0;
  void* bytes = kvlist_pack(list, &length);
  std::string out;
  EXPECT_EQ(kvlist_print_packed_with(&out, sp_test::printf_collect, bytes, length), 0);
  free(bytes);
  return out;
}

// What a dump writes to a stream of its own.
std::string dump(TKVList* list, const char* title = nullptr) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  kvlist_log_dump(f, list, title);
  // open_memstream settles text and size only on a flush or close, so the stream is closed before
  // they are read. The buffer is then the caller's to free.
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

// Packed bytes written by hand, for forms kvlist_pack never makes.
struct Packed {
  std::vector<unsigned char> b;
  // High byte first, so 0xFFFE becomes FF FE. Higher bits are dropped; a four-byte number takes
  // two calls, high half first.
  Packed& u16(unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Packed& byte(unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Packed& text(const char* s) {
    while (*s) b.push_back(static_cast<unsigned char>(*s++));
    return *this;
  }
  // A string pair with a short value length.
  Packed& pair(const char* key, const char* value) {
    // Type 0 marks a string. Neither length counts a terminator and none is written: key a with
    // value x gives 00 00 01 61 00 01 78.
    byte(0).u16(static_cast<unsigned>(strlen(key))).text(key);
    return u16(static_cast<unsigned>(strlen(value))).text(value);
  }
};

// Records the calls and answers stop_with from OnString.
struct Recorder : KVListProcessor {
  std::string calls;
  int stop_with = 0;
  int BeginList(int count) override {
    calls += "begin(" + std::to_string(count) + ")";
    return 0;
  }
  int OnString(const char* key, int kl, const char*, int) override {
    // The key is taken by its length, since in packed bytes the value's length follows it and not
    // a terminator.
    calls += "s:" + std::string(key, static_cast<size_t>(kl));
    return stop_with;
  }
  int OnBinary(const char*, int, const void*, int) override { return 0; }
  int OnInteger(const char* key, int kl, const void*, int32_t v) override {
    calls += "i:" + std::string(key, static_cast<size_t>(kl)) + "=" + std::to_string(v);
    return 0;
  }
  int OnList(const char*, int, const void*, int) override { return 0; }
  int OnUnicode(const char*, int, const void*, int) override { return 0; }
  int OnOther(const char*, int, const void*, int, int) override { return 0; }
  int EndList() override {
    calls += "end";
    return 0;
  }
};

// A filter source holding one filter configured from filter words.
class WordsSource : public TKVListFilterSource {
 public:
  // The words go in as string pairs, key pattern first. Installing comes last, so the printers
  // cannot reach the filter before it is configured.
  explicit WordsSource(std::vector<std::pair<const char*, const char*>> words) : filter_("test") {
    TKVList* options = kvlist_new();
    TKVList* data = kvlist_new();
    for (auto& w : words) kvlist_add_string(data, w.first, w.second);
    EXPECT_EQ(filter_.Configure(options, data), 0);
    kvlist_free(options);
    kvlist_free(data);
    kvlist_set_filter_source(this);
  }
  // Uninstalls before the members go, so the printers are not left with a dead filter. It leaves
  // no source at all, not the previous one, so two of these must not overlap.
  ~WordsSource() override { kvlist_set_filter_source(nullptr); }
  const TKVListPrintFilter* Filter() override { return &filter_; }
  int SetFilter(XKVList*, XKVList*) override { return 0; }

 private:
  // Declared before filter_ because members are built in this order: the capture is in place when
  // the filter is configured.
  LogCapture log_;  // the filter's configuration lines
  TKVListPrintFilter filter_;
};

// The nested list is added by reference, and the tests free just the outer list afterwards.
TKVList* nested_example() {
  TKVList* list = kvlist_new();
  kvlist_add_string(list, "a", "x");
  TKVList* b = kvlist_new();
  kvlist_add_int(b, "c", 1);
  kvlist_add_int(b, "d", 2);
  kvlist_add_list_ref(list, "b", b);
  return list;
}

}  // namespace

TEST(KVListPrinter, LinesAndNestedListsFromBothForms) {
  struct Case {
    const char* name;
    TKVList* (*make)();
    const char* expected;
  };
  // Later lines of a nested list are indented by the width of its header: 'b'(list) and one blank
  // are ten characters, so 'd' follows ten blanks.
  const Case cases[] = {
      {"nested list continues its header's line", nested_example,
       "\t\t'a'\t'x'\n\t\t'b'(list) 'c'\t1\n\t\t          'd'\t2\n"},
      {"empty nested list ends its header",
       [] {
         TKVList* l = kvlist_new();
         kvlist_add_list_ref(l, "e", kvlist_new());
         kvlist_add_string(l, "f", "g");
         return l;
       },
       "\t\t'e'(list) \n\t\t'f'\t'g'\n"},
      {"binary lengths 0 to 6",
       [] {
         TKVList* l = kvlist_new();
         const unsigned char six[] = {0x01, 0x02, 0xA3, 0x04, 0x05, 0x06};
         // Up to four bytes print whole; six show the first four and then the full length.
         for (int n : {0, 1, 2, 3, 4, 6}) kvlist_add_binary(l, ("b" + std::to_string(n)).c_str(), six, n);
         return l;
       },
       "\t\t'b0'\tbin: empty\n\t\t'b1'\tbin: 01\n\t\t'b2'\tbin: 01 02\n\t\t'b3'\tbin: 01 02 A3\n"
       "\t\t'b4'\tbin: 01 02 A3 04\n\t\t'b6'\tbin: 01 02 A3 04.. (len=6)\n"},
      {"UTF-16 prints nothing",
       [] {
         TKVList* l = kvlist_new();
         kvlist_add_unicode(l, "u", u"ab");
         kvlist_add_int(l, "n", -5);
         return l;
       },
       "\t\t'n'\t-5\n"},
  };
  for (const Case& c : cases) {
    TKVList* list = c.make();
    EXPECT_EQ(print(list), c.expected) << c.name;
    EXPECT_EQ(print_packed(list), c.expected) << c.name << " (packed)";
    kvlist_free(list);
  }
}

TEST(KVListPrinter, MalformedPackedListsAndStopCodes) {
  std::string out;
  Packed past_end;
  // The second pair claims a five-byte key with one byte left. The printer meets this only after
  // the first pair has gone out.
  past_end.u16(0).u16(2).pair("a", "x").byte(0).u16(5).text("k");
  const int past_end_length = static_cast<int>(past_end.b.size());
  EXPECT_EQ(kvlist_print_packed_with(&out, sp_test::printf_collect, past_end.b.data(), past_end_length),
            KVFILTER_E_CORRUPTED);
  EXPECT_EQ(out, "\t\t'a'\t'x'\n") << "the first pair stays printed";

  Recorder r;
  Packed short_count;
  // The count says three but the bytes hold one pair. Ending on a pair boundary is accepted:
  // BeginList gets the count as written and EndList still comes.
  short_count.u16(0).u16(3).pair("a", "x");
  EXPECT_EQ(kvprint_walk_packed(short_count.b.data(), static_cast<int>(short_count.b.size()), &r), 0);
  EXPECT_EQ(r.calls, "begin(3)s:aend");

  // Three bytes cannot hold the four-byte header; this counts as a bad argument, not as
  // corruption.
  EXPECT_EQ(kvprint_walk_packed(short_count.b.data(), 3, &r), KVFILTER_E_ARGUMENT);
  EXPECT_EQ(kvprint_walk_packed(nullptr, 8, &r), KVFILTER_E_ARGUMENT);

  Packed int3;
  // An integer value has to be four bytes long; three are refused, not widened.
  int3.u16(0).u16(1).byte(1).u16(1).text("i").u16(3).byte(0).byte(0).byte(1);
  EXPECT_EQ(kvprint_walk_packed(int3.b.data(), static_cast<int>(int3.b.size()), &r), KVFILTER_E_CORRUPTED);

  Packed wide_int;  // bit 7: a four-byte value length
  // 0x81 is type 1 with bit 7 set, so the value length is 00 00 00 04 and the value FF FF FF FE is
  // -2.
  wide_int.u16(0).u16(1).byte(0x81).u16(1).text("i").u16(0).u16(4).u16(0xFFFF).u16(0xFFFE);
  r.calls.clear();
  EXPECT_EQ(kvprint_walk_packed(wide_int.b.data(), static_cast<int>(wide_int.b.size()), &r), 0);
  EXPECT_EQ(r.calls, "begin(1)i:i=-2end");

  TKVList* list = nested_example();
  r.calls.clear();
  // A nonzero answer from a callback ends the walk at once and becomes its result, so neither the
  // pair b nor EndList follows. Walking the list itself passes -1 to BeginList in place of a
  // count.
  r.stop_with = 7;
  EXPECT_EQ(kvprint_walk_list(list, &r), 7);
  EXPECT_EQ(r.calls, "begin(-1)s:a");
  int length = 0;
  void* bytes = kvlist_pack(list, &length);
  EXPECT_EQ(kvprint_walk_packed(bytes, length, &r), 7);
  free(bytes);
  kvlist_free(list);
}

TEST(KVListPrinter, DeeplyNestedPackedListIsBounded) {
  // 2000 levels of a list holding one list: the printer stops descending, no crash.
  std::vector<unsigned char> inner = {0, 4, 0, 0};
  for (int i = 0; i < 2000; ++i) {
    Packed p;
    // Each turn adds 12 bytes: header 4, type 1, key length 2, key 1, value length 4. From 4
    // bytes, 2000 turns reach 24004. 0x83 is a list, type 3, with bit 7 set for the four-byte
    // length.
    p.u16(0).u16(1).byte(0x83).u16(1).text("n").u16(static_cast<unsigned>(inner.size() >> 16)).u16(
        static_cast<unsigned>(inner.size() & 0xFFFF));
    p.b.insert(p.b.end(), inner.begin(), inner.end());
    inner.swap(p.b);
  }
  std::string out;
  // Reaching the depth limit is not reported as an error: the result stays 0.
  EXPECT_EQ(kvlist_print_packed_with(&out, sp_test::printf_collect, inner.data(), static_cast<int>(inner.size())), 0);
  EXPECT_NE(out.find("'n'(list) \n"), std::string::npos);
}

TEST(KVListPrinter, WithoutFilterSourceEverythingIsCopy) {
  kvlist_set_filter_source(nullptr);
  EXPECT_EQ(kvlist_filter_check("password", 8), 0);
  _filterTypeAndParameters d;
  // A stale type goes in first, to show that kvlist_filter_apply overwrites it even when there is
  // no source.
  d.type = 3;
  EXPECT_EQ(kvlist_filter_apply("password", 8, &d), 0);
  EXPECT_EQ(d.type, KVFILTER_COPY);
  EXPECT_EQ(kvlist_set_print_filter(nullptr, nullptr), KVLIST_FILTER_NO_SOURCE);
}

TEST(KVListPrinter, FilterDecisionsOfAnInstalledSource) {
  WordsSource source({{"p", "hide"}, {"t", "tag(<,>)"}, {"m", "hide-first,2"}});
  EXPECT_EQ(kvlist_filter_check("p", 1), KVFILTER_HIDE);
  EXPECT_EQ(kvlist_filter_check("other", 5), KVFILTER_COPY);
  _filterTypeAndParameters d;
  EXPECT_EQ(kvlist_filter_apply("t", 1, &d), KVFILTER_TAG);
  EXPECT_STREQ(d.prefix, "<");
  EXPECT_STREQ(d.suffix, ">");
  TKVList* list = kvlist_new();
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
  kvlist_add_binary(list, "p", bytes, 6);
  kvlist_add_binary(list, "t", bytes, 2);
  // The masking word set for m leaves its byte readable as 01, whereas hiding p replaces the whole
  // value, the bin: mark included.
  kvlist_add_binary(list, "m", bytes, 1);
  EXPECT_EQ(print(list), "\t\t'p'\t'****'\n\t\t't'\tbin: <01 02>\n\t\t'm'\tbin: 01\n")
      << "bytes are hidden or tagged, never masked";
  kvlist_free(list);
}

TEST(KVListDump, PlainFormsLimitAndLineBreaks) {
  TKVList* list = kvlist_new();
  kvlist_add_string(list, "s", "text");
  kvlist_add_int(list, "i", -3);
  kvlist_add_unicode(list, "u", u"A\u263Az");
  unsigned char bytes[13];
  // Thirteen bytes are one more than a row of twelve, so the last one starts a second row.
  for (int i = 0; i < 13; ++i) bytes[i] = static_cast<unsigned char>(i);
  kvlist_add_binary(list, "m", bytes, 13);
  TKVList* nested = kvlist_new();
  kvlist_add_int(nested, "c", 1);
  kvlist_add_list_ref(list, "l", nested);
  // The list is sized before the nested pair's length is read, and the expected text takes its
  // size from there instead of from a constant.
  kvlist_packed_size(list);
  std::string size = std::to_string(kvpair_length(kvlist_find(list, "l", nullptr)));
  EXPECT_EQ(dump(list, "title"),
            "title\n"
            "  key s [String] value: \"text\"\n"
            "  key i [Integer] value: -3\n"
            "L\"A\\x263Az\"\n"
            "  key m [Memory] value: \n\t\t0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b "
            "\n\t\t0x0c \n"
            "  key l [List] value: (size=" + size + ")\n"
            "    key c [Integer] value: 1\n");
  kvlist_free(list);

  // The setter returns the previous limit: -1, under which all 13 bytes were dumped above, and
  // later 2, when -1 is put back for the tests that follow.
  EXPECT_EQ(kvlist_set_binary_limit(2), -1);
  list = kvlist_new();
  kvlist_add_binary(list, "m", bytes, 5);
  EXPECT_EQ(dump(list), "  key m [Memory] value: \n\t\t0x00 0x01 ... (5 bytes total)\n");
  EXPECT_EQ(kvlist_set_binary_limit(-1), 2);
  kvlist_free(list);

  char buffer[KVLIST_TYPE_TEXT_SIZE];
  EXPECT_STREQ(kvlist_type_text(2, buffer), "Memory");
  EXPECT_STREQ(kvlist_type_text(7, buffer), "[type 7]");
  EXPECT_STREQ(kvlist_type_text(-1, buffer), "[type -1]");
}

TEST(KVListDump, MaskedHiddenAndTaggedForms) {
  // Masks on an integer count characters of its text: -12345 has six, so unhide-last,2 gives
  // ****45 and hides the minus sign too. On memory they count bytes. The pattern t* covers the
  // five keys that start with t.
  WordsSource source({{"s", "hide-first,2"},
                      {"i", "unhide-last,2"},
                      {"b", "hide-last,1"},
                      {"u", "unhide-first,1"},
                      {"h", "hide"},
                      {"x", "truncate"},
                      {"k", "skip"},
                      {"t*", "tag(<,>)"}});
  TKVList* list = kvlist_new();
  kvlist_add_string(list, "s", "secret");
  kvlist_add_int(list, "i", -12345);
  const unsigned char bytes[] = {1, 2, 3};
  kvlist_add_binary(list, "b", bytes, 3);
  kvlist_add_unicode(list, "u", u"a\u0100c");
  kvlist_add_int(list, "h", 5);
  kvlist_add_string(list, "x", "gone");
  // skip drops the whole line, whereas truncate on x keeps the line with an empty value.
  kvlist_add_string(list, "k", "skipped");
  kvlist_add_string(list, "ts", "v");
  kvlist_add_int(list, "ti", 7);
  kvlist_add_binary(list, "tb", bytes, 1);
  kvlist_add_unicode(list, "tu", u"\u0100z");
  TKVList* nested = kvlist_new();
  kvlist_add_int(nested, "c", 1);
  // The tag on a list opens before the size and closes on its own line after the nested pairs.
  kvlist_add_list_ref(list, "tl", nested);
  kvlist_packed_size(list);
  std::string size = std::to_string(kvpair_length(kvlist_find(list, "tl", nullptr)));
  EXPECT_EQ(dump(list),
            "  key s [String] value: \"**cret\"\n"
            "  key i [Integer] value: ****45\n"
            "  key b [Memory] value:\n\t\t0x01 0x02 **** \n"
            "L\"a**\"\n"
            "  key h [Integer] value: '****'\n"
            "  key x [String] value: ''\n"
            "  key ts [String] value: <\"v\">\n"
            "  key ti [Integer] value: <7>\n"
            "  key tb [Memory] value: <\n\t\t0x01 \n>\n"
            "<L\"\\x100z\">\n"
            "  key tl [List] value: <(size=" + size + ")\n"
            "    key c [Integer] value: 1\n"
            "  >\n");
  kvlist_free(list);
}

TEST(KVListDump, TwoThreadsKeepTheirOwnIndentation) {
  TKVList* list = kvlist_new();
  TKVList* level = list;
  for (int depth = 0; depth < 3; ++depth) {
    kvlist_add_int(level, "n", depth);
    TKVList* next = kvlist_new();
    // next is filled after it has been added, which works because the outer list refers to it and
    // holds no copy.
    kvlist_add_list_ref(level, "l", next);
    level = next;
  }
  kvlist_add_string(level, "leaf", "x");
  const std::string once = dump(list);
  // Leaf sits on the fourth level, at two blanks a level: eight.
  ASSERT_NE(once.find("        key leaf"), std::string::npos);
  std::string results[2];
  auto run = [&](int index) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    // The threads share the list, which they only read, but not the stream. A depth counter common
    // to both would change the blanks in some lines.
    for (int i = 0; i < 1000; ++i) kvlist_log_dump(f, list, nullptr);
    fclose(f);
    results[index].assign(text, size);
    free(text);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  // results is filled without a lock, so it is read only after both joins.
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += once;
  EXPECT_TRUE(results[0] == expected);
  EXPECT_TRUE(results[1] == expected);
  kvlist_free(list);
}
