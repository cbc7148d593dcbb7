// Terminal output throughput: bytes from a program on a pty through the output
// reader, the recording writer and the events, against `cat` of the same bytes
// through a bare pty read loop. Also reports the peak memory of a run of 1 GiB.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support/kept_fixture.hpp"
#include "bench_support/ratio_reporter.hpp"

#include "events/event_emitter.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"

namespace {

using namespace quaverlin;

constexpr std::size_t kPayloadBytes = 32 * 1024 * 1024;

const std::filesystem::path& payload_file() {
  static quaverlin::testing::TempDir* dir = &quaverlin::bench::kept_fixture<quaverlin::testing::TempDir>();
  static const std::filesystem::path path = [] {
    const auto file = dir->path() / "payload.txt";
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 200; ++i) line += static_cast<char>('a' + i % 26);
    line += "\r\n";
    for (std::size_t written = 0; written < kPayloadBytes; written += line.size()) out << line;
    return file;
  }();
  return path;
}

// `cat file` on a bare pty, its output read and dropped; the bytes read.
std::size_t cat_through_bare_pty(const std::filesystem::path& file) {
  std::size_t total = 0;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl("/bin/cat", "cat", file.c_str(), nullptr);
    ::_exit(127);
  }
  std::vector<char> buffer(4096);
  while (true) {
    const ssize_t got = ::read(master, buffer.data(), buffer.size());
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return total;
}

// The reference alone.
void BM_CatThroughBarePty(benchmark::State& state) {
  const auto file = payload_file();
  std::size_t total = 0;
  for (auto _ : state) total += cat_through_bare_pty(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// Runs `cat file` in a recorded session terminal and waits for its end.
void run_recorded(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& data_dir) {
  events::EventEmitter emitter;
  terminal::PtyManager manager;
  manager.set_app(&emitter);
  auto exits = emitter.bus().subscribe();
  terminal::PtySpawnRequest request;
  request.data_dir = data_dir;
  request.session_id = "bench";
  request.command = program;
  request.command_line = {program, args, "/", {{"PATH", "/usr/bin:/bin"}}};
  request.agent_type = "shell";
  if (!manager.spawn(request)) std::abort();
  while (true) {
    auto got = exits.recv_for(std::chrono::seconds(60));
    if (got.is_event() && got.event().event == "pty:exit:bench") break;
    if (got.kind() == events::Received::Kind::empty) std::abort();
  }
  (void)manager.kill("bench");
  return;
}

void BM_CatThroughSessionTerminal(benchmark::State& state) {
  const auto file = payload_file();
  quaverlin::testing::TempDir data;
  const auto size = std::filesystem::file_size(file);
  std::size_t total = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration terminal_time{};
  Clock::duration reference_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    run_recorded("/bin/cat", {file.string()}, data.path());
    terminal_time += Clock::now() - start;
    total += size;
    state.PauseTiming();
    std::filesystem::remove_all(data.path() / "recordings");
    // The reference in the same run: `cat` of the same bytes on a bare pty.
    const auto reference_start = Clock::now();
    benchmark::DoNotOptimize(cat_through_bare_pty(file));
    reference_time += Clock::now() - reference_start;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  // Throughput of the session terminal as a share of the bare pty's (goal: at least 0.5).
  state.counters["ratio_vs_cat"] =
      std::chrono::duration<double>(reference_time).count() / std::chrono::duration<double>(terminal_time).count();
}

long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

// The resident size every 50 ms while `run` runs; gives the samples' median
// and their largest.
template <class Run>
std::pair<double, double> sample_rss(Run run) {
  std::vector<long> samples;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      samples.push_back(rss_kib("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  run();
  done = true;
  sampler.join();
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {0, 0};
  return {static_cast<double>(samples[samples.size() / 2]), static_cast<double>(samples.back())};
}

// One GiB of output: the resident size while it flows must stay where a run
// of 16 MiB leaves it.
void BM_OneGibibyteMemory(benchmark::State& state) {
  quaverlin::testing::TempDir data;
  for (auto _ : state) {
    const auto small = sample_rss(
        [&] { run_recorded("/bin/sh", {"-c", "head -c 16777216 /dev/zero | tr '\\0' x"}, data.path()); });
    const auto large = sample_rss(
        [&] { run_recorded("/bin/sh", {"-c", "head -c 1073741824 /dev/zero | tr '\\0' x"}, data.path()); });
    state.counters["rss_median_16MiB_KiB"] = small.first;
    state.counters["rss_median_1GiB_KiB"] = large.first;
    state.counters["rss_max_16MiB_KiB"] = small.second;
    state.counters["rss_max_1GiB_KiB"] = large.second;
    // Flat memory: what 1 GiB costs beyond 16 MiB (should be near 0).
    state.counters["rss_growth_KiB"] = large.second - small.second;
    std::filesystem::remove_all(data.path() / "recordings");
  }
}

BENCHMARK(BM_CatThroughBarePty)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CatThroughSessionTerminal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OneGibibyteMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_CatThroughSessionTerminal", "BM_CatThroughBarePty",
                 "session terminal / cat through a bare pty read loop, the same bytes");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
