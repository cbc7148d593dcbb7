#pragma once
// What detections of a project folder report: its language version managers,
// the files that carry its version, and the user's git identity.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::config_records {

enum class VersionManager { mise, direnv, volta, fnm, nvm, asdf, pyenv, rbenv };

constexpr auto describe(records::tag<VersionManager>) {
  return records::enumeration<VersionManager>("VersionManager",
      {{VersionManager::mise, "Mise"},
       {VersionManager::direnv, "Direnv"},
       {VersionManager::volta, "Volta"},
       {VersionManager::fnm, "Fnm"},
       {VersionManager::nvm, "Nvm"},
       {VersionManager::asdf, "Asdf"},
       {VersionManager::pyenv, "Pyenv"},
       {VersionManager::rbenv, "Rbenv"}});
}

// Mise and direnv act on a folder only after they were told to trust it.
constexpr bool requires_trust(VersionManager manager) {
  return manager == VersionManager::mise || manager == VersionManager::direnv;
}

// A version manager whose program was found for a folder.
struct DetectedManager {
  VersionManager manager = VersionManager::mise;
  std::string executable_path;
  bool has_project_config = false;
  bool requires_trust = false;
  // The manager's configuration files found in the folder; kept, not written.
  std::vector<std::string> config_files;
  friend bool operator==(const DetectedManager&, const DetectedManager&) = default;
};

constexpr auto describe(records::tag<DetectedManager>) {
  using R = DetectedManager;
  return records::record<R>("DetectedManager",
      records::field("manager", &R::manager),
      records::field("executable_path", &R::executable_path),
      records::field("has_project_config", &R::has_project_config),
      records::field("requires_trust", &R::requires_trust),
      records::field("config_files", &R::config_files).defaulted().never_written());
}

// The JSON text of a detection result. Fails with "path contains invalid
// UTF-8 characters" when a program path is not UTF-8 text.
Result<std::string> write_detected_managers_json(std::span<const DetectedManager> managers);

struct DetectedVersionFile {
  std::string path;
  std::string version;
  std::string format;
  friend bool operator==(const DetectedVersionFile&, const DetectedVersionFile&) = default;
};

constexpr auto describe(records::tag<DetectedVersionFile>) {
  using R = DetectedVersionFile;
  return records::record<R>("DetectedVersionFile",
      records::field("path", &R::path),
      records::field("version", &R::version),
      records::field("format", &R::format));
}

struct GitUserConfig {
  std::optional<std::string> name;
  std::optional<std::string> email;
  friend bool operator==(const GitUserConfig&, const GitUserConfig&) = default;
};

constexpr auto describe(records::tag<GitUserConfig>) {
  using R = GitUserConfig;
  return records::record<R>("GitUserConfig",
      records::field("name", &R::name),
      records::field("email", &R::email));
}

}  // namespace quaverlin::config_records
