#pragma once
// What a file's patch against HEAD may grow to, told before either side is
// read: a view that patches many files (the Changes pane's answer, an
// agent's diff) reads no more of them than it means to send.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::session_workspace {

struct PatchSides {
  // The blob's size in HEAD, from its header alone; 0 where HEAD holds no
  // blob there.
  std::uint64_t head = 0;
  // A regular file's or a link's size on disk (a link's is its target
  // text, never what it leads to); 0 for anything else or nothing.
  std::uint64_t disk = 0;
};

// The sides of the file at `exact` (its bytes, not the exact form) below
// `root`, HEAD's at `head_exact` where given (a moved file's old path);
// `head` null: there is no HEAD side. Fails where HEAD's entry cannot be
// read.
Result<PatchSides> measure_patch_sides(git_repository* repo, git_tree* head, const std::filesystem::path& root,
                                       std::string_view exact,
                                       std::optional<std::string_view> head_exact = std::nullopt);

// The measure of the patch of `path` with sides this large: both sides and
// the headers a patch adds (the name twice, a hunk header). The patch is
// within a few times this: its lines are its sides' lines, each marked.
std::uint64_t patch_bytes_bound(const PatchSides& sides, std::string_view path);

}  // namespace quaverlin::session_workspace
