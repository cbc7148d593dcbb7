#pragma once
// The blocking step of the worker loop's project configuration sync: keeps
// the local configuration branch and origin's in step, and hands back
// origin's configuration file when it differs from the local one.

#include <filesystem>
#include <optional>
#include <string>

#include "environment/credentials.hpp"

namespace quaverlin::startup {

inline constexpr std::string_view kConfigBranch = "quaverlin/config";
inline constexpr std::string_view kProjectConfigFile = ".zorv/project.yaml";

struct ConfigBranchSyncInput {
  std::filesystem::path project_path;
  std::optional<environment::GitCredentials> credentials;
};

// Pushes the local branch when it is ahead of origin's. When that push
// fails for any reason but the network or the operating system (origin
// refused it), the local branch is set to origin's commit, giving up the
// local configuration commits in favour of origin's. Then origin's file,
// when it differs from the local branch's (a missing local file counts as
// empty). Never fails: an unopenable repository or no file on origin gives
// nothing.
std::optional<std::string> sync_project_config_branch(const ConfigBranchSyncInput& input);

}  // namespace quaverlin::startup
