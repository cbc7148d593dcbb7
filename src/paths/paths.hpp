#pragma once
// Where the application keeps its files: the home folder (bare repositories,
// worktrees, shims), the data folder (the database) and the settings folder.
// Every rule is evaluated afresh at each call, so tests can point the
// environment elsewhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::paths {

// QUAVERLIN_HOME when set, valid UTF-8 and not empty (taken unchanged, even
// when relative), else ".quaverlin" in the user's home folder, else the
// relative ".quaverlin". Creates nothing.
std::filesystem::path quaverlin_home_dir();

// The desktop application's own data folder, "com.quaverlin.desktop" in the
// user's data folder; fails with "APPDATA not set" when there is none.
Result<std::filesystem::path> app_data_dir();

// QUAVERLIN_DATA_DIR when set and valid UTF-8 (unchanged; empty gives an
// empty path), else `app_data_dir()`.
Result<std::filesystem::path> resolve_data_dir();

// The file in the data folder whose advisory lock a running program holds
// for as long as it runs on that folder.
inline constexpr std::string_view kInstanceLockFileName = "quaverlin.lock";

// "quaverlin" in the user's configuration folder; fails with the config
// error "Could not determine config directory" when there is none (no home
// folder, no XDG_CONFIG_HOME, no password entry). Creates nothing.
Result<std::filesystem::path> settings_dir();

// The name, as listed, of the first subfolder of `parent` (not a symbolic
// link) whose name equals `name` under full Unicode lower-casing.
std::optional<std::string> find_child_dir_ignoring_case(const std::filesystem::path& parent,
                                                        std::string_view name);

}  // namespace quaverlin::paths
