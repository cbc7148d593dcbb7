/*
 * Sets up a whole running application for one test and gives the helpers to talk to it. The
 * constructor seeds a repository, serves a bare copy as the origin, clones that through the
 * application, then adds an agent, an environment and a session manager. Tests build steps as JSON
 * text, join them with commas and pass them to run(); result_of() and error_of() unpack the
 * replies. The manager is shared with the application, so a change a test makes on it directly
 * shows in the next answer.
 */
#pragma once
// The web remote with the application's whole command table and a session
// registry, over a project cloned from an origin served over smart HTTP on
// 127.0.0.1 ("widget": main with one commit, and a branch feature/login).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/environments.hpp"
#include "db/projects.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "projects/clone.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/ids.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::session_commands::testing {

using quaverlin::testing::run_git;
using web_remote::json_string;

class SessionRemote {
 public:
  SessionRemote() {
    // This is a changed copy of the settings, published before the clone below so that the project
    // lands under the test's root.
    auto config = state().settings()->current();
    config.repositories.clone_directory = (root() / "repos").string();
    state().publish_settings(config);
    std::filesystem::create_directories(root() / "origin");
    origin = std::make_unique<quaverlin::testing::GitHttpServer>(
        quaverlin::testing::GitHttpServerOptions{root() / "origin"});
    auto seed = quaverlin::testing::RepoBuilder::init(root() / "seed");
    seed.commit_file("README.md", "hello\n", "first");
    seed.git({"checkout", "-q", "-b", "feature/login"});
    seed.commit_file("login.txt", "login\n", "login page");
    // Back on main before the bare clone, which takes its HEAD from the seed's current branch:
    // main, not feature/login, is then the origin's default.
    seed.git({"checkout", "-q", "main"});
    run_git(root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin_repo().string()});

    // Cloned through a URL that names an owner, as a forge's does, so that
    // the project list shows the project: "acme" is the origin folder itself.
    std::filesystem::create_directory_symlink(".", root() / "origin" / "acme");
    // The link's target is relative to its own folder, so acme/widget.git resolves to
    // origin/widget.git, the folder origin_repo() names.
    auto project = projects::clone_repository(state(), projects::CloneRequest{origin->url("acme/widget.git"), "acme",
                                                                              "widget", std::nullopt});
    if (!project) throw std::runtime_error(project.error().display());
    project_id = project->id;
    bare = project->path;

    auto db = state().db().get();
    if (!db) throw std::runtime_error("no database");
    // The id is the one create_step(), registered_record() and the connection registered below
    // use; /bin/true ends at once, so no real agent has to be installed.
    if (auto added = db::execute_write(*db,
                                       "INSERT INTO agent_configs (id, name, agent_type, executable_path, "
                                       "created_at, updated_at) VALUES ('cfg-claude', 'Claude', 'claude-code', "
                                       "'/bin/true', 't', 't')",
                                       {});
        !added) {
      throw std::runtime_error(added.error().display());
    }
    auto environment = db::insert_environment_row(*db, db::CreateEnvironment{project_id, "Main"});
    if (!environment) throw std::runtime_error(environment.error().display());
    environment_id = environment->id;

    manager = std::make_shared<session_registry::SessionManager>(remote.app.env().data_dir(), state().shared_db());
    // Events and the agent connection are set before publishing, so that no command meets a
    // manager without them.
    manager->set_app_handle(state().shared_events());
    manager->register_agent_connection("cfg-claude", "claude-code");
    state().publish_sessions(manager);
  }

  ~SessionRemote() {
    // Detached clean-up and set-up tasks reach the application state: they
    // end before it does.
    remote.server->stop();
    // Runs after the server stopped, so no new request adds tasks; the members, origin included,
    // are still alive here for tasks that end late.
    remote.app.runtime().shutdown(std::chrono::seconds(20));
  }

  [[nodiscard]] app::AppState& state() { return remote.app.state(); }
  [[nodiscard]] std::filesystem::path root() const { return remote.app.env().root(); }
  [[nodiscard]] std::filesystem::path home() const { return remote.app.env().home_dir(); }
  [[nodiscard]] std::filesystem::path origin_repo() const { return root() / "origin" / "widget.git"; }
  [[nodiscard]] std::string token() const { return json_string(remote.server->ws_token()); }

  // The open step takes index 0 of the replies, so for "a,b" the answers are at 1 and 2. `steps`
  // must hold at least one step, since the comma before it is written regardless.
  json::Value run(const std::string& steps) {
    return remote.run_client(R"([{"op":"open","conn":"a","token":)" + token() + "}," + steps + "]");
  }

  // `params` goes in as raw JSON, "{}" when there are none; `command` is not escaped.
  static std::string request(const std::string& command, const std::string& params) {
    return R"({"op":"request","conn":"a","command":")" + command + R"(","params":)" + params + "}";
  }
  std::string create_step() const {
    return request("create_session", R"({"request":{"agent_config_id":"cfg-claude","environment_id":)" +
                                         json_string(environment_id) + "}}");
  }
  static std::string drain(const std::string& until) {
    return R"({"op":"drain_events","conn":"a","until":")" + until + R"("})";
  }

  // A record of this project's, as the registry holds one, put there
  // without the substrate's refs a creation writes.
  db::SessionRecord registered_record(std::string id, std::string branch, std::string created_at) const {
    db::SessionRecord record;
    record.id = std::move(id);
    record.project_id = project_id;
    record.agent_config_id = "cfg-claude";
    record.agent_type = "claude-code";
    record.branch_name = std::move(branch);
    record.created_at = std::move(created_at);
    return record;
  }

  std::filesystem::path worktree_of(const std::string& session_id) const {
    return home() / "w" / substrate::short_sid_for(session_id);
  }

  // The conversations origin had for fetches since the last count (each
  // asks for the upload-pack service's refs first), forgotten once counted.
  std::size_t take_fetch_conversations() {
    std::size_t count = 0;
    for (const auto& request : origin->requests()) {
      // A fetch's later POSTs and a push's receive-pack requests do not match, so one fetch counts
      // once. The constructor's own clone is in the first count.
      if (request.method == "GET" && request.target.ends_with("/info/refs?service=git-upload-pack")) ++count;
    }
    origin->clear_requests();
    return count;
  }

  // Waits up to `limit` for `done`.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look catches what came true during the final sleep; with a limit of zero it is the
    // only one.
    return done();
  }

  // Declared first and so destroyed last, after the origin and this fixture's hold on the manager.
  web_remote::ServerFixture remote;
  std::unique_ptr<quaverlin::testing::GitHttpServer> origin;
  std::shared_ptr<session_registry::SessionManager> manager;
  std::string project_id;
  std::string environment_id;
  // The application's clone of the project, not the origin's repository.
  std::filesystem::path bare;
};

inline std::string text(const json::Value& value) { return json::to_string(value); }

inline std::string git_out(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto out = run_git(repo, args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The reference points into `reply`: copy the result when the reply is a temporary.
inline const json::Value& result_of(const json::Value& reply) {
  const auto* result = reply.find("result");
  if (result == nullptr) throw std::runtime_error("no result in " + text(reply));
  return *result;
}

// A reply without an error gives its whole text after a marker, so a failed comparison shows what
// came instead.
inline std::string error_of(const json::Value& reply) {
  const auto* error = reply.find("error");
  return error == nullptr ? std::string("<no error> ") + text(reply) : error->as_string();
}

}  // namespace quaverlin::session_commands::testing
