#include "environments/version_manager_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

// The kind of a folder's entry as its listing tells it (a stat of the entry
// only where the file system does not say); a link is never followed.
unsigned char entry_kind(DIR* folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(::dirfd(folder), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

}  // namespace

VersionManagerFiles find_version_manager_files(const fs::path& root) {
  VersionManagerFiles found;
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    // opendir rather than a directory iterator: one listing per folder
    // without the iterator's extra descriptor calls, as this walk runs at
    // every environment start.
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) continue;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const unsigned char kind = entry_kind(listing, *entry);
      if (kind == DT_LNK || kind == DT_UNKNOWN) continue;
      if (kind == DT_DIR) {
        if (depth < kMaxDepth && !excluded_folder(name)) stack.emplace_back(folder / name, depth + 1);
        continue;
      }
      if (std::find(kSearched.begin(), kSearched.end(), name) != kSearched.end()) {
        found[std::string(name)].push_back(folder / name);
      }
    }
    ::closedir(listing);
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
