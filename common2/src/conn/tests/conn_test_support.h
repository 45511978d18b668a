// Test support for the connection library helpers: a capture of the common log sink,
// a library instance bound to the test's thread, a fake system resolver and a
// fresh options store per test.
#pragma once
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <netdb.h>

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/ConnLibEntry.h"
#include "options/ConnOptions.h"
#include "common2/src/base/cmn_log.h"
#include "platform/net/plat_resolver.h"
#include "platform/os/plat_clock.h"

namespace conn_support {

class LogCapture {
 public:
  LogCapture() { cmn_set_log_callback(this, &LogCapture::sink); }
  ~LogCapture() { cmn_set_log_callback(nullptr, nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    text_.clear();
  }

 private:
  static int sink(void* context, int, const char* format, va_list args) {
    auto* self = static_cast<LogCapture*>(context);
    char buf[4096];
    int n = vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> g(self->mu_);
    self->text_ += buf;
    return n;
  }
  std::mutex mu_;
  std::string text_;
};

// Whole-text match where '*' stands for any run of characters (time stamps, lines).
inline bool glob(const char* text, const char* pattern) {
  if (!*pattern) return !*text;
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      if (glob(t, pattern + 1)) return true;
      if (!*t) return false;
    }
  }
  return *text == *pattern && glob(text + 1, pattern + 1);
}
inline bool glob(const std::string& text, const std::string& pattern) { return glob(text.c_str(), pattern.c_str()); }

// A library instance bound to the test's thread for the lifetime of the object (select
// provider, one-thread model); errors() reads its error counter.
struct FakeInstance {
  FakeInstance() {
    CONN_STARTUP_INFO info = {};
    info.provider = 1;
    ok = ConnStartup(&info, nullptr, nullptr) == 0;
  }
  ~FakeInstance() {
    if (ok) ConnCleanup();
  }
  int errors() const {
    uint64_t counters[12] = {};
    ConnIoCtl(0, CONNLIB_STATISTICS, counters, sizeof counters);
    return static_cast<int>(counters[11]);
  }
  bool ok = false;
};

// Replaces the system resolver: answers from the tables below, each lookup advancing
// the fake clock by delay_ms; counts the lookups. With names in the host table a name
// answers its own addresses (IPv4 ones mapped for lookup_all_v6, IPv4 ones only for
// lookup_v4) and a name missing from it fails with EAI_NONAME; with an
// empty table every name gets the one answer list.
struct FakeResolver {
  static int lookups;
  static int64_t delay_ms;
  static int fail;  // non-zero: every forward lookup fails with this error
  static plat::AddrAnswers answers;
  static const char* reverse_name;  // null: reverse lookups fail
  static const char* host_name;     // null: the local host name fails
  static int answer(plat::AddrAnswers* out, int* os_error) {
    ++lookups;
    plat::fake_clock_advance(delay_ms);
    if (fail) {
      if (os_error) *os_error = fail;
      return fail;
    }
    *out = answers;
    return 0;
  }
  static int from_table(const char* host, bool v4_only, plat::AddrAnswers* out, int* os_error) {
    if (fail || hosts.empty()) return answer(out, os_error);
    ++lookups;
    plat::fake_clock_advance(delay_ms);
    *out = plat::AddrAnswers();
    auto it = hosts.find(host ? host : "");
    if (it != hosts.end())
      for (const plat::AddrAnswer& a : it->second) {
        if (out->count >= plat::kMaxAnswers) break;
        if (v4_only && a.family != plat::kAddrFamilyV4) continue;
        plat::AddrAnswer& o = out->answer[out->count++];
        o = a;
        if (!v4_only && a.family == plat::kAddrFamilyV4) {
          o = plat::AddrAnswer();
          o.family = plat::kAddrFamilyV6;
          o.bytes[10] = o.bytes[11] = 0xff;
          for (int i = 0; i < 4; ++i) o.bytes[12 + i] = a.bytes[i];
        }
      }
    if (out->count == 0) {
      if (os_error) *os_error = EAI_NONAME;
      return EAI_NONAME;
    }
    return 0;
  }
  static int all_v6(const char* host, bool, plat::AddrAnswers* out) { return from_table(host, false, out, nullptr); }
  static int v4(const char* host, plat::AddrAnswers* out, int* os_error) {
    return from_table(host, true, out, os_error);
  }
  // Adds a name with its address texts (IPv4 or IPv6) to the host table.
  static void add_host(const std::string& name, std::initializer_list<const char*> addresses) {
    std::vector<plat::AddrAnswer>& list = hosts[name];
    for (const char* text : addresses) {
      plat::AddrAnswer a = plat::AddrAnswer();
      if (plat::text_to_v4(text, a.bytes)) a.family = plat::kAddrFamilyV4;
      else if (plat::text_to_v6(text, a.bytes)) a.family = plat::kAddrFamilyV6;
      else continue;
      list.push_back(a);
    }
  }
  static std::map<std::string, std::vector<plat::AddrAnswer>> hosts;
  static int name_of(const void*, size_t, char* name, size_t size) {
    ++lookups;
    if (!reverse_name) return -1;
    snprintf(name, size, "%s", reverse_name);
    return 0;
  }
  static int local(char* name, size_t size) {
    if (!host_name) return -1;
    snprintf(name, size, "%s", host_name);
    return 0;
  }
  FakeResolver() {
    lookups = 0;
    delay_ms = 0;
    fail = 0;
    answers = plat::AddrAnswers();
    reverse_name = nullptr;
    host_name = "testhost";
    hosts.clear();
    plat::fake_clock_set(1700000000000, 1000000);
    static const plat::ResolverHooks hooks = {&FakeResolver::all_v6, &FakeResolver::v4, &FakeResolver::name_of,
                                              &FakeResolver::local};
    plat::resolver_set_hooks(&hooks);
  }
  ~FakeResolver() {
    plat::resolver_set_hooks(nullptr);
    plat::fake_clock_clear();
  }
  static void add(int family, std::initializer_list<int> bytes) {
    plat::AddrAnswer& a = answers.answer[answers.count++];
    a = plat::AddrAnswer();
    a.family = family;
    int i = 0;
    for (int b : bytes) a.bytes[i++] = static_cast<uint8_t>(b);
  }
  static void add_v4(int a, int b, int c, int d) { add(plat::kAddrFamilyV4, {a, b, c, d}); }
  static void add_mapped(int a, int b, int c, int d) {
    add(plat::kAddrFamilyV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
  }
  static void add_v6(std::initializer_list<int> bytes) { add(plat::kAddrFamilyV6, bytes); }
  static void set_canonical(const char* name) { snprintf(answers.canonical, sizeof(answers.canonical), "%s", name); }
};
inline int FakeResolver::lookups = 0;
inline int64_t FakeResolver::delay_ms = 0;
inline int FakeResolver::fail = 0;
inline plat::AddrAnswers FakeResolver::answers = plat::AddrAnswers();
inline const char* FakeResolver::reverse_name = nullptr;
inline const char* FakeResolver::host_name = "testhost";
inline std::map<std::string, std::vector<plat::AddrAnswer>> FakeResolver::hosts;

// Every test starts from the start-up defaults.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_test::options_reset(); }
  void TearDown() override { conn_test::options_reset(); }
};

}  // namespace conn_support
