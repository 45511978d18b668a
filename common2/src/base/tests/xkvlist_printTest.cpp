/*
 * Pins the exact text of the indented dump and the XML-like output, including null, empty and
 * corrupted lists. Both printers write to a FILE, so captured() runs them on a memory stream and
 * returns the result as a string, while sample() builds the same list for both formats. The last
 * test also takes the path without a FILE, where capture_log() serves as log callback and gathers
 * the output in g_log.
 */
#include "xkvlist_print.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "cmn_log.h"
#include "xkvlist_pack.h"
#include "xkvlist_text.h"
#include "testsupport/xkvlist_support.h"

namespace {

using xkv_test::List;

std::string captured(const std::function<void(FILE*)>& print) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  print(f);
  // The stream must be closed before data and size are read, since open_memstream settles them
  // only on a flush or close; the buffer is then ours to free.
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}

// One pair of every type, an integer key, a tag and a nested list.
List sample() {
  List l(xkvlist_new());
  const unsigned char bytes[] = {0x0A, 0xFF};
  XKVList* nested = xkvlist_new();
  xkvlist_add_int(nested, "x", 1);
  xkvlist_add_string(l.get(), "s", "hi");
  xkvlist_append_pair(l.get(), xkvpair_new_int_ikey(7, -3));
  xkvlist_add_binary(l.get(), "b", bytes, 2);
  xkvlist_add_list_ref(l.get(), "n", nested);
  xkvlist_add_empty(l.get(), "e");
  xkvlist_append_pair(l.get(), xkvpair_new_empty_ikey(9));
  // The formats escape different units: the dump turns 0x100 and the backslash into \x100 and
  // \x5C, while the XML output leaves the backslash alone and escapes 0x100, & and <.
  xkvlist_add_unicode(l.get(), "w", u"a\u0100\\&<");
  xkvlist_add_int64(l.get(), "q", 0x100000002LL);
  xkvlist_append_pair(l.get(), xkvpair_new_double_tagged("d", 5, 1.5));
  return l;
}

std::string g_log;
int capture_log(void*, int, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  // Appending lets a dump that arrives in several log calls compare as one text.
  g_log += line;
  return 0;
}

}  // namespace

TEST(XKVListPrint, DumpOfEveryType) {
  List l = sample();
  const char* expected =
      "(\n"
      "  \"s\" = \"hi\"\n"
      "  7 = -3\n"
      "  \"b\" = [2]0AFF\n"
      "  \"n\" = (\n"
      "    \"x\" = 1\n"
      "  )\n"
      "  \"e\" = ..empty..\n"
      "  9 = ..empty..\n"
      "  \"w\" = L\"a\\x100\\x5C&<\"\n"
      "  \"q\" = 0000000100000002\n"
      "  \"d\" @5 = 1.5\n"
      ")\n";
  EXPECT_EQ(captured([&](FILE* f) { xkvlist_dump(f, l.get(), 0); }), expected);
  EXPECT_EQ(captured([&](FILE* f) { xkvlist_print_named(f, l.get(), "cfg"); }), std::string("cfg = ") + expected);
  EXPECT_EQ(captured([&](FILE* f) { xkvlist_dump(f, nullptr, 4); }), "NULL\n");
}

TEST(XKVListPrint, XmlOfEveryType) {
  List l = sample();
  const char* expected =
      "<cfg>\n"
      "  <s>hi</s>\n"
      "  <#7>-3</#7>\n"
      "  <b>[2]0AFF</b>\n"
      "  <n>\n"
      "    <x>1</x>\n"
      "  </n>\n"
      "  <e/>\n"
      "  <#9/>\n"
      "  <w>a&x100;\\&x26;&x3C;</w>\n"
      "  <q>0x0000000100000002</q>\n"
      "  <d _type=5>1.5</d>\n"
      "</cfg>\n";
  EXPECT_EQ(captured([&](FILE* f) { xkvlist_print_xml(f, l.get(), "cfg"); }), expected);
  List empty(xkvlist_new_ex(XKVLIST_MODE_FORM2, -1));  // the empty packed form counts as empty once read
  EXPECT_EQ(captured([&](FILE* f) { xkvlist_print_xml(f, empty.get(), "cfg"); }), "<cfg/>\n");
  EXPECT_EQ(captured([&](FILE* f) { xkvlist_print_xml(f, nullptr, "cfg"); }), "<cfg/>\n");
}

TEST(XKVListPrint, CorruptedListsAndTheLogSink) {
  const unsigned char bad[] = {0xC5, 0x00};
  List l(xkvlist_from_packed(bad, sizeof bad, XKVLIST_MODE_FORM2));
  // The dump shows just the marker, without parentheses or newline; the XML output has written its
  // opening tag by then and still closes it.
  EXPECT_EQ(captured([&](FILE* f) { xkvlist_dump(f, l.get(), 0); }), "**Corrupted[240000]**");
  EXPECT_EQ(captured([&](FILE* f) { xkvlist_print_xml(f, l.get(), "c"); }), "<c>\n**Corrupted[240000]**</c>\n");

  // Without a file the text goes to the common log sink.
  g_log.clear();
  cmn_set_log_callback(nullptr, capture_log);
  List one(xkvlist_from_text("(a=1)"));
  xkvlist_dump(nullptr, one.get(), 0);
  // The callback stays installed until replaced, so a stderr sink takes over to keep later log
  // output out of g_log.
  cmn_set_log_callback(nullptr, [](void*, int, const char* format, va_list args) { return vfprintf(stderr, format, args); });
  EXPECT_EQ(g_log, "(\n  \"a\" = 1\n)\n");
}
