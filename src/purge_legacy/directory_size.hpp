#pragma once
// The bytes a folder holds, for the purge tool's report.

#include <cstdint>
#include <filesystem>

namespace quaverlin::purge_legacy {

// The sizes of everything below `folder`, as listed (a link counts its own
// size and is never entered). Iterative, so deep trees need no deep
// recursion; unreadable parts add nothing, and it never fails.
std::uint64_t directory_size(const std::filesystem::path& folder);

}  // namespace quaverlin::purge_legacy
