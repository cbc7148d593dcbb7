#pragma once
// What every sandbox hides besides /tmp and the host's socket folders,
// wherever the user put it: the user's home, and the program's own folders,
// which hold what no confined process may read (the database with its sealed
// tokens, the secret key, the local authority's key, the settings, every
// session's worktree).

#include <filesystem>
#include <vector>

#include "sandbox/launch.hpp"

namespace quaverlin::sandbox {

// The user's home as the sandbox's processes are told it; /tmp, which the
// sandbox hides anyway, when there is none.
std::filesystem::path sandbox_home_dir();

// Sets `launch.private_home` to that home and `launch.hidden` to the
// program's home, its data folder and its settings folder, with `also` (the
// running program's own data folder, the clone folder), each absolute.
void hide_private_folders(SandboxLaunch& launch, const std::vector<std::filesystem::path>& also);

}  // namespace quaverlin::sandbox
