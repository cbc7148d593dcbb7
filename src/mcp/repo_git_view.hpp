#pragma once
// What `repo_git` lets a session see of its project's repository: every ref
// but the other sessions' own (their checkpoints and WIP captures hold their
// uncommitted work). git runs on a private git folder holding the session's
// HEAD, a copy of the configuration and only the refs it may see, over the
// repository's objects and the worktree's index; an object named by its id
// must be reachable from those refs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quaverlin::mcp {

class RepoGitView {
 public:
  // `git_dir`: the worktree's private git folder; `common_dir`: the
  // project's repository; `own_sid`: the calling session's short id. None
  // when the folder cannot be made.
  static std::optional<RepoGitView> make(const std::filesystem::path& git_dir, const std::filesystem::path& common_dir,
                                         const std::string& own_sid);
  ~RepoGitView();
  RepoGitView(RepoGitView&& other) noexcept;
  RepoGitView& operator=(RepoGitView&&) = delete;
  RepoGitView(const RepoGitView&) = delete;
  RepoGitView& operator=(const RepoGitView&) = delete;

  // GIT_DIR, GIT_INDEX_FILE and GIT_OBJECT_DIRECTORY for git in this view.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const;

 private:
  RepoGitView() = default;
  std::filesystem::path folder_;
  std::filesystem::path index_;
  std::filesystem::path objects_;
};

// A ref the session `own_sid` may see: anything but another session's refs
// under refs/quaverlin/ (refs/quaverlin/<kind>/<sid>/...); the program's
// other refs there are no session's to read.
bool ref_visible_to(std::string_view ref, std::string_view own_sid);

// Runs git with `args` in the view; none when it could not run.
using RunGitInView = std::function<std::optional<platform::ProcessOutput>(std::vector<std::string>)>;

// Why a command may not run: `foreign`, an argument names an object that no
// ref of the view reaches; `unchecked`, whether it does could not be found
// out (a listing of every object past the run's limits), which says nothing
// of whose the object is.
struct ObjectRefusal {
  enum class Kind { foreign, unchecked };
  Kind kind;
  std::string text;
};

// Why `args` (the agent's command, subcommand first) may not run. None when
// every object it names is reachable.
std::optional<ObjectRefusal> foreign_object_refusal(const std::vector<std::string>& args, const RunGitInView& run);

}  // namespace quaverlin::mcp
