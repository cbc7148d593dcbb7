#pragma once
// What a worktree's index stages, told apart from its file times: git and
// the program's own status reads write the index back with refreshed times
// and sizes, which stage nothing.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quaverlin::projects {

// One number for the entries of the index file at `index_file`: each one's
// path, mode, object, stage and its intent-to-add and skip-worktree marks,
// not its file times or size. A missing file has a value of its own;
// nothing when the file cannot be read.
[[nodiscard]] std::optional<std::uint64_t> staged_fingerprint(const std::filesystem::path& index_file);

}  // namespace quaverlin::projects
