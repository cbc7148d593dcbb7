#pragma once
// An application state as start-up leaves it, over temporary folders: a
// migrated database, default settings, and one registered project whose
// folder is a git repository with one commit on "main".

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/core_commands.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "runtime/runtime.hpp"
#include "settings/app_config.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::testing {

class AppFixture {
 public:
  AppFixture()
      : runtime_(runtime::RuntimeOptions{2, 8, {}}),
        state_(runtime_),
        repo_(RepoBuilder::init(env_.root() / "project")) {
    auto db = db::initialize_database(env_.data_dir());
    if (!db) throw std::runtime_error(db.error().display());
    state_.db().publish(*db);
    state_.publish_settings(settings::default_app_config());
    repo_.commit_file("README.md", "hello\n", "first");
    auto project = db::insert_project_row(*db, db::CreateProject{"project", repo_.path().string()});
    if (!project) throw std::runtime_error(project.error().display());
    project_id_ = project->id;
    commands::register_core_commands(table_);
  }
  // The runtime stops first, as the program's own shutdown does: its
  // detached tasks hold the state by reference.
  ~AppFixture() { runtime_.shutdown(std::chrono::seconds(5)); }
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  // Gives the project a clone URL that names an owner and a repository, so
  // that the project list shows it and clients may point git commands at
  // its folder (a hidden project widens no path check).
  void show_project() {
    auto db = state_.db().get();
    if (!db) throw std::runtime_error(db.error().display());
    auto shown = db::execute_write(*db, "UPDATE projects SET clone_url = ? WHERE id = ?",
                                   {std::string("https://example.com/acme/project.git"), project_id_});
    if (!shown) throw std::runtime_error(shown.error().display());
  }

  [[nodiscard]] app::AppState& state() { return state_; }
  [[nodiscard]] runtime::Runtime& runtime() { return runtime_; }
  [[nodiscard]] commands::CommandTable& table() { return table_; }
  [[nodiscard]] RepoBuilder& repo() { return repo_; }
  [[nodiscard]] const TempEnv& env() const { return env_; }
  [[nodiscard]] const std::string& project_id() const { return project_id_; }
  [[nodiscard]] std::string repo_path() const { return repo_.path().string(); }

 private:
  TempEnv env_;
  runtime::Runtime runtime_;
  app::AppState state_;
  RepoBuilder repo_;
  std::string project_id_;
  commands::CommandTable table_;
};

}  // namespace quaverlin::testing
