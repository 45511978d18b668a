/*
 * Drives the configuration module through real files: a text is written to a temporary directory,
 * read in, and the resulting list is compared as one compact string, as printed text or as the
 * file written back. The module is called without a handle, so its list, name, cursor and cache
 * are shared by the whole process, and the fixture resets them before and after each test.
 * Messages are collected in one global string through the log callback and appear there once
 * verbose mode is on. Tables of cases run in order, and some rows depend on the state left by the
 * row before.
 */
#include "conf_file.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmn_log.h"
#include "xkvlist.h"

namespace {

// Grows with each message until a test clears it, so a test that compares it clears it first or
// relies on SetUp having done so.
std::string g_log;

// Adds nothing between messages: the "\n" in the expected texts comes from the message formats
// themselves. A message longer than 511 characters is cut here.
int capture_log(void*, int, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  g_log += line;
  return 0;
}

// Each test starts from an empty module in a directory of its own.
class ConfFile : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    cmn_test::conf_reset();
    // mkdtemp overwrites the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/conf_fileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    g_log.clear();
    cmn_set_log_callback(nullptr, capture_log);
  }

  void TearDown() override {
    // Repeated here although SetUp resets too, so that the last test of this fixture leaves no
    // list or name to whatever runs next in the process.
    cmn_test::conf_reset();
    cmn_set_log_callback(nullptr, nullptr);
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so it does not throw out of
    // TearDown.
    std::filesystem::remove_all(dir, ec);
  }

  std::string path(const char* name) const { return dir + "/" + name; }

  // Replaces an existing file of that name. The length comes from the string and not from a
  // terminator, so texts with NUL bytes reach the file whole. The path is returned even if opening
  // failed; that is recorded as a test failure.
  std::string put(const char* name, const std::string& text) const {
    std::string p = path(name);
    FILE* f = fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    }
    return p;
  }

  static std::string slurp(const std::string& p) {
    std::string s;
    FILE* f = fopen(p.c_str(), "rb");
    // A marker in place of an empty string, so that a file that was not created can't pass for an
    // empty one.
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }

  // Reads a text into an emptied module.
  int load(const std::string& text) {
    // A read that finds no file or a wrong format leaves the earlier list in place, so without
    // this step the sections of one case could show up in the next.
    conf_free();
    return read_config_from_file(put("in.cfg", text).c_str());
  }

  std::string written() {
    std::string p = path("out.cfg");
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value; after a failed write the comparison goes on with whatever the file holds.
    EXPECT_EQ(conf_write_file(p.c_str()), 0);
    return slurp(p);
  }
};

// The current list as "[section]name=value,...": order, merging and values at a glance.
std::string describe() {
  std::string s;
  // Walks by index until conf_section_at answers null, so an empty module gives "".
  for (int i = 0; const char* name = conf_section_at(i); ++i) {
    s += std::string("[") + name + "]";
    XKVList* list = conf_get_section_list(name);
    xkvlist_rewind(list);
    const char* sep = "";
    while (XKVPair* p = xkvlist_next(list)) {
      // A null text can't be appended to a std::string, so call this only while the options in the
      // list have values; the tests with valueless options look at the printed or written text
      // instead.
      s += sep + std::string(xkvpair_key(p)) + "=" + xkvpair_string(p);
      sep = ",";
    }
    // conf_get_section_list hands over a list that the caller has to free.
    xkvlist_free(list);
  }
  return s;
}

std::string printed() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  conf_print(f);
  // The stream has to be closed before text and size are used: open_memstream brings them up to
  // date only on a flush or close. The buffer then belongs to the caller, hence the free.
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

}  // namespace

// The sectioned format keeps file order, merges sections of one name and keeps repeated options.
// The word format puts each new section and option in front: "section s option a 1 option b 2"
// after "server r" gives "[s]b=2,a=1[r]". Both "server" and "section" open a section there.
TEST_F(ConfFile, ReadsBothFormats) {
  const std::string long_value(10236, 'v');  // with "k=" one full read of 10238 characters
  struct {
    const char* what;
    std::string text;
    const char* list;
  } const cases[] = {
      {"later = belong to the value", "[s]\nx = 1 = 2\n", "[s]x=1 = 2"},
      {"names and values trimmed", "[s]\n \t k \t=\t v w \t\r\n", "[s]k=v w"},
      {"no = gives name and value alike", "[s]\n  flag  \n", "[s]flag=flag"},
      {"empty value", "[s]\nk =\n=v\n", "[s]k=,=v"},
      {"two [a] merge in file order", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\nx=4\n", "[a]x=1,z=3,x=4[b]y=2"},
      {"section name kept untrimmed", "[ a b ]tail\nk=v\n", "[ a b ]k=v"},
      {"section name without ]", "[open\r\nk=v\n", "[open]k=v"},
      {"indented section line", "# c\n  [s]\nx=1\n", "[s]x=1"},
      {"blank and comment lines add nothing", "[s]\n\n  \t \n\r\n # indented\n;semi\nx=1", "[s]x=1"},
      {"CRLF file", "[s]\r\nx = 1\r\n", "[s]x=1"},
      {"long line read whole", "[s]\nk=" + long_value + "tail=2\n", nullptr},
      {"word format", "server s1 option k v server s2", "[s2][s1]k=v"},
      {"word format in reverse order", "server r\nsection s\n\toption a 1\n\toption b 2\n", "[s]b=2,a=1[r]"},
      {"word comments, values may start with #",
       "# head\n\nserver # note\n s1 ; more\noption ;c\n k #v\n", "[s1]k=#v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(load(c.text), 0);
    if (c.list) {
      EXPECT_EQ(describe(), c.list);
    } else {
      // If the line were split after its first 10238 characters, the rest would become an option
      // of its own and the result would end in ",tail=2"; without the comma it is still part of
      // k's value.
      EXPECT_EQ(describe(), "[s]k=" + long_value + "tail=2");
    }
  }
}

TEST_F(ConfFile, FailuresAnswerMinusOneAndSayWhy) {
  // 10239 characters is the longest word accepted; the next constant is one longer and has to fail
  // as a syntax error.
  const std::string word_ok = "server " + std::string(10239, 'w');
  const std::string word_long = "server " + std::string(10240, 'w');
  struct {
    const char* what;
    std::string text;  // empty: no file at all
    int result;
    const char* list;  // what stays read
    const char* log;   // %s: the file name
  } const cases[] = {
      {"missing file", "", -1, "", "read_config_from_file: can't open \"%s\"\n"},
      {"wrong first line", "# c\nname=1\n[s]\n", -1, "", "read_config_from_file: wrong format of file \"%s\"\n"},
      {"only comments", "; a\n# b\n\n", -1, "", "read_config_from_file: wrong format of file \"%s\"\n"},
      {"servers picks the word format", "servers x\n", -1, "", "conf_read_file: syntax error(line 1)\n"},
      {"unknown keyword", "server a\n\nserver b\nbogus\n", -1, "[b][a]", "conf_read_file: syntax error(line 4)\n"},
      {"missing name", "# c\nserver\n", -1, "", "conf_read_file: syntax error(line 3)\n"},
      {"missing value", "server s\noption k", -1, "[s]", "conf_read_file: syntax error(line 2)\n"},
      {"word of the longest size", word_ok, 0, nullptr, ""},
      {"word too long", word_long, -1, "", "conf_read_file: syntax error(line 1)\n"},
  };
  // Without this the messages are not logged and g_log would stay empty, as the end of this test
  // shows.
  cmn_test::conf_set_verbose(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conf_free();
    g_log.clear();
    std::string p = c.text.empty() ? path("none.cfg") : put("in.cfg", c.text);
    EXPECT_EQ(read_config_from_file(p.c_str()), c.result);
    if (c.list) {
      EXPECT_EQ(describe(), c.list);
    }
    char expected[256];
    // The table's text is itself the format. Rows without %s leave the path unused, which snprintf
    // allows.
    snprintf(expected, sizeof expected, c.log, p.c_str());
    EXPECT_EQ(g_log, expected);
  }

  // Only a caller's own stream can start with "option".
  conf_free();
  g_log.clear();
  const char words[] = "\noption k v\n";
  FILE* f = fmemopen(const_cast<char*>(words), strlen(words), "r");
  EXPECT_EQ(conf_read_file(f), -1);
  fclose(f);
  EXPECT_EQ(g_log, "conf_read_file: syntax error(line 2)\n");
  EXPECT_EQ(conf_read_file(nullptr), -1);

  // Quiet by default: only the results tell.
  cmn_test::conf_set_verbose(false);
  g_log.clear();
  // One failure of each kind that logs in verbose mode: missing file, wrong format, syntax error,
  // and a write to a path that is a directory.
  EXPECT_EQ(read_config_from_file(path("none.cfg").c_str()), -1);
  EXPECT_EQ(load("bogus\n"), -1);
  EXPECT_EQ(load("server\n"), -1);
  EXPECT_EQ(conf_write_file(dir.c_str()), -1);
  EXPECT_EQ(g_log, "");
}

// These two failures keep the loaded list as it was, unlike a syntax error in the word format,
// which leaves the sections read up to that point.
TEST_F(ConfFile, MissingOrWrongFileLeavesTheList) {
  ASSERT_EQ(load("[a]\nx=1\n"), 0);
  EXPECT_EQ(read_config_from_file(path("none.cfg").c_str()), -1);
  EXPECT_EQ(read_config_from_file(put("bad.cfg", "junk\n").c_str()), -1);
  EXPECT_EQ(describe(), "[a]x=1");
}

// A comment stays with the section or option that follows it. "# before a again" stands before a
// second [a], which merges into the first, so it ends up above z, the next option read. Comments
// after the last option come at the end of the file. Their indentation, CR and missing final
// newline are kept, while blank lines are dropped and options are rewritten as name=value.
TEST_F(ConfFile, WritesCommentsWhereTheyWere) {
  ASSERT_EQ(load("# top\r\n[a]\n k = 1 \n\n; before y\n  # indented\ny\n# before b\n[b]\nw=3\n"
                 "# before a again\n[a]\nz=2\n# end 1\n\n# end 2"),
            0);
  EXPECT_EQ(written(),
            "# top\r\n[a]\nk=1\n; before y\n  # indented\ny=y\n# before a again\nz=2\n\n"
            "# before b\n[b]\nw=3\n\n# end 1\n# end 2");
}

// The writer's layout is name=value without blanks around the first "=", and an empty line after
// each section, even an empty one. A bare "=" is an option whose name and value are both empty.
TEST_F(ConfFile, WriterLayoutWritesBackByteForByte) {
  const std::string text =
      "# settings\n; second line\n[common]\nname=value with = and  blanks\nflag=flag\n=\n\n"
      "# log settings\n[log]\n# level comment\nlevel=3\nfile=/var/log/x.log\n\n[empty]\n\n# the end\n";
  std::string in = put("layout.cfg", text);
  // Nothing is loaded after SetUp, so setting the name also reads the file.
  ASSERT_EQ(conf_set_name(in.c_str()), 0);
  std::string out = path("back.cfg");
  ASSERT_EQ(conf_write_file(out.c_str()), 0);
  // cmp -s exits with 0 only for identical files; a difference or the timeout gives another
  // status, and the written text is then shown.
  std::string cmd = "timeout 10 cmp -s '" + in + "' '" + out + "'";
  EXPECT_EQ(system(cmd.c_str()), 0) << slurp(out);
}

TEST_F(ConfFile, WriteRefusesLinksAndDirectoriesAndSkipsValuelessOptions) {
  ASSERT_EQ(load("[a]\nx=1\n"), 0);
  std::string target = put("target.cfg", "keep\n");
  std::string link = path("link.cfg");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  cmn_test::conf_set_verbose(true);
  EXPECT_EQ(conf_write_file(link.c_str()), -1);
  EXPECT_EQ(g_log, "conf_write_file: can't open file '" + link + "'\n");
  // Shows that the link was not followed: the file it points to keeps its text.
  EXPECT_EQ(slurp(target), "keep\n");
  EXPECT_EQ(conf_write_file(dir.c_str()), -1);

  // An existing file is replaced whole; an option without a value keeps only its comment.
  put("out.cfg", std::string(100, 'x'));
  conf_set_option("a", "none", nullptr);
  conf_set_option("b", "y", "2");
  EXPECT_EQ(written(), "[a]\nx=1\n\n[b]\ny=2\n\n");
}

// A stored comment keeps its own line end, so three newlines follow "; o": the comment's, the
// option line's and the one that closes the section. A missing comment prints as "empty" and a
// missing value as "unknown".
TEST_F(ConfFile, PrintsForPeople) {
  EXPECT_EQ(printed(), "server_list is empty\n");
  ASSERT_EQ(load("# c\n[a]\nx=1\n; o\ny=2\n[b]\n"), 0);
  conf_set_option("b", "n", nullptr);
  EXPECT_EQ(printed(),
            "server-name: a\nserver-comment: # c\n\n"
            "  option: x,\tvalue 1\tcomment empty\n"
            "  option: y,\tvalue 2\tcomment ; o\n\n\n"
            "server-name: b\nserver-comment: empty\n"
            "  option: n,\tvalue unknown\tcomment empty\n\n");
  EXPECT_EQ(conf_print(nullptr), -1);
}

TEST_F(ConfFile, SectionLookups) {
  EXPECT_EQ(conf_prev_section(nullptr), nullptr);
  EXPECT_EQ(conf_prev_section("a"), nullptr);
  ASSERT_EQ(load("[a]\n[b]\nk=v\nk=w\n[c]\n"), 0);
  // The first section has no predecessor and answers null. A null or unknown name answers the last
  // section, as if the search had run off the end; "A" counts as unknown because names are
  // case-sensitive.
  struct {
    const char* name;
    const char* prev;
  } const prev[] = {
      {nullptr, "c"}, {"a", nullptr}, {"b", "a"}, {"c", "b"}, {"zz", "c"}, {"A", "c"},
  };
  for (const auto& c : prev) EXPECT_STREQ(conf_prev_section(c.name), c.prev) << (c.name ? c.name : "none");

  const char* at[] = {"a", "b", "c", nullptr};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(conf_section_at(i), at[i]) << i;
  EXPECT_EQ(conf_section_at(-1), nullptr);

  EXPECT_EQ(conf_has_section("b"), 1);
  EXPECT_EQ(conf_has_section("B"), 0);
  EXPECT_EQ(conf_has_section(nullptr), 0);
  // k occurs twice in b; the first one answers.
  EXPECT_STREQ(conf_get_option("b", "k"), "v");
  EXPECT_EQ(conf_get_option("b", "K"), nullptr);
  EXPECT_EQ(conf_get_option("x", "k"), nullptr);
  EXPECT_EQ(conf_get_option(nullptr, nullptr), nullptr);
}

TEST_F(ConfFile, SectionListIsAnXKVListOfStrings) {
  // The repeated b has to survive: the list is a sequence of pairs in file order, not a map by
  // name.
  ASSERT_EQ(load("[s]\nb=2\na=1\nb=3\n"), 0);
  EXPECT_EQ(conf_get_section_list("t"), nullptr);
  XKVList* list = conf_get_section_list("s");
  ASSERT_NE(list, nullptr);
  const char* expected[][2] = {{"b", "2"}, {"a", "1"}, {"b", "3"}};
  EXPECT_EQ(xkvlist_count(list), 3);
  xkvlist_rewind(list);
  for (const auto& e : expected) {
    XKVPair* p = xkvlist_next(list);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(xkvpair_type(p), XKV_STRING);
    EXPECT_STREQ(xkvpair_key(p), e[0]);
    EXPECT_STREQ(xkvpair_string(p), e[1]);
  }
  xkvlist_free(list);
}

TEST_F(ConfFile, OptionIteration) {
  EXPECT_EQ(conf_next_option(nullptr, nullptr), nullptr);
  ASSERT_EQ(load("[a]\nx=1\ny=2\nx=3\n[b]\np=1\nx=2\nq=3\n[e]\n"), 0);

  std::vector<std::string> names;
  // The name alone can't carry this walk, since x occurs twice: looking up "x" again would find
  // the first one and go round without end. The module remembers its position in a cursor, so the
  // second x leads to the end.
  for (const char* n = conf_next_option("a", nullptr); n; n = conf_next_option("a", n)) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "x"}));

  // The order of the rows matters, because the cursor left by one row is what the next starts
  // from. {"a", "y"} searches by name and puts the cursor on the last x; {nullptr, "x"} then steps
  // off the end. After {"a", nullptr} the cursor is on the first x, and asking with "q" repeats
  // that x without moving.
  struct {
    const char* section;
    const char* option;
    const char* answer;
  } const steps[] = {
      {"zz", nullptr, nullptr},  // unknown section
      {"e", nullptr, nullptr},   // section without options
      {nullptr, nullptr, nullptr},
      {"a", "y", "x"},      // no cursor: the option after y
      {nullptr, "x", nullptr},  // the last x: the end
      {"a", nullptr, "x"},
      {nullptr, "q", "x"},  // a name other than the cursor's keeps the cursor
      {"b", "x", "q"},      // another section: searched there, not moved in a
      {"b", "zz", "q"},     // likewise
  };
  // Loading again frees the list and with it the cursor, so that the table starts without one.
  ASSERT_EQ(load("[a]\nx=1\ny=2\nx=3\n[b]\np=1\nx=2\nq=3\n[e]\n"), 0);
  for (const auto& s : steps)
    EXPECT_STREQ(conf_next_option(s.section, s.option), s.answer)
        << (s.section ? s.section : "none") << " " << (s.option ? s.option : "none");

  // Deleting the option under the cursor or freeing the list leaves no dangling cursor.
  EXPECT_STREQ(conf_next_option("b", nullptr), "p");
  EXPECT_EQ(conf_delete_option("b", "p"), 0);
  // With p gone the cursor is gone too, and without a section there is nothing to search, so the
  // answer is null and not x.
  EXPECT_EQ(conf_next_option(nullptr, "p"), nullptr);
  EXPECT_STREQ(conf_next_option("b", nullptr), "x");
  conf_free();
  EXPECT_EQ(conf_next_option(nullptr, "x"), nullptr);
}

TEST_F(ConfFile, SetAndDeleteOptions) {
  EXPECT_EQ(conf_set_option(nullptr, "k", "v"), -1);
  EXPECT_EQ(conf_set_option("s", nullptr, "v"), -1);
  // The refused calls must not have created section s.
  EXPECT_EQ(conf_section_at(0), nullptr);

  ASSERT_EQ(load("[a]\nx=1\nx=2\n"), 0);
  conf_set_option("a", "x", "9");         // first of the name replaced
  conf_set_option("a", "y", "3");         // appended
  conf_set_option("c", "z", "4");         // section appended
  // The value points into the option being replaced, so its text has to be taken before the old
  // one is released; x still reads 9 below.
  conf_set_option("a", "x", conf_get_option("a", "x"));  // its own text
  EXPECT_EQ(describe(), "[a]x=9,x=2,y=3[c]z=4");
  conf_set_option("a", "y", nullptr);
  // Null here does not mean that the option is gone: one set to null stays in the list and prints
  // as "unknown".
  EXPECT_EQ(conf_get_option("a", "y"), nullptr);

  EXPECT_EQ(conf_delete_option("a", "x"), 0);
  EXPECT_EQ(conf_delete_option("a", "q"), -1);
  EXPECT_EQ(conf_delete_option("q", "x"), -1);
  EXPECT_EQ(conf_delete_option("a", nullptr), -1);
  // Only the first x was deleted; the second now answers for the name.
  EXPECT_STREQ(conf_get_option("a", "x"), "2");
  EXPECT_EQ(conf_free(), 0);
  EXPECT_EQ(describe(), "");
}

TEST_F(ConfFile, FindServerAndWalkOptions) {
  ASSERT_EQ(load("[s1]\nhome-location=paris\n[s2]\nserver-type=db\nhome-location=rome\n"
                 "[s3]\nhome-location=paris\nserver-type=db\n[s4]\nhome-location=paris\nserver-type=db\n"),
            0);
  // Both options have to match within one section. s1 is in paris but has no server-type, so s3
  // answers, ahead of s4 which matches as well. s2 lists the two in the other order and is still
  // found. Case counts, and a null argument finds nothing.
  struct {
    const char* home;
    const char* type;
    const char* server;
  } const finds[] = {
      {"paris", "db", "s3"}, {"rome", "db", "s2"}, {"rome", "web", nullptr},
      {"Paris", "db", nullptr}, {nullptr, "db", nullptr},
  };
  for (const auto& f : finds) EXPECT_STREQ(conf_find_server(f.home, f.type), f.server);

  // Static, so that the lambda can use it without a capture and still convert to a plain function
  // pointer. It outlives the test, hence the clear.
  static std::string seen;
  seen.clear();
  auto record = [](const char* name, const char* value) {
    seen += std::string(name) + "=" + value + ";";
    return strcmp(value, "rome") == 0 ? 7 : 0;
  };
  EXPECT_EQ(conf_for_each_option("zz", record), 1);
  EXPECT_EQ(conf_for_each_option("s3", record), 0);
  EXPECT_EQ(seen, "home-location=paris;server-type=db;");
  seen.clear();
  // A non-zero result of the callback becomes the result of the walk; 7 differs from the module's
  // own answers, 1 for an unknown section and -1 for no callback.
  EXPECT_EQ(conf_for_each_option("s2", record), 7);
  EXPECT_EQ(seen, "server-type=db;home-location=rome;");
  EXPECT_EQ(conf_for_each_option("s2", nullptr), -1);
}

TEST_F(ConfFile, SetNameReadsOnlyWhenNothingIsLoaded) {
  std::string a = put("a.cfg", "[a]\nx=1\n");
  std::string b = put("b.cfg", "[b]\n");
  EXPECT_EQ(conf_get_name(), nullptr);
  EXPECT_EQ(conf_set_name(path("none.cfg").c_str()), -1);
  // The name is kept although its file could not be read, and as nothing was loaded the next call
  // reads again.
  EXPECT_STREQ(conf_get_name(), path("none.cfg").c_str());
  EXPECT_EQ(conf_set_name(a.c_str()), 0);
  EXPECT_EQ(conf_set_name(b.c_str()), 0);  // loaded already: nothing read
  EXPECT_EQ(describe(), "[a]x=1");
  EXPECT_STREQ(conf_get_name(), a.c_str());

  // The default file lies in the home directory.
  cmn_test::conf_reset();
  put("plexsrv.cfg", "server home\n");
  ASSERT_EQ(setenv("PLEXSRV_HOME", dir.c_str(), 1), 0);
  EXPECT_EQ(conf_set_name(nullptr), 0);
  // Removed before the checks that follow, so that the setting does not carry over into other
  // tests.
  unsetenv("PLEXSRV_HOME");
  EXPECT_EQ(describe(), "[home]");
  // Reading the default file leaves the name unset.
  EXPECT_EQ(conf_get_name(), nullptr);
}

TEST_F(ConfFile, ReloadKeepsThePreviousListOnFailure) {
  std::string p = put("r.cfg", "[a]\nx=1\n");
  ASSERT_EQ(conf_set_name(p.c_str()), 0);
  // The three failing rows expect the list of the first row. "server s\nbogus\n" matters most: s
  // is read before the error, yet must not replace or join the old list.
  struct {
    const char* what;
    const char* text;  // none: the file is removed
    int result;
    const char* list;
  } const cases[] = {
      {"changed file", "[a]\nx=2\n[b]\n", 0, "[a]x=2[b]"},
      {"syntax error", "server s\nbogus\n", -1, "[a]x=2[b]"},
      {"wrong format", "text\n", -1, "[a]x=2[b]"},
      {"missing file", nullptr, -1, "[a]x=2[b]"},
      {"word format", "server s option k v\n", 0, "[s]k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text)
      put("r.cfg", c.text);
    else
      unlink(p.c_str());
    // Puts the cursor on an option of the list about to be replaced. If it outlived the reload,
    // the last check of the loop would step from freed memory.
    conf_next_option(conf_section_at(0), nullptr);
    EXPECT_EQ(conf_reload(p.c_str()), c.result);
    EXPECT_EQ(describe(), c.list);
    EXPECT_EQ(conf_next_option(nullptr, "x"), nullptr);  // no cursor into a freed list
  }
}

TEST_F(ConfFile, SwitchUsesTheCache) {
  std::string a = put("a.cfg", "[a]\nx=1\n");
  std::string b = put("b.cfg", "[b]\ny=2\n");
  ASSERT_EQ(conf_set_name(a.c_str()), 0);
  // Changes the list in memory but not the file, so that finding "changed" later proves that the
  // list came from the cache and was not read again.
  conf_set_option("a", "x", "changed");
  EXPECT_EQ(conf_switch(b.c_str()), 0);
  EXPECT_EQ(describe(), "[b]y=2");
  EXPECT_STREQ(conf_get_name(), b.c_str());

  // Back to a: its list as it was left, even with the file gone.
  unlink(a.c_str());
  EXPECT_EQ(conf_switch(a.c_str()), 0);
  EXPECT_EQ(describe(), "[a]x=changed");
  EXPECT_STREQ(conf_get_name(), a.c_str());
  // Switching to the name already in use answers 1, apart from 0 for a real switch.
  EXPECT_EQ(conf_switch(a.c_str()), 1);

  // b was filed too; a name never loaded reads its file.
  EXPECT_EQ(conf_switch(b.c_str()), 0);
  EXPECT_EQ(describe(), "[b]y=2");
  EXPECT_EQ(conf_switch(path("none.cfg").c_str()), -1);
  // A failed switch leaves an empty list, not the previous one; a and b stay filed and can still
  // be switched to.
  EXPECT_EQ(describe(), "");
  EXPECT_EQ(conf_switch(a.c_str()), 0);
  EXPECT_EQ(describe(), "[a]x=changed");
  EXPECT_EQ(conf_switch(b.c_str()), 0);
  EXPECT_EQ(describe(), "[b]y=2");
}

TEST_F(ConfFile, WritesToStandardOutputWithoutAName) {
  ASSERT_EQ(load("# c\n[a]\nx = 1\n# end\n"), 0);
  std::string p = path("stdout.txt");
  // Output still buffered would otherwise be flushed into the file after the descriptor has been
  // redirected.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* f = fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDOUT_FILENO);
  int result = conf_write_file(nullptr);
  // Has to come before the descriptor is restored, or the buffered text would go to the real
  // output and the file would stay empty.
  fflush(stdout);
  // Restored before the checks, so that the test's own failure messages reach the real output.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(f);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(slurp(p), "# c\n[a]\nx=1\n\n# end\n");
}

// A NUL byte ends only the text of its own line, and lines of any length are read
// whole: the file written back reads as the one read, and a file in the writer's
// layout comes back byte for byte.
TEST_F(ConfFile, NulBytesAndLongLinesKeepTheLines) {
  // Both lengths exceed a single read of 10238 characters: the option line takes two reads and the
  // comment three.
  const std::string long_value(20000, 'v');
  const std::string long_comment = "#" + std::string(30000, 'c') + "\n";
  // The inputs with NUL bytes are built with an explicit length, since a bare literal would end at
  // the NUL. From "# a\0junk\r\n" the "junk" is lost, but the line end stays CR LF.
  struct {
    const char* what;
    std::string in;
    std::string sections;
    std::string out;
  } cases[] = {
      {"comment with a NUL before a section", std::string("#\0\n[a]\nk=1\n", 11), "[a]k=1", "#\n[a]\nk=1\n\n"},
      {"NUL inside a comment with CR LF", std::string("# a\0junk\r\n[a]\n", 14), "[a]", "# a\r\n[a]\n\n"},
      {"NUL inside an option", std::string("[a]\nk=1\0x=2\ny=2\n", 16), "[a]k=1,y=2", "[a]\nk=1\ny=2\n\n"},
      {"NUL in a trailing comment", std::string("[a]\n# e\0nd", 10), "[a]", "[a]\n\n# e"},
      {"long option", "[a]\nk=" + long_value + "\nz=1\n\n", "[a]k=" + long_value + ",z=1",
       "[a]\nk=" + long_value + "\nz=1\n\n"},
      {"long comment", long_comment + "[a]\nk=1\n\n" + long_comment, "[a]k=1",
       long_comment + "[a]\nk=1\n\n" + long_comment},
      {"long first line", "[" + long_value + "]\nk=1\n\n", "[" + long_value + "]k=1",
       "[" + long_value + "]\nk=1\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(load(c.in), 0);
    EXPECT_EQ(describe(), c.sections);
    std::string out = written();
    EXPECT_EQ(out, c.out);
    ASSERT_EQ(load(out), 0);  // what was written reads as what was read
    EXPECT_EQ(describe(), c.sections);
    EXPECT_EQ(written(), out);
  }
}
