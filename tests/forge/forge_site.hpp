#pragma once
// One HTTPS forge stand-in that answers for every test forge host (a GitHub
// Enterprise host, a second GitHub host, a GitLab host, Bitbucket's API and a
// company's Enterprise host whose name does not say "github"),
// trusted by the forge transport through the test authority, and GitHub's
// own published example answers to fill it with.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "forge/api_base.hpp"
#include "forge/forge_client.hpp"
#include "forge/forge_http.hpp"
#include "forge/https_forge_server.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/node_client.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::testing {

inline const std::string kGitHubHost = "github.zorv";
inline const std::string kOtherGitHubHost = "other.github.zorv";
inline const std::string kGitLabHost = "gitlab.zorv";
inline const std::string kBitbucketApiHost = "api.bitbucket.zorv";
// The host Bitbucket Cloud's stand-in is known by (its API is the above).
inline const std::string kBitbucketHost = "bitbucket.zorv";
// A company's GitHub Enterprise host whose name says nothing of its forge.
inline const std::string kCorpHost = "git.corp.zorv";

class ForgeSite {
 public:
  ForgeSite()
      : tls_(dir_.path(), {kGitHubHost, kOtherGitHubHost, kGitLabHost, kBitbucketApiHost, kCorpHost}),
        server_(tls_, [this](const ForgeRequest& request) { return answer(request); }) {
    std::vector<std::string> names;
    for (const auto& host : {kGitHubHost, kOtherGitHubHost, kGitLabHost, kBitbucketApiHost, kCorpHost}) {
      names.push_back(server_.resolve_entry(host));
    }
    if (!forge::set_forge_tls_for_testing(tls_.ca_file().string(), names) ||
        !forge::set_bitbucket_api_origin_for_testing(server_.origin(kBitbucketApiHost))) {
      throw std::runtime_error("the forge test hooks refused the site");
    }
  }
  ~ForgeSite() {
    forge::set_forge_tls_for_testing("", {});
    forge::set_bitbucket_api_origin_for_testing("");
  }
  ForgeSite(const ForgeSite&) = delete;
  ForgeSite& operator=(const ForgeSite&) = delete;

  // "github.zorv:<port>": the host a remote URL names.
  [[nodiscard]] std::string host(const std::string& name) const { return name + ":" + std::to_string(server_.port()); }
  [[nodiscard]] std::string origin(const std::string& name) const { return server_.origin(name); }
  [[nodiscard]] HttpsForgeServer& server() { return server_; }
  [[nodiscard]] std::vector<ForgeRequest> requests() const { return server_.requests(); }
  // The requests that reached `host` (by the Host header).
  [[nodiscard]] std::vector<ForgeRequest> requests_to(const std::string& name) const {
    std::vector<ForgeRequest> out;
    for (auto& request : server_.requests()) {
      if (request.header("host") == host(name)) out.push_back(request);
    }
    return out;
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // Answers before the routes do, for the requests it gives a reply to.
  using Intercept = std::function<std::optional<ForgeReply>(const ForgeRequest&)>;
  void intercept(Intercept handler) {
    std::lock_guard lock(intercept_mutex_);
    intercept_ = std::move(handler);
  }

  ForgeRoutes routes;

 private:
  ForgeReply answer(const ForgeRequest& request) {
    Intercept handler;
    {
      std::lock_guard lock(intercept_mutex_);
      handler = intercept_;
    }
    if (handler) {
      if (auto reply = handler(request)) return std::move(*reply);
    }
    return routes.answer(request);
  }

  std::mutex intercept_mutex_;
  Intercept intercept_;
  TempDir dir_;
  TestForgeTls tls_;
  HttpsForgeServer server_;
};

// Holds the answers to the requests whose path is one of `paths` until
// `count` of them have arrived (or 10 seconds passed), so a test knows they
// were in flight together without timing them. Use as a site's intercept.
class Gathering {
 public:
  Gathering(std::vector<std::string> paths, int count) : paths_(std::move(paths)), count_(count) {}
  std::optional<ForgeReply> operator()(const ForgeRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) return std::nullopt;
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    if (changed_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ >= count_; })) ++met_;
    return std::nullopt;
  }
  // How many of the held requests saw all `count` arrive.
  [[nodiscard]] int met() {
    std::lock_guard lock(mutex_);
    return met_;
  }

 private:
  std::vector<std::string> paths_;
  int count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int met_ = 0;
};

// GitHub's answer to the old paths (under `old_repo`) of a repository renamed
// or moved: 301 to a read and 307 to any other method, on to the same path
// under the repository's lasting address. Use as a site's intercept;
// `move_to` changes the lasting address while the site runs.
class MovedRepository {
 public:
  MovedRepository(std::string old_repo, std::string lasting)
      : old_repo_(std::move(old_repo)), lasting_(std::move(lasting)) {}
  std::optional<ForgeReply> operator()(const ForgeRequest& request) {
    if (!request.target.starts_with(old_repo_ + "/")) return std::nullopt;
    std::lock_guard lock(mutex_);
    const bool read = request.method == "GET";
    return ForgeReply{read ? 301 : 307,
                      read ? R"({"message":"Moved Permanently"})" : R"({"message":"Temporary Redirect"})",
                      {{"Location", lasting_ + request.target.substr(old_repo_.size())}}};
  }
  void move_to(std::string lasting) {
    std::lock_guard lock(mutex_);
    lasting_ = std::move(lasting);
  }

 private:
  std::string old_repo_;
  std::mutex mutex_;
  std::string lasting_;
};

// GitHub's example answers of the named operations ("GET /user", ...), read
// once per test program from GitHub's published REST description.
inline const json::Value& github_examples() {
  static const json::Value examples = [] {
    TempDir dir;
    const std::vector<std::string> operations = {
        "GET /repos/{owner}/{repo}/pulls",
        "POST /repos/{owner}/{repo}/pulls",
        "GET /repos/{owner}/{repo}/pulls/{pull_number}",
        "GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews",
        "GET /repos/{owner}/{repo}/pulls/{pull_number}/files",
        "GET /repos/{owner}/{repo}/pulls/{pull_number}/comments",
        "POST /repos/{owner}/{repo}/pulls/{pull_number}/comments",
        "GET /repos/{owner}/{repo}/commits/{ref}/check-runs",
        "GET /repos/{owner}/{repo}/commits/{ref}/status",
        "GET /repos/{owner}/{repo}/check-runs/{check_run_id}",
        "GET /user",
    };
    json::Array names;
    for (const auto& operation : operations) names.emplace_back(operation);
    return run_node_client({"forge_shapes", "github_examples.mjs", "@octokit/openapi"}, {}, dir / "operations.json",
                           json::to_string(json::Value(std::move(names))));
  }();
  return examples;
}

inline std::string github_example(const std::string& operation) {
  const auto* found = github_examples().find(operation);
  if (found == nullptr) throw std::runtime_error("no example for " + operation);
  return json::to_string(*found);
}

// The schema's messages for each GraphQL document (empty for a valid one).
inline std::vector<std::vector<std::string>> graphql_schema_errors(const std::vector<std::string>& documents) {
  TempDir dir;
  json::Array texts;
  for (const auto& document : documents) texts.emplace_back(document);
  const auto result = run_node_client({"forge_shapes", "validate_graphql.mjs", "@octokit/graphql-schema"}, {},
                                      dir / "documents.json", json::to_string(json::Value(std::move(texts))));
  std::vector<std::vector<std::string>> out;
  for (const auto& messages : result.as_array()) {
    auto& list = out.emplace_back();
    for (const auto& message : messages.as_array()) list.push_back(message.as_string());
  }
  return out;
}

// A client of repository acme/widget on the stand-in's host of `type`, each
// forge with its own token: "tok-1" (GitHub), "tok-2" (GitLab), "tok-3" for
// user "me" (Bitbucket).
inline forge::ForgeClient site_client(ForgeSite& site, config_records::ForgeType type) {
  using config_records::ForgeType;
  switch (type) {
    case ForgeType::github:
      return forge::create_forge_client({type, site.host(kGitHubHost), "acme", "widget"}, "tok-1", std::nullopt, false);
    case ForgeType::gitlab:
      return forge::create_forge_client({type, site.host(kGitLabHost), "acme", "widget"}, "tok-2", std::nullopt, false);
    case ForgeType::bitbucket:
      break;
  }
  return forge::create_forge_client({type, "bitbucket.org", "acme", "widget"}, "tok-3", std::string("me"), false);
}

}  // namespace quaverlin::testing
