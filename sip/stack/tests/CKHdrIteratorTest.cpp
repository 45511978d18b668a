/*
 * Checks that a header iterator visits the matching headers of a parsed message in text order,
 * whether it selects by id, by name or takes them all. Fixture parses one OPTIONS request with
 * several spellings of Via, and values() walks an iterator to its end to collect the value spans.
 * The iterator works on the message text and its header index, so both have to stay alive while it
 * is used.
 */
#include "message/CKHdrIterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/CKSIPWMessage.h"
#include "message/ksip_header.h"
#include "ksip_test_messages.h"

namespace {
std::string span(const TKSpan& s) { return std::string(s.ptr, static_cast<size_t>(s.len)); }

struct Fixture {
  std::string text = ksip_test::Build("OPTIONS sip:b@example.com SIP/2.0",
                                      "Via: SIP/2.0/UDP a, SIP/2.0/UDP b\r\n"
                                      "v: SIP/2.0/TCP c\r\n"
                                      "Via-Extra: x\r\n"
                                      "VIA : SIP/2.0/UDP d\r\n"
                                      "Call-ID: c\r\nCSeq: 1 OPTIONS\r\nFrom: <sip:a@b>\r\nTo: <sip:b@c>\r\n");
  CKSIPWMessage m;
  // The parser gets a pointer into text, which is declared before m and is therefore built before
  // it and destroyed after it.
  Fixture() { m.Parse(&text[0], static_cast<int>(text.size())); }
};

// Starts where the iterator stands and leaves it at the end, so a caller needs First() before
// reading entries again.
template <class It>
std::vector<std::string> values(It& it) {
  std::vector<std::string> out;
  for (; it.Found(); it.Next()) out.push_back(span(it.GetValueSpan()));
  return out;
}
}  // namespace

TEST(CKHdrIterator, ById) {
  Fixture f;
  ASSERT_EQ(f.m.GetState(), 1);
  CKHdrIterator it(f.m.MessageStart(), &f.m.Headers(), KSIP_HDR_VIA);
  EXPECT_EQ(values(it), (std::vector<std::string>{"SIP/2.0/UDP a, SIP/2.0/UDP b", "SIP/2.0/TCP c", "SIP/2.0/UDP d"}));
  EXPECT_EQ(it.Next(), 0);  // stays at the end
  EXPECT_EQ(it.First(), 1);
  EXPECT_EQ(span(it.GetName()), "Via");
  it.Next();
  EXPECT_EQ(span(it.GetName()), "v");
}

TEST(CKHdrIterator, ByNameStrictAndPrefix) {
  Fixture f;
  // The loose form ignores case and accepts longer names that begin with the given text, so
  // Via-Extra matches. The short form v does not, because names are compared as text here.
  CKHdrIterator loose(f.m.MessageStart(), &f.m.Headers(), "via", false);
  EXPECT_EQ(values(loose), (std::vector<std::string>{"SIP/2.0/UDP a, SIP/2.0/UDP b", "x", "SIP/2.0/UDP d"}));
  CKHdrIterator strict(f.m.MessageStart(), &f.m.Headers(), "Via", true);
  EXPECT_EQ(values(strict), (std::vector<std::string>{"SIP/2.0/UDP a, SIP/2.0/UDP b", "SIP/2.0/UDP d"}));
  CKHdrIterator none(f.m.MessageStart(), &f.m.Headers(), nullptr, true);
  EXPECT_EQ(none.Found(), 0);
  EXPECT_EQ(none.Next(), 0);
}

TEST(CKHdrIterator, AllAndNamesWithoutLength) {
  Fixture f;
  CKHdrIterator all(f.m.MessageStart(), &f.m.Headers());
  EXPECT_EQ(values(all).size(), 8u);
  // A descriptor without name length: the name is found from the value backwards.
  CKHdrStorage index;
  std::string text = "Subject :  hello\r\nX:\r\n";
  // The arguments are id, line offset, line length, value offset and value length. "hello" starts
  // 11 characters into an 18-character line, so the second line begins at 18.
  index.AddWithoutName(KSIP_HDR_SUBJECT, 0, 18, 11, 5);
  index.AddWithoutName(0, 18, 4, 2, 0);
  CKHdrIterator it(&text[0], &index);
  EXPECT_EQ(span(it.GetName()), "Subject");
  EXPECT_EQ(span(it.GetValueSpan()), "hello");
  it.Next();
  EXPECT_EQ(span(it.GetName()), "X");
}
