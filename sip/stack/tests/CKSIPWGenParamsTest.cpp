/*
 * Tests the parser for lists of name and value pairs, and the subclasses that pick out particular
 * names. The parser steps through the text and reports each pair to a handler as soon as it is
 * complete, so a handler must be set before Parse. Subclasses keep pointers into the parsed text,
 * which therefore has to stay alive as long as they are used.
 */
#include "message/CKSIPWGenParams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/CKSIPWFromToParams.h"
#include "message/CKSIPWMSFTURLParams.h"
#include "message/CKSIPWReplacesParams.h"
#include "util/ksip_error.h"

namespace {
std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : "<none>"; }

class Collector : public CKSIPWGenParamHandler {
 public:
  // Copies the text, so the record does not depend on the parsed buffer.
  void OnParam(const TKSpan& name, const TKSpan& value) override { seen.push_back(span(name) + "=" + span(value)); }
  std::vector<std::string> seen;
};
}  // namespace

TEST(CKSIPWGenParams, Lists) {
  // Pairs read before an error have already been delivered: ";a=1;b=" reports a=1 and then ends in
  // state 3, and ";a;;b" reports a, stops at the empty name and never reaches b.
  struct {
    const char* text;
    int state;
    std::vector<std::string> seen;
  } cases[] = {
      {";a=1;b;c=x", 1, {"a=1", "b=<none>", "c=x"}},
      {";lr", 1, {"lr=<none>"}},                         // a name alone at the end
      {"; a = 1", 1, {"a=1"}},                           // blanks around "=" separate, they are neither's
      {";a=1 ; b ;c = \"q\" ;d", 1, {"a=1", "b=<none>", "c=\"q\"", "d=<none>"}},
      {";a= ;b=1", 3, {}},                               // blanks are no value
      {";q=\"x;y\";z=2", 1, {"q=\"x;y\"", "z=2"}},        // a quoted value holds the separator
      {";q=\"a\\\"b\"", 1, {"q=\"a\\\"b\""}},
      {";", 3, {}},                                      // a single separator
      {";=1", 3, {}},
      {";a=1;b=", 3, {"a=1"}},                           // "=" and nothing else at the end
      {";a=;b=1", 3, {}},
      {";a=\"open", 3, {}},
      {";a;;b", 3, {"a=<none>"}},
      {"?subject=x", 1, {"subject=x"}},                  // the first character is skipped whatever it is
  };
  for (auto& c : cases) {
    std::string text = c.text;
    CKSIPWGenParams list;
    Collector collector;
    list.SetHandler(&collector);
    EXPECT_EQ(list.Parse(&text[0], static_cast<int>(text.size())), c.state) << c.text;
    EXPECT_EQ(collector.seen, c.seen) << c.text;
    // The count covers delivered pairs, also when the list fails later.
    EXPECT_EQ(list.GetCount(), static_cast<int>(c.seen.size())) << c.text;
    EXPECT_EQ(list.GetError(), c.state == 3 ? KSIP_ERR_PARAM_WRONG_FORMAT : 0) << c.text;
  }
}

TEST(CKSIPWGenParams, Subclasses) {
  std::string tags = ";x=1;tag=first;tag=second";
  CKSIPWFromToParams ft;
  ASSERT_EQ(ft.Parse(&tags[0], static_cast<int>(tags.size())), 1);
  // A repeated tag overwrites the earlier one, so the last wins.
  EXPECT_EQ(span(ft.m_tag), "second");

  std::string ms = ";ms-fe=fe1.example.com;ms-fex=2";
  CKSIPWMSFTURLParams msft;
  ASSERT_EQ(msft.Parse(&ms[0], static_cast<int>(ms.size())), 1);
  EXPECT_EQ(span(msft.m_msfe), "2");  // any name beginning with ms-fe, the last kept

  std::string copy = tags;
  CKSIPWFromToParams rebased;
  ASSERT_EQ(rebased.CopyRebased(&copy[0], ft), 0);
  // "second" starts at offset 19 in both buffers; only the base address differs.
  EXPECT_EQ(rebased.m_tag.ptr, &copy[0] + (ft.m_tag.ptr - &tags[0]));
  EXPECT_EQ(rebased.GetCount(), 3);
  CKSIPWFromToParams unparsed;
  // A source that has not been parsed has nothing to move and is refused.
  EXPECT_EQ(rebased.CopyRebased(&copy[0], unparsed), -1);
}

TEST(CKSIPWReplacesParams, SplitsEscapedValue) {
  // The value is split while still escaped: %3B separates the parts and %3D divides name from
  // value. The results point into the raw text, so "12345%40host" keeps its %40. Names are matched
  // unescaped, which lets "to%2Dtag" count as to-tag, and the header name matches in any case. The
  // tags may come in either order, and "&" ends the value. Without a %3B no Call-ID is taken,
  // though Parse still succeeds.
  struct {
    const char* text;
    const char* call_id;
    const char* to_tag;
    const char* from_tag;
  } cases[] = {
      {"?Replaces=12345%40host%3Bto-tag%3D12%3Bfrom-tag%3D34", "12345%40host", "12", "34"},
      {"?replaces=abc%3bfrom-tag%3dF%3bto-tag%3dT&x=1", "abc", "T", "F"},
      {"?REPLACES=abc%3Bother%3Dv%3Bto%2Dtag%3DT", "abc", "T", "<none>"},  // escaped name
      {"?Replaces=no-separator", "<none>", "<none>", "<none>"},
      {"?Replace=abc%3Bto-tag%3D1", "<none>", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CKSIPWReplacesParams list;
    ASSERT_EQ(list.Parse(&text[0], static_cast<int>(text.size())), 1) << c.text;
    EXPECT_EQ(span(list.m_callId), c.call_id) << c.text;
    EXPECT_EQ(span(list.m_toTag), c.to_tag) << c.text;
    EXPECT_EQ(span(list.m_fromTag), c.from_tag) << c.text;
  }
}
