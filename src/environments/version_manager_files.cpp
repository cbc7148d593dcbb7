#include "environments/version_manager_files.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <utility>

namespace quaverlin::environments {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 10> kSearched = {
    "mise.toml", ".mise.toml", "config.toml",    ".tool-versions",  ".envrc",
    ".node-version", ".nvmrc", "package.json", ".python-version", ".ruby-version"};

constexpr std::array<std::string_view, 9> kSkippedFolders = {"node_modules", "bower_components", "target",
                                                             "vendor",       "dist",             "build",
                                                             "out",          "venv",             "__pycache__"};

constexpr int kMaxDepth = 5;

bool excluded_folder(std::string_view name) {
  if (name.starts_with('.')) return name != ".mise";
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

}  // namespace

VersionManagerFiles find_version_manager_files(const fs::path& root) {
  VersionManagerFiles found;
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      // The kinds the folder's listing tells (no stat per entry where the
      // file system gives them); links are never followed.
      std::error_code status_ec;
      if (entry.is_symlink(status_ec) || status_ec) continue;
      const bool folder = entry.is_directory(status_ec);
      if (status_ec) continue;
      const std::string name = entry.path().filename().string();
      if (folder) {
        if (depth < kMaxDepth && !excluded_folder(name)) stack.emplace_back(entry.path(), depth + 1);
        continue;
      }
      if (std::find(kSearched.begin(), kSearched.end(), name) != kSearched.end()) {
        found[name].push_back(entry.path());
      }
    }
  }
  if (auto configs = found.find("config.toml"); configs != found.end()) {
    auto paths = std::move(configs->second);
    found.erase(configs);
    for (auto& path : paths) {
      if (path.parent_path().filename() == ".mise") found[".mise/config.toml"].push_back(std::move(path));
    }
  }
  return found;
}

}  // namespace quaverlin::environments
