#pragma once
// A project whose origin is pull request 7 of acme/widget on the HTTPS forge
// stand-in, with a saved account for it: the answers the review screen's
// read asks for (detail, reviews, files, comments, checks, statuses, the user
// and the review threads), each after `delay`.

#include <chrono>
#include <stdexcept>
#include <string>

#include "commands/app_fixture.hpp"
#include "db/forge_tokens.hpp"
#include "forge/forge_site.hpp"

namespace quaverlin::bench {

inline const std::string kPullRequestRepo = "/api/v3/repos/acme/widget";

struct PullRequestForge {
  explicit PullRequestForge(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    using testing::kGitHubHost;
    app.repo().add_remote("origin", "https://" + site.host(kGitHubHost) + "/acme/widget.git");
    auto db = *app.state().db().get();
    if (!db::insert_forge_token(db, {"acct", site.host(kGitHubHost), "github", "tok", {}, {}, {}, {}})) {
      throw std::runtime_error("account row");
    }
    const std::string pr =
        R"({"number":7,"html_url":"https://x/pull/7","title":"T","state":"open","head":{"ref":"topic","sha":"abc"},)"
        R"("base":{"ref":"main"},"user":{"login":"author"}})";
    const auto answer = [delay](std::string body) {
      return testing::ForgeReply{200, std::move(body), {}, "application/json", delay};
    };
    const std::string& repo = kPullRequestRepo;
    site.routes.set("GET " + repo + "/pulls/7", answer(pr));
    site.routes.set("GET " + repo + "/pulls/7/reviews", answer("[]"));
    site.routes.set("GET " + repo + "/pulls/7/files", answer("[]"));
    site.routes.set("GET /api/v3/user", answer(R"({"login":"me"})"));
    site.routes.set("GET " + repo + "/pulls/7/comments", answer("[]"));
    site.routes.set("GET " + repo + "/commits/abc/check-runs", answer(R"({"check_runs":[]})"));
    site.routes.set("GET " + repo + "/commits/abc/status", answer(R"({"statuses":[]})"));
    site.routes.set("POST /api/graphql", answer(R"({"data":null})"));
  }
  testing::ForgeSite site;
  testing::AppFixture app;
};

}  // namespace quaverlin::bench
