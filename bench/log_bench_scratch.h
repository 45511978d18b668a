// The scratch folder of the log benchmarks and their check that no line was dropped:
// a writer's lines are counted in the files after each iteration, so that a writer that
// loses lines fails the run instead of looking fast. Include in one source of a program.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace log_bench {

// What every benchmark line carries and no other line does.
const char kMarker[] = " call-id ";

// A temporary folder for the whole run, removed when the program ends.
class Scratch {
 public:
  explicit Scratch(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return m_path; }

  // Lines of the folder's files (sub-folders included) that carry the marker; then
  // empties the folder.
  long CountAndClear() const {
    long lines = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_path, ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line))
        if (line.find(kMarker) != std::string::npos) ++lines;
    }
    for (const auto& e : std::filesystem::directory_iterator(m_path, ec)) std::filesystem::remove_all(e.path(), ec);
    return lines;
  }

 private:
  std::string m_path;
};

// Pauses the clock, checks that the iteration left the expected lines in the folder
// and clears it; false (the run marked failed) when it did not.
inline bool CheckLines(benchmark::State& state, const Scratch& scratch, long expected) {
  state.PauseTiming();
  const long lines = scratch.CountAndClear();
  if (lines != expected) {
    state.SkipWithError(
        ("lines in the file: " + std::to_string(lines) + ", expected " + std::to_string(expected)).c_str());
    return false;
  }
  state.ResumeTiming();
  return true;
}

}  // namespace log_bench
