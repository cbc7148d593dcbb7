#pragma once
// Names from git trees, which may come from another device, as they may be
// written into a folder: no empty name, ".", "..", no ".git" in any spelling
// a file system folds onto it, no "/" or NUL.
#include <string_view>

namespace quaverlin::substrate {

bool is_safe_tree_entry_name(std::string_view name);

}  // namespace quaverlin::substrate
