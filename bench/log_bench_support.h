// What the log benchmarks share: the values of their sample line, a scratch folder for
// the files, and the check after each iteration that counts the lines in them, so that
// a writer that loses lines fails the run instead of looking fast.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace log_bench {

// Lines each writer writes in one iteration, and the iterations of a repetition.
const int kLines = 100000;
const int kIterations = 5;

// The values of the typical endpoint line every log benchmark writes: a call leg's
// request with its target and dialog.
const char kMethod[] = "INVITE";
const char kUser[] = "1001";
const char kHost[] = "10.0.0.1";
const int kPort = 5060;
const char kCallId[] = "8c7e3f0a41d94b2e9f6a1c5d7b2e8f90@10.0.0.2";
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

// Lines per second as the benchmark's item rate.
inline void Finish(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations()) * kLines); }

// Three repetitions each, reported as mean, median and spread: the machine is shared.
// In wall time, since threaded writers work off the measuring thread.
inline void Repeated(benchmark::internal::Benchmark* b) {
  b->Iterations(kIterations)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace log_bench
