#include "environment/workspace_semantic_summary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "environment/binary_content.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "environment/stored_form.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "text/exact_path.hpp"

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

// Whether `path` is the filter's file or lies in the filter's folder; the
// filter is a path, never a pattern, and no filter (or the folder itself)
// is every file.
bool matches_path_filter(std::string_view path, std::optional<std::string> filter) {
  while (filter && filter->size() > 1 && filter->back() == '/') filter->pop_back();
  if (!filter || filter->empty() || *filter == "." || *filter == "./") return true;
  return path == *filter || (path.starts_with(*filter) && path.substr(filter->size()).starts_with('/'));
}

// The file's blob in HEAD's tree and its size, from the object's header
// alone; none when HEAD holds no file there (or its object can't be read).
struct HeadSide {
  git_oid id{};
  std::uint64_t size = 0;
};
std::optional<HeadSide> head_side(git_repository* repo, git_tree* head, const std::string& relative) {
  if (head == nullptr) return std::nullopt;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, head, relative.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_tree_entry> entry(raw);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  auto size = blob_size(repo, *git_tree_entry_id(entry.get()));
  if (!size) return std::nullopt;
  return HeadSide{*git_tree_entry_id(entry.get()), *size};
}

// The size of the entry at `relative` as read_worktree_entry would read it
// (a file's bytes, a link's target text), looked at without following any
// link; none when nothing readable is there.
std::optional<std::uint64_t> worktree_side(const fs::path& workdir, const std::string& relative) {
  fs::path at = workdir;
  const fs::path rel(relative);
  for (auto part = rel.begin(); part != rel.end(); ++part) {
    at /= *part;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return std::nullopt;
    if (std::next(part) == rel.end()) {
      if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return std::nullopt;
      return static_cast<std::uint64_t>(info.st_size);
    }
    if (!S_ISDIR(info.st_mode)) return std::nullopt;
  }
  return std::nullopt;
}

// The entry as the user's diff of the file reads it (read without
// following a link, a file in the form git stores it); empty when it is
// gone or unreadable.
std::string read_worktree_side(git_repository* repo, const fs::path& workdir, const std::string& relative) {
  auto bytes = read_stored_worktree_entry(repo, workdir, relative);
  if (!bytes || !*bytes) return {};
  return std::move(**bytes);
}

}  // namespace

SemanticSummaryResult summarize_workspace_semantics(const SemanticSummaryInput& input) {
  auto repo = open_repository(input.worktree_path);
  if (!repo) return {"Failed to open repository: " + repo.error().display(), true};
  // The changed files as the status lists them: only their names and sizes
  // are looked at before a file is read.
  auto status = get_repo_status(repo->get(), std::nullopt);
  if (!status) return {"Failed to get diff: " + status.error().display(), true};
  const char* workdir_text = git_repository_workdir(repo->get());
  const fs::path workdir = workdir_text ? fs::path(workdir_text) : fs::path();
  git_object* tree = nullptr;
  if (git_revparse_single(&tree, repo->get(), "HEAD^{tree}") != 0) git_error_clear();
  GitPtr<git_object> head(tree);

  SemanticSummaryResult result;
  bool changed = false;
  bool spent = false;
  std::uint64_t read = 0;
  for (const auto& file : status->files) {
    const std::string relative = file.exact_path ? text::unescape_path_bytes(*file.exact_path) : file.path;
    if (!matches_path_filter(relative, input.path_filter)) continue;
    const bool readable = workdir_text != nullptr && !leaves_worktree(relative);
    const auto old_side = head_side(repo->get(), reinterpret_cast<git_tree*>(head.get()), relative);
    const auto new_size = readable ? worktree_side(workdir, relative) : std::nullopt;
    // Staged and then removed: in neither HEAD nor the work tree.
    if (!old_side && !new_size) continue;
    changed = true;
    if (!readable) continue;
    const std::uint64_t old_size = old_side ? old_side->size : 0;
    const std::uint64_t sizes = old_size + new_size.value_or(0);
    LeftOutFile measured{file.path, LeftOutReason::past_limit, old_size, new_size.value_or(0)};
    if (spent) {
      result.left_out.push_back({file.path});
      continue;
    }
    if (old_size > input.file_size_limit || new_size.value_or(0) > input.file_size_limit) {
      measured.reason = LeftOutReason::too_large;
      result.left_out.push_back(std::move(measured));
      continue;
    }
    if (sizes > input.read_limit - std::min(read, input.read_limit)) {
      spent = true;
      result.left_out.push_back({file.path});
      continue;
    }
    std::string old_bytes;
    if (old_side) {
      if (auto blob = read_blob(repo->get(), old_side->id)) old_bytes = std::move(*blob);
    }
    std::string new_bytes = new_size ? read_worktree_side(repo->get(), workdir, relative) : std::string();
    read += old_bytes.size() + new_bytes.size();
    // It may have grown since it was measured.
    if (new_bytes.size() > input.file_size_limit) {
      measured.reason = LeftOutReason::too_large;
      measured.worktree_size = new_bytes.size();
      result.left_out.push_back(std::move(measured));
      continue;
    }
    if (diffs_as_binary(repo->get(), relative, old_bytes, new_bytes)) {
      measured.reason = LeftOutReason::binary;
      result.left_out.push_back(std::move(measured));
      continue;
    }
    // The sides are compared as the bytes they are, as the user's diff of
    // the file compares them: an edit of a byte that is not UTF-8 is a
    // changed line, never two equal replacement characters.
    auto diff = semantic_diff::compute_semantic_diff(file.path, old_bytes, new_bytes);
    auto summary = semantic_diff::format_semantic_diff_summary(diff);
    const std::size_t separator = result.text.empty() ? 0 : 1;
    if (summary.size() + separator > input.text_limit - std::min(result.text.size(), input.text_limit)) {
      spent = true;
      result.left_out.push_back({file.path});
      continue;
    }
    if (separator != 0) result.text += '\n';
    result.text += summary;
  }
  if (!changed) result.text = "No changes detected.";
  return result;
}

}  // namespace quaverlin::environment
