#include "environment/diff.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "environment/status.hpp"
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
    file.diff += line->origin;
    file.diff.append(content);
  }
  return 0;
}

}  // namespace

Result<std::vector<WorkingFileDiff>> get_working_tree_diff(git_repository* repo,
                                                           const std::optional<std::string>& path_filter,
                                                           std::uint32_t context_lines) {
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  opts.context_lines = context_lines;
  char* pathspec[1] = {nullptr};
  if (path_filter) {
    // A path (a file or a folder), never a pattern: "a[1].txt" is that file.
    pathspec[0] = const_cast<char*>(path_filter->c_str());
    opts.pathspec = {pathspec, 1};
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

  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_workdir_with_index(&raw, repo, old_tree.get(), &opts); rc < 0) {
    return fail(git_step_error("Failed to get diff", rc));
  }
  GitPtr<git_diff> diff(raw);
  PatchCollector collector;
  if (int rc = git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, collect_line, &collector); rc < 0) {
    return fail(git_step_error("Failed to format diff", rc));
  }
  std::erase_if(collector.files, [](const WorkingFileDiff& f) { return is_agent_config_path(f.path); });
  return std::move(collector.files);
}

}  // namespace quaverlin::environment
