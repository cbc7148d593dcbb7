#pragma once
// The configuration files of language version managers anywhere in a
// project's tree (not only at its root): a bounded walk that only lists
// folders, never reads a file, and never follows a link.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quaverlin::environments {

// Report keys: "mise.toml", ".mise.toml", ".mise/config.toml",
// ".tool-versions", ".envrc", ".node-version", ".nvmrc", "package.json",
// ".python-version", ".ruby-version". Each list is in the order the walk met
// its files (depth first, the last sub-folder listed first).
using VersionManagerFiles = std::map<std::string, std::vector<std::filesystem::path>>;

// Folders at most five below `root` are listed; dependency and build folders
// ("node_modules", "target", "dist", ...) and hidden folders other than
// ".mise" are not entered. A missing or unreadable root gives nothing.
VersionManagerFiles find_version_manager_files(const std::filesystem::path& root);

}  // namespace quaverlin::environments
