#pragma once
// Which version managers are installed on this machine and which of them a
// folder configures. Only looks: it lists folders, reads package.json files
// for Volta and searches the PATH; it starts nothing and never fails.

#include <filesystem>
#include <optional>
#include <vector>

#include "environments/version_manager_files.hpp"
#include "environments/version_manager_tools.hpp"

namespace quaverlin::environments {

struct DetectedManager {
  VersionManager manager = VersionManager::mise;
  std::filesystem::path executable_path;
  bool has_project_config = false;
  // mise and direnv: their configurations are trusted before anything runs.
  bool requires_trust = false;
  // The marker files found for it in the folder and below (not written out).
  std::vector<std::filesystem::path> config_files;
};

// The manager's program: on the PATH, or for nvm (a shell function) its
// "nvm.sh" in NVM_DIR (else ~/.nvm).
std::optional<std::filesystem::path> find_version_manager_executable(VersionManager manager);

// One record per installed manager, in detection order. A marker file shared
// by two managers (".tool-versions", ".nvmrc") counts for the first installed
// one that finds any of its configuration.
std::vector<DetectedManager> detect_version_managers(const std::filesystem::path& folder);

// The same claiming over files found elsewhere (a repository's tree); the
// "package.json" entries must already be those that configure Volta.
std::vector<DetectedManager> detect_version_managers_from(const VersionManagerFiles& files);

}  // namespace quaverlin::environments
