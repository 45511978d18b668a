// Shared helpers of the SDP tests: a log capture, the local addresses, body files.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common2/src/base/cmn_log.h"
#include "core/ks_local_address.h"
#include "signalling/SmSDP.h"
#include "signalling/sipconn_glue.h"

namespace sdptest {

// Gives the SDP tests a log they can search and a fixed local address. SetUp empties this shared
// string before installing capture as the log callback, capture appends each formatted message to
// it, and logged searches it until the next SetUp.
inline std::string& log_text() {
  static std::string text;
  return text;
}

inline int capture(void*, int, const char* format, va_list args) {
  char buffer[4096];
  // Messages are cut at 4095 characters, so a test cannot find text beyond that.
  vsnprintf(buffer, sizeof buffer, format, args);
  log_text() += buffer;
  return 0;
}

inline std::string body(const char* name) {
  // A file that cannot be opened yields an empty string, not a test failure.
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/sdp/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline SmSDP* parse(const std::string& text, int mode) { return SmSDP::Parse(text.data(), static_cast<int>(text.size()), mode); }

class SdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_text().clear();
    cmn_set_log_callback(nullptr, capture);
    ks_set_ip_version_preference(46);
    sipconn_local[0].rtp.Resolve(4, "192.0.2.1", false);
    sipconn_local[0].rtp_text = "192.0.2.1";
  }
  void TearDown() override { cmn_test::log_reset(); }
  bool logged(const char* text) const { return log_text().find(text) != std::string::npos; }
};

}  // namespace sdptest
