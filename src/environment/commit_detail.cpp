/*
 * Reads one commit out of the repository and lists what it changed, by diffing trees. The diffs
 * here share one function that also pairs renames, so a moved file is reported the same way in the
 * commit's file list and in the lookup of a single path's origin. Raw library handles go into
 * owning pointers as soon as they are obtained, which lets the error returns leave without
 * cleanup. Deltas are addressed by their index in a diff, and an index is good only for the diff
 * it came from.
 */
#include "environment/commit_detail.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

std::string status_word(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return "added";
    case GIT_DELTA_DELETED: return "deleted";
    case GIT_DELTA_MODIFIED: return "modified";
    case GIT_DELTA_RENAMED: return "renamed";
    case GIT_DELTA_COPIED: return "copied";
    default: return "unknown";
  }
}

// Builds one file's record from the delta at `index`, which must be below the diff's delta count.
// The patch made on the way serves twice: it yields the line counts, and building it loads the
// content that settles the binary flag.
CommitFileChange change_of(git_diff* diff, std::size_t index) {
  const git_diff_delta* delta = git_diff_get_delta(diff, index);
  CommitFileChange change;
  const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
  change.path = path ? text::lossy_utf8(path) : std::string();
  // The old path is set for renames alone; a plain modification also has an old side in its delta,
  // with nothing to tell.
  if (delta->status == GIT_DELTA_RENAMED && delta->old_file.path) change.old_path = text::lossy_utf8(delta->old_file.path);
  change.status = status_word(delta->status);
  git_patch* patch = nullptr;
  // A patch that can't be built doesn't fail the whole commit: the file stays in the list with
  // both counts at 0.
  if (git_patch_from_diff(&patch, diff, index) == 0 && patch) {
    std::size_t additions = 0, deletions = 0;
    if (git_patch_line_stats(nullptr, &additions, &deletions, patch) == 0) {
      change.additions = static_cast<std::uint32_t>(additions);
      change.deletions = static_cast<std::uint32_t>(deletions);
    }
    git_patch_free(patch);
  }
  // Drops the message of a failure tolerated above, so that it isn't taken for the error of a
  // later call.
  git_error_clear();
  // Read after the patch was built: only loading the content tells the
  // library that a side is binary.
  delta = git_diff_get_delta(diff, index);
  // The flag may sit on the delta or on either side, so the three sets are joined before the test.
  change.is_binary = ((delta->flags | delta->old_file.flags | delta->new_file.flags) & GIT_DIFF_FLAG_BINARY) != 0;
  return change;
}

}  // namespace

Result<GitPtr<git_diff>> diff_trees_pairing_moves(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                                  std::uint32_t context_lines) {
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = context_lines;
  // A path whose kind changed (a file become a link or a submodule) is one
  // change, as git shows it, not a deletion and an addition at one path.
  opts.flags |= GIT_DIFF_INCLUDE_TYPECHANGE;
  git_diff* diff_raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&diff_raw, repo, old_tree, new_tree, &opts); rc < 0) {
    return fail(git_step_error("Failed to diff", rc));
  }
  GitPtr<git_diff> diff(diff_raw);
  // git's own pairing: renames at 50% similarity, no copies, the
  // similarity measured over every byte (whitespace included).
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  find.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_DONT_IGNORE_WHITESPACE;
  // Rewrites the diff in place: a deleted "a.txt" and an added "b.txt" with like content are two
  // deltas before this call and one renamed delta after it. Indexes and counts must therefore be
  // taken afterwards.
  if (int rc = git_diff_find_similar(diff.get(), &find); rc < 0) {
    return fail(git_step_error("Failed to find renames", rc));
  }
  return diff;
}

// Expects a diff whose renames were already paired; without that step no delta has the renamed
// status and the answer is none.
std::optional<std::size_t> delta_moved_to(git_diff* diff, std::string_view new_path) {
  for (std::size_t i = 0, count = git_diff_num_deltas(diff); i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    if (delta->status == GIT_DELTA_RENAMED && new_path == git_text(delta->new_file.path)) return i;
  }
  return std::nullopt;
}

// For "b.txt", absent from the old tree and present in the new one, the trees are diffed and a
// rename from "a.txt" answers "a.txt". A "b.txt" found in both trees answers none without a diff.
Result<std::optional<std::string>> moved_from(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                              const std::string& new_path) {
  // Only a path new in `new_tree` can be a move's end: the whole trees are
  // diffed for that one alone.
  auto holds = [&](git_tree* tree) {
    git_tree_entry* entry = nullptr;
    if (tree == nullptr || git_tree_entry_bypath(&entry, tree, new_path.c_str()) != 0) {
      git_error_clear();
      return false;
    }
    git_tree_entry_free(entry);
    return true;
  };
  if (old_tree == nullptr || holds(old_tree) || !holds(new_tree)) return std::optional<std::string>();
  auto diff = diff_trees_pairing_moves(repo, old_tree, new_tree);
  if (!diff) return fail(diff.error());
  auto index = delta_moved_to(diff->get(), new_path);
  if (!index) return std::optional<std::string>();
  // The path belongs to the diff, which is freed on return, so the answer is a string of its own.
  return std::optional<std::string>(git_text(git_diff_get_delta(diff->get(), *index)->old_file.path));
}

Result<GitPtr<git_diff>> diff_against_first_parent(git_repository* repo, git_commit* commit) {
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, commit); rc < 0) return fail(git_step_error("Failed to get tree", rc));
  GitPtr<git_tree> tree(tree_raw);
  // Stays null for a root commit, which makes the diff start from an empty tree.
  GitPtr<git_tree> parent_tree;
  if (git_commit_parentcount(commit) > 0) {
    git_commit* parent = nullptr;
    if (int rc = git_commit_parent(&parent, commit, 0); rc < 0) {
      return fail(git_step_error("Failed to get parent", rc));
    }
    GitPtr<git_commit> owned_parent(parent);
    git_tree* parent_tree_raw = nullptr;
    if (int rc = git_commit_tree(&parent_tree_raw, parent); rc < 0) {
      return fail(git_step_error("Failed to get parent tree", rc));
    }
    parent_tree.reset(parent_tree_raw);
  }
  return diff_trees_pairing_moves(repo, parent_tree.get(), tree.get());
}

Result<CommitDetail> get_commit_detail(git_repository* repo, const std::string& oid) {
  git_oid id;
  // The parser accepts shortened ids, so the length is tested too: "abc123" parses without an
  // error but is refused for having 6 characters instead of 40.
  if (int rc = git_oid_fromstrn(&id, oid.c_str(), oid.size()); rc < 0 || oid.size() != GIT_OID_HEXSZ) {
    // A short id that parsed left no library error behind; one is set here so that the message
    // below has a reason to show.
    if (rc >= 0) git_error_set_str(GIT_ERROR_INVALID, "unable to parse OID - not a full object id");
    return fail(AppError::git(fmt::format("Invalid OID '{}': {}", oid, git2_error_text(rc < 0 ? rc : GIT_ERROR))));
  }
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &id); rc < 0) return fail(git_step_error("Commit not found", rc));
  GitPtr<git_commit> commit(raw);

  CommitDetail detail;
  detail.oid = oid_hex(id);
  detail.message = text::utf8_or_empty(git_text(git_commit_message_raw(commit.get())));
  // Both signatures belong to the commit and are valid only while it lives, so their text goes
  // into the record's own strings.
  const git_signature* author = git_commit_author(commit.get());
  const git_signature* committer = git_commit_committer(commit.get());
  detail.author_name = text::utf8_or_empty(git_text(author->name));
  detail.author_email = text::utf8_or_empty(git_text(author->email));
  detail.author_time = author->when.time;
  detail.committer_name = text::utf8_or_empty(git_text(committer->name));
  detail.committer_email = text::utf8_or_empty(git_text(committer->email));
  detail.committer_time = committer->when.time;
  // The parents keep the commit's order, so the first id listed is the one the files below are
  // compared with.
  for (unsigned i = 0; i < git_commit_parentcount(commit.get()); ++i) {
    detail.parent_oids.push_back(oid_hex(*git_commit_parent_id(commit.get(), i)));
  }

  auto diff = diff_against_first_parent(repo, commit.get());
  if (!diff) return fail(diff.error());
  std::size_t count = git_diff_num_deltas(diff->get());
  detail.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) detail.files.push_back(change_of(diff->get(), i));
  return detail;
}

}  // namespace quaverlin::environment
