// A session's managed command as a chatty child sees it: the time to run
// `seq` through the process manager (its output read line by line into the
// rotated log file, the session's buffer and a live event per line) next to
// the same `seq` writing straight into a file, unobserved. And the stop of a
// command (its group and the processes carrying its tag) next to a kill and
// wait of a plain child. Ratios print at the end.

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "environments/process_manager.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quaverlin;

constexpr int kLines = 200000;

// Waits for the managed commands' ends, one notice per session.
struct Ends {
  void ended() {
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

void BM_CaptureManaged(benchmark::State& state) {
  testing::TempDir dir;
  Ends ends;
  std::atomic<std::uint64_t> events{0};
  environments::ProcessManager manager(
      {.on_line = [&](const std::string&, const environments::LogLine&) { events.fetch_add(1); },
       .on_session_exited = [&](const std::string&) { ends.ended(); }});
  int runs = 0;
  for (auto _ : state) {
    const std::string session = "s" + std::to_string(runs);
    manager.clear_logs(session);
    auto started = manager.start({session,
                                  "chatty",
                                  {.program = "seq", .args = {"1", std::to_string(kLines)}, .cwd = dir.path()},
                                  dir.path() / "logs"});
    if (!started) std::abort();
    ends.wait_for(++runs);
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(runs),
                                                     benchmark::Counter::kIsRate);
  state.counters["events_dropped"] = static_cast<double>(manager.dropped_events());
}
BENCHMARK(BM_CaptureManaged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureDirect(benchmark::State& state) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "direct.log").string();
  for (auto _ : state) {
    auto out = platform::run_process(
        {.program = "sh", .args = {"-c", "seq 1 " + std::to_string(kLines) + " > '" + file + "'"}});
    if (!out || !out->success()) std::abort();
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopManaged(benchmark::State& state) {
  testing::TempDir dir;
  environments::ProcessManager manager;
  for (auto _ : state) {
    state.PauseTiming();
    auto started = manager.start({"s", "sleeper", {.program = "sleep", .args = {"100"}, .cwd = dir.path()},
                                  dir.path() / "logs"});
    if (!started) std::abort();
    state.ResumeTiming();
    manager.stop("s", "sleeper");
  }
}
BENCHMARK(BM_StopManaged)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StopPlain(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto child = platform::ChildProcess::spawn({.program = "sleep", .args = {"100"}},
                                               {.in = platform::Stdio::null(), .out = platform::Stdio::null(),
                                                .err = platform::Stdio::null()});
    if (!child) std::abort();
    state.ResumeTiming();
    child->signal(SIGTERM);
    if (!child->wait()) std::abort();
  }
}
BENCHMARK(BM_StopPlain)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("capture of seq through the process manager / seq into a file", "BM_CaptureManaged/real_time",
          "BM_CaptureDirect/real_time");
    ratio("stop of a managed command / kill and wait of a plain child", "BM_StopManaged/real_time",
          "BM_StopPlain/real_time");
  }

 private:
  void ratio(const char* what, const std::string& ours, const std::string& reference) {
    const auto a = times_.find(ours);
    const auto b = times_.find(reference);
    if (a == times_.end() || b == times_.end()) return;
    std::printf("%s = %.2f\n", what, a->second / b->second);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
