// The TLS tests' certificates: the stack's own certificate script run once per build
// folder.
#pragma once
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace sm_test {

// The CA and the certificate for 127.0.0.1 and localhost, made once per build folder
// by the stack's own certificate script; the path of one of its files.
inline std::string tls_file(const char* name) {
  static std::string dir;
  if (dir.empty()) {
    const std::string d = std::string(TEST_BINARY_DIR) + "/ks_tls";
    const std::string cmd = "mkdir -p '" + d + "' && cd '" + d + "' && (flock 9; [ -f done ] || sh '" +
                            TEST_SOURCE_DIR + "/../../../sip/stack/tests/cl2_tls_material.sh' >/dev/null 2>&1) 9>lock";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make the test certificates";
    dir = d;
  }
  return dir + "/" + name;
}

}  // namespace sm_test
