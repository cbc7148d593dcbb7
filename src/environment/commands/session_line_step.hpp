#pragma once
// The git steps of the UI's commands that move a work tree's branch or its
// HEAD: a commit, a merge or a rebase onto HEAD, and the end of a merge or
// rebase that stopped there. In a session's worktree that branch is the
// session's line, which checkpoints, restores and base updates move too,
// each holding the session's write lock. A step holds it as well, so that
// neither builds on a tip the other is replacing, and reads the state it
// starts from only once it holds it: a state read before may be gone by
// then (the terminal finished the rebase, or started a merge, while the step
// waited for a checkpoint to end).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "environment/head_index.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment::commands {

// A session's write lock, held as long as the handle lives.
using SessionLineHold = std::shared_ptr<void>;

// Takes the write lock of session `sid` in the repository whose common
// folder is `common_dir`: the session store's lock, which lives above this
// layer and which the command table hands down. Without one (a test, a tool
// with no session store) a step takes no lock.
using LockSessionLine =
    std::function<Result<SessionLineHold>(const std::filesystem::path& common_dir, const std::string& sid)>;

// What a step starts from.
enum class LineStart {
  // Nothing in progress: a commit, a merge or a rebase onto HEAD. It runs
  // with the index at HEAD's tree (`with_index_at_head`): a checkpoint
  // leaves the user's index behind HEAD, which the step would otherwise
  // commit, or take for staged changes.
  head,
  // A merge or a rebase stopped in the work tree, whose conflicts were
  // settled in the user's index: the step commits that index as it stands,
  // and checks the state it ends itself (MERGE_HEAD, the rebase's files,
  // git's own check) as it runs.
  stopped,
};

struct LineStep {
  LineStart start = LineStart::head;
  // What a step from HEAD does, for the refusal of a work tree with a merge
  // or a rebase in progress ("committing", "merging").
  std::string_view doing;
  // What a step from HEAD takes of the user's index: a commit takes what
  // the user staged since the last checkpoint.
  UserStaging staging = UserStaging::left_out;
};

// Runs `run` on the work tree `repo`: in a session's worktree holding the
// session's write lock (taken with `lock`), and checking under it, right
// before `run`, that the work tree is in the state `step` starts from. A
// step from HEAD is refused in a work tree with a git operation in progress
// (`refuse_step_during_git_operation`: "A merge is in progress: resolve its
// conflicts and complete the merge (or abort it) instead of <doing>", "A
// rebase is in progress: continue or abort it instead of <doing>"). A lock
// that cannot be taken fails with its error.
Result<std::string> with_session_line_step(git_repository* repo, const LineStep& step, const LockSessionLine& lock,
                                           const std::function<Result<std::string>()>& run);

// The same for a step that answers nothing (an abort).
Result<void> with_session_line_step(git_repository* repo, const LineStep& step, const LockSessionLine& lock,
                                    const std::function<Result<void>()>& run);

}  // namespace quaverlin::environment::commands
