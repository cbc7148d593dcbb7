// The memory a checkpoint takes for the terminal output since the last one:
// tapes of 100 MB and 200 MB (what a terminal's capture leaves, a file),
// each saved into a checkpoint, and the same tape offered to a checkpoint
// that is refused ("No changes to capture"). Peak resident growth is
// measured from the kernel's high-water mark, reset before each step.
// Goals: the growth stays within a small constant of the largest chunk
// (99 MiB) whatever the tape (200 MB over 100 MB near 1x), and a refused
// checkpoint grows by next to nothing.
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSessionId = "22222222-3333-4444-5555-666666666666";
constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/self/status in kB.
double status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// Resets the high-water mark to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Terminal output as the recording writer writes it: one event a line.
void write_tape(const fs::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "{\"version\": 2, \"width\": 120, \"height\": 40, \"timestamp\": 1700000000}\n";
  const std::string payload(96, 'Q');
  std::size_t written = 0;
  for (std::size_t i = 0; written < bytes; ++i) {
    const std::string line = "[" + std::to_string(i) + ".5, \"o\", \"" + payload + "\"]\n";
    out << line;
    written += line.size();
  }
}

struct Figures {
  double growth_mib = 0;
};
std::map<std::string, Figures> g_figures;

struct Session {
  SubstrateProject project;
  std::string sid = project.create_session(std::string(kSessionId));
  fs::path worktree = project.worktree(sid);
  int saved = 0;

  // Peak growth of one checkpoint offered `tape`, in MiB; `change` edits
  // the worktree first (else the checkpoint is refused).
  double checkpoint(const std::optional<fs::path>& tape, bool change) {
    if (change) write_file(worktree / "work.txt", "step " + std::to_string(++saved));
    checkpoint::CheckpointRequest request;
    request.worktree = worktree;
    request.session_id = std::string(kSessionId);
    request.title = "step " + std::to_string(saved);
    request.recording = tape;
    reset_peak();
    const double before = status_kib("VmRSS");
    auto row = checkpoint::substrate_create_checkpoint(request);
    const double peak = status_kib("VmHWM");
    if (change && !row) throw std::runtime_error(row.error().display());
    if (!change && row) throw std::runtime_error("an unchanged worktree was checkpointed");
    return (peak - before) / 1024.0;
  }
};

void BM_CheckpointTapePeak(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const bool refused = state.range(1) != 0;
  Session session;
  session.checkpoint(std::nullopt, true);  // the first capture reads every file
  const fs::path tape = session.project.temp / "tape.cast";
  write_tape(tape, megabytes * 1000 * 1000);
  double growth = 0;
  for (auto _ : state) growth = session.checkpoint(tape, !refused);
  state.counters["peak_growth_MiB"] = growth;
  g_figures[std::to_string(megabytes) + (refused ? "/refused" : "")] = {growth};
  fs::remove(tape);
}
BENCHMARK(BM_CheckpointTapePeak)
    ->Args({100, 0})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::testing

int main(int argc, char** argv) {
  using quaverlin::substrate::testing::g_figures;
  quaverlin::bench::RatioReporter reporter;
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    const double chunk = static_cast<double>(quaverlin::substrate::zorv::kRecordingChunkLimit) / (1024.0 * 1024.0);
    for (const auto& [name, figures] : g_figures) {
      std::printf("checkpoint peak growth, %s MB tape: %.1f MiB = %.2fx the largest chunk (%.0f MiB)\n", name.c_str(),
                  figures.growth_mib, figures.growth_mib / chunk, chunk);
    }
    if (g_figures.contains("100") && g_figures.contains("200")) {
      std::printf("checkpoint peak growth, 200 MB tape / 100 MB tape: %.2fx\n",
                  g_figures["200"].growth_mib / g_figures["100"].growth_mib);
    }
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
