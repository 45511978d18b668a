// Catalogue files for tests, their CRC lines made by Python's zlib.crc32 so that the
// check is held against an independent implementation.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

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

  struct File {
    std::string name;
    std::string body;
    bool lower;  // hex digits of the CRC line in lower case
  };

  // Writes every file with a CRC line for its body, in one run of Python (its start
  // is slow on a loaded machine); false on failure.
  bool Write(const std::vector<File>& files) const {
    std::string cmd = "timeout 120 " PYTHON3_EXECUTABLE " '" TEST_SOURCE_DIR "/make_lms.py'";
    for (const File& f : files) {
      const std::string in = dir_ + "/" + f.name + ".body";
      if (!Raw(in, f.body)) return false;
      cmd += " '" + in + "' '" + dir_ + "/" + f.name + "' " + (f.lower ? "lower" : "upper");
    }
    if (system(cmd.c_str()) != 0) return false;
    for (const File& f : files) unlink((dir_ + "/" + f.name + ".body").c_str());
    return true;
  }

  // One file; answers its path ("" on failure).
  std::string Write(const std::string& name, const std::string& body, bool lower = false) const {
    return Write({{name, body, lower}}) ? dir_ + "/" + name : "";
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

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
