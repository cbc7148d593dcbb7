#pragma once

#include <optional>
#include <string>

namespace quaverlin::terminal {

// The short name of the branch checked out in the worktree at `path`; none for
// a detached head, an unborn repository or a folder that is no repository.
[[nodiscard]] std::optional<std::string> current_worktree_branch(const std::string& path);

}  // namespace quaverlin::terminal
