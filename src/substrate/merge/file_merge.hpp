#pragma once
// The three-way merge of one file, as the substrate keeps it: the semantic
// merge's description, merged content (for a conflict: the text with its
// conflict blocks, when there is one), clean flag and a one-byte case code.
#include <cstdint>
#include <optional>
#include <string>
#include <initializer_list>
#include <string_view>

struct git_tree;

namespace quaverlin::substrate::merge {

// Case codes 0 to 9 are the structural cases of the semantic merge; a
// content merge has none and is coded by its result.
inline constexpr std::uint8_t kContentMergedClean = 10;
inline constexpr std::uint8_t kContentMergeConflicted = 11;

struct FileMergeResult {
  std::string description;
  std::optional<std::string> merged;  // absent: the file is gone
  bool clean = true;
  std::uint8_t structural_case = 0;
};

// The git mode a merged path takes, as git's merge decides it: the
// source's where it changed the base's (or added the path) and the other
// side kept the base's or made the same change; else the other side's, or
// the source's where only the source holds the path. The merged content has
// no say: a mode is merged apart from the bytes.
std::optional<std::uint32_t> merged_file_mode(std::optional<std::uint32_t> base, std::optional<std::uint32_t> other,
                                              std::optional<std::uint32_t> source);

// Whether any of `trees` (a null one holds nothing) records a nested
// repository at `path` (mode 160000): that entry names a commit of another
// repository, so the path is merged as a whole entry, never read as a file.
bool holds_gitlink(std::initializer_list<const git_tree*> trees, const std::string& path);

FileMergeResult merge_file_three_way(std::string_view path, const std::optional<std::string>& base,
                                     const std::optional<std::string>& ours, const std::optional<std::string>& theirs);

}  // namespace quaverlin::substrate::merge
