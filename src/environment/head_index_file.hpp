#pragma once
// What an index file says without the library reading it whole: its entries'
// paths and times, and the tree its cache of trees names for the whole tree.
// Index versions 2 and 3 (what git and the library write by default);
// anything else reads as not understood.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

struct IndexFileEntry {
  std::string_view path;
  git_index_entry times{};  // ctime, mtime, file_size and id filled in
};

// Calls `visit` for each entry in order; false when the bytes are not an
// index this reader understands (then `visit` may have seen some).
bool for_each_index_file_entry(std::string_view bytes, const std::function<void(const IndexFileEntry&)>& visit);

// Clears, in place, the times and size of each entry `drop` picks (as the
// library does to an entry it cannot vouch for, so that git reads the file
// again), and writes the file's checksum anew; false, the bytes as they
// were, when they are not an index this reader understands.
bool drop_entry_times(std::string& bytes, const std::function<bool(const git_index_entry&)>& drop);

// The whole tree's id in the cache of trees, when the cache holds it.
std::optional<git_oid> cached_root_tree(std::string_view bytes);

}  // namespace quaverlin::environment
