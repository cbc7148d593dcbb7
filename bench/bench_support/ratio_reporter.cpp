#include "bench_support/ratio_reporter.hpp"

#include "bench_support/kept_fixture.hpp"
#include "platform/memory_return.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace quaverlin::bench {

namespace {

// "BM_X" names "BM_X", "BM_X/iterations:3" and "BM_X/8/real_time";
// "BM_X/8" names the last alone.
bool names(std::string_view name, std::string_view run) {
  return run == name || (run.starts_with(name) && run.size() > name.size() && run[name.size()] == '/');
}

// A duration in the unit that reads best.
std::string readable(double seconds) {
  if (seconds < 1e-3) return fmt::format("{:.1f} us", seconds * 1e6);
  if (seconds < 10) return fmt::format("{:.1f} ms", seconds * 1e3);
  return fmt::format("{:.1f} s", seconds);
}

}  // namespace

RatioReporter::RatioReporter()
    : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

RatioReporter& RatioReporter::ratio(std::string ours, std::string reference, std::string label) {
  if (label.empty()) label = ours + " / " + reference;
  pairs_.push_back(Pair{std::move(ours), std::move(reference), std::move(label)});
  return *this;
}

RatioReporter& RatioReporter::then(std::function<void(const RatioReporter&)> print) {
  extras_.push_back(std::move(print));
  return *this;
}

std::optional<double> RatioReporter::seconds(std::string_view name) const {
  for (const auto& [run, value] : runs_) {
    if (names(name, run)) return value;
  }
  return std::nullopt;
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
    // Aggregates (mean, median...) and failed runs carry no figure of their own.
    if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
    runs_.emplace_back(run.benchmark_name(), run.real_accumulated_time / static_cast<double>(run.iterations));
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  for (const auto& pair : pairs_) {
    const auto ours = seconds(pair.ours);
    const auto reference = seconds(pair.reference);
    if (!ours || !reference || *reference <= 0) continue;
    std::fputs(fmt::format("{}: {:.2f}x ({} vs {})\n", pair.label, *ours / *reference, readable(*ours),
                           readable(*reference))
                   .c_str(),
               stdout);
  }
  for (const auto& print : extras_) print(*this);
  // A benchmark that broke says so last, where a run's reader looks.
  for (const auto& failure : failed_) std::fputs(fmt::format("FAILED {}\n", failure).c_str(), stdout);
  std::fflush(stdout);
}

namespace {

std::vector<std::function<void()>>& kept_fixture_ends() {
  static std::vector<std::function<void()>> ends;
  return ends;
}

}  // namespace

void end_with_kept_fixtures(std::function<void()> end) { kept_fixture_ends().push_back(std::move(end)); }

void end_kept_fixtures() {
  auto& ends = kept_fixture_ends();
  while (!ends.empty()) {
    auto end = std::move(ends.back());
    ends.pop_back();
    end();
  }
}

int run_benchmarks(int argc, char** argv, RatioReporter& reporter) {
  // The allocator set up as the program sets it up, so that what is
  // measured is what the program does.
  platform::configure_memory_return();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  end_kept_fixtures();
  // A broken benchmark (an error, or a filter that matches none) fails the
  // program, so that a run of them all catches it.
  return ran == 0 || reporter.failed() ? 1 : 0;
}

}  // namespace quaverlin::bench
