/*
 * Wraps a git step in its preconditions, in a fixed order: the session's lock, the check for an
 * operation in progress, then the step with the index prepared. The overload without an answer
 * goes through the other, so both keep that order.
 */
#include "environment/commands/session_line_step.hpp"

#include <optional>
#include <utility>

#include "environment/git_operation.hpp"
#include "environment/head_index.hpp"
#include "environment/work_tree_branches.hpp"

namespace quaverlin::environment::commands {

Result<std::string> with_session_line_step(git_repository* repo, const LineStep& step, const LockSessionLine& lock,
                                           const std::function<Result<std::string>()>& run) {
  // Declared outside the block below so that the lock outlives it and is held until `run` has
  // returned.
  SessionLineHold held;
  // A bare repository has no line to move: the step tells so.
  if (const char* workdir = git_repository_workdir(repo); lock && workdir != nullptr) {
    if (const auto sid = session_of_work_tree(workdir)) {
      auto taken = lock(std::filesystem::path(git_text(git_repository_commondir(repo))), *sid);
      if (!taken) return fail(taken.error());
      held = std::move(*taken);
    }
  }
  // Returns before the check below, which would refuse the very merge or rebase this step is
  // ending.
  if (step.start == LineStart::stopped) return run();
  if (auto idle = refuse_step_during_git_operation(repo, step.doing); !idle) return fail(idle.error());
  return with_index_at_head(repo, run, step.staging);
}

Result<void> with_session_line_step(git_repository* repo, const LineStep& step, const LockSessionLine& lock,
                                    const std::function<Result<void>()>& run) {
  auto ran = with_session_line_step(repo, step, lock, [&]() -> Result<std::string> {
    if (auto done = run(); !done) return fail(done.error());
    return std::string();
  });
  if (!ran) return fail(ran.error());
  return {};
}

}  // namespace quaverlin::environment::commands
