// A pull request's review data read (detail, files, checks, threads) as the
// review screen asks for it, on the HTTPS forge stand-in: with the forge
// resolution and the user name kept between reads, against the same read
// with both dropped before each one (every read resolves the project's forge
// and asks the user name again). Both runs share the transport and its
// connections, so they are equally warm.

#include <string>

#include <benchmark/benchmark.h>

#include "bench_support/pull_request_forge.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "forge/forge_site.hpp"
#include "forge_commands/forge_caches.hpp"
#include "forge_commands/pull_request_commands.hpp"

namespace quaverlin::bench {
namespace {


const std::string& kRepo = kPullRequestRepo;


PullRequestForge& forge() {
  static PullRequestForge instance;
  return instance;
}

void read_review_data(benchmark::State& state, bool keep) {
  auto& f = forge();
  const auto caches = forge_commands::forge_caches(f.app.state());
  // One read first, so the connections are open for both runs alike.
  (void)forge_commands::load_pr_review_data(f.app.state(), f.app.project_id(), 7);
  for (auto _ : state) {
    if (!keep) caches->forget_all();
    auto data = forge_commands::load_pr_review_data(f.app.state(), f.app.project_id(), 7);
    if (!data) state.SkipWithError(data.error().display().c_str());
  }
}

void BM_ReviewDataWithoutCaches(benchmark::State& state) { read_review_data(state, false); }
void BM_ReviewDataWithCaches(benchmark::State& state) { read_review_data(state, true); }

BENCHMARK(BM_ReviewDataWithoutCaches)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReviewDataWithCaches)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_ReviewDataWithCaches", "BM_ReviewDataWithoutCaches",
                 "review data read with the forge caches / without them");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
