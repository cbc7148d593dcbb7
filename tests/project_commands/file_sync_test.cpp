// The project file watcher: a copy-pattern file saved in one session's
// worktree is stored and copied into the project's other open worktree, and
// a burst of changes gives one workspace event per session.

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "db/project_tables.hpp"
#include "environment/copied_files.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/copy_pattern_files.hpp"
#include "projects/file_sync_manager.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::project_commands {
namespace {

using namespace std::chrono_literals;

class RecordingView final : public events::WebViewSink {
 public:
  Result<void> deliver(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(event), std::string(payload));
    return {};
  }
  std::size_t count(const std::string& event, const std::string& payload) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count(seen.begin(), seen.end(), std::pair<std::string, std::string>{event, payload}));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
};

template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(FileSync, ACopyPatternFileSavedInOneWorktreeReachesTheOther) {
  ProjectRemote fx;
  const SourceSession first = make_session(fx);
  // A second open session of the project.
  const std::string second_id = "8b0c1d2e-3f40-4a5b-9c6d-7e8f90a1b2c3";
  substrate::SubstrateCreateRequest create;
  create.session_id = second_id;
  create.branch_name = "feature/y";
  create.base_branch = "main";
  create.title = "Another";
  auto created = substrate::create_substrate_session(first.bare, create);
  ASSERT_TRUE(created) << created.error().message;
  auto second_tree = substrate::worktree::ensure_session_worktree(first.bare, paths::quaverlin_home_dir(),
                                                                  created->short_sid);
  ASSERT_TRUE(second_tree);
  auto db = fx.state().db().get().value();
  db::SessionRecord row;
  row.id = second_id;
  row.agent_config_id = "agent";
  row.agent_type = "claude";
  row.project_id = first.project_id;
  row.created_at = "2026-01-02T00:00:00+00:00";
  ASSERT_TRUE(db::insert_session_row(db, row));

  auto view = std::make_shared<RecordingView>();
  fx.state().events().attach_web_view(view);
  projects::FileSyncManager manager(fx.state());
  manager.watch_project_files(first.project_id, first.bare.string());
  ASSERT_EQ(manager.watched_projects(), 1U);

  for (int i = 0; i < 5; ++i) std::ofstream(first.worktree / "notes.txt") << "burst " << i;
  std::ofstream(first.worktree / ".env") << "TOKEN=abc\n";
  ASSERT_TRUE(eventually([&] { return testing::read_file(*second_tree / ".env") == "TOKEN=abc\n"; }));
  auto stored = db::fetch_copy_pattern_file(*db.pool, first.project_id, ".env").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->content.begin(), stored->content.end()), "TOKEN=abc\n");
  const std::string workspace = R"({"sessionId":)" + web_remote::json_string(kSessionId) + "}";
  ASSERT_TRUE(eventually([&] { return view->count("session:workspace_changed", workspace) >= 1; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(view->count("session:workspace_changed", workspace), 2U) << "a burst is announced once";
  EXPECT_GE(view->count("project:files_synced", web_remote::json_string(first.project_id)), 1U);

  // A save made just after a copy reached the other worktree: the copy's
  // own echo there does not take it back.
  std::ofstream(first.worktree / ".env") << "TOKEN=echo-1\n";
  ASSERT_TRUE(eventually([&] { return testing::read_file(*second_tree / ".env") == "TOKEN=echo-1\n"; }));
  std::ofstream(first.worktree / ".env") << "TOKEN=echo-2\n";
  EXPECT_TRUE(eventually([&] { return testing::read_file(*second_tree / ".env") == "TOKEN=echo-2\n"; }));
  EXPECT_EQ(testing::read_file(first.worktree / ".env"), "TOKEN=echo-2\n");

  // Another session's opening replaces the watcher while a save waits for
  // its moment: the new watcher still stores and copies it.
  for (int i = 0; i < 3; ++i) {
    const std::string text = "TOKEN=replaced-" + std::to_string(i) + "\n";
    std::ofstream(first.worktree / ".env") << text;
    manager.watch_project_files(first.project_id, first.bare.string());
    EXPECT_TRUE(eventually([&] { return testing::read_file(*second_tree / ".env") == text; }))
        << "a save made as the watcher was replaced is copied: " << text;
  }

  manager.unwatch_project(first.project_id);
  EXPECT_EQ(manager.watched_projects(), 0U);
  std::ofstream(first.worktree / ".env") << "TOKEN=changed\n";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(testing::read_file(*second_tree / ".env"), "TOKEN=replaced-2\n") << "no watcher, no copy";
  // A rewatch that follows a new configuration leaves a project unwatched
  // meanwhile (being deleted) without a watcher.
  manager.rewatch_project_files(first.project_id, first.bare.string());
  EXPECT_EQ(manager.watched_projects(), 0U);
  manager.watch_project_files(first.project_id, first.bare.string());
  manager.rewatch_project_files(first.project_id, first.bare.string());
  EXPECT_EQ(manager.watched_projects(), 1U);
  fx.state().events().detach_web_view();
}

// A pattern without a folder (".env") names files of that name in every
// folder; one the worktree's commit holds is the project's own. Its edits
// are work, never stored nor spread as a copy, and deleting the stored file
// of that path leaves it as it is.
TEST(FileSync, TheProjectsOwnFileOfAPatternsNameIsNoCopy) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  std::filesystem::create_directories(session.worktree / "docker");
  std::ofstream(session.worktree / "docker" / ".env") << "A=1\n";
  testing::run_git(session.worktree, {"add", "docker/.env"});
  testing::run_git(session.worktree, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "docker env"});
  auto db = fx.state().db().get().value();
  projects::FileSyncManager manager(fx.state());
  manager.watch_project_files(session.project_id, session.bare.string());
  std::ofstream(session.worktree / "docker" / ".env") << "A=2\n";
  std::this_thread::sleep_for(50ms);
  std::ofstream(session.worktree / ".env") << "TOKEN=1\n";  // a copy of the user's, stored
  // Stored, then noted as the worktree's copy: the two are seen in turn.
  ASSERT_TRUE(eventually([&] {
    return db::fetch_copy_pattern_file(*db.pool, session.project_id, ".env").value().has_value() &&
           environment::is_copied_file(session.worktree, ".env");
  }));
  EXPECT_FALSE(db::fetch_copy_pattern_file(*db.pool, session.project_id, "docker/.env").value().has_value());
  EXPECT_FALSE(environment::is_copied_file(session.worktree, "docker/.env"));

  // A stored file of that path neither replaces it nor, deleted, removes it.
  ASSERT_TRUE(projects::write_env_file(fx.state(), session.project_id, "docker/.env", {{"B", "2"}}));
  EXPECT_EQ(testing::read_file(session.worktree / "docker" / ".env"), "A=2\n");
  ASSERT_TRUE(projects::delete_copy_pattern_file_cmd(fx.state(), session.project_id, "docker/.env"));
  EXPECT_EQ(testing::read_file(session.worktree / "docker" / ".env"), "A=2\n");
  manager.unwatch_project(session.project_id);
}

// A deletion of a stored file holds the project's stored files while it
// takes the file out of the database and the worktrees. A change the
// watcher saw in a worktree just before waits for it, and finds the file
// gone, rather than storing it again behind the deletion's back.
TEST(FileSync, AWorktreesChangeWaitsForADeletionUnderWay) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  auto db = fx.state().db().get().value();
  projects::FileSyncManager manager(fx.state());
  manager.watch_project_files(session.project_id, session.bare.string());
  {
    const auto deleting = projects::hold_stored_files(session.project_id);
    std::ofstream(session.worktree / ".env") << "TOKEN=late\n";
    // Past the moment the watcher takes the change up.
    std::this_thread::sleep_for(600ms);
    std::filesystem::remove(session.worktree / ".env");
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(db::fetch_copy_pattern_file(*db.pool, session.project_id, ".env").value())
      << "the deleted file was stored again";
  manager.unwatch_project(session.project_id);
}

TEST(FileSync, PatternsMatchThePathOrTheFileName) {
  const std::vector<std::string> patterns{".env", "config/app.yaml"};
  EXPECT_TRUE(projects::matches_copy_pattern(".env", patterns));
  EXPECT_TRUE(projects::matches_copy_pattern("apps/api/.env", patterns));
  EXPECT_TRUE(projects::matches_copy_pattern("config/app.yaml", patterns));
  EXPECT_FALSE(projects::matches_copy_pattern("other/config/app.yaml", patterns));
  EXPECT_FALSE(projects::matches_copy_pattern("apps/api/.env.local", patterns));
}

}  // namespace
}  // namespace quaverlin::project_commands
