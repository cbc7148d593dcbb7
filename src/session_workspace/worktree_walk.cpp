#include "session_workspace/worktree_walk.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quaverlin::session_workspace {

namespace fs = std::filesystem;

Result<void> walk_worktree(const fs::path& root, const std::function<bool(const WalkedEntry&)>& visit) {
  // Each folder is opened on its own: a recursive iterator ends the whole
  // walk at the first folder it fails to step into.
  struct Folder {
    fs::path path;
    std::string relative;
  };
  std::vector<Folder> pending{{root, ""}};
  bool at_root = true;
  while (!pending.empty()) {
    Folder folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder.path, ec);
    if (ec) {
      if (at_root) return fail(AppError::io(fmt::format("Failed to list {}: {}", root.string(), ec.message())));
      continue;
    }
    at_root = false;
    // An entry that cannot be read ends its folder's listing, not the walk.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      const fs::file_status own_status = it->symlink_status(type_ec);
      if (type_ec) continue;
      const std::string name = it->path().filename().string();
      std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      if (visit(WalkedEntry{*it, relative, own_status}) && fs::is_directory(own_status)) {
        pending.push_back({it->path(), std::move(relative)});
      }
    }
  }
  return {};
}

}  // namespace quaverlin::session_workspace
