#pragma once
// The patch of every changed file of a work tree against HEAD, staged and
// unstaged changes together, untracked files shown as wholly added.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

struct WorkingFileDiff {
  std::string path;
  // Patch text as `git diff` prints it: context, added and removed lines
  // start with ' ', '+' and '-'; the file header, hunk headers, binary
  // notices and "\ No newline at end of file" stand as they are. Lines that
  // aren't UTF-8 are left out but still counted.
  std::string diff;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
};
constexpr auto describe(records::tag<WorkingFileDiff>) {
  using R = WorkingFileDiff;
  return records::record<R>("WorkingFileDiff", records::field("path", &R::path), records::field("diff", &R::diff),
                            records::field("additions", &R::additions),
                            records::field("deletions", &R::deletions));
}

// Whether a line of the library's patch printer carries its origin character
// in the text (' ', '+', '-'); the others (file and hunk headers, binary
// notices, end-of-file markers) are printed without it.
constexpr bool is_content_origin(char origin) { return origin == ' ' || origin == '+' || origin == '-'; }

// Files in order of first appearance; with `path_filter`, only that file or
// the files under that folder (the text is a path, never a pattern).
Result<std::vector<WorkingFileDiff>> get_working_tree_diff(git_repository* repo,
                                                           const std::optional<std::string>& path_filter,
                                                           std::uint32_t context_lines);

}  // namespace quaverlin::environment
