#pragma once
// Where a caller's relative path leads below a root folder, for readers that
// must never reach outside it. The answer is the same "outside" whether or
// not anything exists out there, so a refusal never tells a caller which
// outside files exist.

#include <filesystem>
#include <optional>

namespace quaverlin::paths {

// Whether `inner` is `outer` or lies below it, comparing whole components
// (a trailing separator of `outer` does not count). Both should be absolute
// and free of `.`, `..` and links.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// `relative` joined to `canonical_root` with `..` and every link that exists
// resolved (what does not exist yet is normalised by its spelling); none
// when that lies outside the root, or cannot be resolved at all (a link
// loop, a folder that may not be searched). An absolute `relative` replaces
// the root and so is inside only when it names a place below it.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& canonical_root,
                                                    const std::filesystem::path& relative);

}  // namespace quaverlin::paths
