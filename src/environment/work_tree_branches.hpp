#pragma once
// The refs the program moves for a work tree when it finishes a merge or a
// rebase that stopped there. What names the ref (HEAD, the stopped rebase's
// own files) lies in the work tree's git folder, which whoever works in the
// work tree may write, an agent in its sandbox too; the refs themselves are
// the repository's, shared with every other work tree of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// The session whose worktree holds `top`: the name of the folder under "w"
// of the home folder that `top` is or lies in (its short id). None for a
// folder elsewhere.
std::optional<std::string> session_of_work_tree(const std::filesystem::path& top);

// Whether `repo`'s work tree is a session's worktree, whose files hold the
// commit's bytes as they are: a checkout there switches git's conversions
// off (line endings, filters), as the worktree was written, so that a
// checkpoint never takes a converted file for the session's change.
bool writes_commit_bytes(git_repository* repo);

// Whether `ref` (a full name) is a branch of `repo`'s work tree: for a
// session's worktree, a folder under "w" in the home folder, one of that
// session's lines (refs/quaverlin/sessions/<folder name>/lines/...); for
// any other work tree (a project's own checkout), a local branch
// (refs/heads/...). The work tree is told by its folder, so the caller
// opens it at its own folder (`open_work_tree_at`): a linked work tree's
// git folder names its folder in a file the agent may rewrite. False for a
// repository without work tree and for a name git does not take.
bool is_work_tree_branch(git_repository* repo, std::string_view ref);

}  // namespace quaverlin::environment
