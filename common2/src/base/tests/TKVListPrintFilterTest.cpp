/*
 * Configures print filters from two key-value lists and checks which filter type a key then gets.
 * The options list gives the default type and the on/off switch; the data list maps keys, some
 * with wildcards, to type words. Since Configure goes on past most bad entries, the captured log
 * is the evidence of what was accepted, refused or replaced by the default. Lookups go through the
 * C++ methods and the C functions, which must agree. A filter is configured once, and its key
 * storage is closed after that.
 */
#include "TKVListPrintFilter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "kvfilter.h"
#include "kvlist.h"
#include "log_capture.h"

namespace {

using Pairs = std::vector<std::pair<const char*, const char*>>;

// Owns a TKVList of text pairs.
struct List {
  explicit List(const Pairs& pairs) : list(kvlist_new()) {
    for (const auto& p : pairs) kvlist_add_string(list, p.first, p.second);
  }
  ~List() { kvlist_free(list); }
  // A copy would free the same list a second time.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  TKVList* list;
};

struct KeyCase {
  const char* key;
  int type;
  int count;
};

// The lookup is case-sensitive: "passWord" misses the exact key and falls to "pass?ord", where the
// question mark stands for one character. The star in "card*" needs at least one character, so
// "card" itself is copied. In "a*b?" the star is not at the end and does not act as a wildcard:
// "axbc" is copied, while the literal text "a*b?" is skipped.
TEST(TKVListPrintFilter, WildcardKeysAndDefault) {
  List data({{"password", "hide"}, {"pass?ord", "hide-first,2"}, {"card*", "unhide-last,4"}, {"a*b?", "skip"}});
  TKVListPrintFilter f("f");
  LogCapture log;
  ASSERT_EQ(f.Configure(nullptr, data.list), 0);
  EXPECT_EQ(log.text(),
            "f: Filtering is enabled.\n"
            "f: added key 'password' type 'hide' (3) into filter\n"
            "f: added key 'pass?ord' type 'hide-first,2' (5) into filter\n"
            "f: added key 'card*' type 'unhide-last,4' (8) into filter\n"
            "f: added key 'a*b?' type 'skip' (2) into filter\n");
  static const KeyCase kCases[] = {
      {"password", KVFILTER_HIDE, 0},      {"passWord", KVFILTER_HIDE_FIRST, 2},
      {"cardnumber", KVFILTER_UNHIDE_LAST, 4}, {"card", KVFILTER_COPY, 0},
      {"user", KVFILTER_COPY, 0},          {"a*b?", KVFILTER_SKIP, 0},
      {"axbc", KVFILTER_COPY, 0},          {"", KVFILTER_COPY, 0},
  };
  for (const KeyCase& c : kCases) {
    _filterTypeAndParameters d;
    // Filled with junk so that stale bytes cannot pass for a result; type and count must be
    // written even for a key that matches nothing.
    memset(&d, 0x5A, sizeof d);
    EXPECT_EQ(f.DecideText(c.key, &d), c.type) << c.key;
    EXPECT_EQ(d.type, c.type) << c.key;
    EXPECT_EQ(d.count, c.count) << c.key;
    // The details are optional; a null pointer still gets the type as the return value.
    EXPECT_EQ(f.Decide(c.key, strlen(c.key), nullptr), c.type) << c.key;
    EXPECT_EQ(f.CheckKeyText(c.key), c.type) << c.key;
    // Length -1 means the key ends at its terminator.
    EXPECT_EQ(kvfilter_check_key(&f, c.key, -1), c.type) << c.key;
  }
  EXPECT_EQ(f.CheckKey("passwordXYZ", 8), KVFILTER_HIDE);  // only the given length counts
  EXPECT_TRUE(f.IsEnabled());
  ASSERT_NE(f.Storage(), nullptr);
  EXPECT_TRUE(f.Storage()->IsCompacted());
  // A compacted storage takes no more keys, so even a new one is refused with null.
  EXPECT_EQ(const_cast<KVListFilterStorage*>(f.Storage())->Insert("late", _filterTypeAndParameters{}), nullptr);
}

// An entry with an unknown type word is not dropped into copy mode when a default exists; its key
// gets the default, as an unknown key does. An invalid default word is itself logged and ignored,
// which leaves copy as the fallback and shortens the message for the bad entry.
TEST(TKVListPrintFilter, DefaultFilter) {
  struct Case {
    const char* name;
    const char* word;
    const char* log;           // after the enabled line
    int type;                  // of an unknown key
    const char* refused_log;   // for an invalid word in the data
  };
  static const Case kCases[] = {
      {"plain default", "hide", "f: default filter set at 'hide' type\n", KVFILTER_HIDE,
       "f: incorrect filter type 'bogus' for key 'k'. The default filter 'hide' will be used.\n"},
      {"tag default", "tag(<<,>>)", "f: default filter set at 'tag(<<,>>)' type\n", KVFILTER_TAG,
       "f: incorrect filter type 'bogus' for key 'k'. The default filter 'tag(<<,>>)' will be used.\n"},
      {"invalid default", "nope", "f: incorrect default filter type 'nope'\n", KVFILTER_COPY,
       "f: incorrect filter type 'bogus' for key 'k'.\n"},
  };
  for (const Case& c : kCases) {
    List options(Pairs{{"default-filter-type", c.word}});
    List data(Pairs{{"k", "bogus"}});
    TKVListPrintFilter f("f");
    LogCapture log;
    ASSERT_EQ(f.Configure(options.list, data.list), 0) << c.name;
    // The order of the log is the order of the work: the default type, then the switch, then the
    // data. The default must be set first because refused entries name it.
    EXPECT_EQ(log.text(), std::string(c.log) + "f: Filtering is enabled.\n" + c.refused_log) << c.name;
    EXPECT_EQ(f.CheckKeyText("unknown"), c.type) << c.name;
    EXPECT_EQ(f.CheckKeyText("k"), c.type) << c.name;  // the refused key takes the default
    _filterTypeAndParameters d;
    f.DecideText("k", &d);
    if (c.type == KVFILTER_TAG) {
      // The text between the parentheses of tag(<<,>>) is split at the comma into prefix and
      // suffix.
      EXPECT_STREQ(d.prefix, "<<");
      EXPECT_STREQ(d.suffix, ">>");
    }
  }
}

// Filtering is on unless the option says "false". Another word, such as "off", changes nothing and
// is not logged, so it leaves the filter enabled.
TEST(TKVListPrintFilter, FilteringSwitch) {
  struct Case {
    const char* value;  // null: no option
    bool enabled;
    const char* log;
  };
  static const Case kCases[] = {
      {nullptr, true, "f: Filtering is enabled.\n"},
      {"true", true, "f: Filtering is enabled.\n"},
      {"false", false, "f: Filtering is disabled.\n"},
      {"off", true, ""},
  };
  for (const Case& c : kCases) {
    List options(c.value ? Pairs{{"filtering", c.value}} : Pairs{});
    TKVListPrintFilter f("f");
    LogCapture log;
    ASSERT_EQ(f.Configure(options.list, nullptr), 0);
    EXPECT_EQ(f.IsEnabled(), c.enabled) << (c.value ? c.value : "(none)");
    EXPECT_EQ(log.text(), c.log) << (c.value ? c.value : "(none)");
  }
  TKVListPrintFilter f("g");
  LogCapture log;
  f.Disable();
  EXPECT_FALSE(f.IsEnabled());
  f.Enable();
  EXPECT_TRUE(f.IsEnabled());
  EXPECT_EQ(log.text(), "g: Filtering is disabled.\ng: Filtering is enabled.\n");
}

// A bad entry costs only itself. The second "k" is refused and the first one keeps its type, the
// empty key is refused, the integer pair is reported by its node type, and "after" is still added.
TEST(TKVListPrintFilter, RefusedEntries) {
  List data({{"k", "hide"}, {"k", "skip"}});
  kvlist_add_typed(data.list, "", KVLIST_TEXT, "copy", 4);
  kvlist_add_int(data.list, "n", 5);
  kvlist_add_string(data.list, "after", "truncate");
  TKVListPrintFilter f("f");
  LogCapture log;
  ASSERT_EQ(f.Configure(nullptr, data.list), 0);
  EXPECT_EQ(log.text(),
            "f: Filtering is enabled.\n"
            "f: added key 'k' type 'hide' (3) into filter\n"
            "f: cannot add key 'k' into filter\n"
            "f: cannot add key '' into filter\n"
            "f: filter has incorrect node type 1\n"
            "f: added key 'after' type 'truncate' (4) into filter\n");
  EXPECT_EQ(f.CheckKeyText("k"), KVFILTER_HIDE);
  EXPECT_EQ(f.CheckKeyText("after"), KVFILTER_TRUNCATE);
}

TEST(TKVListPrintFilter, PairWithoutKeyIsCorruption) {
  List data({{"before", "hide"}, {"lost", "skip"}, {"after", "hide"}});
  TKVPair* keyless = data.list->first->next;
  // The pair owns its key, so the block is freed here before the pointer to it is lost.
  free(keyless->key);
  keyless->key = nullptr;
  TKVListPrintFilter f("f");
  LogCapture log;
  EXPECT_EQ(f.Configure(nullptr, data.list), KVFILTER_E_CORRUPTED);
  EXPECT_NE(log.text().find("f: filter data corrupted\n"), std::string::npos);
  EXPECT_EQ(log.text().find("after"), std::string::npos);  // stopped at once
  EXPECT_EQ(f.CheckKeyText("before"), KVFILTER_HIDE);       // earlier pairs stay

  // A non-null marker, so that a failed create which stored null would also be noticed.
  TKVListPrintFilter* made = reinterpret_cast<TKVListPrintFilter*>(&f);  // must stay untouched
  EXPECT_EQ(kvfilter_create(nullptr, data.list, "f", &made), KVFILTER_E_CORRUPTED);
  EXPECT_EQ(made, &f);
}

TEST(TKVListPrintFilter, StateAndCApi) {
  TKVListPrintFilter f("f");
  {
    // The inner scope ends this capture before the next one starts below.
    LogCapture log;
    ASSERT_EQ(f.Configure(nullptr, nullptr), 0);
    EXPECT_EQ(f.Configure(nullptr, nullptr), KVFILTER_E_UNSUPPORTED);  // configured once
  }
  char out[8];
  // This filter offers no encryption, and the call says so with an error code.
  EXPECT_EQ(f.Encrypt("v", 1, out), KVFILTER_E_UNSUPPORTED);
  EXPECT_STREQ(f.Name(), "f");

  LogCapture log;
  List data(Pairs{{"x", "hide"}});
  // Without a place to store the result, creation is refused even though the data is valid.
  EXPECT_EQ(kvfilter_create(nullptr, data.list, "c", nullptr), KVFILTER_E_ARGUMENT);
  TKVListPrintFilter* made = nullptr;
  ASSERT_EQ(kvfilter_create(nullptr, data.list, "c", &made), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(kvfilter_check_key(made, "x", 1), KVFILTER_HIDE);
  // Only the first character counts here, so "xy" with length 1 is looked up as "x".
  EXPECT_EQ(kvfilter_check_key(made, "xy", 1), KVFILTER_HIDE);
  // A null key or a null filter gives 0 and not an error code.
  EXPECT_EQ(kvfilter_check_key(made, nullptr, 1), 0);
  EXPECT_EQ(kvfilter_check_key(nullptr, "x", 1), 0);
  // Destroy takes the address of the pointer and clears it, so the second call finds null and is
  // refused instead of freeing twice.
  EXPECT_EQ(kvfilter_destroy(&made), 0);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(kvfilter_destroy(&made), KVFILTER_E_ARGUMENT);
  EXPECT_EQ(kvfilter_destroy(nullptr), KVFILTER_E_ARGUMENT);
}

}  // namespace
