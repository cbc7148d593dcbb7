#pragma once
// The program's own folder in a worktree, ".zorv", which no checkpoint,
// commit or staging of the user's holds.

#include <string_view>

namespace quaverlin::environment {

// Exactly ".zorv" or below ".zorv/".
inline bool is_zorv_path(std::string_view path) { return path == ".zorv" || path.starts_with(".zorv/"); }

}  // namespace quaverlin::environment
