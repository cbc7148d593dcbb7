// Listing a page of 100 GitHub issues from a local HTTPS server: our listing
// (request, strict record reading, list entries with previews) against curl
// fetching the same request and jq turning it into the same entries, in one
// run, against the same server. The listing is timed twice: the library call
// alone, and the "list_issues" command over the web remote as the front end
// asks for it (the project's tracker found from its settings and account,
// the reply written and sent), both against the same curl and jq.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support/ratio_reporter.hpp"
#include "bench_support/remote_client.hpp"
#include "db/forge_tokens.hpp"
#include "json/parse.hpp"
#include "support/scoped_env.hpp"
#include "web_remote/server_fixture.hpp"
#include "platform/process.hpp"
#include "trackers/github_operations.hpp"
#include "trackers/tracker_server.hpp"

namespace {

using quaverlin::trackers::testing::CannedReply;
using quaverlin::trackers::testing::RecordedRequest;
using quaverlin::trackers::testing::TrackerServer;

// 100 issues shaped like api.github.com's answer, with the members GitHub
// sends that the listing skips.
std::string hundred_issues() {
  std::string out = "[";
  for (int i = 1; i <= 100; ++i) {
    const std::string n = std::to_string(i);
    if (i > 1) out += ",";
    out += R"({"url":"https://api.github.com/repos/acme/app/issues/)" + n +
           R"(","repository_url":"https://api.github.com/repos/acme/app","labels_url":"https://api.github.com/repos/acme/app/issues/)" +
           n + R"(/labels{/name}","id":)" + std::to_string(1000000 + i) + R"(,"node_id":"I_kwDOABCD)" + n + R"(","html_url":"https://github.com/acme/app/issues/)" + n +
           R"(","number":)" + n + R"(,"title":"Crash when opening project )" + n +
           R"(","user":{"login":"octocat","id":1,"type":"User","site_admin":false},)"
           R"("labels":[{"id":208045946,"name":"bug","color":"f29513","default":true,"description":"Something isn't working"},)"
           R"({"id":208045947,"name":"ui","color":"a2eeef","default":false}],"state":"open","locked":false,)"
           R"("assignees":[{"login":"ann","id":2},{"login":"bob","id":3}],"milestone":{"number":1,"title":"v1.0","state":"open"},)"
           R"("comments":)" + std::to_string(i % 7) +
           R"(,"created_at":"2026-01-01T10:00:00Z","updated_at":"2026-01-02T11:00:00Z","closed_at":null,)"
           R"("author_association":"MEMBER","reactions":{"total_count":0,"+1":0},)"
           R"("body":"## Steps\n\n1. Open the **project** list\n2. Click [the project](https://example.com/p)\n\n)"
           R"(The window closes and nothing is shown. This happens every time on a large repository with many )"
           R"(worktrees, and the log says nothing useful."})";
  }
  return out + "]";
}

struct Fixture {
  Fixture()
      : body(hundred_issues()),
        server([this](const RecordedRequest&) { return CannedReply{200, body}; }),
        client(quaverlin::trackers::new_github_issues_client(server.host(), "acme", "app", "ghp_token")) {}
  std::string body;
  TrackerServer server;
  quaverlin::trackers::GitHubIssuesClient client;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListIssues(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto page = quaverlin::trackers::github_list_issues(f.client, "open", quaverlin::trackers::IssueSort::updated_desc,
                                                        std::nullopt, false);
    if (!page) {
      state.SkipWithError(page.error().text().c_str());
      return;
    }
    if (page->issues.size() != 100) {
      state.SkipWithError("the listing did not give 100 issues");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListIssues)->Unit(benchmark::kMillisecond)->UseRealTime();

// A project whose origin is on the tracker's host, which its settings name
// a GitHub tracker and whose account for that host holds the token; its web
// remote and a client of it.
struct RemoteListing {
  quaverlin::testing::ScopedEnv trust{"SSL_CERT_FILE", fixture().server.ca_file().string()};
  quaverlin::web_remote::ServerFixture remote;
  std::unique_ptr<quaverlin::bench_support::RemoteClient> client;
  std::string params;

  RemoteListing() {
    auto& app = remote.app;
    const std::string host = fixture().server.host();
    app.repo().add_remote("origin", "https://" + host + "/acme/app.git");
    std::filesystem::create_directories(std::filesystem::path(app.repo_path()) / ".zorv");
    std::ofstream(std::filesystem::path(app.repo_path()) / ".zorv" / "project.yaml") << "issue_tracker:\n  type: github\n";
    auto db = app.state().db().get();
    if (!db) throw std::runtime_error("no database");
    quaverlin::db::NewForgeToken token{"gh", host, "github", "ghp_token", std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt};
    if (!quaverlin::db::insert_forge_token(*db, token)) throw std::runtime_error("the account was not saved");
    client = std::make_unique<quaverlin::bench_support::RemoteClient>(remote.server->port(), remote.server->ws_token());
    params = R"({"project_id":)" + quaverlin::web_remote::json_string(app.project_id()) + R"(,"sort":"UPDATED_DESC"})";
  }
};

std::unique_ptr<RemoteListing>& remote_listing() {
  static std::unique_ptr<RemoteListing> listing;
  return listing;
}

void BM_ListIssuesOverWebRemote(benchmark::State& state) {
  auto& slot = remote_listing();
  if (!slot) slot = std::make_unique<RemoteListing>();
  for (auto _ : state) {
    const std::string reply = slot->client->call("list_issues", slot->params);
    auto parsed = quaverlin::json::parse(reply);
    const auto* result = parsed && parsed->is_object() ? parsed->as_object().find("result") : nullptr;
    const auto* issues = result && result->is_object() ? result->as_object().find("issues") : nullptr;
    if (issues == nullptr || !issues->is_array() || issues->as_array().size() != 100) {
      state.SkipWithError(("list_issues did not answer 100 issues: " + reply.substr(0, 300)).c_str());
      return;
    }
  }
}
BENCHMARK(BM_ListIssuesOverWebRemote)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* kJqFilter =
    R"([.[] | select(.pull_request == null) | {id: (.number | tostring), url: .html_url, title, state,)"
    R"( is_closed: (.state == "closed"), labels: [.labels[] | {name, color}], assignees: [(.assignees // [])[] | .login],)"
    R"( created_at, updated_at, comment_count: .comments}])";

void BM_CurlJq(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.server.origin() + "/api/v3/repos/acme/app/issues?state=open&per_page=100&sort=updated&direction=desc&page=1";
  for (auto _ : state) {
    quaverlin::platform::ProcessSpec curl;
    curl.program = "curl";
    curl.args = {"-sS", "--fail", "--cacert", f.server.ca_file().string(), "-H", "Authorization: Bearer ghp_token", "-H",
                 "Accept: application/vnd.github+json", "-H", "User-Agent: Quaverlin", url};
    auto fetched = quaverlin::platform::run_process(curl);
    if (!fetched || !fetched->success()) {
      state.SkipWithError("curl failed");
      return;
    }
    quaverlin::platform::ProcessSpec jq;
    jq.program = "jq";
    jq.args = {"-c", kJqFilter};
    jq.stdin_text = std::move(fetched->stdout_text);
    auto mapped = quaverlin::platform::run_process(jq);
    if (!mapped || !mapped->success()) {
      state.SkipWithError("jq failed");
      return;
    }
    benchmark::DoNotOptimize(mapped);
  }
}
BENCHMARK(BM_CurlJq)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_ListIssues", "BM_CurlJq", "listing 100 issues / curl + jq of the same request");
  reporter.ratio("BM_ListIssuesOverWebRemote", "BM_CurlJq",
                 "list_issues of 100 over the web remote / curl + jq of the same request");
  const int status = quaverlin::bench::run_benchmarks(argc, argv, reporter);
  // Ended before the program exits: its server's threads must not outlive
  // the libraries they use.
  remote_listing().reset();
  return status;
}
