#include "environment/workspace_semantic_summary.hpp"

#include <fstream>
#include <iterator>

#include "environment/diff.hpp"
#include "environment/repository.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace fs = std::filesystem;
namespace {

// The file inside the work tree, or nothing for a path that could leave it.
std::optional<fs::path> locate_in_worktree(git_repository* repo, const std::string& relative) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::nullopt;
  const fs::path rel(relative);
  if (rel.is_absolute() || relative.starts_with('/')) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  return fs::path(workdir) / rel;
}

std::string read_text_or_empty(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text::is_valid_utf8(bytes) ? bytes : std::string();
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
    auto file = locate_in_worktree(repo->get(), change.path);
    if (!file) continue;
    const std::string new_text = read_text_or_empty(*file);
    auto diff = semantic_diff::compute_semantic_diff(change.path, old_text, new_text);
    if (!first) joined += '\n';
    first = false;
    joined += semantic_diff::format_semantic_diff_summary(diff);
  }
  return {std::move(joined), false};
}

}  // namespace quaverlin::environment
