#pragma once
// Folders the program makes inside a worktree for its own files (the
// session's command logs), where a repository or an agent may have left a
// link in their place: none of them may be a link, so that nothing the
// program writes there lands elsewhere.

#include <filesystem>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::files {

// Makes `root / relative` and each folder on the way that is missing. Fails
// when one of them is a link or no folder, naming it; `root` itself is the
// caller's and is taken as it is.
Result<void> create_folders_without_links(const std::filesystem::path& root, const std::filesystem::path& relative);

// The same, and the last folder held open: each folder is opened from the
// one before it without following a link, so what is written through the
// descriptor stays below `root` even when a link takes a folder's place
// afterwards. An empty `relative` opens `root`.
Result<platform::UniqueFd> open_folders_without_links(const std::filesystem::path& root,
                                                      const std::filesystem::path& relative);

}  // namespace quaverlin::files
