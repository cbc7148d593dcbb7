#include "projects/file_sync_manager.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "environment/copied_files.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "platform/unique_fd.hpp"
#include "projects/config_branch.hpp"
#include "projects/copy_pattern_files.hpp"
#include "projects/staged_fingerprint.hpp"
#include "projects/worktree_files.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::file_sync";
constexpr auto kWorkspaceDebounce = std::chrono::milliseconds(250);
// A worktree that never falls silent (a dev server's output) is still
// announced this long after the first change of a burst.
constexpr auto kWorkspaceLongestWait = std::chrono::seconds(1);
constexpr auto kCopySettle = std::chrono::milliseconds(200);
constexpr std::array<std::string_view, 6> kQuietFolders = {".git", "dist", ".next", "target", ".turbo", "node_modules"};
// The commands' logs folder the environment writes on every output batch.
const fs::path kLogsFolder = fs::path(".zorv") / "logs";
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// The worktree's index, in its git folder (for a linked worktree, the one
// its ".git" file names): git writes it beside itself and renames it into
// place, so the folder is watched for that name alone. Staging in a
// terminal changes nothing else, and what is staged is part of the
// workspace as the front end shows it. A write is announced only when what
// the index stages changed: a status read writes it back with refreshed
// file times, and that read follows every announcement.
constexpr std::string_view kIndexName = "index";
constexpr std::uint32_t kIndexMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE;

// `relative` is below the worktree's root.
bool is_quiet(const fs::path& relative) {
  auto at = relative.begin();
  auto logs = kLogsFolder.begin();
  while (at != relative.end() && logs != kLogsFolder.end() && *at == *logs) {
    ++at;
    ++logs;
  }
  if (logs == kLogsFolder.end()) return true;
  for (const auto& part : relative) {
    for (auto quiet : kQuietFolders) {
      if (part == quiet) return true;
    }
  }
  return false;
}

struct WatchedWorktree {
  fs::path folder;
  std::string session_id;
};

// A session's changes not announced yet.
struct Burst {
  Clock::time_point first;
  Clock::time_point last;
  [[nodiscard]] Clock::time_point due() const {
    return std::min(last + kWorkspaceDebounce, first + kWorkspaceLongestWait);
  }
};

struct CopyDue {
  Clock::time_point when;
  std::string relative;
  std::string session_id;
  fs::path root;  // the worktree the file changed in
};

}  // namespace

bool matches_copy_pattern(std::string_view relative, const std::vector<std::string>& patterns) {
  const auto slash = relative.rfind('/');
  const auto name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (const auto& pattern : patterns) {
    if (relative == pattern) return true;
    if (pattern.find('/') == std::string::npos && name == pattern) return true;
  }
  return false;
}

// What a watcher had still to do when it stopped: a watcher that replaces it
// (another session of the project opened) does it, so that a file saved just
// before is still stored and copied.
struct PendingWork {
  std::map<std::string, Burst> workspace_due;
  std::map<std::string, CopyDue> copy_due;
  // Index writes not looked at yet, and what each session's index staged
  // when last looked at.
  std::map<std::string, Burst> index_due;
  std::map<std::string, std::optional<std::uint64_t>> staged;
};

// The inotify watches of one project and the thread that reads them. Work
// that a change starts waits for its moment in the same thread, so a burst
// of changes gives one workspace event and one store per file. The watches
// are in place from construction; the thread runs from start() to stop().
class ProjectWatcher {
 public:
  ProjectWatcher(app::AppState& state, const FileSyncManager& owner, std::string project_id,
                 std::vector<WatchedWorktree> worktrees, std::vector<std::string> patterns, platform::UniqueFd inotify,
                 platform::UniqueFd wake)
      : state_(state),
        owner_(owner),
        project_id_(std::move(project_id)),
        worktrees_(std::move(worktrees)),
        patterns_(std::move(patterns)),
        inotify_(std::move(inotify)),
        wake_(std::move(wake)) {
    for (const auto& worktree : worktrees_) {
      // Without its repository a worktree's ignored folders are watched too.
      auto repo = environment::open_work_tree_at(worktree.folder);
      repos_.push_back(repo ? std::move(*repo) : environment::Repository{});
    }
    index_files_.resize(worktrees_.size());
    for (std::size_t i = 0; i < worktrees_.size(); ++i) {
      add_tree(worktrees_[i].folder, i);
      add_index_folder(i);
    }
  }
  ~ProjectWatcher() { (void)stop(); }
  ProjectWatcher(const ProjectWatcher&) = delete;
  ProjectWatcher& operator=(const ProjectWatcher&) = delete;

  // Takes on what a stopped watcher left (a burst seen by both spans both)
  // and starts reading.
  void start(PendingWork left) {
    merge_bursts(workspace_due_, left.workspace_due);
    merge_bursts(index_due_, left.index_due);
    // What the index staged before this watcher read it: a change that the
    // stopped watcher had yet to look at is still one.
    for (auto& [session, staged] : left.staged) {
      if (auto mine = staged_.find(session); mine != staged_.end()) mine->second = staged;
    }
    for (auto& [file, due] : left.copy_due) {
      const auto [at, added] = copy_due_.try_emplace(file, due);
      if (!added) at->second.when = std::max(at->second.when, due.when);
    }
    thread_ = std::thread([this] { run(); });
  }

  // Ends the thread once it has read the changes already queued, and gives
  // back what was still waiting for its moment.
  PendingWork stop() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    return PendingWork{std::exchange(workspace_due_, {}), std::exchange(copy_due_, {}), std::exchange(index_due_, {}),
                       std::exchange(staged_, {})};
  }

 private:
  struct Watch {
    std::size_t worktree;
    fs::path folder;
    // The git folder, watched for the index alone.
    bool index_folder = false;
  };

  static void merge_bursts(std::map<std::string, Burst>& mine, const std::map<std::string, Burst>& left) {
    for (const auto& [session, burst] : left) {
      const auto [at, added] = mine.try_emplace(session, burst);
      if (added) continue;
      at->second.first = std::min(at->second.first, burst.first);
      at->second.last = std::max(at->second.last, burst.last);
    }
  }

  void add_tree(const fs::path& folder, std::size_t worktree) {
    const fs::path& root = worktrees_[worktree].folder;
    if (folder != root && is_ignored(folder.lexically_relative(root), worktree)) return;
    add_one(folder, worktree);
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      const fs::path relative = it->path().lexically_relative(root);
      if (is_quiet(relative) || is_ignored(relative, worktree)) {
        it.disable_recursion_pending();
        continue;
      }
      add_one(it->path(), worktree);
    }
  }

  // A folder the worktree's ignore rules leave out (a build output, a
  // virtual environment) gets no watches: the user's watches are shared
  // with every program they run, and its changes are not the session's.
  bool is_ignored(const fs::path& relative, std::size_t worktree) const {
    if (!repos_[worktree]) return false;
    int ignored = 0;
    const std::string path = relative.generic_string() + "/";
    return git_ignore_path_is_ignored(&ignored, repos_[worktree].get(), path.c_str()) == 0 && ignored == 1;
  }

  // The git folder as the worktree's repository resolved it: nothing for a
  // worktree whose repository did not open.
  void add_index_folder(std::size_t worktree) {
    if (!repos_[worktree]) return;
    const char* git_folder = git_repository_path(repos_[worktree].get());
    if (git_folder == nullptr) return;
    const fs::path folder = fs::path(git_folder).lexically_normal();
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kIndexMask | IN_DONT_FOLLOW | IN_ONLYDIR);
    if (wd < 0) {
      logging::logger(kLogTarget)->warn("FileSyncManager: failed to watch the index in {}: {}", folder.string(),
                                        std::generic_category().message(errno));
      return;
    }
    watches_[wd] = Watch{worktree, folder, true};
    index_files_[worktree] = folder / kIndexName;
    staged_[worktrees_[worktree].session_id] = staged_fingerprint(index_files_[worktree]);
  }

  void add_one(const fs::path& folder, std::size_t worktree) {
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      logging::logger(kLogTarget)->warn("FileSyncManager: failed to watch {}: {}", folder.string(),
                                        std::generic_category().message(errno));
      return;
    }
    watches_[wd] = Watch{worktree, folder};
  }

  void run() {
    std::array<char, 64 * 1024> buffer{};
    while (true) {
      std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      const int ready = ::poll(fds.data(), fds.size(), next_timeout_ms());
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) {
        // Stopping: what is queued joins the work left to the next watcher
        // (a bounded number of reads, however busy the worktrees are).
        for (int reads = 0; reads < 64 && read_events(buffer); ++reads) {
        }
        break;
      }
      if (fds[0].revents & POLLIN) read_events(buffer);
      flush_due();
    }
  }

  // One read of the queued changes (the descriptor does not block); false
  // once nothing was queued.
  bool read_events(std::array<char, 64 * 1024>& buffer) {
    const auto n = ::read(inotify_.get(), buffer.data(), buffer.size());
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      handle(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return n > 0;
  }

  int next_timeout_ms() const {
    if (workspace_due_.empty() && copy_due_.empty() && index_due_.empty()) return -1;
    auto soonest = Clock::time_point::max();
    for (const auto& [_, burst] : workspace_due_) soonest = std::min(soonest, burst.due());
    for (const auto& [_, burst] : index_due_) soonest = std::min(soonest, burst.due());
    for (const auto& [_, due] : copy_due_) soonest = std::min(soonest, due.when);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(wait, 0) + 1);
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Changes were lost, folders created among them too: every worktree
      // is announced and its folders looked at again.
      for (std::size_t i = 0; i < worktrees_.size(); ++i) {
        note_change(worktrees_[i].session_id);
        add_tree(worktrees_[i].folder, i);
      }
      return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;
    if (event.mask & IN_IGNORED) {
      watches_.erase(found);
      return;
    }
    if (event.len == 0) return;
    const Watch watch = found->second;
    if (watch.index_folder) {
      if (std::string_view(event.name) == kIndexName) note(index_due_, worktrees_[watch.worktree].session_id);
      return;
    }
    const fs::path full = watch.folder / event.name;
    const WatchedWorktree& worktree = worktrees_[watch.worktree];
    const fs::path relative = full.lexically_relative(worktree.folder);
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && !is_quiet(relative)) {
      add_tree(full, watch.worktree);
    }
    if (!is_quiet(relative)) note_change(worktree.session_id);
    const std::string generic = relative.generic_string();
    if (!(event.mask & IN_ISDIR) && (event.mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE)) &&
        matches_copy_pattern(generic, patterns_)) {
      copy_due_[full.string()] = CopyDue{Clock::now() + kCopySettle, generic, worktree.session_id, worktree.folder};
    }
  }

  void note_change(const std::string& session_id) { note(workspace_due_, session_id); }

  static void note(std::map<std::string, Burst>& due, const std::string& session_id) {
    const auto now = Clock::now();
    const auto [burst, added] = due.try_emplace(session_id, Burst{now, now});
    if (!added) burst->second.last = now;
  }

  // Whether what the session's index stages moved since it was last read.
  bool staging_changed(const std::string& session_id) {
    for (std::size_t i = 0; i < worktrees_.size(); ++i) {
      if (worktrees_[i].session_id != session_id || index_files_[i].empty()) continue;
      auto now = staged_fingerprint(index_files_[i]);
      auto& was = staged_[session_id];
      // An index that cannot be read is taken as changed.
      const bool changed = !now || !was || *now != *was;
      was = now;
      return changed;
    }
    return false;
  }

  void announce(const std::string& session_id) {
    json::Object payload;
    payload.insert_or_assign("sessionId", json::Value(session_id));
    state_.events().emit_json("session:workspace_changed", json::to_string(json::Value(std::move(payload))));
  }

  void flush_due() {
    const auto now = Clock::now();
    for (auto it = index_due_.begin(); it != index_due_.end();) {
      if (it->second.due() > now) {
        ++it;
        continue;
      }
      // A change of the files due too says it for both.
      if (staging_changed(it->first) && !workspace_due_.contains(it->first)) announce(it->first);
      it = index_due_.erase(it);
    }
    for (auto it = workspace_due_.begin(); it != workspace_due_.end();) {
      if (it->second.due() > now) {
        ++it;
        continue;
      }
      announce(it->first);
      it = workspace_due_.erase(it);
    }
    for (auto it = copy_due_.begin(); it != copy_due_.end();) {
      if (it->second.when > now) {
        ++it;
        continue;
      }
      store_copy(it->first, it->second);
      it = copy_due_.erase(it);
    }
  }

  void store_copy(const std::string& full, const CopyDue& due) {
    auto log = logging::logger(kLogTarget);
    if (!is_valid_copy_pattern(due.relative)) return;
    // A file the worktree's commit holds is the project's own, however its
    // name matches: the agent's edit of it is work, never a copy to store.
    if (environment::head_holds_file(due.root, due.relative)) return;
    const auto held = hold_stored_files(project_id_);
    // Read without following links: a link an agent planted under a copy
    // pattern's name must not bring a file from outside its worktree into
    // the database and the other worktrees.
    auto read = read_worktree_file(due.root, due.relative, kCopyPatternImportLimit);
    if (!read) {
      log->debug("FileSyncManager: failed to read {}: {}", full, read.error().text());
      return;
    }
    const std::string& bytes = *read;
    const auto last_synced = stored_copy_pattern_content(state_, project_id_, due.relative);
    // The file holds what the database does: nothing new, most often this
    // watcher's own copy into the worktree. Copying it on would take back a
    // save made meanwhile in another worktree.
    if (last_synced && *last_synced == bytes) return;
    if (auto db = state_.db().try_get()) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      if (auto stored = db::upsert_copy_pattern_file(*db, project_id_, due.relative, std::span(data, bytes.size()));
          !stored) {
        log->warn("FileSyncManager: failed to upsert {} to DB: {}", due.relative, stored.error().text());
        return;
      }
    }
    sync_db_content_to_worktrees(state_, project_id_, due.relative, bytes, due.session_id, last_synced);
    notify_files_synced(state_, project_id_, due.relative, &owner_);
  }

  app::AppState& state_;
  // Joins this watcher's thread before it goes away.
  const FileSyncManager& owner_;
  std::string project_id_;
  std::vector<WatchedWorktree> worktrees_;
  std::vector<environment::Repository> repos_;  // by worktree; empty where none opened
  std::vector<std::string> patterns_;
  platform::UniqueFd inotify_;
  platform::UniqueFd wake_;
  std::map<int, Watch> watches_;
  std::map<std::string, Burst> workspace_due_;
  std::map<std::string, CopyDue> copy_due_;
  // By worktree: its index file; empty where its git folder is not watched.
  std::vector<fs::path> index_files_;
  std::map<std::string, Burst> index_due_;
  std::map<std::string, std::optional<std::uint64_t>> staged_;
  std::thread thread_;
};

FileSyncManager::FileSyncManager(app::AppState& state) : state_(state) {}

FileSyncManager::~FileSyncManager() { shutdown(); }

void FileSyncManager::watch_project_files(const std::string& project_id, const std::string& project_folder) {
  watch(project_id, project_folder, false);
}

void FileSyncManager::rewatch_project_files(const std::string& project_id, const std::string& project_folder) {
  watch(project_id, project_folder, true);
}

void FileSyncManager::watch(const std::string& project_id, const std::string& project_folder, bool only_if_watched) {
  auto log = logging::logger(kLogTarget);
  if (closed_.load()) {
    log->info("FileSyncManager: not watching project {}: shutdown has begun", project_id);
    return;
  }
  auto config = load_project_config_or_default(project_folder);
  if (!config) {
    log->warn("FileSyncManager: failed to load config for {}: {}", project_id, config.error().text());
    return;
  }
  std::vector<std::string> patterns;
  for (const auto& pattern : config->copy_patterns) patterns.push_back(pattern.pattern);
  std::vector<WatchedWorktree> worktrees;
  if (auto db = state_.db().try_get()) {
    if (auto ids = db::list_open_project_session_ids(*db->pool, project_id)) {
      for (const auto& id : *ids) {
        const fs::path folder = paths::quaverlin_home_dir() / "w" / substrate::short_sid_for(id);
        std::error_code ec;
        if (fs::is_directory(folder, ec) && fs::exists(fs::symlink_status(folder / ".git", ec))) {
          worktrees.push_back(WatchedWorktree{folder, id});
        }
      }
    }
  }
  if (worktrees.empty()) {
    unwatch_project(project_id);
    log->debug("FileSyncManager: no active worktrees to watch for project {}", project_id);
    return;
  }
  platform::UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify || !wake) {
    log->warn("FileSyncManager: failed to create watcher for {}: {}", project_id,
              std::generic_category().message(errno));
    return;
  }
  const std::size_t count = worktrees.size();
  const std::size_t pattern_count = patterns.size();
  // The new watches are in place before the old watcher stops, and the old
  // one hands over the changes it had seen: none falls between the two.
  auto watcher = std::make_unique<ProjectWatcher>(state_, *this, project_id, std::move(worktrees),
                                                  std::move(patterns), std::move(inotify), std::move(wake));
  std::lock_guard replacing(replace_mutex_);
  std::unique_ptr<ProjectWatcher> previous;
  ProjectWatcher* started = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The watcher in place is checked where it is replaced: an unwatch
    // since the worktrees were looked at wins, and so does a shutdown.
    if (!closed_.load() && (!only_if_watched || watchers_.contains(project_id))) {
      started = watcher.get();
      previous = std::exchange(watchers_[project_id], std::move(watcher));
    }
  }
  if (started == nullptr) {
    log->info("FileSyncManager: project {} was unwatched or shutdown began meanwhile; its new watcher is dropped",
              project_id);
    return;
  }
  started->start(previous ? previous->stop() : PendingWork{});
  log->info("FileSyncManager: watching project {} ({} worktrees, {} patterns)", project_id, count, pattern_count);
}

void FileSyncManager::unwatch_project(const std::string& project_id) {
  std::lock_guard replacing(replace_mutex_);
  std::unique_ptr<ProjectWatcher> stopped;
  {
    std::lock_guard lock(mutex_);
    const auto found = watchers_.find(project_id);
    if (found == watchers_.end()) return;
    stopped = std::move(found->second);
    watchers_.erase(found);
  }
  stopped.reset();
  logging::logger(kLogTarget)->info("FileSyncManager: stopped watching project {}", project_id);
}

void FileSyncManager::shutdown() {
  std::lock_guard replacing(replace_mutex_);
  std::map<std::string, std::unique_ptr<ProjectWatcher>> stopped;
  {
    std::lock_guard lock(mutex_);
    closed_.store(true);
    stopped.swap(watchers_);
  }
  const std::size_t count = stopped.size();
  stopped.clear();
  if (count > 0) logging::logger(kLogTarget)->info("FileSyncManager: shutdown {} watchers", count);
}

std::size_t FileSyncManager::watched_projects() const {
  std::lock_guard lock(mutex_);
  return watchers_.size();
}

bool FileSyncManager::is_watching(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  return watchers_.contains(project_id);
}

void FileSyncManager::set_env_file_changed_hook(EnvFileChangedHook hook) {
  std::lock_guard lock(mutex_);
  env_file_changed_ = std::move(hook);
}

bool FileSyncManager::run_env_file_changed_hook(app::AppState& state, const std::string& project_id) const {
  EnvFileChangedHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = env_file_changed_;
  }
  if (!hook) return false;
  hook(state, project_id);
  return true;
}

void run_file_sync_startup_pass(app::AppState& state, std::stop_token stop) {
  auto manager = state.file_sync();
  auto db = state.db().try_get();
  if (!manager || !db) return;
  auto projects = db::fetch_projects(*db->pool);
  if (!projects) return;
  std::set<std::string> handled;
  for (const auto& project : *projects) {
    if (stop.stop_requested()) return;
    if (handled.contains(project.id)) continue;
    auto open = db::count_open_project_sessions(*db->pool, project.id);
    if (!open || *open == 0) continue;
    handled.insert(project.id);
    manager->watch_project_files(project.id, project.path);
  }
}

void rewatch_project_if_watched(app::AppState& state, const std::string& project_id,
                                const std::string& project_folder) {
  auto manager = state.file_sync();
  if (!manager || !manager->is_watching(project_id)) return;
  state.runtime().spawn_detached("file sync rewatch", [manager, project_id, project_folder] {
    manager->rewatch_project_files(project_id, project_folder);
  });
}

void unwatch_project_if_unused(app::AppState& state, const std::string& project_id) {
  auto manager = state.file_sync();
  auto db = state.db().try_get();
  if (!manager || !db) return;
  auto open = db::count_open_project_sessions(*db->pool, project_id);
  if (!open) return;
  if (*open == 0) {
    manager->unwatch_project(project_id);
    return;
  }
  // The closed session's worktree leaves the watch before this returns: a
  // save there is no longer copied into the open ones.
  if (!manager->is_watching(project_id)) return;
  if (auto project = db::fetch_project(*db->pool, project_id)) {
    manager->rewatch_project_files(project_id, project->path);
  }
}

void watch_new_session_worktree(app::AppState& state, const std::string& project_id,
                                const std::string& project_folder) {
  auto manager = state.file_sync();
  if (!manager) return;
  state.runtime().spawn_detached("file sync new worktree", [manager, project_id, project_folder] {
    manager->watch_project_files(project_id, project_folder);
  });
}

}  // namespace quaverlin::projects
