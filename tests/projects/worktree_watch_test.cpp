// The project watcher over its sessions' worktrees, on real inotify: which
// changes it announces as "session:workspace_changed", which worktrees and
// folders it watches, and how it recovers from a lost change.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/file_sync_manager.hpp"
#include "session_workspace/session_worktree.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using project_commands::kSessionId;
using project_commands::ProjectRemote;
using project_commands::SourceSession;

constexpr const char* kOtherId = "8b0c1d2e-3f40-4a5b-9c6d-7e8f90a1b2c3";

class RecordingView final : public events::WebViewSink {
 public:
  Result<void> deliver(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (event == "session:workspace_changed") changed_.emplace_back(payload);
    return {};
  }
  // How many times the session's workspace was announced.
  std::size_t changes(const std::string& session_id) {
    const std::string payload = R"({"sessionId":)" + web_remote::json_string(session_id) + "}";
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(changed_.begin(), changed_.end(), payload));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> changed_;
};

template <class Done>
bool eventually(Done done, std::chrono::milliseconds cap = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The inotify watches this process holds, as the kernel lists them.
std::size_t inotify_watches() {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) ++count;
    }
  }
  return count;
}

// A cloned project with the session of `make_session`, a published manager
// and a view that records the workspace announcements.
struct WatchedProject {
  WatchedProject() {
    first = project_commands::make_session(fx);
    fx.state().publish_file_sync(manager);
    fx.state().events().attach_web_view(view);
  }
  ~WatchedProject() {
    manager->shutdown();
    fx.state().events().detach_web_view();
  }

  // A second open session of the project; its worktree made when asked.
  std::optional<fs::path> add_session(bool with_worktree) {
    substrate::SubstrateCreateRequest create;
    create.session_id = kOtherId;
    create.branch_name = "feature/y";
    create.base_branch = "main";
    create.title = "Another";
    auto created = substrate::create_substrate_session(first.bare, create);
    if (!created) throw std::runtime_error(created.error().message);
    db::SessionRecord row;
    row.id = kOtherId;
    row.agent_config_id = "agent";
    row.agent_type = "claude";
    row.project_id = first.project_id;
    row.created_at = "2026-01-02T00:00:00+00:00";
    if (!db::insert_session_row(fx.state().db().get().value(), row)) throw std::runtime_error("session row");
    if (!with_worktree) return std::nullopt;
    auto tree = substrate::worktree::ensure_session_worktree(first.bare, paths::quaverlin_home_dir(),
                                                             created->short_sid);
    if (!tree) throw std::runtime_error(tree.error().message);
    return *tree;
  }

  void watch() { manager->watch_project_files(first.project_id, first.bare.string()); }

  // Writes into `folder` until the session's workspace is announced (a
  // watcher started on a task of its own may come after the first write).
  bool announced_after_writes(const fs::path& folder, const std::string& session_id) {
    const std::size_t before = view->changes(session_id);
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::ofstream(folder / "probe.txt") << "probe " << attempt << "\n";
      if (eventually([&] { return view->changes(session_id) > before; }, 1s)) return true;
    }
    return false;
  }

  ProjectRemote fx;
  SourceSession first;
  std::shared_ptr<FileSyncManager> manager = std::make_shared<FileSyncManager>(fx.state());
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

// A closed session's worktree leaves the watch: a copy-pattern file saved
// there no longer reaches the open session, nor is that worktree announced.
TEST(WorktreeWatch, AClosedSessionsWorktreeIsNoLongerWatched) {
  WatchedProject p;
  const fs::path other = *p.add_session(true);
  std::ofstream(other / ".env") << "TOKEN=open\n";
  std::ofstream(other / "marker.txt") << "m\n";
  p.watch();

  auto db = p.fx.state().db().get().value();
  ASSERT_TRUE(
      db::execute_write(db, "UPDATE sessions_v2 SET status = 'closed' WHERE id = ?", {std::string(kSessionId)}));
  unwatch_project_if_unused(p.fx.state(), p.first.project_id);
  ASSERT_TRUE(p.manager->is_watching(p.first.project_id)) << "the open session's worktree is still watched";

  const std::size_t closed_before = p.view->changes(kSessionId);
  std::ofstream(p.first.worktree / ".env") << "TOKEN=closed\n";
  std::this_thread::sleep_for(300ms);
  // One watcher reads both worktrees in order: once the open one's later
  // change is announced, the closed one's would have been taken up.
  const std::size_t open_before = p.view->changes(kOtherId);
  fs::rename(other / "marker.txt", other / "marker2.txt");
  ASSERT_TRUE(eventually([&] { return p.view->changes(kOtherId) > open_before; }));
  EXPECT_EQ(testing::read_file(other / ".env"), "TOKEN=open\n");
  EXPECT_EQ(p.view->changes(kSessionId), closed_before);
}

// Once shutdown has stopped the watchers, a late watch (the start-up pass,
// a session's set-up) starts none and watches nothing.
TEST(WorktreeWatch, NoWatcherStartsOnceShutdownHasRun) {
  WatchedProject p;
  const std::size_t before = inotify_watches();
  p.manager->shutdown();
  p.watch();
  EXPECT_EQ(p.manager->watched_projects(), 0U);
  EXPECT_FALSE(p.manager->is_watching(p.first.project_id));
  EXPECT_EQ(inotify_watches(), before);
}

// The start-up pass watches every project with an open session, and ends
// at once when the program is already stopping.
TEST(WorktreeWatch, TheStartUpPassEndsOnItsStop) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stop requested" : "running");
    WatchedProject p;
    std::stop_source stop;
    if (stopping) stop.request_stop();
    run_file_sync_startup_pass(p.fx.state(), stop.get_token());
    EXPECT_EQ(p.manager->watched_projects(), stopping ? 0U : 1U);
  }
}

// An open session whose worktree is made after the watcher started is
// watched from then on.
TEST(WorktreeWatch, AWorktreeMadeLaterIsWatched) {
  WatchedProject p;
  p.add_session(false);
  p.watch();
  ASSERT_TRUE(p.manager->is_watching(p.first.project_id));

  auto project = db::fetch_project(*p.fx.state().db().get().value().pool, p.first.project_id);
  ASSERT_TRUE(project);
  auto made = session_workspace::materialize_session_worktree(p.fx.state(), kOtherId, *project);
  ASSERT_TRUE(made && *made) << "the worktree is made";
  EXPECT_TRUE(p.announced_after_writes(**made, kOtherId));
}

// A worktree written to more often than the debounce (a dev server's output)
// still has a single edit announced; the commands' logs folder is no change
// of the session at all, even where the repository's excludes do not name it.
TEST(WorktreeWatch, AnEditIsAnnouncedWhileAFileKeepsChanging) {
  struct Case {
    const char* noisy;
    bool noise_announced;
  };
  for (const Case c : {Case{".zorv/logs/dev.log", false}, Case{"out/dev.log", true}}) {
    SCOPED_TRACE(c.noisy);
    WatchedProject p;
    std::error_code ec;
    fs::remove(p.first.bare / "info" / "exclude", ec);
    const fs::path noisy = p.first.worktree / c.noisy;
    fs::create_directories(noisy.parent_path());
    fs::create_directories(p.first.worktree / "src");
    std::ofstream(p.first.worktree / "src" / "a.txt") << "a\n";
    p.watch();

    std::atomic<bool> writing{true};
    std::thread writer([&] {
      while (writing) {
        std::ofstream(noisy, std::ios::app) << "line\n";
        std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    const std::size_t before = p.view->changes(kSessionId);
    fs::rename(p.first.worktree / "src" / "a.txt", p.first.worktree / "src" / "b.txt");
    const bool announced = eventually([&] { return p.view->changes(kSessionId) > before; });
    // Past the longest wait of a burst, with only the noisy file written.
    const std::size_t after = p.view->changes(kSessionId);
    std::this_thread::sleep_for(1500ms);
    writing = false;
    writer.join();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(announced) << "the edit is announced";
    if (!c.noise_announced) {
      EXPECT_EQ(p.view->changes(kSessionId), after) << "the logs are no change";
    }
  }
}

// A change of a file's mode (chmod +x) is a change of the worktree.
TEST(WorktreeWatch, AModeChangeIsAnnounced) {
  WatchedProject p;
  const fs::path readme = p.first.worktree / "README.md";
  ASSERT_TRUE(fs::exists(readme));
  p.watch();
  std::this_thread::sleep_for(300ms);
  const std::size_t before = p.view->changes(kSessionId);
  fs::permissions(readme, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_TRUE(eventually([&] { return p.view->changes(kSessionId) > before; }));
}

// Staging in a terminal writes only the worktree's index, in the git folder
// its ".git" file names (the bare repository's, for a session): that is
// announced, as the staged list is part of the workspace shown.
TEST(WorktreeWatch, StagingIsAnnounced) {
  WatchedProject p;
  ASSERT_TRUE(fs::is_regular_file(p.first.worktree / ".git")) << "a linked worktree";
  // Written before the watch starts: from then on only the index changes.
  std::ofstream(p.first.worktree / "staged.txt") << "staged\n";
  p.watch();
  const std::size_t before = p.view->changes(kSessionId);
  testing::run_git(p.first.worktree, {"add", "--", "staged.txt"});
  EXPECT_TRUE(eventually([&] { return p.view->changes(kSessionId) > before; })) << "git add is announced";
}

// A write of the index that stages nothing (a status read refreshing its
// file times, as the program's own reads do after each announcement) is no
// change: announced, it would be read again, and written again.
TEST(WorktreeWatch, AnIndexRefreshIsNotAnnounced) {
  WatchedProject p;
  const fs::path other = *p.add_session(true);
  // A tracked file's times move, its content not: the index's times are stale.
  const fs::path readme = p.first.worktree / "README.md";
  fs::last_write_time(readme, fs::last_write_time(readme) - 1h);
  std::string named = testing::run_git(p.first.worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  const fs::path index = named.substr(0, named.find('\n'));
  p.watch();
  const auto written = fs::last_write_time(index);
  testing::run_git(p.first.worktree, {"update-index", "--refresh"});
  ASSERT_NE(fs::last_write_time(index), written) << "the index was written";
  // One watcher reads both worktrees in order: once the other's later change
  // is announced, the index write has been looked at.
  const std::size_t before = p.view->changes(kSessionId);
  const std::size_t other_before = p.view->changes(kOtherId);
  std::ofstream(other / "later.txt") << "later\n";
  ASSERT_TRUE(eventually([&] { return p.view->changes(kOtherId) > other_before; }));
  EXPECT_EQ(p.view->changes(kSessionId), before);
}

// The kernel dropped changes while the watcher was busy, a folder's creation
// among them: the watcher looks at the worktree again, and the folder is
// watched.
TEST(WorktreeWatch, AFolderCreatedWhileChangesWereLostIsWatched) {
  std::size_t most_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> most_queued;
  if (most_queued == 0 || most_queued > 200000) GTEST_SKIP() << "queue too long to overflow: " << most_queued;

  // The watcher's thread runs the env hook: held there, it reads nothing.
  // (Declared first: they outlive the watcher.)
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  WatchedProject p;
  // However the test ends, the hook lets the watcher go before it is stopped.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    void now() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
    ~Release() { now(); }
  } release{mutex, changed, released};
  p.manager->set_env_file_changed_hook([&](app::AppState&, const std::string&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  const fs::path many = p.first.worktree / "many";
  fs::create_directories(many);
  p.watch();
  std::ofstream(p.first.worktree / ".env") << "TOKEN=1\n";
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  // Two changes per file: past what the kernel queues.
  for (std::size_t i = 0; i < most_queued / 2 + 1000; ++i) std::ofstream(many / std::to_string(i));
  fs::create_directories(p.first.worktree / "late");
  release.now();

  auto db = p.fx.state().db().get().value();
  bool stored = false;
  for (int attempt = 0; attempt < 10 && !stored; ++attempt) {
    std::ofstream(p.first.worktree / "late" / ".env") << "TOKEN=late-" << attempt << "\n";
    stored = eventually(
        [&] { return db::fetch_copy_pattern_file(*db.pool, p.first.project_id, "late/.env")->has_value(); }, 1s);
  }
  EXPECT_TRUE(stored) << "the folder made while changes were lost is watched";
}

// Folders the worktree's ignore rules leave out get no watches, those there
// at the start and one moved in later.
TEST(WorktreeWatch, IgnoredFoldersAreNotWatched) {
  WatchedProject p;
  std::ofstream(p.first.worktree / ".gitignore") << "build/\nout/\n";
  for (int i = 0; i < 2000; ++i) {
    fs::create_directories(p.first.worktree / "build" / std::to_string(i / 50) / std::to_string(i));
  }
  const fs::path staged = p.fx.root() / "staged-out";
  for (int i = 0; i < 500; ++i) fs::create_directories(staged / std::to_string(i));
  const std::size_t before = inotify_watches();
  p.watch();
  std::size_t tracked = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p.first.worktree, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".git" || it->path().filename() == "build") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) ++tracked;
  }

  const std::size_t changes = p.view->changes(kSessionId);
  fs::rename(staged, p.first.worktree / "out");
  ASSERT_TRUE(eventually([&] { return p.view->changes(kSessionId) > changes; }));
  EXPECT_LE(inotify_watches() - before, tracked + 5) << "ignored folders are watched";
}

}  // namespace
}  // namespace quaverlin::projects
