#pragma once
// The web remote with the project commands, a clone folder inside the test's
// root, and an origin over smart HTTP on 127.0.0.1 serving "<root>/origin".

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "paths/paths.hpp"
#include "commands/core_commands.hpp"
#include "project_commands/project_commands.hpp"
#include "support/feature_session.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "web_remote/remote_commands.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::project_commands {

inline std::shared_ptr<const commands::CommandTable> project_table() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_core_commands(*table);
  web_remote::register_web_remote_commands(*table);
  register_project_commands(*table);
  return table;
}

class ProjectRemote {
 public:
  explicit ProjectRemote(std::shared_ptr<const commands::CommandTable> table = project_table())
      : remote(std::move(table)) {
    auto config = state().settings()->current();
    config.repositories.clone_directory = (root() / "repos").string();
    state().publish_settings(config);
    std::filesystem::create_directories(origin_root());
    origin = std::make_unique<testing::GitHttpServer>(testing::GitHttpServerOptions{origin_root()});
  }

  [[nodiscard]] app::AppState& state() { return remote.app.state(); }
  [[nodiscard]] std::filesystem::path root() const { return remote.app.env().root(); }
  [[nodiscard]] std::filesystem::path origin_root() const { return root() / "origin"; }
  // A name without an owner lives under "acme", as its URL must name one:
  // "widget" is served as "acme/widget.git".
  [[nodiscard]] std::filesystem::path origin_repo(const std::string& name) const {
    return origin_root() / (name.find('/') == std::string::npos ? "acme/" + name + ".git" : name + ".git");
  }
  [[nodiscard]] std::string token() const { return web_remote::json_string(remote.server->ws_token()); }

  // A bare repository "<name>.git" at origin with one commit on main, and
  // what `seed` commits after it.
  void add_origin_repo(const std::string& name, const std::function<void(testing::RepoBuilder&)>& seed = {}) {
    auto work = testing::RepoBuilder::init(root() / ("seed-" + name));
    work.commit_file("README.md", "hello\n", "first");
    if (seed) seed(work);
    testing::run_git(root(), {"clone", "--quiet", "--bare", "--", work.path().string(), origin_repo(name).string()});
  }
  // An empty bare repository "<name>.git" at origin.
  void add_empty_origin_repo(const std::string& name) { testing::RepoBuilder::init_bare(origin_repo(name)); }

  // Runs `steps` (the JSON text of the steps after the opening of connection "a").
  json::Value run(const std::string& steps) {
    return remote.run_client(R"([{"op":"open","conn":"a","token":)" + token() + "}," + steps + "]");
  }

  web_remote::ServerFixture remote;
  std::unique_ptr<testing::GitHttpServer> origin;
};

inline std::string text(const json::Value& value) { return json::to_string(value); }

inline std::string git_out(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--git-dir", repo.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto out = testing::run_git(repo, all);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A cloned project "widget" (origin over HTTP) with one substrate session on
// "feature/x": its refs, its worktree in <home>/w/<short id> and its row.
inline constexpr const char* kSessionId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

struct SourceSession {
  std::string project_id;
  std::filesystem::path bare;
  std::string sid;
  std::filesystem::path worktree;
  db::SessionRecord record;
};

// A cloned project with one substrate session on "feature/x" (worktree and
// row; `created_at` empty leaves the row's creation time to the database).
inline SourceSession make_session(ProjectRemote& fx, const std::string& created_at = {},
                                  const std::function<void(testing::RepoBuilder&)>& seed = {}) {
  fx.add_origin_repo("widget", seed);
  auto cloned = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                       web_remote::json_string(fx.origin->url("acme/widget.git")) +
                       R"(,"owner":"acme","repo_name":"widget"}})")
                    .as_array();
  const auto* result = cloned.at(1).find("result");
  if (result == nullptr) throw std::runtime_error(text(cloned.at(1)));
  SourceSession out{result->find("id")->as_string(), fx.root() / "repos" / "acme" / "widget", {}, {}, {}};
  auto db = fx.state().db().get();
  if (!db) throw std::runtime_error("no database");
  auto session = quaverlin::testing::add_feature_session(*db, out.bare, paths::quaverlin_home_dir(), kSessionId,
                                                         out.project_id, created_at);
  out.sid = std::move(session.sid);
  out.worktree = std::move(session.worktree);
  out.record = std::move(session.record);
  return out;
}

}  // namespace quaverlin::project_commands
