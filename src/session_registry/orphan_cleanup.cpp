/*
 * Removes worktree folders that no session claims and keeps those that may hold work. It first
 * gathers what the decision rests on, under the creation locks of the listed projects: the session
 * ids from rows and registry, their short forms and the files projects seed. One pass then walks
 * the per-project folders of the data directory, whose entries are matched by full id; a second
 * walks `w` under the home folder, matched by short id. If the projects or the session rows cannot
 * be listed, the run ends before anything is removed.
 */
#include "session_registry/orphan_cleanup.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <git2.h>

#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/worktree_work.hpp"
#include "substrate/ids.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_registry {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::worktree_maintenance"); }

// The directory test follows links, so a link to a folder passes it. The second test turns the
// link away, which keeps the walks inside their root and free of link cycles.
bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

// The files every project seeds into new worktrees.
SeededFiles seeded_files(const db::Pool& pool, const std::vector<db::Project>& projects) {
  // One set for all projects: a folder under `w` carries only a short id, and without a row
  // nothing here tells which project it came from. A project whose files cannot be read adds none.
  SeededFiles seeded;
  for (const auto& project : projects) {
    auto files = db::fetch_copy_pattern_files(pool, project.id);
    if (!files) continue;
    for (auto& file : *files) seeded.emplace(file.pattern, std::move(file.content));
  }
  return seeded;
}

void prune_legacy_registration(const fs::path& project_path, const std::string& name) {
  auto repo = environment::open_repository(project_path);
  if (!repo) return;
  git_worktree* raw = nullptr;
  if (git_worktree_lookup(&raw, repo->get(), name.c_str()) != 0) return;
  // The prune flags below do not cover locked worktrees, and libgit2 refuses to prune one, so the
  // lock is lifted first.
  if (git_worktree_is_locked(nullptr, raw) > 0) (void)git_worktree_unlock(raw);
  git_worktree_prune_options options = GIT_WORKTREE_PRUNE_OPTIONS_INIT;
  // The first flag allows pruning while the worktree's folder still exists; the second deletes
  // that folder along with the registration.
  options.flags = GIT_WORKTREE_PRUNE_VALID | GIT_WORKTREE_PRUNE_WORKING_TREE;
  if (int rc = git_worktree_prune(raw, &options); rc != 0) {
    const git_error* e = git_error_last();
    logging::logger("quaverlin_lib::acp::session::deletion")
        ->warn("Failed to remove worktree {}: {}", name, e != nullptr ? e->message : "unknown error");
  }
  git_worktree_free(raw);
}

}  // namespace

std::vector<fs::path> find_bare_repositories(const fs::path& root) {
  std::vector<fs::path> found;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = stack.back();
    stack.pop_back();
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_real_directory(*it)) continue;
      const fs::path child = it->path();
      std::error_code probe;
      // A repository is recognised by a `HEAD` file beside a `worktrees` folder and is not
      // searched further. One without `worktrees` is walked like a plain folder, and `root` itself
      // is never tested.
      if (fs::is_regular_file(child / "HEAD", probe) && fs::is_directory(child / "worktrees", probe)) {
        found.push_back(child);
      } else {
        children.push_back(child);
      }
    }
    // Depth first in listing order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return found;
}

OrphanCleanupReport orphan_worktree_cleanup(SessionManager& manager, const fs::path& home) {
  OrphanCleanupReport report;
  auto db = manager.try_database();
  if (!db) return report;
  auto projects = db::fetch_projects(*db->pool);
  if (!projects) {
    log()->warn("Failed to list projects for orphan cleanup: {}", projects.error().display());
    return report;
  }
  // A creation writes its worktree before its row: while the clean-up runs,
  // no project creates a session (the creation locks, taken in id order,
  // which no creation can deadlock with since each holds at most one).
  std::vector<std::string> project_ids;
  for (const auto& project : *projects) project_ids.push_back(project.id);
  std::ranges::sort(project_ids);
  // Held until the function returns, so the ids read below stay complete for both passes.
  std::vector<std::unique_lock<std::mutex>> creation_holds;
  for (const auto& id : project_ids) {
    creation_holds.emplace_back(*manager.get_keyed_creation_lock(id));
  }
  // Every session row claims its worktree, whatever its state.
  auto rows = db->pool->fetch_all("SELECT id FROM sessions_v2", {}, [](db::Row& r) { return r.text("id"); });
  // Going on with an empty id set would make every worktree look like an orphan.
  if (!rows) {
    log()->warn("Failed to list sessions for orphan cleanup: {}", rows.error().display());
    return report;
  }
  std::unordered_set<std::string> ids(rows->begin(), rows->end());
  // A registered session counts even when it has no row.
  for (const auto& record : manager.list_session_states()) ids.insert(record.id);
  const SeededFiles seeded = seeded_files(*db->pool, *projects);
  std::unordered_set<std::string> short_ids;
  for (const auto& id : ids) short_ids.insert(session_short_id(id));

  const fs::path data = manager.data_dir();
  for (const auto& project : *projects) {
    const fs::path folder = data / "worktrees" / project.id;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_real_directory(*it)) continue;
      const std::string name = it->path().filename().string();
      if (ids.contains(name)) continue;
      log()->info("Found orphan worktree for session {} in project {}", name, project.name);
      fs::path worktree = data / "workspaces" / name;
      std::error_code probe;
      // The folder examined and removed is the one under `workspaces` when it exists, otherwise
      // the entry itself.
      if (!fs::exists(worktree, probe)) worktree = it->path();
      if (worktree_may_hold_work(worktree, seeded)) {
        log()->warn("Keeping orphan worktree {}: it holds uncommitted changes", worktree.string());
        ++report.kept_dirty;
        continue;
      }
      log()->info("Cleaning up orphan worktree for session {}", name);
      prune_legacy_registration(project.path, "session-" + name);
      std::error_code removed;
      // The prune may already have deleted the folder. Then `removed` stays clear and the orphan
      // still counts as removed.
      if (fs::exists(worktree, probe)) fs::remove_all(worktree, removed);
      if (removed) {
        log()->warn("Failed to remove worktree directory {}: {}", worktree.string(), removed.message());
      } else {
        ++report.removed;
      }
    }
  }

  const fs::path w = home / "w";
  std::error_code ec;
  if (!fs::is_directory(w, ec)) return report;
  const auto bares = find_bare_repositories(home / "repos");
  std::vector<fs::path> project_repos;
  for (const auto& project : *projects) project_repos.emplace_back(project.path);
  for (fs::directory_iterator it(w, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_real_directory(*it)) continue;
    const std::string name = it->path().filename().string();
    // Folders whose name is not a short id are left alone, whatever they hold.
    if (!substrate::is_short_sid(name) || short_ids.contains(name)) continue;
    log()->info("Found orphan substrate worktree: {}", name);
    if (worktree_may_hold_work(it->path(), seeded)) {
      log()->warn("Keeping orphan substrate worktree {}: it holds uncommitted changes", name);
      ++report.kept_dirty;
      continue;
    }
    bool done = false;
    std::vector<fs::path> candidates = bares;
    candidates.insert(candidates.end(), project_repos.begin(), project_repos.end());
    for (const auto& repo : candidates) {
      std::error_code probe;
      // Only a repository with a registration of this name is asked to remove the worktree; if
      // that fails, the next candidate is tried.
      if (!fs::exists(repo / "worktrees" / name, probe)) continue;
      if (auto removed = substrate::worktree::remove_session_worktree(repo, home, name); removed) {
        done = true;
        break;
      } else {
        log()->warn("substrate orphan worktree prune via {} failed for {}: {}", repo.string(), name,
                    removed.error().message);
      }
    }
    std::error_code probe;
    // Covers a folder that no repository registers or that none managed to remove: it is deleted
    // directly, and if that fails it is left out of the count.
    if (!done && fs::exists(it->path(), probe)) {
      std::error_code removed;
      fs::remove_all(it->path(), removed);
      if (removed) {
        log()->warn("substrate orphan worktree dir remove failed for {}: {}", it->path().string(), removed.message());
        continue;
      }
    }
    ++report.removed;
  }
  return report;
}

}  // namespace quaverlin::session_registry
