#pragma once
// A walk of every entry below a folder that goes on past what it cannot
// read: a folder removed between being listed and being opened (a build's
// temporary folder), one whose path is too long to open, one the user may
// not read or whose disk fails costs only what that folder holds.

#include <filesystem>
#include <functional>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::session_workspace {

struct WalkedEntry {
  const std::filesystem::directory_entry& entry;
  // Below the walk's root, "/"-separated, in the file system's own bytes.
  std::string_view relative;
  // The entry's own type: a link is a link, never what it leads to.
  std::filesystem::file_status own_status;
};

// Calls `visit` on every entry below `root`, depth first; a folder (never a
// link to one) is entered where `visit` answers true for it, after that
// answer. A folder that cannot be opened is passed over with all it holds,
// and so is an entry whose type cannot be read. Fails, io "Failed to list
// {root}: {reason}", only where `root` itself cannot be opened.
Result<void> walk_worktree(const std::filesystem::path& root,
                           const std::function<bool(const WalkedEntry&)>& visit);

}  // namespace quaverlin::session_workspace
