// Stands in for libFuzzer where clang is missing: replays every file of the folders (or
// the files) given, under the build's sanitizers, through the target's entry point.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());  // its own size, for the sanitizers
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] == '-') continue;  // libFuzzer's options
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      count += replay(arg);
      continue;
    }
    DIR* dir = opendir(arg.c_str());
    if (!dir) continue;
    while (dirent* e = readdir(dir)) {
      std::string path = arg + "/" + e->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) count += replay(path);
    }
    closedir(dir);
  }
  printf("replayed %d inputs\n", count);
  return count > 0 ? 0 : 1;
}
