#include "substrate/workspace/workspace_status.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "files/read_regular_file.hpp"
#include "substrate/gitattributes.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "text/exact_path.hpp"
#include "text/utf8.hpp"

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

// The path's bytes as git gave them.
std::string path_bytes(const environment::FileStatus& file) {
  return file.exact_path ? text::unescape_path_bytes(*file.exact_path) : file.path;
}

// Past this many files on either side (a generated folder) nothing is
// paired: each one is read, and the status is asked for often. git's own
// default rename limit.
constexpr std::size_t kMostMoveCandidates = 1000;

// The files of `gone` (in HEAD, not on disk) that moved to one of `arrived`
// (new on disk), paired as a checkpoint's listing pairs them (git's own: 50%
// similarity, no copies, whitespace counted), files git does not track yet
// included. Only those paths are read; none are paired when the library
// can't tell.
Moves moves_between(git_repository* repo, const std::vector<std::string>& gone,
                    const std::vector<std::string>& arrived) {
  Moves moves;
  if (gone.empty() || arrived.empty() || gone.size() > kMostMoveCandidates || arrived.size() > kMostMoveCandidates) {
    return moves;
  }
  git_object* head = nullptr;
  if (git_revparse_single(&head, repo, "HEAD^{tree}") != 0) {
    git_error_clear();
    return moves;
  }
  GitPtr<git_object> tree(head);
  std::vector<std::string> paths(gone);
  paths.insert(paths.end(), arrived.begin(), arrived.end());
  std::vector<char*> pathspec;
  for (auto& path : paths) pathspec.push_back(path.data());
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  opts.pathspec = {pathspec.data(), pathspec.size()};
  git_diff* raw = nullptr;
  if (git_diff_tree_to_workdir(&raw, repo, reinterpret_cast<git_tree*>(head), &opts) != 0) {
    git_error_clear();
    return moves;
  }
  GitPtr<git_diff> diff(raw);
  if (find_worktree_moves(diff.get()) != 0) {
    git_error_clear();
    return moves;
  }
  for (std::size_t i = 0, count = git_diff_num_deltas(diff.get()); i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->status != GIT_DELTA_RENAMED) continue;
    moves.emplace(environment::git_text(delta->new_file.path), environment::git_text(delta->old_file.path));
  }
  return moves;
}

Result<WorkspaceChangeSummary> summary_of(const fs::path& worktree, std::string_view what) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return fail(AppError::internal(fmt::format("{} worktree open failed: {}", what, repo.error().text())));
  auto status = environment::get_repo_status(repo->get(), std::nullopt);
  if (!status) return fail(AppError::internal(fmt::format("{} worktree status failed: {}", what, status.error().text())));
  // `.zorv` is reported like any other folder: checkpoints leave it out,
  // but what the project keeps there is the user's.
  std::vector<environment::FileStatus> listed;
  for (auto& file : status->files) {
    if (!only_managed_block_changed(repo->get(), worktree, file)) listed.push_back(std::move(file));
  }
  // The old path's bytes, not its readable form: the patch reads HEAD by it.
  const Moves moves = pair_moves(repo->get(), listed);
  WorkspaceChangeSummary summary;
  for (const auto& file : listed) {
    const std::string bytes = path_bytes(file);
    const auto move = moves.find(bytes);
    summary.changed_files.push_back(changed_file_entry(
        bytes, file.status, move != moves.end() ? std::optional<std::string_view>(move->second) : std::nullopt));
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

ChangedFileEntry changed_file_entry(std::string_view bytes, std::string status,
                                    std::optional<std::string_view> moved_from) {
  ChangedFileEntry entry{text::lossy_utf8(bytes), std::move(status), text::exact_path_if_needed(bytes), std::nullopt,
                         std::nullopt};
  if (moved_from) {
    entry.status = std::string(kRenamedStatus);
    entry.old_path = text::lossy_utf8(*moved_from);
    entry.exact_old_path = text::exact_path_if_needed(*moved_from);
  }
  return entry;
}

Moves worktree_moves(git_repository* repo, const std::vector<environment::FileStatus>& files) {
  // A move into or out of `.zorv` is left unpaired: the listings that leave
  // `.zorv` out would otherwise lose the file's other end.
  std::vector<std::string> gone[2], arrived[2];
  for (const auto& file : files) {
    std::string bytes = path_bytes(file);
    const bool zorv = is_zorv_path(bytes);
    if (file.status == "deleted") gone[zorv].push_back(std::move(bytes));
    else if (file.status == "untracked" || file.status == "added") arrived[zorv].push_back(std::move(bytes));
  }
  Moves moves = moves_between(repo, gone[0], arrived[0]);
  moves.merge(moves_between(repo, gone[1], arrived[1]));
  return moves;
}

Moves pair_moves(git_repository* repo, std::vector<environment::FileStatus>& files) {
  // The status comes without moves: the files gone and the new ones are
  // paired here.
  Moves moves = worktree_moves(repo, files);
  if (moves.empty()) return moves;
  std::set<std::string_view> moved_away;
  for (const auto& [to, from] : moves) moved_away.insert(from);
  std::erase_if(files, [&](const environment::FileStatus& file) { return moved_away.contains(path_bytes(file)); });
  for (auto& file : files) {
    auto move = moves.find(path_bytes(file));
    if (move == moves.end()) continue;
    file.status = std::string(kRenamedStatus);
    file.old_path = text::lossy_utf8(move->second);
  }
  return moves;
}

int find_worktree_moves(git_diff* diff) {
  // git's own pairing, files it does not track yet included.
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  find.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_FOR_UNTRACKED | GIT_DIFF_FIND_DONT_IGNORE_WHITESPACE;
  return git_diff_find_similar(diff, &find);
}

std::size_t count_changes_outside_zorv_dir(git_repository* repo, const environment::RepoStatus& status) {
  auto files = status.files;
  pair_moves(repo, files);
  return static_cast<std::size_t>(
      std::ranges::count_if(files, [](const environment::FileStatus& file) { return !is_zorv_path(file.path); }));
}

Result<WorkspaceChangeSummary> substrate_worktree_status(const fs::path& worktree, std::string_view sid) {
  auto summary = summary_of(worktree, "substrate");
  if (!summary) return summary;
  summary->has_publishable_work = has_publishable_work(worktree, sid);
  return summary;
}

Result<WorkspaceChangeSummary> review_worktree_status(const fs::path& worktree) { return summary_of(worktree, "review"); }

}  // namespace quaverlin::substrate::workspace
