#pragma once
// Whether git may run the code that comes with a repository when the program
// runs git on it. A repository's configuration can name programs that git
// starts as the user, outside any sandbox (an fsmonitor, filters, hooks,
// external diffs, an ssh command). Only the repositories of projects whose
// code the user allowed run them; every other repository is run with them
// switched off, and so is every repository while no check is installed.

#include <filesystem>
#include <functional>
#include <optional>

namespace quaverlin::environment {

// Answers for one repository, named by its common git folder (canonical):
// the bare repository, or the ".git" folder of a working folder, which the
// worktrees of that repository share.
using RepositoryCodeCheck = std::function<bool(const std::filesystem::path& common_dir)>;

// Installs the check the program's git runs ask (an empty one allows nothing).
void set_repository_code_check(RepositoryCodeCheck check);

// The common git folder, canonical, of the repository git finds from
// `folder` (a working folder or any folder inside one, a worktree, a bare
// repository or git folder); none when there is no repository there.
std::optional<std::filesystem::path> repository_common_dir(const std::filesystem::path& folder);

// Whether the repository git finds from `folder` may run its own code.
bool repository_code_allowed(const std::filesystem::path& folder);

}  // namespace quaverlin::environment
