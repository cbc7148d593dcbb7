#include "environment/semantic_history.hpp"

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

Result<semantic_diff::SemanticFileDiff> diff_revisions(const std::string& repo_path, const std::string& old_rev,
                                                       const std::string& new_rev, const std::string& file_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  auto new_text = text_at(repo->get(), new_rev, file_path);
  if (!new_text) return fail(new_text.error());
  auto old_text = text_at(repo->get(), old_rev, file_path);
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
