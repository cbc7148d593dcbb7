// The review screen's load against a forge whose every answer takes 300 ms:
// `load_pr_review_data` runs its requests in two stages of requests in
// flight together, so it should take about two delays; the reference sends
// the same requests one after another over the same transport, warm alike,
// and takes their sum.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
#include "commands/app_fixture.hpp"
#include "db/forge_tokens.hpp"
#include "forge/forge_http.hpp"
#include "forge/forge_site.hpp"
#include "forge_commands/pull_request_commands.hpp"

namespace quaverlin::bench {
namespace {

using testing::ForgeReply;
using testing::kGitHubHost;

constexpr std::chrono::milliseconds kDelay{300};
const std::string kRepo = "/api/v3/repos/acme/widget";

struct Forge {
  Forge() {
    app.repo().add_remote("origin", "https://" + site.host(kGitHubHost) + "/acme/widget.git");
    auto db = *app.state().db().get();
    if (!db::insert_forge_token(db, {"acct", site.host(kGitHubHost), "github", "tok", {}, {}, {}, {}})) {
      throw std::runtime_error("account row");
    }
    const std::string pr =
        R"({"number":7,"html_url":"https://x/pull/7","title":"T","state":"open","head":{"ref":"topic","sha":"abc"},)"
        R"("base":{"ref":"main"},"user":{"login":"author"}})";
    auto answer = [](std::string body) { return ForgeReply{200, std::move(body), {}, "application/json", kDelay}; };
    site.routes.set("GET " + kRepo + "/pulls/7", answer(pr));
    site.routes.set("GET " + kRepo + "/pulls/7/reviews", answer("[]"));
    site.routes.set("GET " + kRepo + "/pulls/7/files", answer("[]"));
    site.routes.set("GET /api/v3/user", answer(R"({"login":"me"})"));
    site.routes.set("GET " + kRepo + "/pulls/7/comments", answer("[]"));
    site.routes.set("GET " + kRepo + "/commits/abc/check-runs", answer(R"({"check_runs":[]})"));
    site.routes.set("POST /api/graphql", answer(R"({"data":null})"));
  }
  testing::ForgeSite site;
  testing::AppFixture app;
};

Forge& forge() {
  static Forge instance;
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
