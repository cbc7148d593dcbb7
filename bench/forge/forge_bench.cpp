// The review screen's load against a forge whose every answer takes 300 ms:
// `load_pr_review_data` runs its requests in two stages of requests in
// flight together, so it should take about two delays; the reference sends
// the same requests one after another over the same transport, warm alike,
// and takes their sum.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/pull_request_forge.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "forge/forge_http.hpp"
#include "forge/forge_site.hpp"
#include "forge_commands/pull_request_commands.hpp"

namespace quaverlin::bench {
namespace {

using testing::kGitHubHost;

constexpr std::chrono::milliseconds kDelay{300};
const std::string& kRepo = kPullRequestRepo;

PullRequestForge& forge() {
  static PullRequestForge instance(kDelay);
  return instance;
}

void BM_LoadPrReviewData(benchmark::State& state) {
  auto& f = forge();
  for (auto _ : state) {
    auto data = forge_commands::load_pr_review_data(f.app.state(), f.app.project_id(), 7);
    if (!data) state.SkipWithError(data.error().display().c_str());
  }
}

// The same seven requests, one after another.
void BM_SameRequestsOneAfterAnother(benchmark::State& state) {
  auto& f = forge();
  const std::string base = f.site.origin(kGitHubHost);
  const forge::HttpHeaders headers = {{"Authorization", "Bearer tok"}, {"Accept", "application/vnd.github+json"}};
  std::vector<forge::HttpRequest> requests;
  for (const char* path : {"/pulls/7", "/pulls/7/reviews?per_page=100", "/pulls/7/files?per_page=100",
                           "/pulls/7/comments?per_page=100", "/commits/abc/check-runs?per_page=100"}) {
    requests.push_back({"GET", base + kRepo + path, headers, std::nullopt});
  }
  requests.push_back({"GET", base + "/api/v3/user", headers, std::nullopt});
  requests.push_back({"POST", base + "/api/graphql", headers, std::string(R"({"query":"{}"})")});
  const auto http = forge::shared_forge_http();
  for (auto _ : state) {
    for (const auto& request : requests) {
      auto answer = http->send(request);
      if (!answer) state.SkipWithError(answer.error().c_str());
    }
  }
}

BENCHMARK(BM_SameRequestsOneAfterAnother)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPrReviewData)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_LoadPrReviewData", "BM_SameRequestsOneAfterAnother",
                 "load_pr_review_data / the same requests one after another");
  reporter.then([](const quaverlin::bench::RatioReporter& r) {
    const double seconds = r.seconds_or_zero("BM_LoadPrReviewData");
    std::printf("load_pr_review_data with every answer delayed 300 ms: %.0f ms (goal: under 700 ms, two stages)\n",
                seconds * 1000.0);
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
