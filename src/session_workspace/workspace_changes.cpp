#include "session_workspace/workspace_changes.hpp"

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "semantic_diff/text_diff.hpp"
#include "session_workspace/workspace_files.hpp"

namespace quaverlin::session_workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSniffLength = 8192;

bool looks_binary(std::string_view bytes) { return bytes.substr(0, kSniffLength).find('\0') != std::string_view::npos; }

}  // namespace

Result<WorkspaceChanges> compute_workspace_changes(const fs::path& root,
                                                   substrate::workspace::WorkspaceChangeSummary summary) {
  WorkspaceChanges out;
  out.change_count = summary.change_count;
  out.has_publishable_work = summary.has_publishable_work;
  if (summary.changed_files.empty()) return out;
  auto repo = environment::open_repository(root);
  if (!repo) return fail(AppError::internal("substrate worktree open failed: " + repo.error().text()));
  out.changed_files.reserve(summary.changed_files.size());
  for (auto& file : summary.changed_files) {
    WorkspaceFileChange change;
    change.path = std::move(file.path);
    change.status = std::move(file.status);
    auto sides = read_file_sides(repo->get(), root, change.path);
    // A path the worktree cannot show (a link out of it) is listed without
    // its patch, as the file's own diff refuses it.
    if (sides) {
      change.is_binary = looks_binary(sides->head) || looks_binary(sides->disk);
      if (!change.is_binary) {
        semantic_diff::LineCounts counts;
        change.diff = semantic_diff::render_unified_diff(sides->old_text(), sides->new_text(), 3, fmt::format("a/{}", change.path),
                                                         fmt::format("b/{}", change.path), &counts);
        change.additions = counts.additions;
        change.deletions = counts.deletions;
      }
    }
    out.changed_files.push_back(std::move(change));
  }
  return out;
}

}  // namespace quaverlin::session_workspace
