#pragma once
// The files that carry a project's version: finding the versions they hold,
// and rewriting them all in one release commit on a branch.

#include <optional>
#include <stop_token>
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
// `expected_branch` (the value detection reads there) and commits them
// together as "chore: release v<new>", in the branch's turn. Refused before
// anything is written: a file that doesn't hold the old version there or
// would not read as the new one, a version with other than letters, digits
// and ".+~-", a `tag_name` (the release's tag, when it has one) git refuses
// or that a tag has already, and a branch that lacks commits origin's copy
// has. Nothing once `stop` is
// requested while the turn is awaited.
Result<void> bump_version_files(const std::string& repo_path, const std::vector<project_config::VersionFilePath>& files,
                                const std::string& old_version, const std::string& new_version,
                                const std::optional<std::string>& expected_branch,
                                const std::optional<std::string>& tag_name = std::nullopt, std::stop_token stop = {});

}  // namespace quaverlin::environment
