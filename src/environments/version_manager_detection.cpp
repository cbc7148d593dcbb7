/*
 * Finds which version managers are installed on this machine and which project files configure
 * each one. A scan of the folder yields files keyed by marker name, package.json entries are
 * narrowed to those with volta settings, and one table is then walked in order to match managers
 * with files. Installed managers without project files are reported too.
 */
#include "environments/version_manager_detection.hpp"

#include <array>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>

#include "environments/version_manager_files.hpp"
#include "platform/executables.hpp"

namespace quaverlin::environments {

namespace fs = std::filesystem;

namespace {

struct ManagerMarkers {
  VersionManager manager;
  std::string_view program;
  std::array<std::string_view, 4> markers;  // empty names end the list
};

// Order is precedence: an earlier installed manager takes a marker it shares with a later one.
// With both fnm and nvm installed, a lone .nvmrc goes to fnm, and nvm is listed without config.
constexpr std::array<ManagerMarkers, 8> kMarkers = {{
    {VersionManager::mise, "mise", {"mise.toml", ".mise.toml", ".mise/config.toml", ".tool-versions"}},
    {VersionManager::direnv, "direnv", {".envrc"}},
    {VersionManager::volta, "volta", {"package.json"}},
    {VersionManager::fnm, "fnm", {".node-version", ".nvmrc"}},
    {VersionManager::nvm, "nvm", {".nvmrc"}},
    {VersionManager::asdf, "asdf", {".tool-versions"}},
    {VersionManager::pyenv, "pyenv", {".python-version"}},
    {VersionManager::rbenv, "rbenv", {".ruby-version"}},
}};

}  // namespace

std::optional<fs::path> find_version_manager_executable(VersionManager manager) {
  // nvm is looked up by its nvm.sh script, not as a program like the others; a failing existence
  // check counts as not installed.
  if (manager == VersionManager::nvm) {
    const char* dir = std::getenv("NVM_DIR");
    const fs::path root = dir != nullptr ? fs::path(dir) : fs::path(resolve_home_dir()) / ".nvm";
    std::error_code ec;
    if (fs::exists(root / "nvm.sh", ec)) return root / "nvm.sh";
    return std::nullopt;
  }
  for (const auto& entry : kMarkers) {
    if (entry.manager == manager) return platform::find_executable(entry.program);
  }
  return std::nullopt;
}

std::vector<DetectedManager> detect_version_managers(const fs::path& folder) {
  auto files = find_version_manager_files(folder);
  if (auto packages = files.find("package.json"); packages != files.end()) {
    std::vector<fs::path> volta;
    for (auto& path : packages->second) {
      // Moving the path out is fine, as the old list is replaced or erased below.
      if (path.has_parent_path() && package_json_has_volta(path.parent_path())) volta.push_back(std::move(path));
    }
    if (volta.empty()) files.erase(packages);
    else packages->second = std::move(volta);
  }
  return detect_version_managers_from(files);
}

// Does no package.json filtering itself: each one in `files` counts as volta config.
std::vector<DetectedManager> detect_version_managers_from(const VersionManagerFiles& files) {
  std::vector<DetectedManager> detected;
  std::set<std::string_view> claimed;
  for (const auto& entry : kMarkers) {
    auto executable = find_version_manager_executable(entry.manager);
    // An absent manager claims nothing, so without mise a .tool-versions file falls to asdf.
    if (!executable) continue;
    DetectedManager manager;
    manager.manager = entry.manager;
    manager.executable_path = std::move(*executable);
    for (const auto marker : entry.markers) {
      if (marker.empty() || claimed.contains(marker)) continue;
      if (auto found = files.find(std::string(marker)); found != files.end()) {
        manager.config_files.insert(manager.config_files.end(), found->second.begin(), found->second.end());
      }
    }
    // Claimed only after the whole marker loop, and only by a manager that found files.
    if (!manager.config_files.empty()) {
      for (const auto marker : entry.markers) {
        if (!marker.empty()) claimed.insert(marker);
      }
    }
    manager.has_project_config = !manager.config_files.empty();
    manager.requires_trust = entry.manager == VersionManager::mise || entry.manager == VersionManager::direnv;
    detected.push_back(std::move(manager));
  }
  return detected;
}

}  // namespace quaverlin::environments
