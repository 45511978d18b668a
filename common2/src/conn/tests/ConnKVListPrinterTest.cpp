// The key-value printers of commonlib against the instance's filter, configured the way
// an application does it: through the option reader's "log-filter" sections.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "api/ConnLibEntry.h"
#include "api/ConnStatus.h"
#include "common2/src/base/TKVListFilterSource.h"
#include "common2/src/base/TKVListPrintFilter.h"
#include "common2/src/base/kvlist.h"
#include "common2/src/base/kvprint.h"
#include "common2/src/base/xkvlist.h"
#include "conn_test_support.h"
#include "options/ConnOptions.h"
#include "testsupport/printf_collector.h"

namespace {

struct Section {
  const char* name;
  std::vector<std::pair<const char*, const char*>> options;
};

struct PrinterFilterTest : conn_support::OptionsTest {
  conn_support::LogCapture log;
  conn_support::FakeInstance instance;

  void configure(const std::vector<Section>& sections) {
    XKVList* config = xkvlist_new();
    for (const Section& s : sections) {
      XKVList* section = xkvlist_new();
      for (auto& o : s.options) xkvlist_add_string(section, o.first, o.second);
      xkvlist_add_list_ref(config, s.name, section);
    }
    conn_configure_options("app", config, 0, 0);
    xkvlist_free(config);
  }
  std::string print_pair(const char* key, const char* text) {
    TKVList* list = kvlist_new();
    kvlist_add_string(list, key, text);
    std::string out;
    EXPECT_EQ(kvlist_print_with(&out, sp_test::printf_collect, list), 0);
    kvlist_free(list);
    return out;
  }
  std::string print_int(const char* key, int value) {
    TKVList* list = kvlist_new();
    kvlist_add_int(list, key, value);
    std::string out;
    EXPECT_EQ(kvlist_print_with(&out, sp_test::printf_collect, list), 0);
    kvlist_free(list);
    return out;
  }
};

const Section kData = {"log-filter-data",
                       {{"hf", "hide-first,3"},
                        {"ul", "unhide-last,2"},
                        {"hl", "hide-last,10"},
                        {"h", "hide"},
                        {"tr", "truncate"},
                        {"sk", "skip"},
                        {"tg", "tag(<,>)"}}};

}  // namespace

TEST_F(PrinterFilterTest, DecisionsFromTheOptionReader) {
  ASSERT_TRUE(instance.ok);
  configure({kData});
  ASSERT_NE(ConnGetTKVListPrintFilter(), nullptr);
  struct Case {
    const char* key;
    const char* text;  // null: the integer 12345
    const char* expected;
  };
  const Case cases[] = {
      {"hf", "abcdef", "\t\t'hf'\t'***def'\n"},
      {"ul", "abcdef", "\t\t'ul'\t'****ef'\n"},
      {"hl", "abcdef", "\t\t'hl'\t'******'\n"},
      {"h", nullptr, "\t\t'h'\t'****'\n"},
      {"tr", nullptr, "\t\t'tr'\t''\n"},
      {"h", "", "\t\t'h'\t''\n"},
      {"sk", "secret", ""},
      {"tg", "v", "\t\t'tg'\t<'v'>\n"},
      {"tg", nullptr, "\t\t'tg'\t<12345>\n"},
      {"ul", nullptr, "\t\t'ul'\t'***45'\n"},
      {"other", "plain", "\t\t'other'\t'plain'\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text ? print_pair(c.key, c.text) : print_int(c.key, 12345), c.expected)
        << c.key << " " << (c.text ? c.text : "12345");

  TKVList* list = kvlist_new();
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
  kvlist_add_binary(list, "h", bytes, 6);
  kvlist_add_binary(list, "hf", bytes, 6);
  std::string out;
  EXPECT_EQ(kvlist_print_with(&out, sp_test::printf_collect, list), 0);
  EXPECT_EQ(out, "\t\t'h'\t'****'\n\t\t'hf'\tbin: 01 02 03 04.. (len=6)\n");
  kvlist_free(list);
  EXPECT_EQ(kvlist_filter_check("hf", 2), KVFILTER_HIDE_FIRST);
}

TEST_F(PrinterFilterTest, GeneralOptionsReachTheFilter) {
  ASSERT_TRUE(instance.ok);
  configure({{"log-filter", {{"filtering", "false"}}}, kData});
  EXPECT_EQ(print_pair("hf", "abcdef"), "\t\t'hf'\t'abcdef'\n") << "filtering off prints copies";
  EXPECT_EQ(print_pair("sk", "secret"), "\t\t'sk'\t'secret'\n");

  configure({{"log-filter", {{"default-filter-type", "hide"}}}, kData});
  EXPECT_EQ(print_pair("unnamed", "value"), "\t\t'unnamed'\t'****'\n") << "the default covers other keys";
  EXPECT_EQ(print_pair("hf", "abcdef"), "\t\t'hf'\t'***def'\n");
  EXPECT_EQ(kvlist_filter_check("unnamed", 7), KVFILTER_HIDE);
}

TEST_F(PrinterFilterTest, NoSectionsNoFilter) {
  ASSERT_TRUE(instance.ok);
  configure({{"common", {{"send-timeout", "60"}}}});
  EXPECT_EQ(ConnGetTKVListPrintFilter(), nullptr);
  EXPECT_EQ(kvlist_filter_check("password", 8), 0);
  EXPECT_EQ(print_pair("hf", "abcdef"), "\t\t'hf'\t'abcdef'\n");
}

TEST_F(PrinterFilterTest, RefusedWordAndNoInstance) {
  ASSERT_TRUE(instance.ok);
  XKVList* data = xkvlist_new();
  xkvlist_add_string(data, "pin", "no-such-word");
  log.clear();
  EXPECT_EQ(kvlist_set_print_filter(nullptr, data), CONN_ERR_INIT);
  EXPECT_NE(log.text().find("log-filter: incorrect filter type for key 'pin'\n"), std::string::npos) << log.text();
  EXPECT_EQ(ConnGetTKVListPrintFilter(), nullptr);
  ConnCleanup();
  instance.ok = false;
  EXPECT_EQ(kvlist_set_print_filter(nullptr, data), CONN_ERR_INIT) << "no instance";
  EXPECT_EQ(kvlist_filter_check("pin", 3), 0);
  xkvlist_free(data);
}
