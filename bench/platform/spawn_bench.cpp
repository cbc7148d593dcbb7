// Starting a child as the application grows: the platform's spawn (which
// borrows the application's memory until the child execs) next to a plain
// fork and exec, the way children were started before, with the application
// holding nothing extra and then 1 GiB of touched memory. Fork copies the
// page tables of everything resident, so its time grows with the
// application; the platform's spawn should stay flat. Ratios print at the end.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/child_process.hpp"
#include "platform/executables.hpp"

namespace {

using namespace quaverlin;

// Memory the application holds while children start, in MiB.
void hold_resident(std::int64_t mib) {
  static std::unique_ptr<char[]> held;
  static std::int64_t held_mib = 0;
  if (held_mib == mib) return;
  held.reset();
  held_mib = mib;
  if (mib == 0) return;
  const auto bytes = static_cast<std::size_t>(mib) * 1024 * 1024;
  held = std::make_unique<char[]>(bytes);
  std::memset(held.get(), 1, bytes);  // touched, so it is resident
  benchmark::DoNotOptimize(held.get());
}

const std::string& true_path() {
  static const std::string path = [] {
    auto found = platform::find_executable_in("true", "/usr/bin:/bin");
    if (!found) std::abort();
    return found->string();
  }();
  return path;
}

void BM_SpawnPlatform(benchmark::State& state) {
  hold_resident(state.range(0));
  const platform::ProcessSpec spec{.program = true_path()};
  for (auto _ : state) {
    auto child = platform::ChildProcess::spawn(
        spec, platform::ChildStdio{.out = platform::Stdio::null(), .err = platform::Stdio::null()});
    if (!child || !child->wait()) std::abort();
  }
}
BENCHMARK(BM_SpawnPlatform)->ArgName("resident_mib")->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SpawnFork(benchmark::State& state) {
  hold_resident(state.range(0));
  const std::string& path = true_path();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    if (pid < 0) std::abort();
    int raw = 0;
    ::waitpid(pid, &raw, 0);
  }
}
BENCHMARK(BM_SpawnFork)->ArgName("resident_mib")->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Console output as usual, then each platform figure over its fork reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"0", "1024"}) {
      const auto platform = times_.find(std::string("BM_SpawnPlatform/resident_mib:") + size + "/real_time");
      const auto fork = times_.find(std::string("BM_SpawnFork/resident_mib:") + size + "/real_time");
      if (platform == times_.end() || fork == times_.end()) continue;
      std::printf("resident %s MiB: spawn %.0f us, fork %.0f us, spawn/fork = %.3f\n", size, platform->second,
                  fork->second, platform->second / fork->second);
    }
  }

 private:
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
