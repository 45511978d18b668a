/*
 * Checks how added, deleted and changed options are merged into a kept option list. Each test
 * builds the kept list and a list of changes, runs one merge and compares the entire result as the
 * text made by show, so order and duplicates count too. The merges take the kept list by address,
 * and the list of changes stays with the caller, who frees it.
 */
#include "log_options_merge.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The list as text, for compact comparisons: key=value pairs, nested lists in braces.
std::string show(const TKVList* list) {
  std::string out;
  for (const TKVPair* p = list ? list->first : nullptr; p; p = p->next) {
    if (!out.empty()) out += " ";
    out += p->key;
    out += "=";
    switch (p->type) {
      case KVLIST_TEXT:
        out += static_cast<const char*>(p->value);
        break;
      case KVLIST_INT:
        // The '#' tells the integer 1 from the text "1", so a merge that changes a pair's type is
        // noticed.
        out += "#" + std::to_string(kvpair_int_value(p));
        break;
      case KVLIST_LIST:
        out += "{" + show(static_cast<const TKVList*>(p->value)) + "}";
        break;
      default:
        out += "?";
    }
  }
  return out;
}

// kept: "verbose"=all, "log" {"trace"=a, "check-point"=#1}, "other"=x
TKVList* kept() {
  TKVList* list = kvlist_new();
  kvlist_add_string(list, "verbose", "all");
  TKVList* log = kvlist_new();
  kvlist_add_string(log, "trace", "a");
  kvlist_add_int(log, "check-point", 1);
  kvlist_add_list(list, "log", log);
  // The outer list stays usable after this, so the nested one is freed here by the function that
  // made it.
  kvlist_free(log);
  kvlist_add_string(list, "other", "x");
  return list;
}

// A number of 0 or more makes an integer pair and the text is then ignored. A null key leaves
// "log" empty, which a deletion reads as the whole section.
TKVList* with_log(const char* key, const char* text, int number = -1) {
  TKVList* list = kvlist_new();
  TKVList* log = kvlist_new();
  if (key && number >= 0)
    kvlist_add_int(log, key, number);
  else if (key)
    kvlist_add_string(log, key, text);
  kvlist_add_list(list, "log", log);
  kvlist_free(log);
  return list;
}

TEST(LogOptionsMerge, AddedPairsAppendAndListsMergeIntoTheirNamesake) {
  TKVList* list = kept();
  TKVList* added = with_log("debug", "b");
  kvlist_add_string(added, "verbose", "none");
  EXPECT_EQ(0, log_options_merge_added(&list, added));
  // The existing "verbose" stays in front of the added one, which the search finds first.
  EXPECT_EQ("verbose=all log={trace=a check-point=#1 debug=b} other=x verbose=none", show(list));
  kvlist_free(added);
  kvlist_free(list);

  // Merging into a null list creates one and stores it through the pointer; the test then owns it.
  TKVList* none = nullptr;
  TKVList* fresh = with_log("trace", "c");
  EXPECT_EQ(0, log_options_merge_added(&none, fresh));
  EXPECT_EQ("log={trace=c}", show(none));
  kvlist_free(fresh);
  kvlist_free(none);
}

TEST(LogOptionsMerge, DeletedPairs) {
  struct Case {
    const char* what;
    TKVList* (*deleted)();
    const char* expected;
  };
  // Only the keys of a deletion count, not its values: "OTHER" with an empty text removes other=x.
  // Case makes no difference, and "check_point" finds "check-point".
  static const Case kCases[] = {
      {"empty list clears all", [] { return kvlist_new(); }, ""},
      {"plain pair", [] {
         TKVList* l = kvlist_new();
         kvlist_add_string(l, "OTHER", "");
         return l;
       }, "verbose=all log={trace=a check-point=#1}"},
      {"nested pair", [] { return with_log("check_point", ""); }, "verbose=all log={trace=a} other=x"},
      {"empty nested list drops the section", [] { return with_log(nullptr, nullptr); }, "verbose=all other=x"},
      {"unknown key", [] {
         TKVList* l = kvlist_new();
         kvlist_add_string(l, "absent", "");
         return l;
       }, "verbose=all log={trace=a check-point=#1} other=x"},
  };
  for (const Case& c : kCases) {
    TKVList* list = kept();
    TKVList* deleted = c.deleted();
    EXPECT_EQ(0, log_options_merge_deleted(&list, deleted));
    EXPECT_EQ(c.expected, show(list)) << c.what;
    kvlist_free(deleted);
    kvlist_free(list);
  }
}

TEST(LogOptionsMerge, ChangedPairsReplaceInPlace) {
  TKVList* list = kept();
  // Puts a second "verbose" at the end. The change must reach both, each in its own place, and
  // both take over the new spelling "Verbose".
  kvlist_add_string(list, "verbose", "trace");
  TKVList* changed = with_log("trace", "z");
  kvlist_add_string(changed, "Verbose", "debug");
  EXPECT_EQ(0, log_options_merge_changed(&list, changed));
  EXPECT_EQ("Verbose=debug log={trace=z check-point=#1} other=x Verbose=debug", show(list));
  kvlist_free(changed);

  // An integer pair changed to the value it has keeps that value.
  changed = with_log("check-point", nullptr, 1);
  EXPECT_EQ(0, log_options_merge_changed(&list, changed));
  EXPECT_EQ("Verbose=debug log={trace=z check-point=#1} other=x Verbose=debug", show(list));
  kvlist_free(changed);

  // A key the list does not hold adds nothing.
  changed = kvlist_new();
  kvlist_add_string(changed, "absent", "1");
  EXPECT_EQ(0, log_options_merge_changed(&list, changed));
  EXPECT_EQ(std::string::npos, show(list).find("absent"));
  kvlist_free(changed);
  kvlist_free(list);
}

}  // namespace
