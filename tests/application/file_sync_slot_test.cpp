// The project file watchers as the application assembles them: the manager
// published in the application state, started for the projects with open
// sessions by the start-up pass, following a saved configuration's copy
// patterns, and stopped by the shutdown.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "application/project_jobs.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "projects/config_sync_job.hpp"
#include "projects/file_sync_manager.hpp"
#include "startup/shutdown.hpp"
#include "support/file_text.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::application {
namespace {

using namespace std::chrono_literals;
using project_commands::ProjectRemote;

// Three tests drive one project with two open sessions, each session in its own worktree. They
// judge the watcher by what the manager reports and by whether a file written in the first
// worktree turns up with the same text in the second. Wiring alone watches nothing, so each test
// runs the start-up pass before it expects a watcher. Copies arrive on other threads, so an
// expected copy is polled for, while the absence of one is checked after a fixed wait.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The condition is tested before the deadline, so it runs at least once and gets a last try
  // after the final sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The destructor body runs before the members go, so watchers and terminals stop while fx and its
// folders still exist.
struct WiredProject {
  WiredProject() {
    fx.state().publish_data_dir(fx.remote.app.env().data_dir());
    install_application_slots(fx.state(), fx.remote.app.env().data_dir());
    first = project_commands::make_session(fx);
    // A second open session of the same project, with its own worktree.
    substrate::SubstrateCreateRequest create;
    create.session_id = "8b0c1d2e-3f40-4a5b-9c6d-7e8f90a1b2c3";
    create.branch_name = "feature/y";
    create.base_branch = "main";
    create.title = "Another";
    auto created = substrate::create_substrate_session(first.bare, create);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed step
    // throws and GoogleTest reports the test as failed.
    if (!created) throw std::runtime_error(created.error().message);
    auto tree = substrate::worktree::ensure_session_worktree(first.bare, paths::quaverlin_home_dir(),
                                                             created->short_sid);
    if (!tree) throw std::runtime_error(tree.error().message);
    second_tree = *tree;
    db::SessionRecord row;
    // The row carries the id of the substrate session made above and the first session's project
    // id; this is what makes two open sessions of one project.
    row.id = create.session_id;
    row.agent_config_id = "agent";
    row.agent_type = "claude";
    row.project_id = first.project_id;
    if (!db::insert_session_row(fx.state().db().get().value(), row)) throw std::runtime_error("session row");
  }
  ~WiredProject() {
    if (auto file_sync = fx.state().file_sync()) file_sync->shutdown();
    if (auto terminals = fx.state().terminals()) terminals->shutdown_all();
  }

  ProjectRemote fx;
  project_commands::SourceSession first;
  std::filesystem::path second_tree;
};

TEST(FileSyncSlot, StartUpWatchesOpenProjectsASavedPatternIsFollowedAndShutdownStopsIt) {
  WiredProject w;
  auto manager = w.fx.state().file_sync();
  ASSERT_NE(manager, nullptr) << "the application publishes the manager";
  // The baseline: the count of 1 further down can then only come from the start-up pass.
  EXPECT_EQ(manager->watched_projects(), 0U);

  const auto hooks = application_startup_hooks(/*headless=*/true);
  // The pass is looked up by name among the application's own hooks, so the test also fails when
  // the pass is no longer registered there.
  const auto pass = std::find_if(hooks.startup_passes.begin(), hooks.startup_passes.end(),
                                 [](const startup::WorkerJob& job) { return job.name == "file sync"; });
  ASSERT_NE(pass, hooks.startup_passes.end());
  ASSERT_TRUE(pass->run(w.fx.state(), std::stop_token{}).has_value());
  EXPECT_TRUE(manager->is_watching(w.first.project_id));
  // Watchers are counted by project, not by session: two open sessions give 1.
  EXPECT_EQ(manager->watched_projects(), 1U);

  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // the polling starts. No pattern is added for .env here; the configuration in force already has
  // to cover it.
  std::ofstream(w.first.worktree / ".env") << "TOKEN=one\n";
  ASSERT_TRUE(eventually([&] { return testing::read_file(w.second_tree / ".env") == "TOKEN=one\n"; }));

  // Saving the configuration with one more pattern restarts the watcher on it.
  const std::string pid = web_remote::json_string(w.first.project_id);
  // The reply is an array whose element 1 holds either "result" or "error". pid is already a
  // quoted JSON string, so it is inserted without quotes.
  auto got = w.fx.run(R"({"op":"request","conn":"a","command":"get_project_config","params":{"project_id":)" + pid +
                      "}}")
                 .as_array();
  const auto* config = got.at(1).find("result");
  ASSERT_NE(config, nullptr) << project_commands::text(got.at(1));
  // Writing and parsing again gives a copy that can be changed, so every other setting goes back
  // as it was received.
  auto edited = json::parse(json::to_string(*config)).value();
  auto& patterns = edited.as_object().find("copy_patterns")->as_array();
  json::Object extra;
  extra.insert_or_assign("pattern", json::Value(std::string("local.json")));
  patterns.push_back(json::Value(std::move(extra)));
  auto saved = w.fx.run(R"({"op":"request","conn":"a","command":"update_project_config","params":{"project_id":)" +
                        pid + R"(,"config":)" + json::to_string(edited) + "}}")
                   .as_array();
  ASSERT_EQ(saved.at(1).find("error"), nullptr) << project_commands::text(saved.at(1));
  // The restart runs on a task of its own: write again until the new watcher
  // has copied (each write restarts the copy's settling time).
  bool copied = false;
  // Each attempt writes once, then polls 30 times at 20 ms, about 600 ms without another write for
  // the copy to settle; 8 attempts give about 4.8 s.
  for (int attempt = 0; attempt < 8 && !copied; ++attempt) {
    std::ofstream(w.first.worktree / "local.json") << "{\"a\":1}";
    for (int i = 0; i < 30 && !copied; ++i) {
      std::this_thread::sleep_for(20ms);
      copied = testing::read_file(w.second_tree / "local.json") == "{\"a\":1}";
    }
  }
  ASSERT_TRUE(copied) << "the saved pattern is followed";
  // Still 1: the restart replaced the project's watcher instead of adding a second.
  EXPECT_EQ(manager->watched_projects(), 1U);

  startup::graceful_shutdown(w.fx.state(), 5s);
  EXPECT_EQ(manager->watched_projects(), 0U) << "the shutdown stops every watcher";
  // The text differs from the earlier one, so a copy made after the shutdown would show in the
  // second worktree.
  std::ofstream(w.first.worktree / ".env") << "TOKEN=after\n";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(testing::read_file(w.second_tree / ".env"), "TOKEN=one\n");
}

TEST(FileSyncSlot, TheWatcherStopsWithTheProjectsLastOpenSessionAndStartUpSkipsClosedProjects) {
  WiredProject w;
  auto manager = w.fx.state().file_sync();
  auto db = w.fx.state().db().get().value();
  projects::run_file_sync_startup_pass(w.fx.state());
  ASSERT_TRUE(manager->is_watching(w.first.project_id));

  // The row is changed directly in the database, so nothing reacts until unwatch_project_if_unused
  // is called. This closes the fixture's first session and leaves the second open.
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET status = 'closed' WHERE id = ?",
                                {std::string(project_commands::kSessionId)}));
  projects::unwatch_project_if_unused(w.fx.state(), w.first.project_id);
  EXPECT_TRUE(manager->is_watching(w.first.project_id)) << "one session is still open";
  // Without a WHERE clause this closes the second session too, leaving the project none open.
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET status = 'closed'", {}));
  projects::unwatch_project_if_unused(w.fx.state(), w.first.project_id);
  EXPECT_FALSE(manager->is_watching(w.first.project_id));

  projects::run_file_sync_startup_pass(w.fx.state());
  EXPECT_FALSE(manager->is_watching(w.first.project_id)) << "no open session, no watcher";
}

// A copy pattern another device pushed, taken in by the background sync, is
// followed as one saved here is: the running watcher starts again on it.
TEST(FileSyncSlot, APatternTakenFromOriginByTheSyncIsFollowed) {
  WiredProject w;
  auto manager = w.fx.state().file_sync();
  projects::run_file_sync_startup_pass(w.fx.state());
  ASSERT_TRUE(manager->is_watching(w.first.project_id));

  // A separate clone of the same origin plays the other device; its push leaves the first
  // session's repository untouched until the sync.
  auto other = testing::RepoBuilder::clone(w.fx.origin->url("acme/widget.git"), w.fx.root() / "other-device");
  auto config = project_config::make_default_project_config();
  config.copy_patterns.push_back({"local.json", false});
  auto pushed = projects::save_config_to_branch(other.path(), config, "Their edit", {}, {});
  // Both are needed: the save succeeded, and its commit reached origin, where the sync looks for
  // it.
  ASSERT_TRUE(pushed && pushed->pushed);
  // The sync job is called directly, so the test waits for no schedule, and "applied" shows that
  // the pushed configuration was taken in.
  ASSERT_EQ(projects::sync_project_config(w.fx.state(), w.first.bare, {w.first.project_id}, {}),
            projects::ConfigSyncOutcome::applied);

  // As after a save: write again until the restarted watcher has copied.
  bool copied = false;
  for (int attempt = 0; attempt < 8 && !copied; ++attempt) {
    std::ofstream(w.first.worktree / "local.json") << "{\"b\":2}";
    for (int i = 0; i < 30 && !copied; ++i) {
      std::this_thread::sleep_for(20ms);
      copied = testing::read_file(w.second_tree / "local.json") == "{\"b\":2}";
    }
  }
  EXPECT_TRUE(copied) << "the pattern from origin is followed";
}

}  // namespace
}  // namespace quaverlin::application
