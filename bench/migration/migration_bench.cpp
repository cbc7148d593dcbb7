// Migrating one legacy session whose checkpoints form a linear chain (125
// and 500 checkpoints, each changing one of 50 files) against one
// `git add && git commit` per checkpoint of the same file changes in a
// clone of the same repository, both in the same loop, equally warm.
// Since that reference is a process per commit while the migration is one
// call, two more pairs hold the same chain: the tool run as a user runs it
// (its own program, a process for the whole run) against `git fast-import`
// writing the same commits in one process.
// Goals: the migration's time per checkpoint stays flat from 125 to 500
// (each tree is made from its parent's, not rebuilt, and the payloads of the
// chain are built in one scratch folder, not one made and removed for each),
// in wall time and in processor time, and it is not slower
// than git committing the same changes.
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
#include "legacy_fixture.hpp"
#include "platform/process.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"
#include "time/clock.hpp"
#include <fstream>

namespace quaverlin::migration::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSession = "88888888-8888-4888-8888-888888888888";

std::string file_of(int n) { return "src/file" + std::to_string(n % 50) + ".txt"; }
std::string content_of(int n) { return "checkpoint " + std::to_string(n) + "\n" + std::string(2000, 'x') + "\n"; }

void populate(LegacyFixture& f, int checkpoints) {
  f.add_session({.id = kSession, .title = "Long chain", .branch_name = "work/long"});
  for (int c = 0; c < checkpoints; ++c) {
    std::optional<std::string> parent;
    if (c > 0) parent = "cp" + std::to_string(c - 1);
    f.add_checkpoint(kSession, {.id = "cp" + std::to_string(c), .parent = parent,
                                .created_at = time::format_rfc3339(time::from_unix_seconds(1'700'000'000 + c)),
                                .operations = "[{\"op\":\"Add\",\"path\":\"" + file_of(c) + "\",\"content\":\"" +
                                              base64(content_of(c)) + "\"}]"});
  }
}

std::map<int, double> g_git_seconds;
// The processor time the migration itself takes (all threads of this
// process): on a shared machine its wall time also holds the waits for a
// busy disk, its processor time only its own work.
std::map<int, double> g_cpu_seconds;

double process_cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_MigrateChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double git = 0;
  double cpu = 0;
  for (auto _ : state) {
    LegacyFixture f;
    populate(f, n);
    if (f.run({"scan"}).status != 0) throw std::runtime_error("scan failed");
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    const auto run = f.run({"migrate", "--resume"});
    const auto took = Clock::now() - start;
    cpu += process_cpu_seconds() - cpu_start;
    if (run.status != 0 || run.out.find("  failed") != std::string::npos) {
      throw std::runtime_error("migrate failed: " + run.out + run.err);
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());

    quaverlin::testing::TempDir dir;
    const auto work = dir / "work";
    quaverlin::testing::run_git(dir.path(), {"clone", "-q", "--", f.bare.string(), work.string()});
    const auto git_start = Clock::now();
    for (int c = 0; c < n; ++c) {
      std::filesystem::create_directories((work / file_of(c)).parent_path());
      std::ofstream(work / file_of(c), std::ios::binary) << content_of(c);
      quaverlin::testing::run_git(work, {"add", "--", file_of(c)});
      quaverlin::testing::run_git(work, {"commit", "-q", "-m", "checkpoint " + std::to_string(c)});
    }
    git += std::chrono::duration<double>(Clock::now() - git_start).count();
  }
  g_git_seconds[n] = git / static_cast<double>(state.iterations());
  g_cpu_seconds[n] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MigrateChain)->Arg(125)->Arg(500)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GitCommitPerCheckpoint(benchmark::State& state) {
  const double seconds = g_git_seconds[static_cast<int>(state.range(0))];
  for (auto _ : state) state.SetIterationTime(seconds);
}
BENCHMARK(BM_GitCommitPerCheckpoint)->Arg(125)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same chain as one fast-import stream: a commit per checkpoint on one
// branch, each giving its one file's new bytes.
std::string fast_import_stream(int checkpoints) {
  std::string out;
  for (int c = 0; c < checkpoints; ++c) {
    const std::string message = "checkpoint " + std::to_string(c);
    const std::string content = content_of(c);
    out += "commit refs/heads/chain\ncommitter Bench <bench@example.test> " + std::to_string(1'700'000'000 + c) +
           " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
    if (c == 0) out += "from refs/heads/main\n";
    out += "M 100644 inline " + file_of(c) + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  return out;
}

std::map<int, double> g_fast_import_seconds;

void BM_MigrateChainProgram(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double fast_import = 0;
  for (auto _ : state) {
    LegacyFixture f;
    populate(f, n);
    if (f.run({"scan"}).status != 0) throw std::runtime_error("scan failed");
    platform::ProcessSpec tool;
    tool.program = QUAVERLIN_MIGRATE_PROGRAM;
    tool.args = {"migrate", "--resume"};
    tool.timeout = std::chrono::minutes(10);
    const auto start = Clock::now();
    const auto run = platform::run_process(tool);
    const auto took = Clock::now() - start;
    if (!run || !run->success() || run->stdout_text.find("  failed") != std::string::npos) {
      state.SkipWithError(("the migration program failed: " + (run ? run->stdout_text + run->stderr_text : run.error().text())).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());

    quaverlin::testing::TempDir dir;
    const auto work = dir / "work.git";
    quaverlin::testing::run_git(dir.path(), {"clone", "-q", "--bare", "--", f.bare.string(), work.string()});
    platform::ProcessSpec import;
    import.program = "git";
    import.args = {"--git-dir", work.string(), "fast-import", "--quiet"};
    import.stdin_text = fast_import_stream(n);
    const auto import_start = Clock::now();
    const auto imported = platform::run_process(import);
    fast_import += std::chrono::duration<double>(Clock::now() - import_start).count();
    if (!imported || !imported->success()) {
      state.SkipWithError(("git fast-import failed: " + (imported ? imported->stderr_text : imported.error().text())).c_str());
      return;
    }
  }
  g_fast_import_seconds[n] = fast_import / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MigrateChainProgram)->Arg(125)->Arg(500)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GitFastImport(benchmark::State& state) {
  const double seconds = g_fast_import_seconds[static_cast<int>(state.range(0))];
  for (auto _ : state) state.SetIterationTime(seconds);
}
BENCHMARK(BM_GitFastImport)->Arg(125)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::migration::testing

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_MigrateChain/125", "BM_GitCommitPerCheckpoint/125",
                 "migrate 125-checkpoint chain / one git commit per checkpoint");
  reporter.ratio("BM_MigrateChain/500", "BM_GitCommitPerCheckpoint/500",
                 "migrate 500-checkpoint chain / one git commit per checkpoint");
  for (const char* n : {"125", "500"}) {
    reporter.ratio(std::string("BM_MigrateChainProgram/") + n, std::string("BM_GitFastImport/") + n,
                   std::string("the migration program on a ") + n + "-checkpoint chain / git fast-import of the same commits");
  }
  reporter.then([](const quaverlin::bench::RatioReporter& r) {
    const double small = r.seconds_or_zero("BM_MigrateChain/125") / 125;
    const double large = r.seconds_or_zero("BM_MigrateChain/500") / 500;
    if (small > 0 && large > 0) {
      std::printf("migration time per checkpoint, 500-chain / 125-chain: %.2fx (linear: 1.00x)\n", large / small);
    }
    const auto& cpu = quaverlin::migration::testing::g_cpu_seconds;
    const double cpu_small = cpu.contains(125) ? cpu.at(125) / 125 : 0;
    const double cpu_large = cpu.contains(500) ? cpu.at(500) / 500 : 0;
    if (cpu_small > 0 && cpu_large > 0) {
      std::printf("migration processor time per checkpoint, 500-chain / 125-chain: %.2fx (linear: 1.00x)\n",
                  cpu_large / cpu_small);
    }
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
