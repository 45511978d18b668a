/*
 * Tests the JSON reader and writer from both ends. Table rows go through check_members, which
 * parses a text, looks up one member and compares error flags, type and value. The writing tests
 * build lists by hand and compare the text that comes out. The round-trip tests feed written text
 * to an outside parser and back to the reader. A parsed or built list belongs to the test that
 * made it, and is freed at its top once its pairs have been read.
 */
#include "ks_json.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "testsupport/peer_process.h"

namespace {

// One row of a table. The initialisers are positional, and the two bools stand side by side with
// parse_error first, so swapping them still compiles. A refused text has both set, because
// check_members starts the lookup with the parse error.
struct Member {
  const char* text;
  const char* name;
  int kind;           // wanted kind
  bool parse_error;   // the text is refused
  bool member_error;  // the member is missing or of another kind
  // Compared when member_error is false. Rows that expect a failure mostly hold -1, but one may
  // hold a real type, as the row for "100" read as KS_JSON_INT does, without it being checked.
  int type;           // type of the pair found
  // nullptr skips the value check, as in the XKV_LIST rows, where there is no text or integer to
  // compare.
  const char* value;  // its text (strings) or decimal (integers)
};

// Each text read, and its member looked up, as the row says.
void check_members(const Member* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Member& c = cases[i];
    // All rows share the same expectations, so the trace adds the row's text to a failure message
    // to tell which row failed.
    SCOPED_TRACE(c.text);
    bool error = false;
    XKVList* list = ks_json_parse(c.text, &error);
    // A list is expected even for a refused text, so it has to be freed in that case too. A
    // failure here leaves the helper and skips the remaining rows, but the calling test goes on.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(c.parse_error, error);
    // The lookup starts from the parse result: after a refused text the flag goes in as true, and
    // the rows expect it to come out true.
    bool member_error = error;
    XKVPair* pair = ks_json_get_member(list, c.name, c.kind, &member_error);
    EXPECT_EQ(c.member_error, member_error);
    // The pair is read when the row expects success. It is found in the list and not freed on its
    // own, so these reads must stay before xkvlist_free.
    if (!c.member_error && pair) {
      EXPECT_EQ(c.type, xkvpair_type(pair));
      if (c.value && c.type == XKV_STRING) {
        EXPECT_STREQ(c.value, xkvpair_string(pair));
      }
      if (c.value && c.type == XKV_INT) {
        // One side is a std::string, so this compares characters and not pointers.
        EXPECT_EQ(c.value, std::to_string(xkvpair_int(pair)));
      }
    }
    xkvlist_free(list);
  }
}

TEST(KsJson, ReadsMembersAsTheTableSays) {
  // The wanted kind decides as much as the text. 99999999999999999999 fails as KS_JSON_INT but
  // comes back unchanged as KS_JSON_STRING, which also takes true, 1.5, null and an array's inner
  // text. Blanks and line ends are accepted around the object, but a blank after the opening brace
  // or after the colon is refused. [1,2] parses and then fails the lookup as an integer, while [1]
  // is refused outright.
  const Member cases[] = {
      {"{\"value\":100}", "value", KS_JSON_INT, false, false, XKV_INT, "100"},
      {"{\"value\":\"100\"}", "value", KS_JSON_INT, false, true, XKV_STRING, "100"},
      // Negative numbers are numbers: the service judges the range.
      {"{\"value\":-5}", "value", KS_JSON_INT, false, false, XKV_INT, "-5"},
      {"{\"value\":1.5}", "value", KS_JSON_STRING, false, false, XKV_STRING, "1.5"},
      {"{ \"value\":1}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\": 1}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"  \r\n{\"value\":1}\t\n", "value", KS_JSON_INT, false, false, XKV_INT, "1"},
      {"{\"a\":true,\"b\":null}", "a", KS_JSON_STRING, false, false, XKV_STRING, "true"},
      // null is no value: a list pair without a list, which a text member takes as empty.
      {"{\"a\":true,\"b\":null}", "b", KS_JSON_STRING, false, false, XKV_LIST, nullptr},
      {"{\"a\":false}", "a", KS_JSON_STRING, false, false, XKV_STRING, "false"},
      {"{\"a\":nul}", "a", KS_JSON_STRING, true, true, -1, nullptr},
      {"{\"addresses\":[\"a\",\"b\"]}", "addresses", KS_JSON_STRING, false, false, XKV_STRING, "\"a\",\"b\""},
      {"{\"value\":[1,2]}", "value", KS_JSON_INT, false, true, -1, nullptr},
      {"{\"value\":[1]}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":[\"a\",1]}", "value", KS_JSON_STRING, true, true, -1, nullptr},
      {"{\"value\":[}", "value", KS_JSON_STRING, true, true, -1, nullptr},
      {"{\"\":1}", "", KS_JSON_INT, true, true, -1, nullptr},
      {"{}", "value", KS_JSON_INT, false, true, -1, nullptr},
      {"{", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"[1]", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":\"x\"\"b\":1}", "value", KS_JSON_STRING, true, true, -1, nullptr},
      {"{\"value\":\"unterminated}", "value", KS_JSON_STRING, true, true, -1, nullptr},
      // Escapes of member strings are decoded.
      {"{\"s\":\"q\\\"b\\\\c\\n\\u00e9\\ud83d\\ude00\"}", "s", KS_JSON_STRING, false, false, XKV_STRING,
       "q\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80"},
      {"{\"s\":\"bad \\x escape\"}", "s", KS_JSON_STRING, true, true, -1, nullptr},
      {"{\"s\":\"lone \\udc00\"}", "s", KS_JSON_STRING, true, true, -1, nullptr},
      {"{\"s\":\"nul \\u0000\"}", "s", KS_JSON_STRING, true, true, -1, nullptr},
      // A number beyond int keeps its text instead of a saturated value.
      {"{\"value\":99999999999999999999}", "value", KS_JSON_INT, false, true, -1, nullptr},
      {"{\"value\":99999999999999999999}", "value", KS_JSON_STRING, false, false, XKV_STRING, "99999999999999999999"},
      // An object member taken as text, and the other way round.
      {"{\"value\":{\"x\":1}}", "value", KS_JSON_STRING, false, false, XKV_LIST, nullptr},
      {"{\"value\":\"text\"}", "value", KS_JSON_LIST, false, false, XKV_STRING, "text"},
  };
  // The count has to be worked out here, where cases is still an array; inside check_members it is
  // a pointer and sizeof would give the pointer's size.
  check_members(cases, sizeof cases / sizeof cases[0]);
}

// An array of Key/Value objects is read as a list whose pairs are named by the Key texts, so x and
// y can be looked up directly and the count is 2.
TEST(KsJson, ReadsKeyValueArraysAndEmptyArrays) {
  bool error = false;
  XKVList* list = ks_json_parse("{\"value\":[{\"Key\":\"x\",\"Value\":1},{\"Key\":\"y\",\"Value\":\"z\"}],\"e\":[]}",
                                &error);
  EXPECT_FALSE(error);
  int flag = 0;
  XKVList* kv = xkvlist_get_list(list, "value", &flag);
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(1, xkvlist_get_int(kv, "x", &flag));
  EXPECT_STREQ("z", xkvlist_get_string(kv, "y", &flag));
  EXPECT_EQ(2, xkvlist_count(kv));
  // An empty array leaves a pair of type XKV_LIST with a null list pointer. Code that walks a list
  // member has to check the pointer, as the type alone does not promise a list.
  XKVPair* e = xkvlist_find(list, "e", &flag);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(XKV_LIST, xkvpair_type(e));
  EXPECT_EQ(nullptr, xkvpair_list(e));
  xkvlist_free(list);

  const char* bad[] = {
      "{\"v\":[{\"Value\":1}]}",             // no Key
      "{\"v\":[{\"Key\":1,\"Value\":1}]}",   // Key not a string
      "{\"v\":[{\"Key\":\"k\"}]}",           // no Value
      "{\"v\":[{\"Key\":\"k\",\"Value\":1}x]}",  // stray character
      "{\"v\":[{}]}",                        // element too short
  };
  // Every text here is a well-formed outer object apart from its array element, so the refusal
  // comes from the element. The returned list is released although the parse failed.
  for (const char* text : bad) {
    bool err = false;
    XKVList* l = ks_json_parse(text, &err);
    EXPECT_TRUE(err) << text;
    xkvlist_free(l);
  }
}

// The opening text adds one level and the loop 20000 more, matched by 20001 closing braces. The
// text is therefore balanced, which leaves its depth as the ground for refusal. A reader that
// called itself for each level could run out of stack here.
TEST(KsJson, DeepNestingIsRefusedNotRecursedInto) {
  std::string text = "{\"a\":";
  for (int i = 0; i < 20000; ++i) text += "{\"a\":";
  text += "1";
  for (int i = 0; i < 20001; ++i) text += "}";
  bool error = false;
  XKVList* list = ks_json_parse(text.c_str(), &error);
  EXPECT_TRUE(error);
  xkvlist_free(list);
  // A few levels pass.
  error = false;
  // Three levels must pass. The exact limit is left open by this test, which fixes just a depth
  // below it and one above it.
  list = ks_json_parse("{\"a\":{\"b\":{\"c\":7}}}", &error);
  EXPECT_FALSE(error);
  xkvlist_free(list);
}

TEST(KsJson, WritesTheTableAndTheExamples) {
  // PingResult holding HeadsetStatus = "true", both switches off.
  XKVList* ping = xkvlist_new();
  XKVList* inner = xkvlist_new();
  xkvlist_add_string(inner, "HeadsetStatus", "true");
  // From here inner belongs to ping, so freeing ping is enough and a separate free of inner would
  // be a double free.
  xkvlist_add_list_ref(ping, "PingResult", inner);
  // The string "true" is written as a bare true, and the inner list becomes an array of Key/Value
  // objects because object mode is off.
  EXPECT_STREQ("{\"PingResult\":[{\"Key\":\"HeadsetStatus\",\"Value\":true}]}", ks_json_write(ping, false, false));
  xkvlist_free(ping);

  XKVList* uuids = xkvlist_new();
  XKVList* keys = xkvlist_new();
  xkvlist_add_empty(keys, "a");
  xkvlist_add_empty(keys, "b");
  xkvlist_add_list_ref(uuids, "UUIDs", keys);
  // With the third argument true, a list of names without values is written as a plain array of
  // those names.
  EXPECT_STREQ("{\"UUIDs\":[\"a\",\"b\"]}", ks_json_write(uuids, false, true));
  xkvlist_free(uuids);

  XKVList* empty = xkvlist_new();
  EXPECT_STREQ("{}", ks_json_write(empty, false, false));
  xkvlist_free(empty);
  EXPECT_STREQ("{}", ks_json_write(nullptr, false, false));
  // The fourth argument changes what a null list gives: an empty text in place of "{}".
  EXPECT_STREQ("", ks_json_write(nullptr, false, false, true));

  struct Value {
    const char* what;
    bool object_mode;
    const char* expected;
  };
  // The entries are picked for where the two modes part. At the top level "" stays "" with object
  // mode off and becomes null with it on. Inside kv, "4.25" is a bare number with the mode off and
  // quoted with it on, while "True" is quoted with it off and a bare true with it on. "1." is
  // quoted in both, as it is no valid JSON number, and the entry with an empty name is left out.
  XKVList* l = xkvlist_new();
  xkvlist_add_string(l, "t1", "True");
  xkvlist_add_string(l, "f1", "FALSE");
  xkvlist_add_string(l, "e", "");
  xkvlist_add_int(l, "i", -7);
  xkvlist_add_double(l, "d", 4.1);
  xkvlist_add_list(l, "none", nullptr);
  xkvlist_add_string(l, "", "skipped");
  XKVList* kv = xkvlist_new();
  xkvlist_add_string(kv, "n", "null");
  xkvlist_add_string(kv, "dec", "4.25");
  xkvlist_add_string(kv, "dot", "1.");
  xkvlist_add_string(kv, "T", "True");
  xkvlist_add_int(kv, "i", 38);
  xkvlist_add_list_ref(l, "kv", kv);
  const Value cases[] = {
      {"object mode off", false,
       "{\"t1\":true,\"f1\":false,\"e\":\"\",\"i\":-7,\"d\":4.100000,\"none\":null,\"kv\":[{\"Key\":\"n\",\"Value\":\"null\"},"
       "{\"Key\":\"dec\",\"Value\":4.25},{\"Key\":\"dot\",\"Value\":\"1.\"},{\"Key\":\"T\",\"Value\":\"True\"},"
       "{\"Key\":\"i\",\"Value\":38}]}"},
      {"object mode on", true,
       "{\"t1\":true,\"f1\":false,\"e\":null,\"i\":-7,\"d\":4.100000,\"none\":null,\"kv\":{\"n\":\"null\",\"dec\":"
       "\"4.25\",\"dot\":\"1.\",\"T\":true,\"i\":38}}"},
  };
  for (const Value& c : cases) EXPECT_STREQ(c.expected, ks_json_write(l, c.object_mode, false)) << c.what;
  // The depth must be back at 0 after the nested writes, so that no count is left over from them.
  EXPECT_EQ(0, ks_json_depth());
  xkvlist_free(l);
}

// With object mode on, reply and op, the first two levels, are written as objects, but params on
// the third level falls back to a Key/Value array. The empty string follows the same border: Id
// becomes null, while u1 inside the array stays "".
TEST(KsJson, ObjectModeNestsOnlyTheOutermostLists) {
  XKVList* op = xkvlist_new();
  xkvlist_add_string(op, "Operation", "ActiveCallUUIDs");
  xkvlist_add_string(op, "Id", "");
  XKVList* params = xkvlist_new();
  xkvlist_add_string(params, "u1", "");
  xkvlist_add_list_ref(op, "Parameters", params);
  xkvlist_add_list(op, "FileContent", nullptr);
  XKVList* reply = xkvlist_new();
  xkvlist_add_list_ref(reply, "get_ResultResult", op);
  EXPECT_STREQ(
      "{\"get_ResultResult\":{\"Operation\":\"ActiveCallUUIDs\",\"Id\":null,\"Parameters\":[{\"Key\":\"u1\",\"Value\":"
      "\"\"}],\"FileContent\":null}}",
      ks_json_write(reply, true, false));
  xkvlist_free(reply);
}

// Texts from peers go out escaped and read back unchanged by outside parsers.
TEST(KsJson, EscapedStringsRoundTripThroughPython) {
  // Mixes a quote, a backslash, a control byte, a tab and UTF-8 characters of two and three bytes.
  // It holds no zero byte, since it is passed on through c_str().
  const std::string nasty = std::string("say \"hi\" \\ back\x01\ttab \xc3\xa9t\xc3\xa9 \xe2\x82\xac end");
  XKVList* l = xkvlist_new();
  xkvlist_add_string(l, "text", nasty.c_str());
  // Held as a CKSString because the text is still needed after the list is freed: for the file,
  // for failure messages and for the second parse.
  const CKSString json = ks_json_write(l, false, false);
  xkvlist_free(l);
  // The process id keeps test runs going on at the same time from sharing a file.
  const std::string file = std::string(TEST_BINARY_DIR) + "/json_" + std::to_string(getpid()) + ".json";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(json.GetString(), 1, static_cast<size_t>(json.GetLength()), f);
  fclose(f);
  int status = -1;
  // Python writes the encoded bytes straight to stdout.buffer, with no newline added, so the
  // output can be compared byte for byte. The timeout keeps a stuck child from hanging the test.
  const std::string out = sp_test::command_output(
      "timeout 20 python3 -c 'import json,sys; sys.stdout.buffer.write(json.load(open(sys.argv[1],encoding=\"utf-8\"))"
      "[\"text\"].encode(\"utf-8\"))' '" + file + "'",
      &status);
  unlink(file.c_str());
  EXPECT_EQ(0, status) << json.GetString();
  EXPECT_EQ(nasty, out);
  // And our reader gives the text back too.
  bool error = false;
  XKVList* back = ks_json_parse(json, &error);
  EXPECT_FALSE(error);
  int flag = 0;
  EXPECT_EQ(nasty, xkvlist_get_string(back, "text", &flag));
  xkvlist_free(back);
  // A byte that is no UTF-8 still gives valid JSON.
  XKVList* raw = xkvlist_new();
  xkvlist_add_string(raw, "b", "\xff\xfe");
  EXPECT_STREQ("{\"b\":\"\\u00ff\\u00fe\"}", ks_json_write(raw, false, false));
  xkvlist_free(raw);
}

// The pair stands apart from any list, so the caller frees it with xkvpair_free. Null stands both
// for a member of the wrong kind and for a refused text, so the caller can't tell the two apart.
TEST(KsJson, ParseMemberGivesADetachedCopy) {
  XKVPair* p = ks_json_parse_member("{\"value\":42,\"x\":\"y\"}", "value", KS_JSON_INT);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(42, xkvpair_int(p));
  xkvpair_free(p);
  EXPECT_EQ(nullptr, ks_json_parse_member("{\"value\":\"42\"}", "value", KS_JSON_INT));
  EXPECT_EQ(nullptr, ks_json_parse_member("{bad}", "value", KS_JSON_INT));
}

// Bodies a hostile or careless client sends: strings that hold braces, text after the
// object, numbers in every RFC 8259 form.
TEST(KsJson, ReadsWholeValuesAndRefusesWhatFollowsTheObject) {
  // A number is an integer by its value, not its spelling: 2500e-1 gives 250, but 25e-1 is 2.5 and
  // stays text. The int range is the border, so -2147483648 is an integer and 2147483648 is kept
  // as text, as is 1e400. Braces and brackets inside strings must not end a value, and one closing
  // brace too many is refused just like one too few.
  const Member cases[] = {
      {"{\"a\":{\"k\":\"x}y\"}}", "a", KS_JSON_LIST, false, false, XKV_LIST, nullptr},
      {"{\"a\":{\"k\":\"x{y\"},\"b\":1}", "b", KS_JSON_INT, false, false, XKV_INT, "1"},
      {"{\"a\":[\"x]y\",\"z\"],\"b\":2}", "a", KS_JSON_STRING, false, false, XKV_STRING, "\"x]y\",\"z\""},
      {"{\"v\":[{\"Key\":\"k}\",\"Value\":\"{v\"}],\"b\":3}", "b", KS_JSON_INT, false, false, XKV_INT, "3"},
      {"{\"value\":2000}}}}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":2000}x", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":2000}{\"value\":1}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"a\":{\"b\":1}}}", "a", KS_JSON_LIST, true, true, -1, nullptr},
      {"{\"a\":{\"b\":1}", "a", KS_JSON_LIST, true, true, -1, nullptr},
      {"{\"value\":2000x}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":5e2}", "value", KS_JSON_INT, false, false, XKV_INT, "500"},
      {"{\"value\":1e3}", "value", KS_JSON_INT, false, false, XKV_INT, "1000"},
      {"{\"value\":1E+3}", "value", KS_JSON_INT, false, false, XKV_INT, "1000"},
      {"{\"value\":25e-1}", "value", KS_JSON_STRING, false, false, XKV_STRING, "25e-1"},
      {"{\"value\":2500e-1}", "value", KS_JSON_INT, false, false, XKV_INT, "250"},
      {"{\"value\":-0}", "value", KS_JSON_INT, false, false, XKV_INT, "0"},
      {"{\"value\":-2147483648}", "value", KS_JSON_INT, false, false, XKV_INT, "-2147483648"},
      {"{\"value\":2147483648}", "value", KS_JSON_STRING, false, false, XKV_STRING, "2147483648"},
      {"{\"value\":1e400}", "value", KS_JSON_STRING, false, false, XKV_STRING, "1e400"},
      {"{\"value\":2000.5}", "value", KS_JSON_STRING, false, false, XKV_STRING, "2000.5"},
      {"{\"value\":2000.5}", "value", KS_JSON_INT, false, true, -1, nullptr},
      {"{\"value\":012}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":1.}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":.5}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":1e}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":+1}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"value\":--1}", "value", KS_JSON_INT, true, true, -1, nullptr},
      {"{\"a\\\"b\":1}", "a\"b", KS_JSON_INT, false, false, XKV_INT, "1"},
      {"{\"a\\u0041\":1}", "aA", KS_JSON_INT, false, false, XKV_INT, "1"},
      {"{\"s\":\"bad \xff byte\"}", "s", KS_JSON_STRING, true, true, -1, nullptr},
      {"{\"value\":[1,}]}", "value", KS_JSON_INT, true, true, -1, nullptr},
  };
  check_members(cases, sizeof cases / sizeof cases[0]);
}

// What the writer writes, the reader gives back: escaped names, null, the text null, nested
// objects and Key/Value values that are lists.
TEST(KsJson, WrittenTextReadsBackAsWritten) {
  const char* texts[] = {
      "{\"a\\\"b\\\\c\":\"x\",\"n\":null,\"t\":\"null\",\"e\":\"\"}",
      "{\"v\":[{\"Key\":\"k\",\"Value\":null},{\"Key\":\"t\",\"Value\":\"null\"},{\"Key\":\"l\",\"Value\":[{\"Key\":"
      "\"x\",\"Value\":1}]}]}",
      "{\"a\":{\"b\":{\"c\":{\"d\":\"}\"}}},\"s\":[\"a\",\"b]\"]}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    bool error = false;
    XKVList* first = ks_json_parse(text, &error);
    ASSERT_FALSE(error);
    // The text goes from first to written to second, and the two lists are then compared through
    // their written forms.
    const CKSString written = ks_json_write(first, false, false);
    XKVList* second = ks_json_parse(written, &error);
    EXPECT_FALSE(error) << written.GetString();
    // Object mode writes a top-level empty string as null, so this check alone would miss a mix-up
    // of the two. The next one, with the mode off, keeps them apart.
    EXPECT_EQ(ks_json_write(first, true, false), ks_json_write(second, true, false)) << written.GetString();
    EXPECT_EQ(written, ks_json_write(second, false, false));
    xkvlist_free(first);
    xkvlist_free(second);
  }
  // null is written back as null.
  bool error = false;
  XKVList* l = ks_json_parse("{\"Id\":null,\"Parameters\":[{\"Key\":\"k\",\"Value\":null}]}", &error);
  // Covers null as a direct member and as a Value inside an array; neither may turn into "" or the
  // quoted text "null".
  EXPECT_STREQ("{\"Id\":null,\"Parameters\":[{\"Key\":\"k\",\"Value\":null}]}", ks_json_write(l, false, false));
  xkvlist_free(l);
}

}  // namespace
