#pragma once
// The user name and e-mail address in a repository's own configuration file
// (never the user's global or the system configuration).

#include <optional>
#include <string>

#include "config_records/detection.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

using config_records::GitUserConfig;

Result<GitUserConfig> get_local_user_identity(git_repository* repo);

// Sets each value, or removes the key when the value is absent or empty.
Result<void> set_local_user_identity(git_repository* repo, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email);

}  // namespace quaverlin::environment
