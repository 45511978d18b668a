/*
 * Exercises the configuration class with small XML documents that are put together from string
 * helpers, then read either from a temporary file through Load or straight from memory through
 * Parse. The tests read and change values through three routes: dotted or coloned paths, numbered
 * options, and filled settings records. A recording owner shows which changes are announced and
 * when a configuration lets go of its owner. Most cases sit in tables, with a trace naming the
 * failing row. An owner bound to a configuration must be unbound before it goes out of scope,
 * because destroying the configuration calls back into it.
 */
#include "core/KsEpConfig.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/ks_version.h"
#include "platform/hostinfo/plat_hostinfo.h"

namespace {

// Wraps a body in the XML declaration and the root element. The namespace comes from
// KS_XML_NAMESPACE, so these documents follow the constant when it changes.
std::string Doc(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"") + KS_XML_NAMESPACE +
         "\">\n" + body + "\n</SipEndpoint>\n";
}

// A Korvane container with the given domains.
std::string Korvane(const std::string& domains) {
  return "<Container name=\"Korvane\">\n<settings>\n" + domains + "\n</settings>\n</Container>";
}

// Sections may nest: the settings argument can itself hold the text of another Section, which is
// how the nat and mailbox parts of a proxy section are made.
std::string Section(const char* name, const std::string& settings) {
  return std::string("<section name=\"") + name + "\">\n" + settings + "\n</section>\n";
}

std::string Domain(const char* name, const std::string& sections) {
  return std::string("<domain name=\"") + name + "\">\n" + sections + "</domain>\n";
}

// Name and value go in unescaped, so a caller must not pass quotes, ampersands or angle brackets;
// they would change the markup.
std::string Setting(const char* name, const char* value) {
  return std::string("<setting name=\"") + name + "\" value=\"" + value + "\"/>\n";
}

// A file that lives as long as the object. The process id keeps test processes running at the same
// time apart, and the counter keeps several files within one process apart.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    m_path = std::string(testing::TempDir()) + "ksepconfig-" + std::to_string(getpid()) + "-" + std::to_string(++s_n);
    Write(text);
  }
  ~TempFile() { unlink(m_path.c_str()); }
  // Replaces the whole content. The stream closes when the function returns, so the text has
  // reached the file before the caller's next Load.
  void Write(const std::string& text) {
    // Binary mode keeps the bytes as given, which the CRLF case depends on.
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The pointer belongs to m_path and is good only while the TempFile exists.
  const char* path() const { return m_path.c_str(); }

 private:
  std::string m_path;
  static int s_n;
};
int TempFile::s_n = 0;

// Stands in for the application side and writes down what the configuration tells it. The headset
// field is the answer to HeadsetStatus and can be changed between two reads.
struct Owner : IKsConfigOwner {
  struct Change {
    std::string path;
    std::string text;  // "(null)" when none
    int value;
  };
  void OnConfigChanged(KsEpConfig*, const char* path, const char* text, int value) override {
    // A std::string cannot be built from a null pointer, so a missing text is stored as a marker
    // that the expected table can compare with.
    changes.push_back({path, text ? text : "(null)", value});
  }
  void DetachConfig(KsEpConfig* config) override { detached.push_back(config); }
  int HeadsetStatus() override { return headset; }
  std::vector<Change> changes;
  std::vector<KsEpConfig*> detached;
  int headset = -1;
};

// Four sets whose user is 5001 plus the position, so a test can tell which set it was given. Only
// the third names a proxy, and the proxy section tests rely on exactly that.
const std::string kBasic =
    "<Container name=\"Basic\">\n"
    "<Connectivity user=\"5001\" server=\"10.0.0.1\" protocol=\"UDP\"/>\n"
    "<Connectivity user=\"5002\" server=\"10.0.0.2\" protocol=\"TCP\"/>\n"
    "<Connectivity user=\"5003\" server=\"10.0.0.3\" protocol=\"TLS\" proxy=\"5\"/>\n"
    "<Connectivity user=\"5004\" server=\"10.0.0.4\" protocol=\"TLS\"/>\n"
    "</Container>\n";

TEST(KsEpConfig, LoadResults) {
  KsEpConfig config(nullptr, "Phone", "1.0");
  // A null path means "read the stored path again". Nothing has been stored yet, so this answers
  // INVALID and not CANNOT_OPEN.
  EXPECT_EQ(KS_CONFIG_INVALID, config.Load(nullptr)) << "no path stored";
  EXPECT_STREQ("NULL", config.ToText(false));
  EXPECT_EQ(KS_CONFIG_CANNOT_OPEN, config.Load("/nonexistent/softphone.config"));
  EXPECT_EQ(KS_CONFIG_CANNOT_OPEN, config.Load("/"));  // a folder reads as nothing

  // The line end after the root element checks that trailing white space does not spoil the
  // document.
  TempFile file(Doc(Korvane(Domain("policy", Section("endpoint", Setting("sip_port_min", "5070")))) + "\r\n"));
  ASSERT_EQ(KS_CONFIG_OK, config.Load(file.path()));
  EXPECT_EQ(5070, config.GetNetworkOption(6));
  EXPECT_STREQ(file.path(), config.FilePath());
  EXPECT_NE(nullptr, config.EndpointSection());
  // Asking for a section that is absent answers null, while the endpoint section in the same
  // domain is found.
  EXPECT_EQ(nullptr, config.SessionSection());

  // A failed reload keeps what was loaded.
  file.Write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint>broken");
  // Null reloads from the path stored by the successful Load above, now with different content
  // behind it.
  EXPECT_EQ(KS_CONFIG_INVALID, config.Load(nullptr));
  EXPECT_EQ(5070, config.GetNetworkOption(6));
  file.Write(Doc("<settings>\n</settings>"));
  EXPECT_EQ(KS_CONFIG_INVALID, config.Load(nullptr)) << "settings outside a Container";
  EXPECT_EQ(5070, config.GetNetworkOption(6));

  // An empty body loads as an empty configuration.
  file.Write(std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SipEndpoint xmlns=\"") + KS_XML_NAMESPACE +
             "\"></SipEndpoint>\n");
  EXPECT_EQ(KS_CONFIG_OK, config.Load(nullptr));
  // The earlier 5070 is gone: a load that succeeds replaces the old tree even when the new one is
  // empty, unlike the failed loads before it.
  EXPECT_EQ(-1, config.GetNetworkOption(6));
  EXPECT_STREQ("NULL", config.ToText(false));

  // Beyond the 32767 bytes a NUL-terminated text is measured to.
  std::string filler;
  while (filler.size() < 40 * 1024) filler += Setting("filler", "0123456789abcdef0123456789abcdef");
  // One filler setting is 66 bytes, so the loop stops after 621 of them at 40986 bytes. The
  // setting placed behind them is found only if the file is read to its real length.
  file.Write(Doc(Korvane(Domain("policy", Section("endpoint", filler + Setting("sip_port_max", "5999"))))));
  EXPECT_EQ(KS_CONFIG_OK, config.Load(nullptr));
  EXPECT_EQ(5999, config.GetNetworkOption(7));

  // CRLF line ends arrive as LF (a value spanning lines keeps no CR).
  file.Write(Doc(Korvane(Domain("policy", Section("endpoint", "<setting name=\"vq_report_collector\" value=\"a\r\nb\"/>")))));
  EXPECT_EQ(KS_CONFIG_OK, config.Load(nullptr));
  EXPECT_STREQ("a\nb", config.GetTextOption(12));
}

TEST(KsEpConfig, HugeFileIsRefused) {
  TempFile file("");
  {
    FILE* f = fopen(file.path(), "wb");
    ASSERT_TRUE(f);
    // Extends the empty file to 17 MiB, that is 17825792 bytes, without writing data, so the test
    // stays quick. The file opens normally, hence the expected INVALID rather than CANNOT_OPEN.
    ASSERT_EQ(0, ftruncate(fileno(f), 17 << 20));
    fclose(f);
  }
  KsEpConfig config(nullptr, "Phone", "1.0");
  EXPECT_EQ(KS_CONFIG_INVALID, config.Load(file.path()));
}

TEST(KsEpConfig, Paths) {
  const std::string text =
      Doc(kBasic + Korvane(Domain("policy", Section("endpoint", Setting("sip_port_min", "5060"))) +
                           Domain("proxies", Section("proxy0", Setting("reg_interval", "30") +
                                                                   Section("nat", Setting("stun_server", "stun.x"))) +
                                                 Section("proxy1", Setting("reg_interval", "60"))) +
                           Domain("system", Section("diagnostics", Setting("log_filter", "7")))));
  // The document goes through Parse with an explicit length, so no file is involved and no path
  // gets stored.
  KsEpConfig config(nullptr, "Phone", "1.0");
  ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
  struct Case {
    const char* path;
    const char* value;  // "" when it names nothing
    int number;         // GetIntByPath with default -7
  };
  const Case kCases[] = {
      {"server.0", "10.0.0.1", 10},
      {"user:1", "5002", 5002},
      {"transport.2", "TLS", 0},  // "transport" reads "protocol"; atoi reads no digit
      {"protocol.3", "TLS", 0},
      {"user.4", "", -7},          // no fifth set
      {"user.99999999999999999999", "", -7},
      {"User.0", "", -7},          // the Connectivity form is case-sensitive
      {"POLICY.Endpoint.sip_port_min", "5060", 5060},
      {"policy:endpoint:SIP-PORT-MIN", "5060", 5060},
      {"system:diagnostics:log_filter", "7", 7},
      {"proxies.proxy0.nat.stun_server", "stun.x", -7},
      {"proxy0.nat.stun_server", "stun.x", -7},
      {"proxy1.reg_interval", "60", 60},
      {"PROXY1:reg_interval", "60", 60},
      {"proxies.proxy7.mailbox.user", "", -7},
      {"policy.endpoint", "", -7},     // no setting
      {"other.endpoint.x", "", -7},    // no such domain form
      {"policy.endpoint.a.b.c", "", -7},
      {"", "", -7},
  };
  // Kept to show that looking up a missing path creates no section or setting, which the setters,
  // in contrast, do.
  const std::string before = config.ToText(false).GetString();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(c.value, config.GetValueByPath(c.path));
    EXPECT_EQ(c.number, config.GetIntByPath(c.path, -7));
  }
  EXPECT_EQ(before, config.ToText(false).GetString()) << "reads leave the tree as it was";
  EXPECT_STREQ("", config.GetValueByPath(nullptr));
  // 16 characters of prefix plus 5000 make a path of 5016. It must be refused as a whole; cutting
  // it short could name some other setting.
  const std::string long_path = "policy.endpoint." + std::string(5000, 'x');
  EXPECT_STREQ("", config.GetValueByPath(long_path.c_str()));
  EXPECT_EQ(KS_CONFIG_INVALID, config.SetByPath(long_path.c_str(), "1"));
}

TEST(KsEpConfig, SettersCreateAndTellTheOwner) {
  const std::string text = Doc(kBasic + Korvane(Domain("policy", Section("endpoint", Setting("sip_port_min", "5060")))));
  KsEpConfig config(nullptr, "Phone", "1.0");
  ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
  Owner owner;
  // From here on each successful change is announced. The owner is declared after the
  // configuration and so is destroyed first, which is why the test ends by binding null.
  config.BindOwner(&owner);

  // Neither the section nor the setting exists yet. The write creates both, and the reads below
  // find them.
  EXPECT_EQ(KS_CONFIG_OK, config.SetByPath("policy.newsection.x", "on"));
  EXPECT_STREQ("on", config.GetValueByPath("policy.newsection.x"));
  EXPECT_NE(nullptr, config.Section("policy", "newsection"));
  // Written with the full path and read back with the short one that leaves out the domain. Both
  // must reach the same nested setting.
  EXPECT_EQ(KS_CONFIG_OK, config.SetIntByPath("proxies.proxy3.mailbox.timeout", 600));
  EXPECT_EQ(600, config.GetIntByPath("proxy3.mailbox.timeout", -1));
  // Letter case does not matter here, and a dash equals an underscore. If the match failed, a
  // second setting would be created and option 6 would still read 5060.
  EXPECT_EQ(KS_CONFIG_OK, config.SetIntByPath("POLICY.Endpoint.SIP-PORT-MIN", 5070));
  EXPECT_EQ(5070, config.GetNetworkOption(6)) << "the existing setting changed";
  EXPECT_EQ(KS_CONFIG_OK, config.SetByPath("server:1", "10.9.9.9"));
  EXPECT_STREQ("10.9.9.9", config.GetValueByPath("server.1"));
  EXPECT_EQ(KS_CONFIG_OK, config.SetIntByPath("proxy.2", 1));
  EXPECT_EQ(1, config.GetIntByPath("proxy.2", -1));
  EXPECT_STREQ("1", config.GetValueByPath("proxy.2")) << "an integer attribute reads as text too";
  EXPECT_EQ(KS_CONFIG_OK, config.SetByPath("transport.0", "TCP"));
  EXPECT_STREQ("TCP", config.GetValueByPath("protocol.0"));
  // Connectivity sets are not created on demand: index 9 is beyond the four present, so the write
  // fails instead of adding one.
  EXPECT_EQ(KS_CONFIG_INVALID, config.SetByPath("user.9", "x"));
  EXPECT_EQ(KS_CONFIG_INVALID, config.SetByPath("User.0", "x"));
  // Empty parts, a proxy section without its number, and paths too short or too long.
  for (const char* bad : {"policy..x", ".policy.a.b", "policy.a.b.", "proxy.a", "proxyx.a.b", "proxy1", "policy.a",
                          "policy.a.b.c.d", "user.", "user.1a"})
    EXPECT_EQ(KS_CONFIG_INVALID, config.SetByPath(bad, "x")) << bad;
  EXPECT_EQ(KS_CONFIG_INVALID, config.SetByPath("nothing", "x"));

  // The announced path is a settled form, not the caller's spelling. Connectivity paths use a
  // colon and the real attribute name, so "transport.0" arrives as "protocol:0". Domain and
  // section come in lower case while the setting keeps the caller's spelling. A text change
  // carries -1 as its number, and an integer change carries no text. The refused writes above add
  // no entry.
  const std::vector<Owner::Change> expected = {
      {"policy.newsection.x", "on", -1},
      {"proxies.proxy3.mailbox.timeout", "(null)", 600},
      {"policy.endpoint.SIP-PORT-MIN", "(null)", 5070},
      {"server:1", "10.9.9.9", -1},
      {"proxy:2", "(null)", 1},
      {"protocol:0", "TCP", -1},
  };
  // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
  ASSERT_EQ(expected.size(), owner.changes.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].path, owner.changes[i].path);
    EXPECT_EQ(expected[i].text, owner.changes[i].text);
    EXPECT_EQ(expected[i].value, owner.changes[i].value);
  }

  // Without a Korvane container no domain path names anything.
  const std::string bare = Doc(kBasic);
  KsEpConfig other(nullptr, "Phone", "1.0");
  ASSERT_EQ(KS_CONFIG_OK, other.Parse(bare.data(), static_cast<int>(bare.size())));
  EXPECT_EQ(KS_CONFIG_INVALID, other.SetByPath("policy.endpoint.x", "1"));

  // Binding elsewhere and deletion detach the owner.
  Owner second;
  // Binding a new owner detaches the old one at once, and the old one is told which configuration
  // left it.
  config.BindOwner(&second);
  ASSERT_EQ(1u, owner.detached.size());
  EXPECT_EQ(&config, owner.detached[0]);
  {
    // Allocated on the heap so that the moment of destruction is fixed and the detach call can be
    // checked right after it.
    KsEpConfig* gone = new KsEpConfig(nullptr, "Phone", "1.0");
    gone->BindOwner(&second);
    delete gone;
    ASSERT_EQ(1u, second.detached.size());
    EXPECT_EQ(gone, second.detached[0]);
  }
  // Makes the second detachment for this owner, after the one from the deleted configuration. It
  // also keeps the destructor of config from calling an owner that no longer exists.
  config.BindOwner(nullptr);
  EXPECT_EQ(2u, second.detached.size());
}

TEST(KsEpConfig, ConnectivitySetsAndProxySections) {
  struct Case {
    const char* proxies;  // the proxy sections present, as a list of names
    int position;
    const char* section;  // the proxy section answered, or null
  };
  // The rows follow the order in which a proxy section is chosen. The set at position 3 has no
  // attribute, but the set before it says 5, so 5 + 1 gives proxy6. When proxy6 is absent the
  // answer falls back to proxy0. The last row shows that the fallback goes to proxy0 only: with
  // just proxy1 present, the first set gets none.
  const Case kCases[] = {
      {"proxy0 proxy1", 0, "proxy0"},
      {"proxy0 proxy1", 1, "proxy1"},  // the second set without "proxy" uses proxy1
      {"proxy0", 1, "proxy0"},         // ... or proxy0 when proxy1 is missing
      {"proxy0 proxy5", 2, "proxy5"},  // its own attribute
      {"proxy0 proxy6", 3, "proxy6"},  // the previous index plus one
      {"proxy0 proxy5", 3, "proxy0"},
      {"proxy1", 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.proxies) + " #" + std::to_string(c.position));
    std::string sections;
    std::string names = c.proxies;
    size_t start = 0;
    // Splits the list at blanks. For "proxy0 proxy1" the first name ends at 6 and the next starts
    // at 7; the last one ends at 13, which moves start to 14 and ends the loop.
    while (start < names.size()) {
      size_t end = names.find(' ', start);
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(start, end - start);
      sections += Section(name.c_str(), Setting("id", name.c_str()));
      start = end + 1;
    }
    const std::string text = Doc(kBasic + Korvane(Domain("proxies", sections)));
    KsEpConfig config(nullptr, "Phone", "1.0");
    ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
    KsXML* proxy = nullptr;
    KsXML* set = config.GetConnectivitySetAt(c.position, &proxy);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(std::to_string(5001 + c.position), KsXML::GetValue(set, "user"));
    // EXPECT_STREQ accepts two null pointers as equal, so the row without a proxy section needs no
    // branch of its own.
    EXPECT_STREQ(c.section, proxy ? proxy->name : nullptr);
    // The lookup that starts from the set alone must agree with the one that starts from a
    // position.
    EXPECT_EQ(proxy, config.GetProxySection(set));
  }

  const std::string text = Doc(kBasic);
  KsEpConfig config(nullptr, "Phone", "1.0");
  ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
  int count = 0;
  // Null asks for the first set, and passing a set asks for the one after it.
  for (KsXML* set = config.GetConnectivitySet(nullptr); set; set = config.GetConnectivitySet(set)) ++count;
  EXPECT_EQ(4, count) << "the walk ends at the trailing empty node";
  EXPECT_EQ(nullptr, config.GetConnectivitySetAt(4));
  EXPECT_EQ(nullptr, config.GetConnectivitySetAt(-1));
}

TEST(KsEpConfig, SessionOptions) {
  struct Case {
    const char* setting;
    const char* value;  // null: absent
    int number;
    int expected;
  };
  // Some values are mapped before they are answered: ringing 9 becomes 1 and ringback 8 becomes 2,
  // the same as when the setting is absent, while 5 and 7 pass unchanged. The DTMF method is
  // accepted as a word in either case or as a number, so "info" and "2" both give 2. A value that
  // is not a number, such as agc_mode "x", counts as unset and gives -1.
  const Case kCases[] = {
      {"ringing_enabled", "9", 11, 1},  {"ringing_enabled", "0", 11, 0},   {"ringing_enabled", nullptr, 11, 1},
      {"ringing_enabled", "5", 11, 5},  {"ringback_enabled", "8", 20, 2},  {"ringback_enabled", nullptr, 20, 2},
      {"ringback_enabled", "7", 20, 7}, {"dtmf_method", "info", 0, 2},     {"dtmf_method", "2", 0, 2},
      {"dtmf_method", "none", 0, 0},    {"dtmf_method", nullptr, 0, -1},   {"dtmf_method", "RFC2833", 0, 1},
      {"hold_method", "inactive", 22, 1}, {"hold_method", "RFC2543", 22, 2}, {"hold_method", "sendonly", 22, 0},
      {"restart_audio_if_stuck", nullptr, 15, 0}, {"agc_mode", "3", 6, 3}, {"agc_mode", "x", 6, -1},
      {"ringing_file", "ring.wav", 13, -1},  // a text option answers -1 here
      {"agc_mode", "3", 5, -1},              // no option 5
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.setting) + "=" + (c.value ? c.value : "(absent)") + " #" + std::to_string(c.number));
    const std::string text = Doc(Korvane(Domain("policy", Section("session", c.value ? Setting(c.setting, c.value) : ""))));
    KsEpConfig config(nullptr, "Phone", "1.0");
    ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
    EXPECT_EQ(c.expected, config.GetEndpointOption(c.number));
    // The first read must not leave something behind that would be mapped a second time.
    EXPECT_EQ(c.expected, config.GetEndpointOption(c.number)) << "a second read (mapped value cached)";
  }

  const std::string text = Doc(Korvane(Domain(
      "policy", Section("session", Setting("ringing_file", "ring.wav") + Setting("auto_answer", "1") +
                                       Setting("reject_session_when_headset_na", "1")))));
  KsEpConfig config(nullptr, "Phone", "1.0");
  ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
  EXPECT_STREQ("ring.wav", config.GetMediaFile(13));
  EXPECT_EQ(nullptr, config.GetMediaFile(14));
  EXPECT_EQ(nullptr, config.GetMediaFile(11)) << "an integer option gives no text";
  // Without an owner there is nobody to ask about the headset, so auto_answer stands as
  // configured.
  EXPECT_EQ(1, config.GetEndpointOption(1));
  Owner owner;
  config.BindOwner(&owner);
  owner.headset = 0;  // the required headset is missing
  EXPECT_EQ(0, config.GetEndpointOption(1));
  owner.headset = 1;
  // The headset state is asked for again on each read: the same option has gone from 1 to 0 and
  // back without any change to the document.
  EXPECT_EQ(1, config.GetEndpointOption(1));
  config.BindOwner(nullptr);
}

TEST(KsEpConfig, EndpointOptionsAndUserAgent) {
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  int release[3];
  // The expected text is built from the kernel release of the running machine by the same parser,
  // so the test does not depend on where it runs.
  plat::parse_release_numbers(u.release, release);
  const std::string system =
      " (Linux " + std::to_string(release[0]) + "." + std::to_string(release[1]) + "." + std::to_string(release[2]) + ")";
  struct Case {
    const char* product;
    const char* version;
    std::string settings;
    std::string agent;
  };
  // Switching off the SDK version drops the slash and the number but keeps the product. In the
  // last row product and version are both empty, so the built-in name and the core version take
  // their place.
  const Case kCases[] = {
      {"Korvane-Softphone", "1.0", "", "Korvane-Softphone/1.0" + system},
      {"Korvane-Softphone", "1.0", Setting("include_sdk_version_in_user_agent_header", "0"),
       "Korvane-Softphone" + system},
      {"Korvane-Softphone", "1.0", Setting("include_os_version_in_user_agent_header", "0"), "Korvane-Softphone/1.0"},
      {"", "", Setting("include_os_version_in_user_agent_header", "0"), std::string("Korvane-Vantor/") + ks_core_version()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.agent);
    const std::string text = Doc(Korvane(Domain("policy", Section("endpoint", c.settings))));
    KsEpConfig config(nullptr, c.product, c.version);
    ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
    EXPECT_EQ(c.agent, config.GetTextOption(1));
    // The same option number asked through the integer getter gives -1, because its value is text.
    EXPECT_EQ(-1, config.GetNetworkOption(1));
  }

  const std::string text = Doc(Korvane(Domain(
      "policy", Section("endpoint", Setting("x-multi-sessions", "3") + Setting("vq_report_collector", "sip:vq@x") +
                                        Setting("audio_qos", "46")))));
  KsEpConfig config(nullptr, "P", "2");
  ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));
  // The document writes "x-multi-sessions" with dashes. The checks below use the getter that does
  // not fit the option's type, or a number with nothing configured; these give -1 for integers and
  // null for text.
  EXPECT_EQ(3, config.GetNetworkOption(24));
  EXPECT_EQ(46, config.GetNetworkOption(2));
  EXPECT_EQ(-1, config.GetNetworkOption(3));
  EXPECT_EQ(-1, config.GetNetworkOption(12));
  EXPECT_EQ(-1, config.GetNetworkOption(5));
  EXPECT_STREQ("sip:vq@x", config.GetTextOption(12));
  EXPECT_EQ(nullptr, config.GetTextOption(2));
  EXPECT_EQ(nullptr, config.GetTextOption(99));

  // Installed providers answer instead of the file.
  struct Provided {
    static void Session(int number, int reserved, void* context, ks_option_result* r) {
      // Puts both arguments into one number: option 11 with reserved 0 is noted as 110.
      static_cast<std::vector<int>*>(context)->push_back(number * 10 + reserved);
      r->value = 100 + number;
      r->text = "media.wav";
    }
    static void Endpoint(int number, int, void*, ks_option_result* r) {
      if (number == 1) r->text = "Provided/1";
      r->value = 200 + number;
    }
  };
  std::vector<int> asked;
  config.SetOptionProviders(Provided::Session, &asked, Provided::Endpoint, nullptr);
  EXPECT_EQ(111, config.GetEndpointOption(11));
  EXPECT_STREQ("media.wav", config.GetMediaFile(13));
  EXPECT_EQ(224, config.GetNetworkOption(24));
  EXPECT_STREQ("Provided/1", config.GetTextOption(1));
  // The file does hold a value for option 12, but the provider set no text. There is no falling
  // back to the file once a provider is installed.
  EXPECT_EQ(nullptr, config.GetTextOption(12));
  // Only the two session reads reach the Session provider, in the order made. The endpoint reads
  // go to the other function, which notes nothing.
  EXPECT_EQ((std::vector<int>{110, 130}), asked);
}

TEST(KsEpConfig, SettingsRecords) {
  const std::string text = Doc(Korvane(
      Domain("policy", Section("endpoint", Setting("ip_versions", "6,4") + Setting("sip_port_min", "5062") +
                                               Setting("sip_transaction_timeout", "16000"))) +
      Domain("system", Section("security", Setting("cert_file", "/c.pem") + Setting("certificate-key", "/k.pem") +
                                               Setting("priv_key_file", "/old.pem") + Setting("crl", "/crl.pem"))) +
      Domain("proxies",
             Section("proxy0", Setting("password", "pw") + Setting("reg_timeout", "300") +
                                   Setting("jwt-token", "tok") + Setting("http_proxy", "http://p:3128") +
                                   Section("nat", Setting("turn_relay_type", "tls") + Setting("ice_enabled", "1") +
                                                      Setting("stun_server_port", "3478")) +
                                   Section("mailbox", Setting("user", "8000") + Setting("timeout", "900"))) +
                 Section("proxy1", Section("nat", Setting("turn_relay_type", "1"))) +
                 Section("proxy2", Section("nat", Setting("turn_relay_type", "udp"))))));
  KsEpConfig config(nullptr, "Phone", "1.0");
  ASSERT_EQ(KS_CONFIG_OK, config.Parse(text.data(), static_cast<int>(text.size())));

  ks_endpoint_settings e;
  // The return value is the SIP transaction timeout, while the record receives the other fields.
  // What the document leaves out gets a default: 0 for TLS, "allowed" for SRTP, null for texts and
  // -1 for ports.
  EXPECT_EQ(16000, config.GetSecurityOptions(&e));
  EXPECT_EQ(0, e.tls_enabled);
  EXPECT_STREQ("allowed", e.srtp_mode);
  EXPECT_STREQ("/c.pem", e.certificate);
  EXPECT_STREQ("/k.pem", e.certificate_key) << "the first name wins";
  EXPECT_STREQ("/crl.pem", e.revocation_list);
  EXPECT_EQ(nullptr, e.trusted_cas);
  EXPECT_STREQ("6,4", e.ip_versions);
  EXPECT_EQ(5062, e.sip_port_min);
  EXPECT_EQ(-1, e.sip_port_max);

  KsXML* proxies = KsXML::FindChild(KsXML::FindSibling(config.Tree(), "Korvane"), "proxies");
  ks_account_settings a{};
  // Set beforehand to show that the call leaves the server field to its caller.
  a.server = "caller's";
  config.GetAccountOptions(KsXML::FindChild(proxies, "proxy0"), &a);
  EXPECT_STREQ("caller's", a.server);
  EXPECT_STREQ("pw", a.password);
  EXPECT_EQ(300, a.expiry);
  EXPECT_EQ(-1, a.retry_interval);
  EXPECT_EQ(1, a.ice_enabled);
  EXPECT_EQ(3478, a.stun_port);
  EXPECT_EQ(nullptr, a.stun_server);
  EXPECT_EQ(2, a.turn_relay_type);
  EXPECT_STREQ("tok", a.token);
  EXPECT_STREQ("http://p:3128", a.http_proxy);
  // The record is reused on purpose. Proxy1 has no password and no ICE setting, so the values left
  // by proxy0 must be reset to null and 0.
  config.GetAccountOptions(KsXML::FindChild(proxies, "proxy1"), &a);
  EXPECT_EQ(1, a.turn_relay_type);
  EXPECT_EQ(0, a.ice_enabled);
  EXPECT_EQ(nullptr, a.password);
  config.GetAccountOptions(KsXML::FindChild(proxies, "proxy2"), &a);
  EXPECT_EQ(0, a.turn_relay_type);
  // A missing section still fills the record. The relay type becomes -1, which differs from the 0
  // that "udp" gives; "tls" gives 2.
  config.GetAccountOptions(nullptr, &a);
  EXPECT_EQ(-1, a.turn_relay_type);

  ks_mailbox_settings m;
  // The mailbox timeout is the return value, and -1 when the section is null, as checked below.
  EXPECT_EQ(900, config.GetMailboxOptions(KsXML::FindChild(KsXML::FindChild(proxies, "proxy0"), "mailbox"), &m));
  EXPECT_STREQ("8000", m.user);
  EXPECT_EQ(nullptr, m.server);
  EXPECT_EQ(-1, config.GetMailboxOptions(nullptr, &m));

  KsXML* security = config.Section("system", "security");
  // The names are tried in order and the first one present gives the value. A null name is
  // accepted and matches nothing.
  EXPECT_STREQ("/old.pem", KsEpConfig::GetValueAlt(security, "nothing", "priv_key_file", nullptr));
  EXPECT_STREQ("/crl.pem", KsEpConfig::GetValueAlt(security, "a", "b", "crl"));
  EXPECT_EQ(nullptr, KsEpConfig::GetValueAlt(security, "a", nullptr, nullptr));
}

}  // namespace
