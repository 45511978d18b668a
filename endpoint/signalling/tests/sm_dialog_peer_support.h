// Test support of the endpoint's own dialogs against peers: a started connection
// library and stack on a free port with the recording account pointed at a server,
// the fake clock, and sipp as a UAS of a scenario file of the tests (restarted on
// another port when another program took its port).
#pragma once
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TestAccount.h"
#include "core/ks_time.h"
#include "platform/os/plat_clock.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SmDNS.h"
#include "signalling/sipconn_glue.h"
#include "sm_stack_fixture.h"
#include "testsupport/peer_port.h"
#include "testsupport/peer_process.h"

namespace sm_test {

inline std::string dialog_scratch(const std::string& name) {
  mkdir(TEST_BINARY_DIR, 0755);
  return std::string(TEST_BINARY_DIR) + "/sm_dlg_" + std::to_string(getpid()) + "_" + name;
}

// sipp running one scenario of tests/sipp as UAS on 127.0.0.1.
class SippUas {
 public:
  ~SippUas() { proc.Stop(); }
  bool Start(const std::string& scenario, int calls = 1) {
    log = dialog_scratch(scenario + ".log");
    for (int attempt = 1; attempt <= 5; ++attempt) {
      port = sp_test::free_loopback_port_pair();
      proc.Start(sp_test::shell("exec timeout 40 sipp -sf '" + std::string(TEST_SOURCE_DIR) + "/sipp/" + scenario +
                                "' -t u1 -i 127.0.0.1 -p " + std::to_string(port) + " -m " + std::to_string(calls) +
                                " -timeout 30 -nostdin > '" + log + "' 2>&1"));
      if (sp_test::wait_for_peer_port(proc, port, true, 10000)) return true;
      proc.Stop();
      if (!sp_test::port_was_taken(Log())) return false;
    }
    return false;
  }
  // Waits (pumping the library) until sipp ends; its exit status, -1 when it still runs.
  int WaitExit(int ms = 15000) {
    Library::Pump([&] { return proc.Ended(); }, ms);
    return proc.Ended() ? proc.Status() : -1;
  }
  std::string Log() { return ReadFile(log); }

  sp_test::PeerProcess proc;
  int port = 0;
  std::string log;
};

// A started stack of the account on a free loopback port; the fake clock when asked.
class DialogPeerTest : public ::testing::Test {
 protected:
  explicit DialogPeerTest(bool fake_clock = true) : m_fake(fake_clock) {
    saved_text = sipconn_local[0].sip_text;
    saved_address = sipconn_local[0].sip;
    sipconn_local[0].sip_text = "127.0.0.1";
    sipconn_local[0].sip.Resolve(4, "127.0.0.1", false);
    // The endpoint clock never runs back: the fake one starts past what it has seen.
    if (m_fake) plat::fake_clock_set(5000000, ks_time_ms64() + 1000);
    SmDNS::Reset();
  }
  ~DialogPeerTest() override {
    // Whatever the test left runs out before the stack goes.
    Settle(200);
    delete stack;
    sipconn_local[0].sip_text = saved_text;
    sipconn_local[0].sip = saved_address;
    SmDNS::Reset();
    if (m_fake) plat::fake_clock_clear();
  }
  void SetUp() override {
    ASSERT_EQ(lib.status, 0);
    port = free_port();
    stack = new SIPstackSM(port, 0, 0, 4);
    ASSERT_EQ(stack->Start(), 0);
    account.stack = stack;
  }
  void ServerAt(int server_port) { account.server = "127.0.0.1:" + std::to_string(server_port); }
  // Pumps until done, or the real time is up.
  bool Pump(const std::function<bool()>& done, int ms = 10000) { return Library::Pump(done, ms); }
  void Settle(int ms) { Library::Pump([] { return false; }, ms); }
  // The fake clock forward in steps, pumping between them.
  void Advance(int64_t ms, int step = 250) {
    for (int64_t done = 0; done < ms;) {
      const int64_t d = std::min<int64_t>(step, ms - done);
      plat::fake_clock_advance(d);
      done += d;
      Library::Pump([] { return false; }, 2);
    }
  }
  // The fake clock forward in steps until done (then pumped until the peer's answer is
  // in); the fake ms that passed, -1 when max_ms passed first.
  // The first skip ms go in about 30 large steps.
  int64_t AdvanceUntil(const std::function<bool()>& done, int64_t max_ms, int step = 100, int64_t skip = 0) {
    const int64_t coarse = std::max<int64_t>(step, skip / 30);
    for (int64_t passed = 0; passed <= max_ms;) {
      const int64_t d = passed + coarse <= skip ? coarse : step;
      if (done()) return passed;
      plat::fake_clock_advance(d);
      passed += d;
      Library::Pump([] { return false; }, 2);
    }
    return done() ? max_ms : -1;
  }
  // The sent requests of a method, in order.
  std::vector<std::string> Sent(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& s : account.sent)
      if (s.compare(0, method.size() + 1, method + " ") == 0) out.push_back(s);
    return out;
  }
  static std::string Header(const std::string& text, const std::string& name) {
    const std::string key = "\r\n" + name + ":";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < text.size() && text[at] == ' ') ++at;
    return text.substr(at, text.find("\r\n", at) - at);
  }

  LogCapture log;
  Library lib;
  DialogAccount account;
  SIPstackSM* stack = nullptr;
  int port = 0;
  CKSString saved_text;
  SmIPaddr saved_address;

 private:
  bool m_fake;
};

}  // namespace sm_test

#include <openssl/evp.h>

namespace sm_test {

// The 16 digest bytes of an MD5.
inline std::string md5_raw(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

inline std::string md5_hex(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md5_raw(text)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A parameter of a Digest answer, without quotes.
inline std::string digest_param(const std::string& answer, const std::string& name) {
  for (size_t at = answer.find(name + "="); at != std::string::npos; at = answer.find(name + "=", at + 1)) {
    if (at > 0 && answer[at - 1] != ',' && answer[at - 1] != ' ') continue;
    size_t start = at + name.size() + 1;
    if (start < answer.size() && answer[start] == '"') {
      ++start;
      return answer.substr(start, answer.find('"', start) - start);
    }
    return answer.substr(start, answer.find_first_of(", ", start) - start);
  }
  return "";
}

// Whether the Digest answer's response is the one for the password (RFC 2617: MD5 or
// MD5-sess, with qop auth or without qop).
inline bool DigestIsRight(const std::string& answer, const std::string& method, const std::string& password) {
  std::string ha1 = md5_hex(digest_param(answer, "username") + ":" + digest_param(answer, "realm") + ":" + password);
  // MD5-sess: HA1 over the raw user digest, the nonce and the cnonce the answer carries.
  if (strcasecmp(digest_param(answer, "algorithm").c_str(), "MD5-sess") == 0)
    ha1 = md5_hex(md5_raw(digest_param(answer, "username") + ":" + digest_param(answer, "realm") + ":" + password) +
                  ":" + digest_param(answer, "nonce") + ":" + digest_param(answer, "cnonce"));
  const std::string ha2 = md5_hex(method + ":" + digest_param(answer, "uri"));
  const std::string qop = digest_param(answer, "qop");
  const std::string expected =
      qop.empty() ? md5_hex(ha1 + ":" + digest_param(answer, "nonce") + ":" + ha2)
                  : md5_hex(ha1 + ":" + digest_param(answer, "nonce") + ":" + digest_param(answer, "nc") + ":" +
                            digest_param(answer, "cnonce") + ":" + qop + ":" + ha2);
  return !digest_param(answer, "response").empty() && expected == digest_param(answer, "response");
}

}  // namespace sm_test
