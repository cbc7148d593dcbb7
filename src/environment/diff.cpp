#include "environment/diff.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "environment/git_diff_output.hpp"
#include "environment/git_status_output.hpp"
#include "environment/head_index.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

struct PatchCollector {
  std::vector<WorkingFileDiff> files;
  std::unordered_map<std::string, std::size_t> index_of;

  WorkingFileDiff& file_for(const git_diff_delta* delta) {
    const char* raw = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    std::string key = raw ? text::lossy_utf8(raw) : std::string();
    auto [it, inserted] = index_of.try_emplace(key, files.size());
    if (inserted) files.push_back(WorkingFileDiff{std::move(key), {}, 0, 0});
    return files[it->second];
  }
};

int collect_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& file = static_cast<PatchCollector*>(payload)->file_for(delta);
  if (line->origin == GIT_DIFF_LINE_ADDITION) ++file.additions;
  if (line->origin == GIT_DIFF_LINE_DELETION) ++file.deletions;
  std::string_view content(line->content, line->content_len);
  if (text::is_valid_utf8(content)) {
    if (is_content_origin(line->origin)) file.diff += line->origin;
    file.diff.append(content);
  }
  return 0;
}

}  // namespace

Result<std::vector<WorkingFileDiff>> get_working_tree_diff(git_repository* repo,
                                                           const std::optional<std::string>& path_filter,
                                                           std::uint32_t context_lines) {
  // No path, or the folder itself, is the whole tree: an empty filter would
  // match no file at all.
  if (path_filter && (path_filter->empty() || *path_filter == "." || *path_filter == "./")) {
    return get_working_tree_diff(repo, std::nullopt, context_lines);
  }
  if (auto from_git = git_working_tree_diff(repo, path_filter, context_lines)) return std::move(*from_git);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  opts.context_lines = context_lines;

  // When git can't produce the patch itself it still finds the changed paths (refreshing the index and writing it back,
  // checking files on many threads); the library then only looks at those,
  // instead of comparing every tree of HEAD and every file of the work tree.
  // Paths are literal: a filter names a file or a folder, never a pattern.
  std::vector<std::string> paths;
  if (auto changed = git_status_entries(repo)) {
    for (auto& [path, bits] : *changed) {
      if (path_filter && path != *path_filter && !path.starts_with(*path_filter + "/")) continue;
      paths.push_back(std::move(path));
    }
    if (paths.empty()) return std::vector<WorkingFileDiff>{};
  } else if (path_filter) {
    paths.push_back(*path_filter);
  }
  std::vector<char*> pathspec;
  for (auto& path : paths) pathspec.push_back(path.data());
  if (!pathspec.empty()) {
    opts.pathspec = {pathspec.data(), pathspec.size()};
    opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }

  // Without a HEAD tree (no commit yet) every file is reported as added.
  GitPtr<git_tree> old_tree;
  git_object* head_tree = nullptr;
  if (git_revparse_single(&head_tree, repo, "HEAD^{tree}") == 0) {
    old_tree.reset(reinterpret_cast<git_tree*>(head_tree));
  } else {
    git_error_clear();
  }

  // Against HEAD, not the user's index, which checkpoints leave behind.
  const auto head = head_index(repo);
  const auto own = head ? open_reading_head_index(repo, *head) : std::nullopt;
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_workdir_with_index(&raw, own ? own->get() : repo, old_tree.get(), &opts); rc < 0) {
    return fail(git_step_error("Failed to get diff", rc));
  }
  GitPtr<git_diff> diff(raw);
  PatchCollector collector;
  if (int rc = git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, collect_line, &collector); rc < 0) {
    return fail(git_step_error("Failed to format diff", rc));
  }
  return std::move(collector.files);
}

}  // namespace quaverlin::environment
