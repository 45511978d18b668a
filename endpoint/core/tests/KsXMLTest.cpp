/*
 * Checks the KsXML configuration parser and its tree. Text goes through ParseDocument or
 * ParseElement, and the resulting nodes are inspected directly, through lookups, or through the
 * text that WriteDocument makes of them. Table-driven tests run each row under SCOPED_TRACE, so
 * that a failure names its input. Tree owns the parsed root and frees it at the end of its scope,
 * so node pointers taken from it are valid only while it lives. Parse failures come back as nodes
 * carrying an error text, whereas a null root stands for a valid but empty document.
 */
#include "core/KsXML.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Binary mode hands the parser the file's exact bytes, including a byte order mark. A file that
// cannot be opened gives an empty string with no failure reported here, so a wrong path shows up
// only later, as an unexpected parse result.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string XmlFile(const char* name) { return std::string(TEST_SOURCE_DIR) + "/xml/" + name; }

// Parses with the explicit string length, so a NUL in the text does not end it and the limit on
// measured text does not apply. root stays null when the document holds nothing, so a test has to
// check it before following it.
struct Tree {
  explicit Tree(const std::string& text) : root(KsXML::ParseDocument(text.data(), static_cast<int>(text.size()))) {}
  std::unique_ptr<KsXML> root;
  // Readable form, in which secrets are replaced by asterisks. The characters are copied into a
  // std::string before the temporary from WriteDocument goes away, so the result outlives the
  // tree.
  std::string Dump() const { return KsXML::WriteDocument(root.get(), 0, false).GetString(); }
  // Differs from Dump only in the last argument, which selects real XML with the secrets in clear
  // text.
  std::string Xml() const { return KsXML::WriteDocument(root.get(), 0, true).GetString(); }
};

// Supplies the declaration and the namespaced SipEndpoint element that ParseDocument insists on.
// The declaration is 38 characters and the line break one, so the opening bracket of SipEndpoint
// is character 40; one length case below counts on that.
std::string Doc(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"") + KS_XML_NAMESPACE + "\">" +
         body + "</SipEndpoint>";
}

// The files under tests/xml, each with what its tree must show.
TEST(KsXML, FilesParseAsTheDialectSays) {
  // dump_has and dump_lacks hold fragments searched for anywhere in the dump, so they fix
  // indentation and neighbouring lines only where a fragment includes them. With empty_tree set,
  // the root must be null and the other expectations of the row are not looked at.
  struct Case {
    const char* file;
    const char* first_error;  // error text of the first node; null: none
    bool empty_tree;
    std::vector<const char*> dump_has;
    std::vector<const char*> dump_lacks;
  };
  const Case kCases[] = {
      {"no-bom.config", nullptr, false, {"<Container name=\"Basic\">\n  <Connectivity user=\"5001\""}, {}},
      {"blank-body.config", nullptr, false, {}, {}},
      {"empty-body.config", nullptr, true, {}, {}},
      {"setting-end-tag.config",
       nullptr,
       false,
       {"    sip_port_min = \"5060\"\n",
        "----unparsed-begin----(could not parse, expected <section <setting)----\n></setting>\n",
        "      ringing_enabled = \"0\"\n"},
       {"sip_port_max = "}},
      {"upper-section.config",
       nullptr,
       false,
       {"good = \"1\"", "(could not parse, expected <section)----\n>\n<setting name=\"bad\""},
       {"bad = "}},
      {"proxy-nesting.config",
       nullptr,
       false,
       {"      <section name=\"proxy0\">\n        <section name=\"mailbox\">\n          user = \"8000\"\n          "
        "<NULL>\n        reg_timeout = \"120\"\n        <section name=\"nat\">\n          ice_enabled = \"1\"\n",
        "      <section name=\"proxy1\">\n        reg_timeout = \"240\"\n"},
       {"----unparsed-begin----"}},
      // A nested section in the empty-element form has no closing tag to pair.
      {"empty-section.config",
       nullptr,
       false,
       {"      <section name=\"proxy0\">\n        <section name=\"mailbox\" note=\"a/>b\">\n          user = \"8000\"\n"
        "          <NULL>\n        reg_timeout = \"120\"\n        <section name=\"nat\">\n",
        "      <section name=\"proxy1\">\n        <section name=\"stun\">\n        reg_timeout = \"240\"\n"},
       {"----unparsed-begin----"}},
      {"unclosed-comment.config",
       nullptr,
       false,
       {"----unparsed-begin----(non-closed comment tag)----\n<!-- the session section is off\n<section "
        "name=\"session\">",
        "</section>\n\n-----unparsed-end-----\n", "    <domain name=\"system\">", "log_level = \"2\""},
       {"ringing_enabled = "}},
      {"settings-outside.config", "could not parse, expected <Container", false, {}, {}},
      {"values.config",
       nullptr,
       false,
       {"turn_password = \"*****\"", "Password = \"*****\"", "api_key = \"*****\"", "client-secret = \"*****\"",
        "sip_pswd = \"*****\"", "refresh_token = \"*****\"", "keyboard = \"visible\"",
        "http_proxy = \"*****@10.0.0.9:3128\""},
       {"hunter2", "\"k1\"", "\"s1\"", "\"p1\"", "\"t1\"", "user:pw"}},
      // Secrets stay hidden in attributes and in text that did not parse.
      {"unparsed-secret.config",
       nullptr,
       false,
       {"<Connectivity user=\"5001\" server=\"10.0.0.1\" password=\"*****\">",
        "<setting value=\"*****\" name=\"password\"/>", "value=\"http://*****@p:1/\"",
        "<setting name=\"display_name\" value=\"Desk\"/>"},
       {"hunter2", "pw-attr", "u:pw"}},
      {"sample-desktop.config",
       nullptr,
       false,
       {"password = \"*****\"", "jwt-token = \"*****\"", "http_proxy = \"http://*****@proxy.example.net:3128/\"",
        "ringing_file = \"ring.wav\""},
       {"secret0", "turnpw", "hunter2", "eyJ", "agent"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    Tree t(ReadFile(XmlFile(c.file)));
    if (c.empty_tree) {
      // A null root is the right answer here and there is nothing to dump, so the row ends before
      // the checks that follow the pointer.
      EXPECT_EQ(nullptr, t.root);
      continue;
    }
    // ASSERT leaves the whole test, because the lines below follow root; the remaining files are
    // then not tried.
    ASSERT_NE(nullptr, t.root);
    EXPECT_STREQ(c.first_error ? c.first_error : "", t.root->error.GetString());
    const std::string dump = t.Dump();
    for (const char* s : c.dump_has) EXPECT_NE(std::string::npos, dump.find(s)) << s << "\n--- dump:\n" << dump;
    for (const char* s : c.dump_lacks) EXPECT_EQ(std::string::npos, dump.find(s)) << s << "\n--- dump:\n" << dump;
  }
}

TEST(KsXML, ByteOrderMarkAndBlankBodies) {
  // Equal dumps show that a leading byte order mark is skipped and leaves neither a node nor an
  // error behind.
  EXPECT_EQ(Tree(ReadFile(XmlFile("bom.config"))).Dump(), Tree(ReadFile(XmlFile("no-bom.config"))).Dump());
  // White space alone still yields one node, of the empty kind and without an error. That differs
  // from empty-body.config, whose root is null, so code that walks a tree has to cope with both.
  Tree blank(ReadFile(XmlFile("blank-body.config")));
  ASSERT_NE(nullptr, blank.root);
  EXPECT_EQ(KsXML::kEmpty, blank.root->kind);
  EXPECT_EQ(nullptr, blank.root->next) << "a single empty node";
  EXPECT_TRUE(blank.root->error.IsEmpty());
  EXPECT_EQ("<NULL>\n", blank.Dump());
}

TEST(KsXML, DocumentLevelErrors) {
  struct Case {
    std::string text;
    // Minus one lets ParseDocument find the end by the NUL; another value is taken as the byte
    // count.
    int length;
    const char* error;
  };
  const std::string ok = Doc("<Container name=\"a\"/>");
  // The declaration is judged before the SipEndpoint tag, and each stage has its own error text.
  // Length 40 covers the declaration, the line break and a single opening bracket, so the tag is
  // incomplete although the rest of the text follows in memory.
  const Case kCases[] = {
      {"", -1, "not a valid XML"},
      {"<?xml version=\"1.0\"?><SipEndpoint/>", -1, "not a valid XML"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><SipEndpoint>x</SipEndpoint>", -1,
       "valid <SipEndpoint> tag not found"},
      {ok.substr(0, ok.size() - 1), -1, "valid <SipEndpoint> tag not found"},  // end tag cut
      {Doc("") + "\n\n  ", -1, nullptr},  // white space after the end tag is fine
      {ok, 40, "valid <SipEndpoint> tag not found"},  // the length counts, not the NUL
      // Patterns skip white space before each character and match without case.
      {"  < ? XML version = \"1.0\"\tencoding=\"UTF-8\" ? >\n<SIPENDPOINT XMLNS=\"" KS_XML_NAMESPACE "\">"
       "</SipEndpoint>",
       -1, nullptr},
      {std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><SipEndpoint xmlns=\"") + KS_XML_NAMESPACE + "\">" +
           "</sipendpoint>",
       -1, "valid <SipEndpoint> tag not found"},  // the end tag is compared exactly
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<KsXML> root(KsXML::ParseDocument(c.text.c_str(), c.length));
    if (!c.error) {
      // The accepted rows have empty bodies, so no node at all counts as success just like a node
      // without an error.
      EXPECT_TRUE(!root || root->error.IsEmpty());
      continue;
    }
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ(c.error, root->error.GetString());
    // A refused document must give exactly one node; a second would mean that parsing went on into
    // the content.
    EXPECT_EQ(nullptr, root->next);
  }
  // Null text is answered with an error node, so a caller can tell it from an empty document,
  // which gives a null root.
  std::unique_ptr<KsXML> none(KsXML::ParseDocument(nullptr, -1));
  ASSERT_NE(nullptr, none);
  EXPECT_STREQ("not a valid XML", none->error.GetString());
}

// A NUL-terminated text is measured up to 32767 bytes only.
TEST(KsXML, NulTerminatedTextIsMeasuredToTheLimit) {
  // Each filler line is 44 bytes and the loop stops at the first size of 40000 or more, so body
  // ends its filling between 40000 and 40043 bytes. That puts the SipEndpoint end tag well past
  // the limit.
  std::string body = "<Container name=\"Korvane\"><settings><domain name=\"policy\"><section name=\"s\">";
  while (body.size() < 40000) body += "<setting name=\"filler\" value=\"0123456789\"/>\n";
  body += "</section></domain></settings></Container>";
  const std::string text = Doc(body);
  // Measuring stops before the end tag, so the document is refused as a whole instead of being
  // returned in part.
  std::unique_ptr<KsXML> cut(KsXML::ParseDocument(text.c_str(), -1));
  ASSERT_NE(nullptr, cut);
  EXPECT_STREQ("valid <SipEndpoint> tag not found", cut->error.GetString());
  // The same bytes parse once their true length is given: the limit belongs to the search for the
  // NUL, not to the size of a document. Longer texts therefore have to be passed with their
  // length.
  std::unique_ptr<KsXML> whole(KsXML::ParseDocument(text.c_str(), static_cast<int>(text.size())));
  ASSERT_NE(nullptr, whole);
  EXPECT_TRUE(whole->error.IsEmpty());
}

TEST(KsXML, ElementPatternsAndAttributes) {
  struct Case {
    const char* text;
    // A bit set with one bit for each node kind that may appear at this place, made by shifting 1
    // by the kind.
    unsigned admitted;
    int kind;             // of the node answered
    // EXPECT_STREQ takes null as equal only to null, so null in name or value demands an absent
    // attribute, not an empty one.
    const char* name;     // null: none
    const char* value;    // null: none
    const char* error;    // "" when none
    const char* unparsed;  // "" when none
    const char* rest;     // what the cursor has left
  };
  // The admitted kinds decide what may match and also the wording of the error, which lists their
  // opening texts. These two bits produce the text in expected, while a row admitting one kind
  // names just that one.
  const unsigned section = (1u << KsXML::kSection) | (1u << KsXML::kSetting);
  const char* expected = "could not parse, expected <section <setting";
  // A failed element uses up the input: unparsed takes the text from where matching stopped and
  // the cursor is left empty. A bad attribute is therefore reported from its own name on, while
  // the domain that is not admitted, where nothing had matched, is reported whole. The setting
  // that merely breaks off after its attribute has an error but nothing unparsed. A good element
  // ends the cursor right behind itself, which leaves tail in the first row.
  const Case kCases[] = {
      {"< SECTION name=\"x\"/>tail", section, KsXML::kSection, "x", nullptr, "", "", "tail"},
      {"<setting name =\"a\"  value=\"b c\" />", section, KsXML::kSetting, "a", "b c", "", "", ""},
      {"<setting name=\"a\" value=\"&amp;\"/>", section, KsXML::kSetting, "a", "&amp;", "", "", ""},  // verbatim
      {"<setting/>", section, KsXML::kSetting, nullptr, nullptr, "", "", ""},
      {"<!-- a --> <!--b-->\n<setting name=\"c\"/>", section, KsXML::kSetting, "c", nullptr, "", "", ""},
      {"  \r\n\t", section, KsXML::kEmpty, nullptr, nullptr, "", "", ""},
      // A malformed attribute leaves the element without attributes and unfinished.
      {"<setting value='1' name=\"a\"/>", section, KsXML::kEmpty, nullptr, nullptr, expected,
       "value='1' name=\"a\"/>", ""},
      {"<setting name= \"a\"/>", section, KsXML::kEmpty, nullptr, nullptr, expected, "name= \"a\"/>", ""},
      {"<setting name=\"a/>", section, KsXML::kEmpty, nullptr, nullptr, expected, "name=\"a/>", ""},
      {"<setting name=\"a\"", section, KsXML::kEmpty, nullptr, nullptr, expected, "", ""},
      {"<domain name=\"d\"/>", section, KsXML::kEmpty, nullptr, nullptr, expected, "<domain name=\"d\"/>", ""},
      // An opening text matches as a prefix.
      {"<settingsX/>", 1u << KsXML::kSettings, KsXML::kEmpty, nullptr, nullptr, "could not parse, expected <settings",
       "X/>", ""},
      {"<Connectivity user=\"1\"></Connectivity>", 1u << KsXML::kConnectivity, KsXML::kEmpty, nullptr, nullptr,
       "could not parse, expected <Connectivity", "></Connectivity>", ""},
      {"<!-- open <setting name=\"c\"/>", section, KsXML::kEmpty, nullptr, nullptr, "non-closed comment tag",
       "<!-- open <setting name=\"c\"/>", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // ParseElement moves this cursor in place. Afterwards p and n together describe what is
    // unread, so the last check builds its string from both.
    KsXML::Cursor cursor{c.text, static_cast<int>(strlen(c.text))};
    std::unique_ptr<KsXML> node(KsXML::ParseElement(cursor, c.admitted));
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(c.kind, node->kind);
    EXPECT_STREQ(c.name, node->name);
    EXPECT_STREQ(c.value, node->value);
    EXPECT_STREQ(c.error, node->error.GetString());
    EXPECT_STREQ(c.unparsed, node->unparsed.GetString());
    EXPECT_EQ(std::string(c.rest), std::string(cursor.p, cursor.n));
  }
}

// A NUL inside an attribute's name or value would cut it in the tree (and the tree would
// be written back differently): the attribute is malformed and the element an error node.
TEST(KsXML, NulInsideAnAttributeIsMalformed) {
  const unsigned section = (1u << KsXML::kSection) | (1u << KsXML::kSetting);
  // The lengths are explicit because a std::string made from a plain literal would end at the
  // first NUL. The first text has 11 characters before the NUL and 8 after it, 20 in all; a wrong
  // count would cut the element or add a byte that is not part of it.
  for (const std::string& text : {std::string("<setting na\0me=\"a\"/>", 20), std::string("<setting name=\"a\0b\"/>", 21),
                                 std::string("<setting name=\"a\" value=\"\0\"/>", 29)}) {
    KsXML::Cursor cursor{text.data(), static_cast<int>(text.size())};
    std::unique_ptr<KsXML> node(KsXML::ParseElement(cursor, section));
    EXPECT_EQ(KsXML::kEmpty, node->kind);
    EXPECT_STREQ("could not parse, expected <section <setting", node->error.GetString());
  }
  // A NUL between elements is white space, as before.
  const std::string between("<setting name=\"a\"/>\0", 20);
  KsXML::Cursor cursor{between.data(), static_cast<int>(between.size())};
  std::unique_ptr<KsXML> node(KsXML::ParseElement(cursor, section));
  EXPECT_EQ(KsXML::kSetting, node->kind);
}

TEST(KsXML, LookupsAndIntegers) {
  Tree t(ReadFile(XmlFile("values.config")));
  ASSERT_NE(nullptr, t.root);
  KsXML* korvane = KsXML::FindSibling(t.root.get(), "korvane");
  ASSERT_NE(nullptr, korvane);
  KsXML* policy = KsXML::FindChild(korvane, "POLICY");  // found inside the settings node
  ASSERT_NE(nullptr, policy);
  EXPECT_EQ(KsXML::kDomain, policy->kind);
  KsXML* endpoint = KsXML::FindChild(policy, "endpoint");
  struct Case {
    const char* name;
    int fallback;
    int value;
  };
  // The name repeat occurs on two nodes, the first reading x and the second 7. GetValue answers
  // with the first, while GetInt passes over it because it is no number and answers 7. Rows whose
  // value equals the fallback are those where no usable number is found. Both spellings of
  // sip_port_min give 5070.
  const Case kCases[] = {
      {"mixed", -1, 12},      {"word", 77, 77}, {"negative", 9, 9},   {"sip_port_min", -1, 5070},
      {"sip-port-min", 0, 5070}, {"repeat", -1, 7}, {"missing", 42, 42},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, KsXML::GetInt(endpoint, c.name, c.fallback));
    EXPECT_EQ(c.value, KsXML::GetInt(endpoint, c.name, c.fallback)) << "the cached value reads the same";
  }
  EXPECT_STREQ("x", KsXML::GetValue(endpoint, "repeat"));
  // FindNext continues from a node already found, which is the way to reach a later node that a
  // lookup by name does not return.
  EXPECT_STREQ("7", KsXML::NodeValue(KsXML::FindNext(KsXML::FindChild(endpoint, "repeat"))));
  EXPECT_EQ(nullptr, KsXML::GetValue(policy, "mixed")) << "only direct children";
  // A null parent is accepted and gives null or the fallback. Lookups can therefore be nested
  // without testing each step, as in the chain below that starts from a container that is not
  // there.
  EXPECT_EQ(nullptr, KsXML::FindChild(nullptr, "x"));
  EXPECT_EQ(nullptr, KsXML::GetValue(nullptr, "x"));
  EXPECT_EQ(5, KsXML::GetInt(nullptr, "x", 5));
  EXPECT_EQ(nullptr, KsXML::FindChild(KsXML::FindChild(KsXML::FindSibling(t.root.get(), "none"), "a"), "b"));

  // The value does not fit in an int. It is held at 2147483647, the largest one, and neither wraps
  // around nor falls back to -1.
  Tree big(Doc("<Container name=\"Korvane\"><settings><domain name=\"d\"><section name=\"s\">"
               "<setting name=\"huge\" value=\"99999999999999\"/></section></domain></settings></Container>"));
  EXPECT_EQ(2147483647, KsXML::GetInt(KsXML::FindChild(KsXML::FindChild(big.root.get(), "d"), "s"), "huge", -1));

  Tree basic(ReadFile(XmlFile("sample-desktop.config")));
  // This node keeps its values as attributes, read through the same GetValue and GetInt as
  // settings. The fallback has no effect on them: the missing proxy gives -1 although 3 was
  // passed, so a caller wanting another default must test for -1 itself.
  KsXML* set = KsXML::FindSibling(basic.root.get(), "Basic")->child;
  EXPECT_STREQ("5001", KsXML::GetValue(set, "user"));
  EXPECT_EQ(-1, KsXML::GetInt(set, "proxy", 3)) << "an absent attribute is -1 whatever the default";
  KsXML* second = KsXML::FindNext(set);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(1, KsXML::GetInt(second, "proxy", -1));
  EXPECT_EQ(nullptr, KsXML::FindNext(second));
}

TEST(KsXML, ChangesAndDeletion) {
  Tree t(ReadFile(XmlFile("sample-connector.config")));
  KsXML* korvane = KsXML::FindSibling(t.root.get(), "Korvane");
  KsXML* opus = KsXML::FindChild(KsXML::FindChild(korvane, "codecs"), "opus");
  ASSERT_NE(nullptr, opus);
  // The last argument is the number that goes with the text, for GetInt to answer. A name that is
  // already present is changed in place, so 6 replaces 5 below, whereas the new name fmtp is
  // appended.
  KsXML* priority = KsXML::SetValue(opus, "priority", "5", 5);
  EXPECT_STREQ("5", priority->value);
  EXPECT_EQ(5, KsXML::GetInt(opus, "priority", -1));
  KsXML::SetValue(opus, "priority", "6", -1);  // -1: parsed again when read
  EXPECT_EQ(6, KsXML::GetInt(opus, "priority", -1));
  KsXML::SetValue(opus, "priority", nullptr, -1);
  EXPECT_EQ(nullptr, KsXML::GetValue(opus, "priority")) << "no text clears the value";
  KsXML* added = KsXML::SetValue(opus, "fmtp", "useinbandfec=1", -1);
  // The new node has to be linked from both sides, or later appends and deletions would work on a
  // broken list.
  EXPECT_EQ(opus, added->parent);
  EXPECT_EQ(opus->last, added);
  EXPECT_EQ(KsXML::kSetting, added->kind);

  // A Container whose first child is no settings node (a comment alone leaves an empty
  // node) gets a settings node that lookups reach.
  Tree commented(Doc("<Container name=\"Korvane\"><!-- nothing yet --></Container>"));
  KsXML* bare = commented.root.get();
  ASSERT_NE(nullptr, bare->child);
  EXPECT_EQ(KsXML::kEmpty, bare->child->kind);
  // The domain does not become a direct child of the Container. Its parent is a newly made
  // settings node placed after the empty one, as the dump below shows.
  KsXML* domain = KsXML::AddChild(bare, "policy", KsXML::kDomain);
  EXPECT_EQ(domain, KsXML::FindChild(bare, "policy")) << "the new domain can be found";
  KsXML* section = KsXML::AddChild(domain, "extra", KsXML::kSection);
  KsXML::SetValue(section, "x", "1", -1);
  EXPECT_EQ("<Container name=\"Korvane\">\n  <NULL>\n  <settings>\n    <domain name=\"policy\">\n"
            "      <section name=\"extra\">\n        x = \"1\"\n",
            commented.Dump());
  // Into an empty Container the settings node goes first.
  KsXML* basic = KsXML::FindSibling(t.root.get(), "Basic");
  EXPECT_EQ(nullptr, basic->child) << "blank content holds no node";
  KsXML::AddChild(basic, "policy", KsXML::kDomain);
  ASSERT_NE(nullptr, basic->child);
  EXPECT_EQ(KsXML::kSettings, basic->child->kind);
  EXPECT_EQ(nullptr, basic->child->name);

  // Deleting a middle child takes the later siblings with it and keeps the parent sound.
  KsXML* pcmu = KsXML::FindChild(KsXML::FindChild(korvane, "codecs"), "pcmu");
  // Both neighbours are read first, since pcmu must not be touched after the delete. The
  // destructor has to clear the previous node's next and move the parent's last back, or both
  // would point at freed memory. opus is still found afterwards because it stands before pcmu.
  KsXML* codecs = pcmu->parent;
  KsXML* before = pcmu->prev;
  delete pcmu;
  EXPECT_EQ(nullptr, before->next);
  EXPECT_EQ(before, codecs->last);
  EXPECT_EQ(nullptr, KsXML::FindChild(codecs, "pcmu"));
  EXPECT_NE(nullptr, KsXML::FindChild(codecs, "opus"));
}

// The XML form of each sample passes xmllint and reads back to the same dump.
TEST(KsXML, XmlFormRoundTrip) {
  for (const char* file : {"sample-desktop.config", "sample-connector.config", "proxy-nesting.config", "empty-section.config", "no-bom.config",
                           "values.config"}) {
    SCOPED_TRACE(file);
    Tree t(ReadFile(XmlFile(file)));
    ASSERT_NE(nullptr, t.root);
    const std::string xml = t.Xml();
    // The process id keeps test programs that run at the same time from overwriting each other's
    // file.
    const std::string path = std::string(testing::TempDir()) + "ksxml-" + std::to_string(getpid()) + ".xml";
    {
      // The inner scope closes the stream, so the whole text has been written before xmllint opens
      // the file.
      std::ofstream out(path);
      out << xml;
    }
    // xmllint has to be installed: when the shell cannot find it, system returns a non-zero status
    // and the test fails just as for malformed XML. The quotes allow for spaces in the temporary
    // path.
    const std::string command = "xmllint --noout '" + path + "' 2>&1";
    EXPECT_EQ(0, system(command.c_str())) << xml;
    unlink(path.c_str());
    Tree again(xml);
    // Equal dumps would not reveal a damaged password, since both sides show only asterisks.
    // Comparing the XML forms as well covers the hidden values.
    EXPECT_EQ(t.Dump(), again.Dump()) << xml;
    EXPECT_EQ(xml, again.Xml());
  }
  // The XML form keeps every value as it is.
  const std::string xml = Tree(ReadFile(XmlFile("unparsed-secret.config"))).Xml();
  // The dump of this same file must not contain pw-attr, so masking is a property of the dump
  // alone and this form still carries the secrets.
  EXPECT_NE(std::string::npos, xml.find("password=\"pw-attr\""));
}

}  // namespace
