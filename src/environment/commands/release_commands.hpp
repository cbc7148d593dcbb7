#pragma once
// The bodies of the UI's tag and version commands. The caller resolves the
// project's account before `git_create_tag` (no account: the tag is created
// and not pushed).

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/version_files.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment::commands {

// `stop` (the program's) ends the tag's push early.
Result<void> git_create_tag(const std::string& path, const std::string& tag_name, const std::string& message,
                            const std::optional<std::string>& branch, const ForgeTokenLookup& tokens,
                            std::stop_token stop);

// A release that only tags `branch`'s tip (HEAD's commit without one) checks
// its tag first: one git refuses, or that marks another commit, is refused
// before the branch goes to origin.
Result<void> git_check_release_tag(const std::string& path, const std::string& tag_name,
                                   const std::optional<std::string>& branch);

// `tag_name`: the release's tag, refused before anything is written when git
// would refuse it. `stop` ends the wait for the branch's turn.
Result<void> git_bump_version(const std::string& path, const std::vector<project_config::VersionFilePath>& files,
                              const std::string& old_version, const std::string& new_version,
                              const std::optional<std::string>& expected_branch,
                              const std::optional<std::string>& tag_name, std::stop_token stop);

Result<std::vector<DetectedVersionFile>> git_detect_version_files(const std::string& path,
                                                                  const std::optional<std::string>& branch);

}  // namespace quaverlin::environment::commands
