#pragma once
// The files that carry a project's version: finding the versions they hold,
// and rewriting them all in one release commit on a branch.

#include <optional>
#include <string>
#include <vector>

#include "config_records/detection.hpp"
#include "error/app_error.hpp"
#include "project_config/git_config.hpp"

namespace quaverlin::environment {

// `format` is "json", "toml" or "text".
using config_records::DetectedVersionFile;

// package.json, Cargo.toml, pyproject.toml, tauri.conf.json and version.txt
// at the tip of `branch` (else HEAD), those that hold a version, in that order.
Result<std::vector<DetectedVersionFile>> detect_version_files(const std::string& repo_path,
                                                              const std::optional<std::string>& branch);

// Replaces `old_version` by `new_version` in each file as it stands on
// `expected_branch` and commits them together as "chore: release v<new>".
// A file that doesn't hold the old version in the expected form fails the
// whole bump before anything is written.
Result<void> bump_version_files(const std::string& repo_path, const std::vector<project_config::VersionFilePath>& files,
                                const std::string& old_version, const std::string& new_version,
                                const std::optional<std::string>& expected_branch);

}  // namespace quaverlin::environment
