#pragma once
// Finding the programs the application starts (git, agent CLIs, merge tools)
// the way a shell would: through the folders of PATH.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quaverlin::platform {

// The first regular file called `name` that this process may execute, searched
// through the folders of $PATH in order. A name containing '/' is not searched:
// it is checked as it is. An empty PATH entry stands for the current folder, as
// it does for the shell.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// The same search through an explicit colon-separated folder list, for a child
// whose PATH differs from this process's.
std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        std::string_view path_list);

// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace quaverlin::platform
