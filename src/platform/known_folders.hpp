#pragma once
// The user's standard folders, in their XDG forms. Each answer is absent when
// neither the XDG variable nor the home folder can be found.

#include <filesystem>
#include <optional>

namespace quaverlin::platform {

// $HOME when set and not empty, else the home folder of the password database.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when it holds an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();

// $XDG_CONFIG_HOME when it holds an absolute path, else ~/.config.
std::optional<std::filesystem::path> config_dir();

// $XDG_CACHE_HOME when it holds an absolute path, else ~/.cache.
std::optional<std::filesystem::path> cache_dir();

}  // namespace quaverlin::platform
