#pragma once
// Where the local clone of a git-backed wiki lives: the application's cache
// folder, "wikis", then the host, the owner and "<name>.git".

#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::paths {

// Not created here. Fails with the config error "Could not determine cache
// directory" when the platform has no cache folder, and refuses a host,
// owner or name that is empty, "." or "..", or holds a '/', '\\' or NUL,
// since those come from a repository URL and must not leave the folder.
Result<std::filesystem::path> wiki_cache_dir(std::string_view host, std::string_view owner, std::string_view name);

}  // namespace quaverlin::paths
