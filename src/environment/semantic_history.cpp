#include "environment/semantic_history.hpp"

#include "environment/commit_detail.hpp"
#include "environment/repository.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

Result<std::string> text_at(git_repository* repo, const std::string& revision, const std::string& file_path) {
  auto bytes = read_blob_at_revision(repo, revision, file_path);
  if (!bytes) return fail(bytes.error());
  return *bytes ? text::lossy_utf8(**bytes) : std::string();
}

// The tree of the commit `revision` names; null when it names none.
GitPtr<git_tree> tree_at(git_repository* repo, const std::string& revision) {
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, revision.c_str()) < 0) {
    git_error_clear();
    return nullptr;
  }
  GitPtr<git_object> named(raw);
  git_object* commit = nullptr;
  if (git_object_peel(&commit, named.get(), GIT_OBJECT_COMMIT) < 0) {
    git_error_clear();
    return nullptr;
  }
  GitPtr<git_object> owned(commit);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, reinterpret_cast<git_commit*>(commit)) < 0) {
    git_error_clear();
    return nullptr;
  }
  return GitPtr<git_tree>(tree);
}

Result<semantic_diff::SemanticFileDiff> diff_revisions(const std::string& repo_path, const std::string& old_rev,
                                                       const std::string& new_rev, const std::string& file_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  auto new_text = text_at(repo->get(), new_rev, file_path);
  if (!new_text) return fail(new_text.error());
  // A file moved here is compared with its old path, as its patch is.
  auto old_path = moved_from(repo->get(), tree_at(repo->get(), old_rev).get(), tree_at(repo->get(), new_rev).get(),
                             file_path);
  if (!old_path) return fail(old_path.error());
  auto old_text = text_at(repo->get(), old_rev, old_path->value_or(file_path));
  if (!old_text) return fail(old_text.error());
  return semantic_diff::compute_semantic_diff(file_path, *old_text, *new_text);
}

}  // namespace

Result<semantic_diff::SemanticFileDiff> commit_file_semantic_diff_task(const std::string& repo_path,
                                                                        const std::string& commit_id,
                                                                        const std::string& file_path) {
  return diff_revisions(repo_path, commit_id + "^", commit_id, file_path);
}

Result<semantic_diff::SemanticFileDiff> refs_semantic_diff_task(const std::string& repo_path,
                                                                 const std::string& base_ref,
                                                                 const std::string& file_path,
                                                                 const std::string& head_ref) {
  return diff_revisions(repo_path, base_ref, head_ref, file_path);
}

}  // namespace quaverlin::environment
