/*
 * Compares the tree of a checkpoint's commit with the tree of its first parent, either as a list
 * of changed files or as the diff of one file. Both entry points open the checkpoint, then fetch
 * the parent's tree, and pass the pair to the diff and read helpers; a null parent tree stands for
 * a checkpoint with nothing before it. Paths are kept as raw bytes for lookups in the trees, and
 * turned into lossy UTF-8 for display and for the folder test. Files left out of the list are not
 * refused by the single-file diff, which has no such filter.
 */
#include "session_workspace/checkpoint_diff.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "environment/binary_content.hpp"
#include "environment/commit_detail.hpp"
#include "environment/repository.hpp"
#include "json/write.hpp"
#include "semantic_diff/file_diff_reply.hpp"
#include "session_workspace/workspace_files.hpp"
#include "substrate/gitattributes.hpp"
#include "text/exact_path.hpp"
#include "text/utf8.hpp"

namespace quaverlin::session_workspace {

namespace fs = std::filesystem;
using environment::GitPtr;
using substrate::workspace::ChangedFileEntry;
using substrate::workspace::WorkspaceChangeSummary;

namespace {

AppError not_found(std::string_view id) { return AppError::not_found(fmt::format("Checkpoint not found: {}", id)); }

std::string last_git_error(int rc) { return environment::git2_error_text(rc); }

// Members are destroyed in reverse order, so the tree and the commit are released before the
// repository they were loaded from. Keep the repository first.
struct OpenedCheckpoint {
  environment::Repository repo;
  GitPtr<git_commit> commit;
  GitPtr<git_tree> tree;
};

Result<OpenedCheckpoint> open_checkpoint(const fs::path& worktree, std::string_view checkpoint_id) {
  git_oid id{};
  // The length test matters because git_oid_fromstrn reads just the digits it is given and fills
  // the rest with zeros. A short id such as "abc123" therefore parses, but the exact lookup below
  // searches for it followed by zeros and ends in not_found: abbreviations are not resolved.
  if (checkpoint_id.empty() || checkpoint_id.size() > GIT_OID_HEXSZ ||
      git_oid_fromstrn(&id, checkpoint_id.data(), checkpoint_id.size()) != 0) {
    return fail(not_found(checkpoint_id));
  }
  auto repo = environment::open_repository(worktree);
  if (!repo) return fail(AppError::internal("substrate worktree open failed: " + repo.error().text()));
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo->get(), &id) != 0) return fail(not_found(checkpoint_id));
  // Ownership is taken before the tree is loaded, so the error return below still frees the
  // commit.
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc != 0) {
    return fail(AppError::internal("substrate commit tree failed: " + last_git_error(rc)));
  }
  return OpenedCheckpoint{std::move(*repo), std::move(owned), GitPtr<git_tree>(tree)};
}

// The first parent's tree; none for a commit without a (loadable) parent.
Result<GitPtr<git_tree>> parent_tree(const OpenedCheckpoint& opened) {
  // An empty pointer is a success, not an error: callers pass it on as the old side.
  if (git_commit_parentcount(opened.commit.get()) == 0) return GitPtr<git_tree>{};
  git_commit* parent = nullptr;
  // The parent may be recorded in the commit yet absent from the object store, as in a shallow
  // clone; the checkpoint is then treated like a first commit. A parent that loads but whose tree
  // does not is an error instead.
  if (git_commit_parent(&parent, opened.commit.get(), 0) != 0) return GitPtr<git_tree>{};
  GitPtr<git_commit> owned(parent);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, parent); rc != 0) {
    return fail(AppError::internal("substrate parent tree failed: " + last_git_error(rc)));
  }
  return GitPtr<git_tree>(tree);
}

}  // namespace

Result<WorkspaceChangeSummary> compute_checkpoint_diff_summary(const fs::path& worktree,
                                                               std::string_view checkpoint_id) {
  auto opened = open_checkpoint(worktree, checkpoint_id);
  if (!opened) return fail(opened.error());
  auto parent = parent_tree(*opened);
  if (!parent) return fail(parent.error());
  auto diff = environment::diff_trees_pairing_moves(opened->repo.get(), parent->get(), opened->tree.get());
  if (!diff) return fail(AppError::internal("substrate diff_tree_to_tree failed: " + diff.error().text()));
  WorkspaceChangeSummary summary;
  // The filters sit in this lambda so that the rename cases of the loop pass through them as well.
  // The lossy text serves the tests, while the entry itself is built from the original bytes.
  auto list = [&](std::string_view bytes, std::string status, std::optional<std::string_view> moved_from = {}) {
    std::string text = text::lossy_utf8(bytes);
    if (substrate::workspace::is_zorv_path(text)) return;
    if (text == substrate::kGitattributesPath) {
      // The managed block alone is the system's change, not the user's.
      auto before = read_tree_side(opened->repo.get(), parent->get(), text, "the checkpoint's parent");
      auto after = read_tree_side(opened->repo.get(), opened->tree.get(), text, "the checkpoint");
      // If either side cannot be read the file stays in the list, so a failed read does not hide a
      // change.
      if (before && after && substrate::only_managed_gitattributes_differ(*before, *after)) return;
    }
    summary.changed_files.push_back(substrate::workspace::changed_file_entry(bytes, std::move(status), moved_from));
  };
  for (std::size_t i = 0, count = git_diff_num_deltas(diff->get()); i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    const std::string_view old_path = environment::git_text(delta->old_file.path);
    const std::string_view new_path = environment::git_text(delta->new_file.path);
    if (delta->status == GIT_DELTA_RENAMED) {
      // A move into or out of the session's own folder is only the user's
      // file appearing or going.
      if (substrate::workspace::is_zorv_path(text::lossy_utf8(old_path))) {
        // Moving ".zorv/a.txt" to "src/a.txt" lists "src/a.txt" as added. When both ends lie in
        // that folder this branch is taken too, and the lambda then drops the new path.
        list(new_path, "added");
      } else if (substrate::workspace::is_zorv_path(text::lossy_utf8(new_path))) {
        list(old_path, "deleted");
      } else {
        list(new_path, "renamed", old_path);
      }
      continue;
    }
    // Any status other than added or deleted, such as a file turned into a link, is listed as
    // modified.
    list(new_path.empty() ? old_path : new_path, delta->status == GIT_DELTA_ADDED     ? "added"
                                                 : delta->status == GIT_DELTA_DELETED ? "deleted"
                                                                                      : "modified");
  }
  // Sorting follows the loop because a move may be listed under its old or its new path, so the
  // order of the deltas cannot be relied on.
  std::stable_sort(summary.changed_files.begin(), summary.changed_files.end(),
                   [](const ChangedFileEntry& a, const ChangedFileEntry& b) { return a.path < b.path; });
  // Counted after filtering, so the number matches the list and not the deltas of the diff.
  summary.change_count = summary.changed_files.size();
  return summary;
}

Result<records::JsonText> compute_checkpoint_file_diff(const fs::path& worktree, std::string_view checkpoint_id,
                                                       std::string_view file_path, const std::optional<std::string>& mode,
                                                       semantic_diff::SemanticReply shape,
                                                       std::optional<std::uint64_t> size_limit) {
  auto opened = open_checkpoint(worktree, checkpoint_id);
  if (!opened) return fail(opened.error());
  // The unescaped bytes find the file in the trees; the lossy form goes only into replies, as it
  // may no longer match the name git stores.
  const std::string exact = text::unescape_path_bytes(file_path);
  const std::string shown = text::lossy_utf8(exact);
  auto parent = parent_tree(*opened);
  if (!parent) return fail(parent.error());
  // A file moved here is compared with its old path, as the list pairs it.
  auto moved = environment::moved_from(opened->repo.get(), parent->get(), opened->tree.get(), exact);
  if (!moved) return fail(AppError::internal("substrate diff_tree_to_tree failed: " + moved.error().text()));
  // For "a.txt" moved to "b.txt", asking for "b.txt" gives "a.txt" here; a file that was not moved
  // keeps its own path. Later reads of the parent's tree must use this name, or the old side would
  // look missing.
  const std::string old_path = moved->value_or(exact);
  if (size_limit) {
    // Measured before either side is read: a huge file is never loaded.
    auto old_size = environment::tree_blob_size(opened->repo.get(), parent->get(), old_path);
    if (!old_size) return fail(old_size.error());
    auto new_size = environment::tree_blob_size(opened->repo.get(), opened->tree.get(), exact);
    if (!new_size) return fail(new_size.error());
    // One side over the limit is enough, and the limit itself is still accepted: with 1000, sizes
    // 200 and 1001 give the too-large reply, while 200 and 1000 go on to the diff.
    if (*old_size > *size_limit || *new_size > *size_limit) {
      return too_large_diff_reply(shown, *old_size, *new_size, *size_limit);
    }
  }
  auto new_bytes = read_tree_side(opened->repo.get(), opened->tree.get(), exact, "the checkpoint");
  if (!new_bytes) return fail(new_bytes.error());
  auto old_bytes = read_tree_side(opened->repo.get(), parent->get(), old_path, "the checkpoint's parent");
  if (!old_bytes) return fail(old_bytes.error());
  // Decided on the full contents, before the managed block is cut out. This return comes ahead of
  // the mode comparison, so a binary reply carries no mode change.
  if (environment::diffs_as_binary(opened->repo.get(), exact, *old_bytes, *new_bytes)) {
    return binary_diff_reply(shown);
  }
  // Compared as the bytes they are: an edit of a byte that is not UTF-8
  // is a changed line.
  std::string old_text = std::move(*old_bytes);
  std::string new_text = std::move(*new_bytes);
  // Both sides lose the managed block, in keeping with the list, which skips a file where nothing
  // else differs. The diff is then computed on the shortened texts.
  if (exact == substrate::kGitattributesPath) {
    old_text = substrate::without_managed_gitattributes_block(old_text);
    new_text = substrate::without_managed_gitattributes_block(new_text);
  }
  // A change of mode alone (an executable bit, a file become a link) is a
  // change git shows too.
  auto old_mode = tree_entry_mode(parent->get(), old_path);
  if (!old_mode) return fail(old_mode.error());
  auto new_mode = tree_entry_mode(opened->tree.get(), exact);
  if (!new_mode) return fail(new_mode.error());
  return semantic_diff::file_diff_reply(shown, old_text, new_text, mode, shape,
                                        semantic_diff::mode_change_between(*old_mode, *new_mode));
}

}  // namespace quaverlin::session_workspace
