/*
 * Checks how connection options are read from key-value lists and how such lists are built from
 * option text or from program arguments. Parsed pairs land in the list handed in, with transport
 * and proxy options in nested lists, and text_of turns the result into one string so that order,
 * types and nesting are compared together. Lists made inside a test are freed there, while the
 * fixture frees its own.
 */
#include "options/conn_option_list.h"

#include <gtest/gtest.h>

#include <string>

#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "testsupport/xkvlist_support.h"

namespace {

using xkv_test::text_of;

class OptionList : public ::testing::Test {
 protected:
  void TearDown() override { xkvlist_free(list); }
  // Built anew for each test, since the test framework creates a fresh fixture object every time.
  XKVList* list = xkvlist_new();
};

TEST_F(OptionList, ReadsTopLevelAndSublistOptionsWithDefaults) {
  xkvlist_add_string(list, "host", "example.org");
  xkvlist_add_int(list, "port", 5060);
  XKVList* transport = conn_add_sublist(list, "transport");
  ASSERT_NE(transport, nullptr);
  xkvlist_add_string(transport, "tls", "1");

  EXPECT_STREQ(conn_option_text(list, "host", "d"), "example.org");
  EXPECT_STREQ(conn_option_text(list, "missing", "d"), "d");
  EXPECT_STREQ(conn_option_text(list, "port", "d"), "d") << "only string values count";
  EXPECT_STREQ(conn_option_text(nullptr, "host", "d"), "d");
  EXPECT_STREQ(conn_transport_option(list, "tls", "0"), "1");
  EXPECT_STREQ(conn_transport_option(list, "address", "none"), "none");
  EXPECT_STREQ(conn_application_option(list, "x", "no sublist"), "no sublist");
  EXPECT_STREQ(conn_proxy_option(list, "x", nullptr), nullptr);
}

TEST(OptionArgs, ArgValueScansFromTheSecondEntry) {
  // Entry 0 repeats the option name on purpose: a scan starting there would answer "prog" instead
  // of "5060".
  const char* v[] = {"-port", "prog", "-port", "5060", "-host"};
  char** argv = const_cast<char**>(v);
  EXPECT_STREQ(conn_arg_value(5, argv, "-port", "d"), "5060") << "entry 0 is the program";
  // An option that is present but has no value gives null, not the default, so callers can tell it
  // from a missing option.
  EXPECT_EQ(conn_arg_value(5, argv, "-host", "d"), nullptr) << "option as the last entry";
  EXPECT_STREQ(conn_arg_value(5, argv, "-other", "d"), "d");
  EXPECT_STREQ(conn_arg_value(1, argv, "-port", "d"), "d");
}

TEST(OptionArgs, ValueOrOneAndPrefix) {
  const char* v[] = {"prog", "-flag", "value"};
  char** argv = const_cast<char**>(v);
  EXPECT_STREQ(conn_arg_value_or_one(3, argv, 2), "value");
  // The entry at the index counts as a value only if it exists and is not itself an option:
  // "-flag" gives "1", and so does index 3, which equals the argument count.
  EXPECT_STREQ(conn_arg_value_or_one(3, argv, 1), "1");
  EXPECT_STREQ(conn_arg_value_or_one(3, argv, 3), "1");
  EXPECT_TRUE(conn_has_prefix("-transport-tls", "-transport-"));
  EXPECT_FALSE(conn_has_prefix("-transport-", "-transport-")) << "must be longer than the prefix";
  EXPECT_FALSE(conn_has_prefix("-proxy", "-transport-"));
}

TEST(OptionText, TrimCopy) {
  struct Case {
    const char* what;
    const char* text;
    // The room in the buffer, terminator included: "abc" needs 4 and fails with 3.
    int size;
    int answer;
    // Null where the copy fails; the buffer is then not compared.
    const char* copied;
  };
  static const Case cases[] = {
      {"blanks both sides", "  ab c \t", 10, 0, "ab c"},
      {"only blanks", "   ", 10, -1, nullptr},
      {"fits exactly with terminator", " abc ", 4, 0, "abc"},
      {"one byte short", " abc ", 3, -1, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[16] = "unchanged";
    EXPECT_EQ(conn_trim_copy(c.text, static_cast<int>(strlen(c.text)), buffer, c.size), c.answer) << c.what;
    if (c.copied) {
      EXPECT_STREQ(buffer, c.copied) << c.what;
    }
  }
}

TEST_F(OptionList, ParsesOptionText) {
  // Parts are split at semicolons and trimmed around both name and value. A name without an equals
  // sign gets the value "1", and empty parts are skipped.
  EXPECT_EQ(conn_parse_option_text(" address = proxy.local ; port=1080;verbose;; ", list), 0);
  EXPECT_EQ(text_of(list), "(\"address\"=\"proxy.local\",\"port\"=\"1080\",\"verbose\"=\"1\")");
  EXPECT_EQ(conn_parse_option_text(nullptr, list), -1);
  EXPECT_EQ(conn_parse_option_text("a=b", nullptr), -1);
}

TEST_F(OptionList, OptionTextPartsOverTheLimitStopTheParse) {
  std::string longValue(CONN_OPTION_TEXT_MAX + 1, 'v');
  // The limit holds for each part, not the whole text: a=1 is stored before b fails, and c is
  // never reached. Below, a name of exactly the maximum length still passes.
  EXPECT_EQ(conn_parse_option_text(("a=1;b=" + longValue + ";c=3").c_str(), list), -1);
  EXPECT_EQ(text_of(list), "(\"a\"=\"1\")") << "pairs before the long part stay";
  XKVList* other = xkvlist_new();
  std::string fits(CONN_OPTION_TEXT_MAX, 'n');
  EXPECT_EQ(conn_parse_option_text((fits + "=x").c_str(), other), 0);
  xkvlist_free(other);
}

TEST_F(OptionList, ServerOptionsFromArguments) {
  // The entry after -transport-tls begins with a dash, so tls becomes "1" and -transport-address
  // is read as the next option. The transport and proxy prefixes are cut off and choose the nested
  // list, whereas -addp-timeout stays at the top level.
  const char* v[] = {"prog",         "-port", "7000", "-protocol", "addp", "-transport-tls", "-transport-address",
                     "127.0.0.1",    "-addp-timeout", "5", "-proxy-port", "1080"};
  // The backlog of 8 comes from the caller and is stored as an integer, unlike the values taken
  // from the arguments, which stay text.
  EXPECT_EQ(conn_server_options_from_args(12, const_cast<char**>(v), 8, list), 0);
  EXPECT_EQ(text_of(list),
            "(\"port\"=\"7000\",\"backlog\"=8,\"protocol\"=\"addp\",\"transport\"=(\"tls\"=\"1\",\"address\"="
            "\"127.0.0.1\"),\"addp-timeout\"=\"5\",\"proxy\"=(\"port\"=\"1080\"))");
  const char* noPort[] = {"prog", "-host", "h"};
  XKVList* other = xkvlist_new();
  EXPECT_EQ(conn_server_options_from_args(3, const_cast<char**>(noPort), 0, other), -1);
  xkvlist_free(other);
}

TEST_F(OptionList, ClientOptionsNeedHostAndPortAndKeepAGivenProtocol) {
  // Set beforehand, so the -protocol argument below must not replace it.
  xkvlist_add_string(list, "protocol", "simple");
  const char* v[] = {"prog", "-host", "h.example", "-port", "5061", "-protocol", "addp"};
  EXPECT_EQ(conn_client_options_from_args(7, const_cast<char**>(v), list), 0);
  EXPECT_EQ(text_of(list), "(\"protocol\"=\"simple\",\"host\"=\"h.example\",\"port\"=\"5061\")");
  const char* onlyHost[] = {"prog", "-host", "h"};
  XKVList* other = xkvlist_new();
  EXPECT_EQ(conn_client_options_from_args(3, const_cast<char**>(onlyHost), other), -1);
  xkvlist_free(other);
}

}  // namespace
