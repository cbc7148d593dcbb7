#include "environment/semantic_history.hpp"

#include <fmt/format.h>

#include "environment/binary_content.hpp"
#include "environment/commit_detail.hpp"
#include "environment/file_history.hpp"
#include "environment/repository.hpp"
#include "files/read_regular_file.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/too_large_diff.hpp"

namespace quaverlin::environment {
namespace {

// Each revision must name a commit: one that names none fails rather than
// show its side as an emptied file. No `old_rev`: a root commit's parent,
// where every file is new.
Result<HistoryFileDiff> diff_revisions(const Repository& repo, const std::optional<std::string>& old_rev,
                                       const std::string& new_rev, const std::string& file_path) {
  GitPtr<git_tree> old_tree;
  if (old_rev) {
    auto tree = tree_of_revision(repo.get(), *old_rev);
    if (!tree) return fail(tree.error());
    old_tree = std::move(*tree);
  }
  auto new_tree = tree_of_revision(repo.get(), new_rev);
  if (!new_tree) return fail(new_tree.error());
  // A file moved here is compared with its old path, as its patch is.
  auto old_path = moved_from(repo.get(), old_tree.get(), new_tree->get(), file_path);
  if (!old_path) return fail(old_path.error());
  // Measured before either side is read: a file too large to diff for the
  // window is answered with its sizes, as the Changes pane answers it. One
  // past the largest file sent is refused by its read below, as there.
  auto old_size = tree_blob_size(repo.get(), old_tree.get(), old_path->value_or(file_path));
  if (!old_size) return fail(old_size.error());
  auto new_size = tree_blob_size(repo.get(), new_tree->get(), file_path);
  if (!new_size) return fail(new_size.error());
  if (semantic_diff::too_large_to_diff(*old_size, *new_size) && *old_size <= files::kLargestFileSent &&
      *new_size <= files::kLargestFileSent) {
    return SidesTooLarge{*old_size, *new_size};
  }
  auto new_bytes = read_blob_at_revision(repo.get(), new_rev, file_path, files::kLargestFileSent);
  if (!new_bytes) return fail(new_bytes.error());
  Result<std::optional<std::string>> old_bytes = std::optional<std::string>();
  if (old_rev) {
    old_bytes = read_blob_at_revision(repo.get(), *old_rev, old_path->value_or(file_path), files::kLargestFileSent);
  }
  if (!old_bytes) return fail(old_bytes.error());
  if (!*old_bytes && !*new_bytes) {
    return fail(AppError::not_found(
        fmt::format("File '{}' is neither in '{}' nor in '{}'", file_path, old_rev.value_or(new_rev + "^"), new_rev)));
  }
  const std::string_view old_side = *old_bytes ? std::string_view(**old_bytes) : std::string_view();
  const std::string_view new_side = *new_bytes ? std::string_view(**new_bytes) : std::string_view();
  if (diffs_as_binary(repo.get(), file_path, old_side, new_side)) {
    return fail(AppError::invalid_operation(fmt::format("{} is a binary file", file_path)));
  }
  // Compared as the bytes they are, so that an edit of a byte that is not
  // UTF-8 is a changed line; such bytes show as U+FFFD where the diff is
  // written out.
  return semantic_diff::compute_semantic_diff(file_path, old_side, new_side);
}

}  // namespace

Result<HistoryFileDiff> commit_file_semantic_diff_task(const std::string& repo_path, const std::string& commit_id,
                                                       const std::string& file_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  // A root commit is compared with nothing; any other with its first parent.
  std::optional<std::string> parent = commit_id + "^";
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo->get(), (commit_id + "^{commit}").c_str()) == 0) {
    GitPtr<git_object> commit(raw);
    if (git_commit_parentcount(reinterpret_cast<git_commit*>(raw)) == 0) parent.reset();
  }
  git_error_clear();
  return diff_revisions(*repo, parent, commit_id, file_path);
}

Result<HistoryFileDiff> refs_semantic_diff_task(const std::string& repo_path, const std::string& base_ref,
                                                const std::string& file_path, const std::string& head_ref) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  return diff_revisions(*repo, base_ref, head_ref, file_path);
}

json::Value to_json(const HistoryFileDiff& diff, std::string_view file_path) {
  if (const auto* sizes = std::get_if<SidesTooLarge>(&diff)) {
    return semantic_diff::too_large_diff_value(file_path, sizes->old_size, sizes->new_size,
                                               semantic_diff::kLargestDiffedSide);
  }
  return semantic_diff::to_json(std::get<semantic_diff::SemanticFileDiff>(diff));
}

}  // namespace quaverlin::environment
