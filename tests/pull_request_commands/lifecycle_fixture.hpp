#pragma once
// A project cloned from an origin served over HTTP on 127.0.0.1 whose URL is
// written as its forge names it ("https://github.zorv:<port>/acme/widget.git",
// reached through a url.insteadOf rewrite), an account for that forge host on
// the HTTPS stand-in, one substrate session on "feature/x" in the session
// registry, and every event sent, in order.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_commands/session_ref_pushes.hpp"
#include "db/forge_tokens.hpp"
#include "db/handle.hpp"
#include "events/web_view_sink.hpp"
#include "forge/forge_site.hpp"
#include "forge_commands/pull_request_commands.hpp"
#include "json/parse.hpp"
#include "paths/paths.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "pull_request_commands/pull_request_command_rows.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"

namespace quaverlin::pull_request_commands::testing {

using quaverlin::testing::ForgeSite;
using quaverlin::testing::kGitHubHost;

class EventLog : public events::WebViewSink {
 public:
  Result<void> deliver(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload_json));
    return {};
  }
  // The names of the events sent, in order, among `names`. Delivery runs on
  // the emitter's own thread: this waits (up to 10 s) until `expected`
  // events of those names arrived, and never when none are expected.
  [[nodiscard]] std::vector<std::string> order(const std::vector<std::string>& names,
                                               std::size_t expected = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (expected > 0 && count(names) < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) {
      if (std::find(names.begin(), names.end(), event) != names.end()) out.push_back(event);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(const std::vector<std::string>& names) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& event) {
      return std::find(names.begin(), names.end(), event.first) != names.end();
    }));
  }
  [[nodiscard]] std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// GitHub's published example of a new pull request, numbered `number`, from
// "feature/x" into "main".
inline std::string github_created_pull_request(std::int64_t number) {
  auto example = json::parse(quaverlin::testing::github_example("POST /repos/{owner}/{repo}/pulls"));
  if (!example) throw std::runtime_error("example");
  auto& pr = example->as_object();
  pr.insert_or_assign("number", json::Value(number));
  pr.insert_or_assign("html_url", json::Value("https://github.zorv/acme/widget/pull/" + std::to_string(number)));
  pr.find("head")->as_object().insert_or_assign("ref", json::Value("feature/x"));
  pr.find("base")->as_object().insert_or_assign("ref", json::Value("main"));
  return json::to_string(*example);
}

inline std::shared_ptr<const commands::CommandTable> lifecycle_table() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_core_commands(*table);
  web_remote::register_web_remote_commands(*table);
  project_commands::register_project_commands(*table);
  register_pull_request_commands(*table);
  forge_commands::register_forge_commands(*table);
  return table;
}

class LifecycleProject {
 public:
  // `before_answer` sees each request the origin serves, before its answer.
  // `forge` ("github", "gitlab", "bitbucket" or "corp", a GitHub Enterprise
  // host whose name says nothing) names the forge host the origin's URL is
  // written for.
  explicit LifecycleProject(std::function<void(const quaverlin::testing::HttpRequestRecord&)> before_answer = {},
                            const std::string& forge = "github")
      : fx(lifecycle_table()) {
    const std::string forge_host = forge == "gitlab"      ? quaverlin::testing::kGitLabHost
                                   : forge == "bitbucket" ? quaverlin::testing::kBitbucketHost
                                   : forge == "corp"      ? quaverlin::testing::kCorpHost
                                                          : kGitHubHost;
    const std::string account_type = forge == "corp" ? "github" : forge;
    fx.origin = std::make_unique<quaverlin::testing::GitHttpServer>(
        quaverlin::testing::GitHttpServerOptions{fx.origin_root(), "127.0.0.1", {}, false, std::move(before_answer)});
    source = project_commands::make_session(fx);
    forge_url = "https://" + site.host(forge_host) + "/acme/widget.git";
    project_commands::git_out(source.bare, {"config", "url." + fx.origin->url("acme/widget.git") + ".insteadOf",
                                            forge_url});
    project_commands::git_out(source.bare, {"remote", "set-url", "origin", forge_url});
    auto db = this->db();
    db::NewForgeToken account{"acct-" + forge, site.host(forge_host), account_type, "tok-1", std::string("work"),
                              std::string("me"), {}, {}};
    if (!db::insert_forge_token(db, account)) throw std::runtime_error("account row");
    sessions = std::make_shared<session_registry::SessionManager>(fx.remote.app.env().data_dir(),
                                                                  state().shared_db());
    state().publish_sessions(sessions);
    sessions->put_session(source.record);
    state().events().attach_web_view(events);
    state().startup_gate().mark_app_ready();
  }
  // A push of the session's refs still running in the background (a
  // checkpoint's, or a merge's that marked the pull request merged) is let
  // end before the program stops: a stop cuts it, and one cut while it writes
  // its pack leaves the git library's delta buffer behind. Origin answers
  // again first, so that no push waits out its deadline on a stall.
  ~LifecycleProject() {
    if (!state().runtime().stopping()) {
      if (fx.origin) fx.origin->stall(false);
      try {
        settle_pushes();
      } catch (const std::exception&) {
        ADD_FAILURE() << "the session's background pushes never ended";
      }
    }
    state().events().detach_web_view();
  }

  [[nodiscard]] app::AppState& state() { return fx.state(); }
  [[nodiscard]] db::DbHandle db() { return *state().db().get(); }
  [[nodiscard]] std::filesystem::path origin_repo() const { return fx.origin_repo("widget"); }

  // A checkpoint of `file` with `content` in the session's worktree; its id.
  std::string checkpoint(const std::string& file, const std::string& content) {
    std::ofstream(source.worktree / file) << content;
    substrate::checkpoint::CheckpointRequest request{source.worktree, project_commands::kSessionId, "work on " + file};
    auto made = substrate::checkpoint::substrate_create_checkpoint(request);
    if (!made) throw std::runtime_error(made.error().display());
    return made->id;
  }

  // Waits until no background push of the session's refs is queued or
  // running (each ends within its deadline), so that what a test holds on
  // origin is the push or fetch it means.
  void settle_pushes() {
    const auto pushes = checkpoint_commands::session_ref_pushes(state());
    const auto give_up = std::chrono::steady_clock::now() + 2 * checkpoint_commands::SessionRefPushes::kDefaultDeadline;
    while (pushes->pending() > 0) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("session ref pushes never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The session carries pull request `number` in `state` (registry and
  // database), as a forge refresh would have stored it.
  void carry_pull_request(std::int64_t number, const std::string& state) {
    const std::string url = "https://github.zorv/acme/widget/pull/" + std::to_string(number);
    auto handle = db();
    if (!db::execute_write(handle, "UPDATE sessions_v2 SET pr_number = ?, pr_url = ?, pr_state = ? WHERE id = ?",
                           {number, url, state, std::string(project_commands::kSessionId)})) {
      throw std::runtime_error("session row");
    }
    sessions->update_session(project_commands::kSessionId, [&](db::SessionRecord& r) {
      r.pr_number = number;
      r.pr_url = url;
      r.pr_state = state;
    });
  }

  // The origin's commit of `ref`, or "" when it has none.
  std::string origin_rev(const std::string& ref) {
    return project_commands::git_out(origin_repo(), {"for-each-ref", "--format=%(objectname)", ref});
  }

  // The forge squashes the branch onto main as it answers the merge of pull
  // request 42 of the repository whose API path is `repo`.
  void squash_on_the_forge(const std::string& repo) {
    auto merger = std::make_shared<quaverlin::testing::RepoBuilder>(outside("forge-side"));
    const std::string origin = origin_repo().string();
    site.intercept([merger, origin, repo](const quaverlin::testing::ForgeRequest& request)
                       -> std::optional<quaverlin::testing::ForgeReply> {
      if (request.method != "PUT" || request.target != repo + "/pulls/42/merge") return std::nullopt;
      merger->commit_file("feature.txt", "squashed\n", "Add a feature (#42)");
      merger->git({"push", "--quiet", origin, "HEAD:main"});
      return quaverlin::testing::ForgeReply{200,
                                            R"({"sha":"x","merged":true,"message":"Pull Request successfully merged"})"};
    });
  }

  // A clone of origin (over HTTP) in which another person works.
  quaverlin::testing::RepoBuilder outside(const std::string& name) {
    return quaverlin::testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / name);
  }

  ForgeSite site;
  project_commands::ProjectRemote fx;
  project_commands::SourceSession source;
  std::string forge_url;
  std::shared_ptr<session_registry::SessionManager> sessions;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
};

}  // namespace quaverlin::pull_request_commands::testing
