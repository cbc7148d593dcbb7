// A session's managed command as a chatty child sees it: the time to run
// `seq` through the process manager (its output read from a pipe line by line
// into the rotated log file, the session's buffer and a live event per line)
// next to the same `seq` read from a pipe by a plain reader here that splits
// it into lines and appends them to a file. Both sides start the same child
// and read the same bytes through a pipe. And the stop of a command (its
// group and the processes carrying its tag) next to a kill and wait of a
// plain child. Both run in a program that adopts its orphans, as the
// application does. Ratios print at the end.

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
#include "environments/process_manager.hpp"
#include "platform/child_process.hpp"
#include "platform/process_group.hpp"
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

// The reference: the child's output through a pipe, read in large chunks and
// written line by line into a file.
void BM_CapturePlainPipe(benchmark::State& state) {
  testing::TempDir dir;
  const auto file = dir.path() / "plain.log";
  std::uint64_t lines = 0;
  for (auto _ : state) {
    auto child = platform::ChildProcess::spawn(
        {.program = "seq", .args = {"1", std::to_string(kLines)}, .cwd = dir.path()},
        {.in = platform::Stdio::null(), .out = platform::Stdio::pipe(), .err = platform::Stdio::null()});
    if (!child) std::abort();
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) std::abort();
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t begin = 0;
      for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::fwrite(pending.data() + begin, 1, end - begin + 1, out);
        ++lines;
      }
      pending.erase(0, begin);
    }
    std::fclose(out);
    if (!child->wait()) std::abort();
  }
  if (lines != static_cast<std::uint64_t>(kLines) * state.iterations()) state.SkipWithError("lines lost");
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CapturePlainPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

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
      .ratio("BM_StopManaged", "BM_StopPlain", "stop of a managed command / kill and wait of a plain child");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
