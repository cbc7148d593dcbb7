#pragma once
// The folders the migration never carries from a legacy session into its
// checkpoints, work in progress or worktree: git's own and the program's
// ".zorv", at any depth. Names compare exactly.

#include <cstddef>
#include <string_view>

namespace quaverlin::migration {

inline bool is_skipped_name(std::string_view name) { return name == ".git" || name == ".zorv"; }

// Whether a "/"-separated relative path has such a name as one of its parts.
inline bool has_skipped_part(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = path.find('/', start);
    if (is_skipped_name(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      return true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace quaverlin::migration
