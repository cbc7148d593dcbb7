/*
 * Keeps a process-wide table of running tools, keyed by worktree, that one mutex guards. A
 * ToolRunInWorktree adds its entry when built and removes it when destroyed;
 * reach_of_running_tools takes a snapshot of the entries for one worktree and combines them into a
 * single predicate.
 */
#include "substrate/checkpoint/tool_run_reach.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace quaverlin::substrate::checkpoint {

namespace fs = std::filesystem;

namespace {

// Every run under way in this process, by worktree: the runs and the
// captures are this process's own.
struct ToolRuns {
  std::mutex mutex;
  std::multimap<fs::path, std::shared_ptr<const PathReach>> runs;
};

ToolRuns& tool_runs() {
  static ToolRuns runs;
  return runs;
}

// One key for every spelling of a folder (links resolved, no trailing '/').
fs::path worktree_key(const fs::path& worktree) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(worktree, ec);
  if (ec) key = worktree.lexically_normal();
  // "/w/a/" has an empty filename, so its parent "/w/a" becomes the key.
  if (!key.has_filename()) key = key.parent_path();
  return key;
}

}  // namespace

ToolRunInWorktree::ToolRunInWorktree(const fs::path& worktree, PathReach reach)
    : worktree_(worktree_key(worktree)), reach_(std::make_shared<const PathReach>(std::move(reach))) {
  auto& all = tool_runs();
  std::lock_guard lock(all.mutex);
  all.runs.emplace(worktree_, reach_);
}

ToolRunInWorktree::~ToolRunInWorktree() {
  auto& all = tool_runs();
  std::lock_guard lock(all.mutex);
  auto [first, last] = all.runs.equal_range(worktree_);
  for (auto it = first; it != last; ++it) {
    // Compares pointers, not contents: several runs may share a worktree, and each must remove
    // just its own entry.
    if (it->second == reach_) {
      all.runs.erase(it);
      break;
    }
  }
}

PathReach reach_of_running_tools(const fs::path& worktree) {
  std::vector<std::shared_ptr<const PathReach>> reaches;
  {
    auto& all = tool_runs();
    std::lock_guard lock(all.mutex);
    auto [first, last] = all.runs.equal_range(worktree_key(worktree));
    // The copied shared_ptrs keep each reach alive after its run ends, so the returned predicate
    // works without the lock.
    for (auto it = first; it != last; ++it) reaches.push_back(it->second);
  }
  if (reaches.empty()) return {};
  return [reaches = std::move(reaches)](std::string_view path) {
    for (const auto& reach : reaches) {
      // Calling an empty std::function would throw, so an empty reach counts as matching nothing.
      if (*reach && (*reach)(path)) return true;
    }
    return false;
  };
}

}  // namespace quaverlin::substrate::checkpoint
