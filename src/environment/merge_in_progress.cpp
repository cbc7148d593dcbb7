#include "environment/merge_in_progress.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <vector>
#include <fstream>

#include <git2/sys/index.h>

#include <fmt/format.h>

#include "environment/conflicts.hpp"
#include "environment/git_cli.hpp"
#include "environment/merge_tool_files.hpp"
#include "environment/rebase_state.hpp"
#include "environment/repository.hpp"
#include "environment/work_tree_branches.hpp"
#include "environment/worktree_objects.hpp"
#include "files/read_regular_file.hpp"
#include "text/conflict_markers.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

Result<std::string> run_rebase_step(git_repository* repo, RebaseStep kind, const std::string& failure,
                                    std::map<std::string, std::string> env) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return fail(AppError::git("No working directory"));
  if (auto checked = check_stopped_rebase(repo, kind); !checked) return fail(checked.error());
  const std::string step = kind == RebaseStep::abort ? "--abort" : "--continue";
  auto output = run_git({.cwd = std::filesystem::path(workdir), .args = {"rebase", step}, .env = std::move(env)});
  if (!output) return fail(AppError::git(fmt::format("Failed to run git rebase {}: {}", step, output.error().text())));
  if (!output->success()) return fail(AppError::git(fmt::format("{}: {}", failure, git_output_text(output->stderr_text))));
  cleanup_merge_tool_folder(repo);
  return git_output_text(output->stdout_text);
}

// The paths a stopped merge changed: those whose index entry differs from
// HEAD (a merge starts from an index equal to HEAD and stages what it
// brings) and the conflicted ones. Everything else in the work tree is the
// user's own and stays when the merge is abandoned.
Result<std::vector<std::string>> merge_paths(git_repository* repo) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  std::set<std::string> paths;
  auto add_side = [&](const git_index_entry* entry) {
    if (entry) paths.insert(entry->path);
  };
  auto conflicts = for_each_conflict(index->get(), "Failed to read conflict", [&](const IndexConflict& conflict) {
    add_side(conflict.ancestor);
    add_side(conflict.ours);
    add_side(conflict.theirs);
    return true;
  });
  if (!conflicts) return fail(conflicts.error());
  GitPtr<git_tree> head_tree;
  if (auto head = head_commit(repo)) {
    git_tree* raw = nullptr;
    if (int rc = git_commit_tree(&raw, head->get()); rc < 0) return fail(git_step_error("Failed to find HEAD tree", rc));
    head_tree.reset(raw);
  } else {
    git_error_clear();
  }
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_tree_to_index(&raw_diff, repo, head_tree.get(), index->get(), &opts); rc < 0) {
    return fail(git_step_error("Failed to compare the index with HEAD", rc));
  }
  GitPtr<git_diff> diff(raw_diff);
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->old_file.path) paths.insert(delta->old_file.path);
    if (delta->new_file.path) paths.insert(delta->new_file.path);
  }
  return std::vector<std::string>(paths.begin(), paths.end());
}

// The staged files that were in conflict and still hold conflict markers
// neither side of the conflict had: `git add` on a file whose conflict was
// left as it was clears the index's conflict entries, not the markers, and
// leaves only the record of the conflict it settled. The sides are that
// record's (stages 2 and 3), never HEAD's: HEAD may have moved to the files
// as they stood, markers and all, since the operation stopped. Only the
// files that were in conflict: a file staged beside it may hold marker-like
// lines of its own (a heading's underline).
std::string settled_with_markers(git_repository* repo, git_index* index) {
  std::string marked;
  for (std::size_t i = 0; i < git_index_reuc_entrycount(index); ++i) {
    const git_index_reuc_entry* settled = git_index_reuc_get_byindex(index, i);
    const git_index_entry* staged = git_index_get_bypath(index, settled->path, 0);
    if (staged == nullptr || (staged->mode != GIT_FILEMODE_BLOB && staged->mode != GIT_FILEMODE_BLOB_EXECUTABLE)) {
      continue;
    }
    auto text = read_blob(repo, staged->id);
    if (!text) continue;
    std::array<std::optional<std::string>, 2> sides;
    for (int side = 0; side < 2; ++side) {
      if (settled->mode[side + 1] != 0) sides[static_cast<std::size_t>(side)] = read_blob(repo, settled->oid[side + 1]);
    }
    if (text::holds_new_conflict_markers(*text, sides)) marked += (marked.empty() ? "" : ", ") + std::string(settled->path);
  }
  return marked;
}

// The commit a state file of the work tree's git folder names (MERGE_HEAD,
// ORIG_HEAD): never read through a link nor without end, as that folder is
// within the agent's reach.
Result<git_oid> state_file_commit(git_repository* repo, std::string_view name) {
  const auto file = std::filesystem::path(git_repository_path(repo)) / name;
  auto text = files::read_regular_file(file, name, 64 * 1024);
  if (!text) return fail(AppError::git(text.error().text()));
  const std::string id_text(text::trim_white_space(*text));
  git_oid id{};
  if (int rc = git_oid_fromstr(&id, id_text.c_str()); rc < 0 || id_text.size() != 40) {
    return fail(git_step_error(fmt::format("Failed to parse {}", name), rc < 0 ? rc : GIT_ERROR));
  }
  return id;
}

// A merge is abandoned by putting the files it changed back to HEAD, which
// undoes it only while HEAD is still the commit it started from (ORIG_HEAD,
// which git and the library write as a merge starts). A HEAD moved since
// (to a checkpoint of the files as they stood) would keep what the merge
// brought, and the conflicted files with their markers. A work tree without
// ORIG_HEAD tells nothing, as for git's own abort.
Result<void> head_where_merge_started(git_repository* repo) {
  std::error_code ec;
  const auto orig_head_file = std::filesystem::path(git_repository_path(repo)) / "ORIG_HEAD";
  if (std::filesystem::symlink_status(orig_head_file, ec).type() == std::filesystem::file_type::not_found) return {};
  auto started = state_file_commit(repo, "ORIG_HEAD");
  if (!started) return fail(started.error());
  auto head = head_commit(repo);
  if (!head) return fail(head.error());
  if (git_oid_equal(git_commit_id(head->get()), &*started)) return {};
  return fail(AppError::git(fmt::format(
      "Cannot abort the merge: HEAD moved since the merge stopped (it started from {}, HEAD is now {}), so putting "
      "its files back to HEAD would keep part of it. Complete the merge, or undo it in a terminal of your own.",
      oid_hex(*started), oid_hex(*git_commit_id(head->get())))));
}

// The merge commit moves the branch HEAD names, and HEAD lies in the work
// tree's git folder, which whoever works in the work tree may write.
Result<void> head_on_work_tree_branch(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") < 0) {
    git_error_clear();
    return {};  // told by the HEAD commit's lookup
  }
  GitPtr<git_reference> head(raw);
  if (git_reference_type(raw) != GIT_REFERENCE_SYMBOLIC) return {};
  const std::string target(git_text(git_reference_symbolic_target(raw)));
  if (is_work_tree_branch(repo, target)) return {};
  return fail(AppError::git(fmt::format(
      "Cannot complete merge: HEAD is on {}, which is not a branch of this work tree. Commit the merge in a terminal "
      "of your own if you started it.",
      text::lossy_utf8(std::string_view(target).substr(0, 80)))));
}

}  // namespace

Result<std::string> complete_merge(git_repository* repo, const std::optional<std::string>& message) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  // What git (an agent's `git add`) staged since the index was read.
  if (int rc = git_index_read(index->get(), 0); rc < 0) return fail(git_step_error("Failed to read the index", rc));
  if (git_index_has_conflicts(index->get())) {
    return fail(AppError::git("Cannot complete merge: unresolved conflicts remain."));
  }
  if (auto own = head_on_work_tree_branch(repo); !own) return fail(own.error());
  // Takes what a sandboxed agent staged into the store, before its blobs are
  // read for markers below.
  auto tree = write_index_tree(repo, index->get());
  if (!tree) return fail(tree.error());
  auto signature = commit_signature(repo);
  if (!signature) return fail(signature.error());
  auto head = head_commit(repo);
  if (!head) return fail(head.error());

  auto merge_head_id = state_file_commit(repo, "MERGE_HEAD");
  if (!merge_head_id) return fail(merge_head_id.error());
  git_commit* theirs_raw = nullptr;
  if (int rc = git_commit_lookup(&theirs_raw, repo, &*merge_head_id); rc < 0) {
    return fail(git_step_error("Failed to find merge commit", rc));
  }
  GitPtr<git_commit> theirs(theirs_raw);
  if (const auto marked = settled_with_markers(repo, index->get()); !marked.empty()) {
    return fail(AppError::git(fmt::format(
        "Cannot complete merge: {} still holds conflict markers. Settle them in the file, or take one side, then "
        "stage it again.",
        marked)));
  }

  std::string text_message = message ? *message : fmt::format("Merge into {}", get_head_info(repo).value_or(""));
  const git_commit* parents[] = {head->get(), theirs.get()};
  git_oid id;
  if (int rc = git_commit_create(&id, repo, "HEAD", signature->get(), signature->get(), nullptr, text_message.c_str(),
                                 tree->get(), 2, parents);
      rc < 0) {
    return fail(git_step_error("Failed to create merge commit", rc));
  }
  if (int rc = git_repository_state_cleanup(repo); rc < 0) return fail(git_step_error("Failed to cleanup state", rc));
  cleanup_merge_tool_folder(repo);
  return oid_hex(id);
}

Result<void> abort_merge(git_repository* repo) {
  if (git_repository_state(repo) != GIT_REPOSITORY_STATE_MERGE) return fail(AppError::git("No merge in progress"));
  if (auto started = head_where_merge_started(repo); !started) return fail(started.error());
  auto paths = merge_paths(repo);
  if (!paths) return fail(paths.error());
  if (!paths->empty()) {
    std::vector<char*> pointers;
    for (auto& path : *paths) pointers.push_back(path.data());
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    opts.disable_filters = writes_commit_bytes(repo) ? 1 : 0;
    opts.paths = {pointers.data(), pointers.size()};
    if (int rc = git_checkout_head(repo, &opts); rc < 0) return fail(git_step_error("Failed to checkout HEAD", rc));
  }
  if (int rc = git_repository_state_cleanup(repo); rc < 0) return fail(git_step_error("Failed to cleanup state", rc));
  cleanup_merge_tool_folder(repo);
  return {};
}

Result<void> abort_rebase(git_repository* repo) {
  auto done = run_rebase_step(repo, RebaseStep::abort, "Abort rebase failed", {});
  if (!done) return fail(done.error());
  return {};
}

Result<std::string> continue_rebase(git_repository* repo) {
  // A conflicted file staged with its markers (`git add`) leaves no conflict
  // entry, only the record of the conflict it settled: git would commit the
  // markers and go on.
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  if (int rc = git_index_read(index->get(), 0); rc < 0) return fail(git_step_error("Failed to read the index", rc));
  // What a sandboxed agent staged, for the check below and for git, which
  // reads the store alone.
  take_worktree_objects(repo, index->get());
  if (const auto marked = settled_with_markers(repo, index->get()); !marked.empty()) {
    return fail(AppError::git(fmt::format(
        "Cannot continue the rebase: {} still holds conflict markers. Settle them in the file, or take one side, then "
        "stage it again.",
        marked)));
  }
  return run_rebase_step(repo, RebaseStep::go_on, "Rebase continue failed", {{"GIT_EDITOR", "true"}});
}

}  // namespace quaverlin::environment
