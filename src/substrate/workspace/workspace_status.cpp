#include "substrate/workspace/workspace_status.hpp"

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "files/read_regular_file.hpp"
#include "substrate/gitattributes.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::substrate::workspace {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

// A `.gitattributes` that differs from HEAD's only in the managed block is
// the system's own change, not the user's.
bool only_managed_block_changed(git_repository* repo, const fs::path& worktree, const environment::FileStatus& file) {
  if (file.path != kGitattributesPath) return false;
  auto before = environment::read_blob_at_revision(repo, "HEAD", file.path);
  if (!before) return false;
  std::string after;
  if (file.status != "deleted") {
    auto bytes = files::read_regular_file(worktree / file.path, file.path);
    if (!bytes) return false;
    after = std::move(*bytes);
  }
  return only_managed_gitattributes_differ(before->value_or(std::string()), after);
}

Result<WorkspaceChangeSummary> summary_of(const fs::path& worktree, std::string_view what) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return fail(AppError::internal(fmt::format("{} worktree open failed: {}", what, repo.error().text())));
  auto status = environment::get_repo_status(repo->get(), std::nullopt);
  if (!status) return fail(AppError::internal(fmt::format("{} worktree status failed: {}", what, status.error().text())));
  WorkspaceChangeSummary summary;
  // `.zorv` is reported like any other folder: checkpoints leave it out,
  // but what the project keeps there is the user's.
  for (const auto& file : status->files) {
    if (only_managed_block_changed(repo->get(), worktree, file)) continue;
    summary.changed_files.push_back({file.path, file.status, file.exact_path});
  }
  summary.change_count = summary.changed_files.size();
  return summary;
}

bool has_publishable_work(const fs::path& worktree, std::string_view sid) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return false;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo->get(), "HEAD") == 0) {
    GitPtr<git_reference> owned(head);
    if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC && is_wip_update_line_ref(git_reference_symbolic_target(head))) {
      return false;
    }
  }
  auto tip = environment::get_head_oid(repo->get());
  if (!tip) return false;
  if (auto published = peel_ref_name(repo->get(), published_ref_name(sid))) return !git_oid_equal(&*published, &*tip);
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo->get(), &*tip) != 0) return false;
  GitPtr<git_commit> owned(commit);
  return publish::has_kind_trailer(environment::git_text(git_commit_message(commit)));
}

}  // namespace

bool is_zorv_path(std::string_view path) { return path == ".zorv" || path.starts_with(".zorv/"); }

std::size_t count_changes_outside_zorv_dir(const environment::RepoStatus& status) {
  std::size_t count = 0;
  for (const auto& file : status.files) count += is_zorv_path(file.path) ? 0 : 1;
  return count;
}

Result<WorkspaceChangeSummary> substrate_worktree_status(const fs::path& worktree, std::string_view sid) {
  auto summary = summary_of(worktree, "substrate");
  if (!summary) return summary;
  summary->has_publishable_work = has_publishable_work(worktree, sid);
  return summary;
}

Result<WorkspaceChangeSummary> review_worktree_status(const fs::path& worktree) { return summary_of(worktree, "review"); }

}  // namespace quaverlin::substrate::workspace
