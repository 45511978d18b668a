// Fuzz target: a configuration file read (format detection, the sectioned and the word
// format), printed and written back. A sectioned file written back reads as the same
// configuration, and writing that again gives the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "common2/src/base/conf_file.h"
#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "common2/src/base/xkvlist.h"

namespace {

// Created once per process and shared by all inputs, which overwrite the same files. Without a
// directory of its own it falls back to /tmp.
std::string folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/conf_fuzz.XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
  return dir;
}

void put(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  // Going on would read the file of an earlier input and blame the wrong bytes.
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

std::string printed() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  conf_print(f);
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

// As the reader decides: the first line that is neither blank nor a comment opens a
// section.
bool is_sectioned(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(data + pos, '\n', size - pos));
    size_t end = nl ? static_cast<size_t>(nl - data) : size;
    std::string line(reinterpret_cast<const char*>(data + pos), end - pos);
    // The text of a line ends at its first NUL, as in the reader: "#\0[" is a comment.
    line.resize(strnlen(line.c_str(), line.size()));
    size_t last = line.find_last_not_of(" \t\r");
    line.resize(last == std::string::npos ? 0 : last + 1);
    size_t first = line.find_first_not_of(" \t");
    // Moved on before the continue below, or a blank or comment line would be looked at forever.
    pos = end + 1;
    if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
    return line[first] == '[';
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = folder() + "/in.cfg", out = folder() + "/out.cfg", again = folder() + "/again.cfg";
  put(in, data, size);
  conf_free();
  if (read_config_from_file(in.c_str()) != 0) {
    // A syntax error can leave the sections read before it, which must not leak into the next
    // input.
    conf_free();
    return 0;
  }
  const bool sectioned = is_sectioned(data, size);
  // Reads through each lookup without checking the answers. The inner loop ends even with repeated
  // names, because the module's cursor, not the name, marks the position.
  for (int i = 0; const char* s = conf_section_at(i); ++i) {
    XKVList* l = conf_get_section_list(s);
    xkvlist_free(l);
    for (const char* o = conf_next_option(s, nullptr); o; o = conf_next_option(s, o)) (void)conf_get_option(s, o);
  }
  std::string first_print = printed();
  FUZZ_CHECK(conf_write_file(out.c_str()) == 0, "write");
  // Emptied so that the second read has to rebuild the list from the written file alone.
  conf_free();
  std::string written = slurp(out);
  int r = read_config_from_file(out.c_str());
  // Input in the word format is written and read once more, but its result is not compared.
  if (sectioned && r == 0) {
    // The print includes comments, so losing or moving one is noticed as well as a changed option.
    FUZZ_CHECK(printed() == first_print, "%s\n---\n%s", first_print.c_str(), printed().c_str());
    FUZZ_CHECK(conf_write_file(again.c_str()) == 0, "write again");
    FUZZ_CHECK(slurp(again) == written, "written twice differs");
  }
  conf_free();
  return 0;
}
