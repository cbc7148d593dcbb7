#include "environment/commands/session_line_step.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "environment/head_index.hpp"
#include "environment/work_tree_branches.hpp"

namespace quaverlin::environment::commands {
namespace {

// A merge or a rebase in progress has the work tree, HEAD and the index in
// its hands: a step from HEAD would commit into it, or over it.
Result<void> check_nothing_in_progress(git_repository* repo, std::string_view doing) {
  const int state = git_repository_state(repo);
  if (state == GIT_REPOSITORY_STATE_NONE) return {};
  if (state == GIT_REPOSITORY_STATE_MERGE) {
    return fail(AppError::invalid_operation(fmt::format(
        "A merge is in progress: resolve its conflicts and complete the merge (or abort it) instead of {}", doing)));
  }
  return fail(AppError::invalid_operation(
      fmt::format("A rebase or another operation is in progress: continue or abort it instead of {}", doing)));
}

}  // namespace

Result<std::string> with_session_line_step(git_repository* repo, const LineStep& step, const LockSessionLine& lock,
                                           const std::function<Result<std::string>()>& run) {
  SessionLineHold held;
  // A bare repository has no line to move: the step tells so.
  if (const char* workdir = git_repository_workdir(repo); lock && workdir != nullptr) {
    if (const auto sid = session_of_work_tree(workdir)) {
      auto taken = lock(std::filesystem::path(git_text(git_repository_commondir(repo))), *sid);
      if (!taken) return fail(taken.error());
      held = std::move(*taken);
    }
  }
  if (step.start == LineStart::stopped) return run();
  if (auto idle = check_nothing_in_progress(repo, step.doing); !idle) return fail(idle.error());
  return with_index_at_head(repo, run, step.staging);
}

}  // namespace quaverlin::environment::commands
