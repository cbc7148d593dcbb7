#include "environment/workspace_semantic_summary.hpp"

#include "environment/diff.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_entry.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace fs = std::filesystem;
namespace {

// Whether the path could leave the work tree (absolute, or with "..").
bool leaves_worktree(const std::string& relative) {
  const fs::path rel(relative);
  if (rel.is_absolute() || relative.starts_with('/')) return true;
  for (const auto& part : rel) {
    if (part == "..") return true;
  }
  return false;
}

// The file's text as git keeps it, read without following a link (a link's
// text is its target); empty when it is gone or unreadable. Bytes that are
// not UTF-8 are replaced as on the HEAD side, so an edit of a file in
// another encoding reads as that edit.
std::string read_text_or_empty(git_repository* repo, const std::string& relative) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return {};
  auto bytes = read_worktree_entry(workdir, relative);
  if (!bytes || !*bytes) return {};
  return text::lossy_utf8(**bytes);
}

}  // namespace

SemanticSummaryResult summarize_workspace_semantics(const SemanticSummaryInput& input) {
  auto repo = open_repository(input.worktree_path);
  if (!repo) return {"Failed to open repository: " + repo.error().display(), true};
  auto changes = get_working_tree_diff(repo->get(), input.path_filter, 3);
  if (!changes) return {"Failed to get diff: " + changes.error().display(), true};
  if (changes->empty()) return {"No changes detected.", false};
  std::string joined;
  bool first = true;
  for (const auto& change : *changes) {
    std::string old_text;
    if (auto blob = read_blob_at_revision(repo->get(), "HEAD", change.path); blob && *blob) {
      old_text = text::lossy_utf8(**blob);
    }
    if (leaves_worktree(change.path)) continue;
    const std::string new_text = read_text_or_empty(repo->get(), change.path);
    auto diff = semantic_diff::compute_semantic_diff(change.path, old_text, new_text);
    if (!first) joined += '\n';
    first = false;
    joined += semantic_diff::format_semantic_diff_summary(diff);
  }
  return {std::move(joined), false};
}

}  // namespace quaverlin::environment
