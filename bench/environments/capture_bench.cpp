// A session's managed command as a chatty child sees it: the time to run
// `seq` through the process manager (its output read from a pipe line by line
// into the rotated log file, the session's buffer and a live event per line)
// next to the same `seq` read from a pipe by a plain reader here that splits
// it into lines and appends them to a file, bare and in the log file's form
// (which holds about eight times the bytes). Both sides start the same child
// and read the same bytes through a pipe, in turn in one loop. And the stop
// of a command (its group and the processes carrying its tag) next to a kill
// and wait of a plain child. Both run in a program that adopts its orphans,
// as the application does. Ratios print at the end.

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/plain_child.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "environments/process_manager.hpp"
#include "platform/child_process.hpp"
#include "platform/process_group.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "time/clock.hpp"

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

using bench_support::Clock;
using bench_support::seconds_since;

std::uint64_t capture_plain(const std::filesystem::path& dir, bool stamped) {
  return bench_support::capture_into_file({.program = "seq", .args = {"1", std::to_string(kLines)}, .cwd = dir},
                                          dir / "plain.log", stamped);
}

// Each side's time per iteration, measured in the managed side's loop (A B
// A B, equally warm) and reported as the reference's run.
double g_plain_capture_seconds = 0;
double g_stamped_capture_seconds = 0;
double g_plain_stop_seconds = 0;

void BM_CaptureManaged(benchmark::State& state) {
  testing::TempDir dir;
  Ends ends;
  std::atomic<std::uint64_t> events{0};
  environments::ProcessManager manager(
      {.on_line = [&](const std::string&, const environments::LogLine&) { events.fetch_add(1); },
       .on_session_exited = [&](const std::string&) { ends.ended(); }});
  int runs = 0;
  double plain = 0;
  double stamped = 0;
  std::uint64_t plain_lines = 0;
  for (auto _ : state) {
    const std::string session = "s" + std::to_string(runs);
    manager.clear_logs(session);
    const auto start = Clock::now();
    auto started = manager.start({session,
                                  "chatty",
                                  {.program = "seq", .args = {"1", std::to_string(kLines)}, .cwd = dir.path()},
                                  dir.path() / "logs"});
    if (!started) std::abort();
    ends.wait_for(++runs);
    state.SetIterationTime(seconds_since(start));

    const auto plain_start = Clock::now();
    plain_lines += capture_plain(dir.path(), false);
    plain += seconds_since(plain_start);

    const auto stamped_start = Clock::now();
    plain_lines += capture_plain(dir.path(), true);
    stamped += seconds_since(stamped_start);
  }
  if (plain_lines != 2 * static_cast<std::uint64_t>(kLines) * state.iterations()) state.SkipWithError("lines lost");
  g_plain_capture_seconds = plain / static_cast<double>(state.iterations());
  g_stamped_capture_seconds = stamped / static_cast<double>(state.iterations());
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(runs),
                                                     benchmark::Counter::kIsRate);
  state.counters["events_dropped"] = static_cast<double>(manager.dropped_events());
}
BENCHMARK(BM_CaptureManaged)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CapturePlainPipe(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_plain_capture_seconds);
}
BENCHMARK(BM_CapturePlainPipe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CapturePlainPipeStamped(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_stamped_capture_seconds);
}
BENCHMARK(BM_CapturePlainPipeStamped)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A stop, from the call to the command's end with its output read, against
// SIGTERM to a plain child and its wait; the same program on both sides,
// each stopped once it sleeps.
void BM_StopManaged(benchmark::State& state) {
  testing::TempDir dir;
  environments::ProcessManager manager;
  double plain = 0;
  for (auto _ : state) {
    auto started = manager.start({"s", "sleeper", {.program = "sleep", .args = {"100"}, .cwd = dir.path()},
                                  dir.path() / "logs"});
    if (!started) std::abort();
    bench_support::wait_until_sleeping(manager.process_group("s", "sleeper"));
    const auto start = Clock::now();
    manager.stop("s", "sleeper");
    state.SetIterationTime(seconds_since(start));

    plain += bench_support::kill_and_wait_seconds({.program = "sleep", .args = {"100"}, .cwd = dir.path()});
  }
  g_plain_stop_seconds = plain / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StopManaged)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_StopPlain(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_plain_stop_seconds);
}
BENCHMARK(BM_StopPlain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The application adopts its descendants' orphans, and so finds what a
  // command left behind among them: so does this program.
  if (auto adopted = quaverlin::platform::make_child_subreaper(); !adopted) {
    std::fprintf(stderr, "%s\n", adopted.error().display().c_str());
    return 1;
  }
  quaverlin::bench::RatioReporter reporter;
  reporter
      .ratio("BM_CaptureManaged", "BM_CapturePlainPipe",
             "capture of seq through the process manager / a plain reader of the same pipe into a file (both in "
             "this process, seq a child of each)")
      .ratio("BM_CaptureManaged", "BM_CapturePlainPipeStamped",
             "capture of seq through the process manager / a plain reader writing the same log lines (each read's "
             "instant and the stream before every line)")
      .ratio("BM_StopManaged", "BM_StopPlain", "stop of a managed command / kill and wait of a plain child");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
