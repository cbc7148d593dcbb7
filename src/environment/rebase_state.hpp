#pragma once
// What the files of a stopped rebase would have git do when the program
// continues or aborts it. They lie in the work tree's git folder, which
// whoever works in the work tree (an agent in its sandbox too) may write,
// while git, run by the program, acts on them outside any sandbox: it runs
// the commands of the steps left, runs the merge strategy's program, and
// moves the branch the rebase belongs to and the further branches listed.

#include <filesystem>
#include <optional>
#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

enum class RebaseStep { abort, go_on };

// Nothing when git may take `step` on the rebase stopped in `repo`'s work
// tree; else a git error "Cannot abort the rebase here: ..." ("Cannot
// continue ..."), which tells the user to finish it in a terminal of their
// own. Refused:
// - a git folder that git, started in the work tree, would not take;
// - to continue: "exec" steps left, "update-ref" steps left, and a merge
//   strategy other than git's own;
// - a branch the rebase belongs to ("head-name") that is not one of the
//   work tree's (`is_work_tree_branch`); "detached HEAD" moves none;
// - to abort: a commit to put that branch back to ("orig-head") that is not
//   the branch's tip nor in its history;
// - further branches to move with it ("update-refs"), which the program
//   never asks for.
// Without a stopped rebase only the first applies: git tells there is none.
Result<void> check_stopped_rebase(git_repository* repo, RebaseStep step);

// The branch of a rebase stopped in the work tree at `top` ("head-name" of
// git's state in its git folder, e.g. "refs/heads/x"); none when no rebase
// is stopped there, or it belongs to no branch. A stopped rebase has HEAD
// detached: the work tree is still that branch's.
std::optional<std::string> stopped_rebase_branch(const std::filesystem::path& top);

}  // namespace quaverlin::environment
