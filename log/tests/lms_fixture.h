// Catalogue files for tests, their CRC lines made by Python's zlib.crc32 so that the
// check is held against an independent implementation.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

class LmsFixtureDir {
 public:
  LmsFixtureDir() {
    std::string pattern = std::string(TEST_BINARY_DIR) + "/lmsXXXXXX";
    char* made = mkdtemp(&pattern[0]);
    if (made) dir_ = made;
  }
  ~LmsFixtureDir() {
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  LmsFixtureDir(const LmsFixtureDir&) = delete;
  LmsFixtureDir& operator=(const LmsFixtureDir&) = delete;

  const std::string& path() const { return dir_; }

  // Writes name with a CRC line for body; answers its path ("" on failure).
  std::string Write(const std::string& name, const std::string& body, bool lower = false) const {
    const std::string in = dir_ + "/" + name + ".body";
    const std::string out = dir_ + "/" + name;
    if (!Raw(in, body)) return "";
    const std::string cmd = "timeout 60 " PYTHON3_EXECUTABLE " '" TEST_SOURCE_DIR "/make_lms.py' '" +
                            in + "' '" + out + "'" + (lower ? " lower" : "");
    if (system(cmd.c_str()) != 0) return "";
    unlink(in.c_str());
    return out;
  }

  // Writes bytes as they are.
  static bool Raw(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
  }

  static std::string Read(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
  }

 private:
  std::string dir_;
};
