#pragma once
// What a tool the program runs in a session's worktree (the skills restore)
// may be writing there while it runs is none of the session's work. Until
// the run has ended, and what it wrote is put back or listed as the
// program's own, every capture of that worktree keeps the paths within the
// tool's reach as the last capture read them: a file the tool has just made
// stays out, one it rewrote keeps what it held before.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace quaverlin::substrate::checkpoint {

// Whether a worktree path ('/' separators, relative to the worktree) is
// within a tool's reach.
using PathReach = std::function<bool(std::string_view)>;

// A run of a tool in a worktree, known to its captures while it lasts.
class ToolRunInWorktree {
 public:
  ToolRunInWorktree(const std::filesystem::path& worktree, PathReach reach);
  ~ToolRunInWorktree();
  ToolRunInWorktree(const ToolRunInWorktree&) = delete;
  ToolRunInWorktree& operator=(const ToolRunInWorktree&) = delete;

 private:
  std::filesystem::path worktree_;
  std::shared_ptr<const PathReach> reach_;
};

// The reach of every tool running now in the worktree at `worktree`; none
// (an empty function) while none runs there.
PathReach reach_of_running_tools(const std::filesystem::path& worktree);

}  // namespace quaverlin::substrate::checkpoint
