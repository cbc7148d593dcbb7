/*
 * Adapts the semantic merge's outcome to the substrate's flat result, and settles separately what
 * the bytes cannot show: a path's git mode and whether it is a nested repository.
 */
#include "substrate/merge/file_merge.hpp"

#include "environment/git_library.hpp"
#include "semantic_merge/file_merge.hpp"

namespace quaverlin::substrate::merge {

std::optional<std::uint32_t> merged_file_mode(std::optional<std::uint32_t> base, std::optional<std::uint32_t> other,
                                              std::optional<std::uint32_t> source) {
  // With base and other at 100644 and source at 100755, the source's 100755 wins; had the other
  // side become a link (120000), both changed differently and the next line keeps the link.
  if (source && source != base && (other == base || other == source)) return source;
  if (other) return other;
  return source;
}

bool holds_gitlink(std::initializer_list<const git_tree*> trees, const std::string& path) {
  for (const git_tree* tree : trees) {
    git_tree_entry* raw = nullptr;
    if (tree == nullptr || git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) continue;
    // The by-path lookup hands over an entry the caller must free, so it is owned here before the
    // early return.
    environment::GitPtr<git_tree_entry> entry(raw);
    if (git_tree_entry_filemode(entry.get()) == GIT_FILEMODE_COMMIT) return true;
  }
  return false;
}

FileMergeResult merge_file_three_way(std::string_view path, const std::optional<std::string>& base,
                                     const std::optional<std::string>& ours,
                                     const std::optional<std::string>& theirs) {
  auto outcome = semantic_merge::merge_file_three_way(path, base, ours, theirs);
  FileMergeResult out;
  out.description = std::move(outcome.description);
  out.clean = outcome.clean;
  out.merged = std::move(outcome.merged_text);
  // An unclean content merge keeps its text with the conflict blocks, for
  // the user or the resolver agent to settle.
  if (!out.clean && !out.merged && outcome.report) out.merged = std::move(outcome.report->merged_text);
  // A structural case takes precedence over the clean flag; 10 or 11 is stored only without one.
  if (outcome.structural_case) {
    out.structural_case = static_cast<std::uint8_t>(*outcome.structural_case);
  } else {
    out.structural_case = out.clean ? kContentMergedClean : kContentMergeConflicted;
  }
  return out;
}

}  // namespace quaverlin::substrate::merge
