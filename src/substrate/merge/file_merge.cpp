#include "substrate/merge/file_merge.hpp"

#include <git2.h>

#include "environment/git_library.hpp"

namespace quaverlin::substrate::merge {

namespace {

FileMergeResult line_merge(std::string_view path, std::string_view base, std::string_view ours,
                           std::string_view theirs) {
  environment::ensure_git_library();
  const std::string name(path);
  git_merge_file_input ancestor = GIT_MERGE_FILE_INPUT_INIT;
  ancestor.ptr = base.data();
  ancestor.size = base.size();
  ancestor.path = name.c_str();
  git_merge_file_input mine = ancestor;
  mine.ptr = ours.data();
  mine.size = ours.size();
  git_merge_file_input other = ancestor;
  other.ptr = theirs.data();
  other.size = theirs.size();
  git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
  options.our_label = "ours";
  options.their_label = "theirs";
  options.ancestor_label = "base";
  git_merge_file_result result{};
  if (git_merge_file(&result, &ancestor, &mine, &other, &options) != 0) {
    // Nothing mergeable as text (a binary file): keep ours and say so.
    return {"three-way merge not possible; kept ours", std::string(ours), false, 11};
  }
  FileMergeResult out;
  out.merged = std::string(result.ptr ? result.ptr : "", result.len);
  out.clean = result.automergeable != 0;
  out.description = out.clean ? "three-way merge: changes combined cleanly" : "three-way merge: conflicting changes";
  out.structural_case = out.clean ? 10 : 11;
  git_merge_file_result_free(&result);
  return out;
}

}  // namespace

FileMergeResult merge_file_three_way(std::string_view path, const std::optional<std::string>& base,
                                     const std::optional<std::string>& ours,
                                     const std::optional<std::string>& theirs) {
  if (ours && theirs) {
    if (*ours == *theirs) return {"both sides converged on the same content", ours, true, 0};
    if (!base) return line_merge(path, "", *ours, *theirs);
    if (*base == *ours) return {"only theirs changed; ours matches base", theirs, true, 2};
    if (*base == *theirs) return {"only ours changed; theirs matches base", ours, true, 3};
    return line_merge(path, *base, *ours, *theirs);
  }
  if (ours) {
    if (!base) return {"only ours added the file", ours, true, 8};
    if (*base == *ours) return {"theirs deleted; ours unchanged", std::nullopt, true, 5};
    return {"theirs deleted the file; ours modified it", std::nullopt, false, 7};
  }
  if (!theirs) return {"both sides deleted the file", std::nullopt, true, 1};
  if (!base) return {"only theirs added the file", theirs, true, 9};
  if (*base == *theirs) return {"ours deleted; theirs unchanged", std::nullopt, true, 4};
  return {"ours deleted the file; theirs modified it", std::nullopt, false, 6};
}

}  // namespace quaverlin::substrate::merge
