#pragma once
// The end of every benchmark program: the usual console table, then each
// measured figure over its reference run in the same program (git, sqlite3,
// nginx, a bare write...), one line a pair:
//
//   quaverlin::bench::RatioReporter reporter;
//   reporter.ratio("BM_CloneRepository", "BM_GitCloneBare", "clone_repository / git clone --bare");
//   return quaverlin::bench::run_benchmarks(argc, argv, reporter);
//
// A benchmark is named as Google Benchmark names its run, without the
// suffixes it adds ("/iterations:3", "/real_time", "/manual_time",
// "/min_time:2.000"): "BM_Inserts/8" names the run "BM_Inserts/8/real_time".

#include <benchmark/benchmark.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaverlin::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The table in colour only on a terminal, so that a saved run reads plain.
  RatioReporter();

  // Prints "<label>: <ours / reference>x (<ours' time> vs <reference's>)"
  // (the label defaults to "<ours> / <reference>"), or nothing when either
  // did not run.
  RatioReporter& ratio(std::string ours, std::string reference, std::string label = {});
  // Lines of the program's own (a latency, a goal), printed after the ratios.
  RatioReporter& then(std::function<void(const RatioReporter&)> print);

  // Seconds per iteration of the first run the name names (real time, or the
  // time the benchmark measured itself), if it ran without an error.
  [[nodiscard]] std::optional<double> seconds(std::string_view name) const;
  // The same, 0 when it did not run.
  [[nodiscard]] double seconds_or_zero(std::string_view name) const { return seconds(name).value_or(0.0); }

  // Whether a benchmark stopped with an error.
  [[nodiscard]] bool failed() const { return !failed_.empty(); }

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  struct Pair {
    std::string ours;
    std::string reference;
    std::string label;
  };
  std::vector<std::pair<std::string, double>> runs_;
  std::vector<Pair> pairs_;
  std::vector<std::function<void(const RatioReporter&)>> extras_;
  std::vector<std::string> failed_;
};

// Initialize, run what the command line selects through `reporter`, shut
// down; the exit code of the program: 1 when a benchmark failed or none ran.
// The allocator is set up first, as the program sets it up.
int run_benchmarks(int argc, char** argv, RatioReporter& reporter);

}  // namespace quaverlin::bench
