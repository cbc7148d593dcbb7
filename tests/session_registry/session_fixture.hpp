/*
 * Sets up, afresh for each test, the repositories, database and manager that session tests run
 * against. Order matters: a seed repository fills the bare origin, the server starts over the
 * origin's folder, the project's clone is made through that server, and the manager comes last,
 * over the filled database.
 */
#pragma once
// A project whose origin is served over HTTP on loopback, its bare clone in
// the home folder, a migrated database with the project and two agent
// configurations, and a session registry over them.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "session_registry/session_manager.hpp"
#include "support/git_http_server.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::session_registry::testing {

using quaverlin::testing::RepoBuilder;
using quaverlin::testing::run_git;

class SessionProject : public ::testing::Test {
 protected:
  void SetUp() override {
    quaverlin::testing::isolate_git_configuration();
    ::setenv("QUAVERLIN_GIT_SHIM_INVOKED", "1", 1);
    origin_ = temp_ / "srv" / "project.git";
    home_ = temp_ / "home";
    bare_ = home_ / "repos" / "project.git";
    auto seed = RepoBuilder::init(temp_ / "seed");
    seed.commit_file("README.md", "hello\n", "initial");
    RepoBuilder::init_bare(origin_);
    // Pushed by path, since the server does not run yet.
    seed.add_remote("origin", origin_.string());
    seed.git({"push", "-q", "origin", "main"});
    server_ = std::make_unique<quaverlin::testing::GitHttpServer>(
        quaverlin::testing::GitHttpServerOptions{.project_root = temp_ / "srv"});
    std::filesystem::create_directories(bare_.parent_path());
    run_git(temp_.path(), {"clone", "-q", "--bare", "--", server_->url("project.git"), bare_.string()});
    run_git(bare_, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    run_git(bare_, {"fetch", "-q", "origin"});

    auto db = db::initialize_database(temp_ / "data");
    // A fatal failure returns from SetUp at once and GoogleTest then skips the test body, so no
    // test meets a null manager_.
    ASSERT_TRUE(db) << db.error().display();
    db_ = *db;
    for (const char* sql : {"INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
                            "VALUES ('cfg-codex', 'Codex', 'codex', '/c', 't', 't')",
                            "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
                            "VALUES ('cfg-claude', 'Claude', 'claude-code', '/c', 't', 't')"}) {
      ASSERT_TRUE(db::execute_write(db_, sql, {}));
    }
    auto project = db::insert_project_row(db_, db::CreateProject{.name = "My App", .path = bare_.string()});
    ASSERT_TRUE(project) << project.error().display();
    project_id_ = project->id;
    auto slot = std::make_shared<db::DbSlot>();
    slot->publish(db_);
    manager_ = std::make_unique<SessionManager>(temp_ / "data", slot);
    // The ids and types repeat the agent_configs rows inserted above.
    manager_->register_agent_connection("cfg-codex", "codex");
    manager_->register_agent_connection("cfg-claude", "claude-code");
  }

  // The answer keeps git's trailing newline, so trim it before comparing commit ids.
  std::string origin_tip(const std::string& branch) { return run_git(origin_, {"rev-parse", branch}); }

  // Members are destroyed in reverse order, so the manager, the database handle and the server go
  // before the folder they work in.
  quaverlin::testing::TempDir temp_;
  std::filesystem::path origin_, home_, bare_;
  std::unique_ptr<quaverlin::testing::GitHttpServer> server_;
  db::DbHandle db_;
  std::string project_id_;
  std::unique_ptr<SessionManager> manager_;
};

}  // namespace quaverlin::session_registry::testing
