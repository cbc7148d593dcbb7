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
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  for (const char* size : {"0", "1024"}) {
    reporter.ratio(std::string("BM_SpawnPlatform/resident_mib:") + size, std::string("BM_SpawnFork/resident_mib:") + size,
                   std::string("resident ") + size + " MiB: spawn / fork");
  }
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
