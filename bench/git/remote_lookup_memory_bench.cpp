// Memory held after repeated remote lookups (the origin URL of a project, as
// status refreshes and fetches ask for it). The goal is growth that does not
// follow the number of lookups: with the library's own glob iterator each
// lookup kept about 74 KiB (1.5 GB after 20,000); what remains is allocator
// noise of a few hundred KiB whatever the count.

#include <benchmark/benchmark.h>

#include <fstream>

#include "environment/repository.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environment {
namespace {

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

void BM_origin_lookup_memory(benchmark::State& state) {
  testing::TempDir root;
  auto builder = testing::RepoBuilder::init(root.path() / "repo");
  builder.add_remote("origin", "https://origin.example/team/app.git");
  for (int i = 0; i < 20; ++i) builder.set_config("alias.a" + std::to_string(i), "status");
  auto repo = open_repository(builder.path());
  if (!repo) {
    state.SkipWithError("repository did not open");
    return;
  }
  const long before = resident_kib();
  std::int64_t lookups = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_origin_url(repo->get()));
    ++lookups;
  }
  state.counters["lookups"] = static_cast<double>(lookups);
  state.counters["grown_kib"] = static_cast<double>(resident_kib() - before);
}

BENCHMARK(BM_origin_lookup_memory)->Iterations(50'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quaverlin::environment
