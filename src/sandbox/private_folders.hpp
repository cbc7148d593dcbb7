#pragma once
// What every sandbox hides besides /tmp and the host's socket folders,
// wherever the user put it: the user's home, the user's own folders of
// settings, data, caches and state that lie outside it, and the program's
// own folders, which hold what no confined process may read (the database
// with its sealed tokens, the secret key, the local authority's key, the
// settings, every session's worktree).

#include <filesystem>
#include <vector>

#include "sandbox/launch.hpp"

namespace quaverlin::sandbox {

// The user's home as the sandbox's processes are told it; /tmp, which the
// sandbox hides anyway, when there is none.
std::filesystem::path sandbox_home_dir();

// Where the user's tools keep their settings, their data, their caches and
// their state: the folder each XDG variable names when it holds an absolute
// path, else its place in that home (~/.config, ~/.local/share, ~/.cache,
// ~/.local/state). The sandboxed processes are given the same variables.
struct UserFolders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path state;
};
UserFolders user_folders();

// Sets `launch.private_home` to that home and `launch.hidden` to the
// program's home, its data folder and its settings folder, with `also` (the
// running program's own data folder, the clone folder), each absolute; and
// to each of the user's folders above that lies outside the home once links
// are resolved (where it leads) and is the user's own: what the tools keep
// there (git's settings with a forge's token, the GitHub CLI's sign-in) is
// as private as what the home holds. One of another owner (a system folder
// named there) is left as it is.
void hide_private_folders(SandboxLaunch& launch, const std::vector<std::filesystem::path>& also);

}  // namespace quaverlin::sandbox
