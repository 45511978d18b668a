/*
 * Holds a parsed XML configuration as one KsXML tree and answers by dotted path, option number or
 * settings record. Load reads the bytes and hands them to Parse, which swaps in the new tree and
 * looks up the two policy sections behind the numbered options. Path calls go through ResolvePath,
 * which yields a node and a value name; the setters then meet in SetValue, which also tells the
 * bound owner. Option providers, once set, answer numbered options in place of the tree. Nodes
 * belong to the tree: keep no pointer to one across a successful load.
 */
#include "KsEpConfig.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <strings.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common2/src/base/cmn_text.h"
#include "platform/hostinfo/plat_hostinfo.h"
#include "ks_version.h"

namespace {

// A configuration file is a few KiB; a path to something huge (a device, a log file
// named by mistake) is refused instead of filling memory.
const size_t kMaxFileSize = 16u << 20;
// Paths come from the control link and the HTTP API; the matcher recurses per character.
const size_t kMaxPathLength = 1024;

enum OptionKind { kInteger, kText };

// Rows are found by number, not by position, because the numbering has gaps (5 is absent).
// GetMediaFile reads neither fallback nor maximum.
struct SessionOption {
  int number;
  OptionKind kind;
  const char* setting;  // null: computed (auto answer)
  int fallback;         // when absent or not numeric
  // Example: ringing_enabled has fallback 1 and maximum 5, so 5 is answered as 5 but 6 as 1.
  int maximum;          // above it the fallback is answered; INT_MAX: no limit
};

// Session options, all in policy/session.
const SessionOption kSessionOptions[] = {
    {0, kInteger, "dtmf_method", -1, INT_MAX},
    {1, kInteger, nullptr, -1, INT_MAX},
    {2, kInteger, "auto_accept_video", -1, INT_MAX},
    {3, kInteger, "reject_session_when_headset_na", -1, INT_MAX},
    {4, kInteger, "sip_code_when_headset_na", -1, INT_MAX},
    {6, kInteger, "agc_mode", -1, INT_MAX},
    {7, kInteger, "dtx_mode", -1, INT_MAX},
    {8, kInteger, "vad_level", -1, INT_MAX},
    {9, kInteger, "echo_control", -1, INT_MAX},
    {10, kInteger, "noise_suppression", -1, INT_MAX},
    {11, kInteger, "ringing_enabled", 1, 5},
    {12, kInteger, "ringing_timeout", -1, INT_MAX},
    {13, kText, "ringing_file", -1, INT_MAX},
    {14, kText, "call_waiting_file", -1, INT_MAX},
    {15, kInteger, "restart_audio_if_stuck", 0, INT_MAX},
    {16, kInteger, "auto_answer_delay", -1, INT_MAX},
    {17, kInteger, "reject_session_when_busy", -1, INT_MAX},
    {18, kInteger, "number_sessions_for_busy", -1, INT_MAX},
    {19, kInteger, "sip_code_when_busy", -1, INT_MAX},
    {20, kInteger, "ringback_enabled", 2, 7},
    {21, kText, "ringback_file", -1, INT_MAX},
    {22, kInteger, "hold_method", -1, INT_MAX},
    {23, kInteger, "rx_agc_mode", -1, INT_MAX},
    {24, kInteger, "rx_agc_gain", -1, INT_MAX},
    {25, kInteger, "rx_agc_target", -1, INT_MAX},
};

struct EndpointOption {
  int number;
  OptionKind kind;
  const char* setting;  // null: computed (user agent)
};

// Endpoint options, all in policy/endpoint.
const EndpointOption kEndpointOptions[] = {
    {0, kInteger, "include_os_version_in_user_agent_header"},
    {1, kText, nullptr},
    {2, kInteger, "audio_qos"},
    {3, kInteger, "video_qos"},
    {4, kInteger, "signaling_qos"},
    {6, kInteger, "sip_port_min"},
    {7, kInteger, "sip_port_max"},
    {8, kInteger, "rtp_port_min"},
    {9, kInteger, "rtp_port_max"},
    {10, kInteger, "rtp_inactivity_timeout"},
    {11, kInteger, "vq_report_publish"},
    {12, kText, "vq_report_collector"},
    {13, kInteger, "video_max_bitrate"},
    {14, kInteger, "sip_transaction_timeout"},
    {15, kInteger, "webrtc_audio_layer"},
    {16, kInteger, "include_sdk_version_in_user_agent_header"},
    {17, kText, "answer_sdp_priority"},
    {18, kInteger, "sip_port_binding"},
    {19, kInteger, "refer_to_proxy"},
    {20, kInteger, "tcp_port_min"},
    {21, kInteger, "tcp_port_max"},
    {22, kInteger, "include_mac_address"},
    {23, kText, "vq_alarm_threshold"},
    {24, kInteger, "x-multi-sessions"},
};

// Words are compared without regard to case. 0 is the answer for a word not in the table, so no
// row should use it.
struct Keyword {
  const char* text;
  int value;
};

// Text values of the two session options that also take words.
const Keyword kDtmfWords[] = {{"rfc2833", 1}, {"INFO", 2}};
const Keyword kHoldWords[] = {{"inactive", 1}, {"rfc2543", 2}};

template <typename Row, size_t N>
const Row* find_row(const Row (&rows)[N], int number) {
  for (const Row& r : rows)
    if (r.number == number) return &r;
  return nullptr;
}

template <size_t N>
int word_value(const Keyword (&words)[N], const char* text) {
  for (const Keyword& w : words)
    if (cmn_stricmp(w.text, text) == 0) return w.value;
  return 0;
}

// The first direct child of that name that has a value (the one GetInt reads).
KsXML* valued_child(KsXML* node, const char* name) {
  if (!node) return nullptr;
  for (KsXML* n = node->child; n; n = n->next)
    if (n->name && n->value && cmn_stricmp(n->name, name) == 0) return n;
  return nullptr;
}

// Expects digits only, which ResolvePath has checked. A number too large is pinned: "99999999999"
// becomes INT_MAX, a position past the last set, instead of wrapping to one that exists.
int to_int(const std::string& digits) {
  errno = 0;
  const long long v = strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE || v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

}  // namespace

// The load result is not reported here; Tree() stays null when it failed. m_tree must be null
// before Load, because Parse deletes it.
KsEpConfig::KsEpConfig(const char* path, const char* product_name, const char* product_version)
    : m_product_name(product_name),
      m_product_version(product_version),
      m_tree(nullptr),
      m_session(nullptr),
      m_endpoint(nullptr),
      m_session_provider(nullptr),
      m_session_context(nullptr),
      m_endpoint_provider(nullptr),
      m_endpoint_context(nullptr),
      m_owner(nullptr) {
  if (path) Load(path);
}

KsEpConfig::~KsEpConfig() {
  // The tree goes first, so an owner must not read values from inside DetachConfig.
  delete m_tree;
  m_tree = nullptr;
  if (m_owner) {
    IKsConfigOwner* owner = m_owner;
    // Cleared before the call, so that an owner answering with BindOwner(nullptr) is not detached
    // a second time.
    m_owner = nullptr;
    owner->DetachConfig(this);
  }
}

// Binding the present owner again does nothing, and null unbinds. The new owner is stored last, so
// during DetachConfig Owner() answers null.
void KsEpConfig::BindOwner(IKsConfigOwner* owner) {
  if (m_owner && m_owner != owner) {
    IKsConfigOwner* previous = m_owner;
    m_owner = nullptr;
    previous->DetachConfig(this);
  }
  m_owner = owner;
}

int KsEpConfig::Load(const char* path) {
  // The path is stored before the file is opened, so after a failure Load(nullptr) tries the same
  // file again.
  if (path) m_path = CKSString(path);
  if (m_path.IsEmpty()) return KS_CONFIG_INVALID;
  const int fd = open(m_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return KS_CONFIG_CANNOT_OPEN;
  std::string text;
  char block[1024];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0) {
      close(fd);
      return KS_CONFIG_CANNOT_OPEN;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    // Checked after each block, so the text passes the limit by 1024 bytes at most and its length
    // fits the int that Parse takes.
    if (text.size() > kMaxFileSize) {
      close(fd);
      return KS_CONFIG_INVALID;
    }
  }
  close(fd);
  // Read as a text file: line ends arrive as LF.
  std::string lf;
  lf.reserve(text.size());
  // Only the CR of a CR LF pair is dropped: "a\r\nb" becomes "a\nb", while a CR standing alone or
  // as the last byte stays.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
  return Parse(lf.data(), static_cast<int>(lf.size()));
}

int KsEpConfig::Parse(const char* text, int length) {
  KsXML* tree = KsXML::ParseDocument(text, length);
  if (tree && !tree->error.IsEmpty()) {
    delete tree;
    return KS_CONFIG_INVALID;
  }
  delete m_tree;
  m_tree = tree;
  // Both pointers led into the tree just deleted and must be looked up again; they are null when
  // the new document lacks the section.
  m_session = Section("policy", "session");
  m_endpoint = Section("policy", "endpoint");
  return KS_CONFIG_OK;
}

KsXML* KsEpConfig::Section(const char* domain, const char* section) const {
  return KsXML::FindChild(KsXML::FindChild(KsXML::FindSibling(m_tree, "Korvane"), domain), section);
}

// A set names its proxy number in "proxy", or else takes the one after the previous set's: sets
// with none, 3 and none give 0, 3 and 4. For a set not in the list the last number counted is
// answered, or 0 when there are no sets.
int KsEpConfig::ProxyIndex(KsXML* set) {
  KsXML* basic = KsXML::FindSibling(m_tree, "Basic");
  int index = -1;
  // The sets are the leading children of Basic: the walk ends at the first child of another kind,
  // as in GetConnectivitySet.
  for (KsXML* n = basic ? basic->child : nullptr; n && n->kind == KsXML::kConnectivity; n = n->next) {
    const int own = KsXML::GetInt(n, "proxy", -1);
    index = own >= 0 ? own : index + 1;
    if (n == set) return index;
  }
  return index < 0 ? 0 : index;
}

// The number becomes a section name: 2 looks for "proxy2" under proxies, and "proxy0" serves a set
// whose own section is missing. A null set gives null, not proxy0.
KsXML* KsEpConfig::GetProxySection(KsXML* set) {
  if (!set) return nullptr;
  KsXML* proxies = KsXML::FindChild(KsXML::FindSibling(m_tree, "Korvane"), "proxies");
  CKSString name = CKSString::Sprintf("proxy%d", ProxyIndex(set));
  KsXML* section = KsXML::FindChild(proxies, name);
  return section ? section : KsXML::FindChild(proxies, "proxy0");
}

// Steps through the sets: null starts at the first, and each set returned is passed back in for
// the next, until null. *proxy becomes null together with the set.
KsXML* KsEpConfig::GetConnectivitySet(KsXML* previous, KsXML** proxy) {
  KsXML* set = nullptr;
  if (previous) {
    set = previous->next;
  } else {
    KsXML* basic = KsXML::FindSibling(m_tree, "Basic");
    set = basic ? basic->child : nullptr;
  }
  if (set && set->kind != KsXML::kConnectivity) set = nullptr;
  if (proxy) *proxy = GetProxySection(set);
  return set;
}

KsXML* KsEpConfig::GetConnectivitySetAt(int position, KsXML** proxy) {
  KsXML* set = nullptr;
  // Positions count from 0 in document order; a negative one, or one past the last set, gives
  // null.
  if (position >= 0) {
    set = GetConnectivitySet(nullptr);
    for (int i = 0; set && i < position; ++i) set = GetConnectivitySet(set);
  }
  if (proxy) *proxy = GetProxySection(set);
  return set;
}

// Two families of path are understood. A set attribute is a word and a position, "server.0"; the
// rest name a value under Korvane, in full ("proxies.proxy0.nat.stun_server") or in the short form
// "proxy0.nat.stun_server". For the second family true means that the text was understood: with
// create false, a missing level still leaves target.node null.
bool KsEpConfig::ResolvePath(const char* path, bool create, Target& target) {
  target.node = nullptr;
  target.name.Empty();
  if (!path || strlen(path) > kMaxPathLength) return false;
  // Split by hand: a regular expression's backtracking recurses per character, more
  // than the main loop's small stack holds.
  std::vector<std::string> parts(1);
  for (const char* p = path; *p; ++p) {
    if (*p == '.' || *p == ':')
      parts.emplace_back();
    else
      parts.back() += *p;
  }
  // An empty part is refused, so "", ".a", "a..b" and "a." name nothing.
  for (const std::string& part : parts)
    if (part.empty()) return false;
  auto digits = [](const std::string& t, size_t from) {
    if (t.size() <= from) return false;
    for (size_t i = from; i < t.size(); ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  auto one_of = [](const std::string& t, std::initializer_list<const char*> words, bool nocase) {
    for (const char* w : words)
      if (nocase ? cmn_stricmp(t.c_str(), w) == 0 : t == w) return true;
    return false;
  };
  std::string domain, section, subsection, setting;
  // "proxy.0" is the proxy attribute of the first set, whereas "proxy0.domain" is a value in the
  // section proxy0. These words are case-sensitive; the domain names below are not.
  if (parts.size() == 2 && one_of(parts[0], {"user", "server", "protocol", "transport", "ctrl", "proxy"}, false) &&
      digits(parts[1], 0)) {
    // The transport is kept in the attribute "protocol", so "transport.1" and "protocol.1" reach
    // the same value.
    target.name = parts[0] == "transport" ? "protocol" : parts[0].c_str();
    target.node = GetConnectivitySetAt(to_int(parts[1]));
    // A path never creates a set, so even a setter fails when the position has none.
    return target.node != nullptr;
  }
  if ((parts.size() == 3 || parts.size() == 4) && one_of(parts[0], {"policy", "codecs", "proxies", "system"}, true)) {
    domain = parts[0];
    section = parts[1];
    if (parts.size() == 4) subsection = parts[2];
    setting = parts.back();
  } else if ((parts.size() == 2 || parts.size() == 3) && parts[0].size() > 5 &&
             strncasecmp(parts[0].c_str(), "proxy", 5) == 0 && digits(parts[0], 5)) {
    domain = "proxies";
    section = parts[0];
    if (parts.size() == 3) subsection = parts[1];
    setting = parts.back();
  } else {
    return false;
  }
  KsXML* korvane = KsXML::FindSibling(m_tree, "Korvane");
  if (!korvane) return false;
  // One level after the other; only a setter adds the missing ones.
  auto level = [create](KsXML* parent, const std::string& name, int kind) -> KsXML* {
    if (!parent) return nullptr;
    KsXML* n = KsXML::FindChild(parent, name.c_str());
    if (!n && create) n = KsXML::AddChild(parent, name.c_str(), kind);
    return n;
  };
  // Each step answers null for a null parent, so one missing level ends the descent without a test
  // in between.
  KsXML* node = level(korvane, domain, KsXML::kDomain);
  node = level(node, section, KsXML::kSection);
  if (!subsection.empty()) node = level(node, subsection, KsXML::kSection);
  target.node = node;
  target.name = setting.c_str();
  return true;
}

const char* KsEpConfig::GetValueByPath(const char* path) {
  Target t;
  if (!ResolvePath(path, false, t)) return "";
  const char* v = KsXML::GetValue(t.node, t.name);
  return v ? v : "";
}

int KsEpConfig::GetIntByPath(const char* path, int fallback) {
  Target t;
  if (!ResolvePath(path, false, t)) return fallback;
  return KsXML::GetInt(t.node, t.name, fallback);
}

int KsEpConfig::SetByPath(const char* path, const char* text) {
  Target t;
  // Only the setters pass create as true, so a mistyped section name in a set call adds that
  // section to the tree.
  if (!ResolvePath(path, true, t) || !t.node) return KS_CONFIG_INVALID;
  SetValue(t.node, t.name, text, -1);
  return KS_CONFIG_OK;
}

int KsEpConfig::SetIntByPath(const char* path, int value) {
  Target t;
  if (!ResolvePath(path, true, t) || !t.node) return KS_CONFIG_INVALID;
  SetValue(t.node, t.name, nullptr, value);
  return KS_CONFIG_OK;
}

// Changes by path end here, and a caller may also pass a node directly. A Connectivity set keeps
// the value as an attribute; other nodes go through KsXML::SetValue. The owner is told "server:0"
// for the first set, or a dotted path such as "policy.endpoint.sip_port_min". The return is the
// set itself or the node KsXML::SetValue gives back.
KsXML* KsEpConfig::SetValue(KsXML* node, const char* name, const char* text, int value) {
  if (!node || !name) return nullptr;
  CKSString path;
  KsXML* changed = node;
  if (node->kind == KsXML::kConnectivity) {
    if (!node->attributes) node->attributes = xkvlist_new();
    xkvlist_delete(node->attributes, name);
    // An integer is kept in its text form, so that text and integer readers both see it.
    const CKSString number = CKSString::Sprintf("%d", value);
    // An integer of 0 or more wins over the text. Clearing text makes the report match: 5060 is
    // stored as "5060" and the owner hears null and 5060.
    if (value >= 0) text = nullptr;
    xkvlist_add_string(node->attributes, name, value < 0 ? (text ? text : "") : number.GetString());
    node->RefreshNameValue();
    int before = 0;
    for (KsXML* n = node->prev; n; n = n->prev) ++before;
    path = CKSString::Sprintf("%s:%d", name, before);
  } else {
    const CKSString number = CKSString::Sprintf("%d", value);
    changed = KsXML::SetValue(node, name, text ? text : number.GetString(), value);
    path = name;
    // Ancestors are put in front one by one: "endpoint.sip_port_min", then
    // "policy.endpoint.sip_port_min". The climb ends at the first node that is neither section nor
    // domain.
    for (KsXML* n = node; n && (n->kind == KsXML::kSection || n->kind == KsXML::kDomain); n = n->parent)
      path = CKSString(n->name ? n->name : "") + "." + path;
  }
  // Called after the change, so the owner can read the new value back; a value equal to the old
  // one is reported too.
  if (m_owner) m_owner->OnConfigChanged(this, path, text, text ? -1 : value);
  return changed;
}

CKSString KsEpConfig::ToText(bool xml) {
  if (!m_tree) return CKSString("NULL");
  return KsXML::WriteDocument(m_tree, 0, xml);
}

// Each provider replaces its whole table: a number it does not know is not looked up in the tree.
// Null brings the table back. The contexts must live as long as the providers are set.
void KsEpConfig::SetOptionProviders(ks_option_provider_t session_provider, void* session_context,
                                    ks_option_provider_t endpoint_provider, void* endpoint_context) {
  m_session_provider = session_provider;
  m_session_context = session_context;
  m_endpoint_provider = endpoint_provider;
  m_endpoint_context = endpoint_context;
}

// Reads the tree without asking a provider. An unknown number or a text option gives -1.
int KsEpConfig::SessionInteger(int number) {
  const SessionOption* row = find_row(kSessionOptions, number);
  if (!row || row->kind != kInteger) return -1;
  if (!row->setting) {
    // Auto answer: off while the required headset is missing and calls are then rejected.
    if (m_owner && m_owner->HeadsetStatus() == 0 && SessionInteger(3) == 1) return 0;
    // Only 1 turns auto answer on: 0, 5 and an absent value all give -1, while 0 is kept for the
    // headset case above.
    return KsXML::GetInt(m_session, "auto_answer", -1) == 1 ? 1 : -1;
  }
  int v = KsXML::GetInt(m_session, row->setting, row->fallback);
  const bool dtmf = number == 0;
  const bool hold = number == 22;
  // A word is not numeric and comes back as the fallback -1, so the text is looked at: "rfc2833"
  // gives 1, "INFO" 2, an unknown word 0. An absent setting has no node and stays -1.
  if (v < 0 && (dtmf || hold)) {
    KsXML* node = valued_child(m_session, row->setting);
    if (node) {
      v = dtmf ? word_value(kDtmfWords, node->value) : word_value(kHoldWords, node->value);
      node->ivalue = v;
    }
  }
  if (v > row->maximum) v = row->fallback;
  return v;
}

int KsEpConfig::GetEndpointOption(int number) {
  if (m_session_provider) {
    ks_option_result r{-1, nullptr};
    m_session_provider(number, 0, m_session_context, &r);
    return r.value;
  }
  return SessionInteger(number);
}

const char* KsEpConfig::GetMediaFile(int number) {
  if (m_session_provider) {
    ks_option_result r{-1, nullptr};
    m_session_provider(number, 0, m_session_context, &r);
    return r.text;
  }
  const SessionOption* row = find_row(kSessionOptions, number);
  if (!row || row->kind != kText) return nullptr;
  return KsXML::GetValue(m_session, row->setting);
}

int KsEpConfig::GetNetworkOption(int number) {
  if (m_endpoint_provider) {
    ks_option_result r{-1, nullptr};
    m_endpoint_provider(number, 0, m_endpoint_context, &r);
    return r.value;
  }
  const EndpointOption* row = find_row(kEndpointOptions, number);
  if (!row || row->kind != kInteger) return -1;
  return KsXML::GetInt(m_endpoint, row->setting, -1);
}

const char* KsEpConfig::GetTextOption(int number) {
  if (m_endpoint_provider) {
    ks_option_result r{-1, nullptr};
    m_endpoint_provider(number, 0, m_endpoint_context, &r);
    return r.text;
  }
  const EndpointOption* row = find_row(kEndpointOptions, number);
  if (!row || row->kind != kText) return nullptr;
  // Number 1 is the one row without a setting; with a provider set, the provider answers it and
  // UserAgent is not reached.
  if (!row->setting) return UserAgent();
  return KsXML::GetValue(m_endpoint, row->setting);
}

// Builds product, version and system, such as "Name/1.2 (Linux 5.10.0)". The two switches are read
// through GetNetworkOption, so an endpoint provider decides them when one is set.
const char* KsEpConfig::UserAgent() {
  m_user_agent = m_product_name.IsEmpty() ? CKSString("Korvane-Vantor") : m_product_name;
  // An absent setting answers -1 and so counts as set.
  if (GetNetworkOption(16) != 0) {
    m_user_agent += "/";
    m_user_agent += m_product_version.IsEmpty() ? ks_core_version() : m_product_version.GetString();
  }
  if (GetNetworkOption(0) != 0) {
    // Built once and kept, since the release of the running kernel stays the same.
    if (m_system_text.IsEmpty()) {
      int release[3];
      plat::host_release_numbers(release);
      m_system_text = CKSString::Sprintf(" (Linux %d.%d.%d)", release[0], release[1], release[2]);
    }
    m_user_agent += m_system_text;
  }
  return m_user_agent;
}

// Only null moves on to the next name, so a value that is present but empty hides the
// alternatives.
const char* KsEpConfig::GetValueAlt(KsXML* node, const char* name, const char* first_alternative,
                                    const char* second_alternative) {
  const char* v = KsXML::GetValue(node, name);
  if (!v && first_alternative) v = KsXML::GetValue(node, first_alternative);
  if (!v && second_alternative) v = KsXML::GetValue(node, second_alternative);
  return v;
}

// TLS and SRTP settings come from system/security, addresses, ports and time-outs from
// policy/endpoint. The tree is read directly, so an endpoint provider has no say here.
int KsEpConfig::GetSecurityOptions(ks_endpoint_settings* out) {
  if (!out) return -1;
  KsXML* security = Section("system", "security");
  KsXML* endpoint = m_endpoint;
  out->tls_enabled = KsXML::GetInt(security, "tls_enabled", 0);
  const char* srtp = KsXML::GetValue(security, "use_srtp");
  out->srtp_mode = srtp ? srtp : "allowed";
  out->certificate = GetValueAlt(security, "certificate", "cert_file", nullptr);
  out->cipher_list = KsXML::GetValue(security, "cipher-list");
  out->certificate_key = GetValueAlt(security, "certificate-key", "priv_key_file", nullptr);
  out->tls_protocol = KsXML::GetValue(security, "sec-protocol");
  out->revocation_list = GetValueAlt(security, "tls-crl", "crl", nullptr);
  out->trusted_cas = GetValueAlt(security, "trusted-ca", "ca_list_file", nullptr);
  out->target_name_check = KsXML::GetValue(security, "tls-target-name-check");
  out->public_address = KsXML::GetValue(endpoint, "public_address");
  out->ip_versions = KsXML::GetValue(endpoint, "ip_versions");
  out->sip_port_min = KsXML::GetInt(endpoint, "sip_port_min", -1);
  out->sip_port_max = KsXML::GetInt(endpoint, "sip_port_max", -1);
  out->rtp_port_min = KsXML::GetInt(endpoint, "rtp_port_min", -1);
  out->rtp_port_max = KsXML::GetInt(endpoint, "rtp_port_max", -1);
  out->rtp_inactivity_timeout = KsXML::GetInt(endpoint, "rtp_inactivity_timeout", -1);
  out->sip_transaction_timeout = KsXML::GetInt(endpoint, "sip_transaction_timeout", -1);
  return out->sip_transaction_timeout;
}

void KsEpConfig::GetAccountOptions(KsXML* proxy, ks_account_settings* out) {
  if (!out) return;
  out->password = KsXML::GetValue(proxy, "password");
  out->display_name = KsXML::GetValue(proxy, "display_name");
  out->expiry = KsXML::GetInt(proxy, "reg_timeout", -1);
  out->retry_interval = KsXML::GetInt(proxy, "reg_interval", -1);
  KsXML* nat = KsXML::FindChild(proxy, "nat");
  out->ice_enabled = KsXML::GetInt(nat, "ice_enabled", 0);
  out->stun_server = KsXML::GetValue(nat, "stun_server");
  out->stun_port = KsXML::GetInt(nat, "stun_server_port", -1);
  out->turn_server = KsXML::GetValue(nat, "turn_server");
  out->turn_port = KsXML::GetInt(nat, "turn_server_port", -1);
  out->turn_user = KsXML::GetValue(nat, "turn_user_name");
  out->turn_password = KsXML::GetValue(nat, "turn_password");
  out->turn_relay_type = KsXML::GetInt(nat, "turn_relay_type", -1);
  // The relay type may be a number or a word: "tcp" gives 1, "tls" 2, another word 0. When absent
  // it stays -1.
  if (out->turn_relay_type < 0) {
    const char* relay = KsXML::GetValue(nat, "turn_relay_type");
    if (relay) out->turn_relay_type = cmn_stricmp(relay, "tcp") == 0 ? 1 : cmn_stricmp(relay, "tls") == 0 ? 2 : 0;
  }
  out->rport_fix = KsXML::GetInt(proxy, "reg_match_received_rport", -1);
  out->domain = KsXML::GetValue(proxy, "domain");
  out->http_proxy = KsXML::GetValue(proxy, "http_proxy");
  out->token = KsXML::GetValue(proxy, "jwt-token");
}

int KsEpConfig::GetMailboxOptions(KsXML* mailbox, ks_mailbox_settings* out) {
  if (!out) return -1;
  out->user = KsXML::GetValue(mailbox, "user");
  out->server = KsXML::GetValue(mailbox, "server");
  out->password = KsXML::GetValue(mailbox, "password");
  out->transport = KsXML::GetValue(mailbox, "transport");
  out->timeout = KsXML::GetInt(mailbox, "timeout", -1);
  return out->timeout;
}
