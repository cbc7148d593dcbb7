/*
 * Merges one ref into a local branch by writing objects first and moving the branch last, so a
 * failure on the way leaves the branch where it was. merge_into_target_branch reads both tips once
 * and returns early when there is nothing to bring in. The merge base then decides between moving
 * the branch to the source, taking the source's tree as it is, and a three-way merge; the last two
 * end in one new commit. Each move of the branch passes along the tip read at the start, on which
 * the result was built.
 */
#include "environment/target_merge.hpp"

#include <vector>

#include <fmt/format.h>

#include "environment/ref_updates.hpp"
#include "environment/repository.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

Result<GitPtr<git_commit>> find_commit(git_repository* repo, const git_oid& id, std::string_view step) {
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo, &id); rc < 0) return fail(git_step_error(step, rc));
  return GitPtr<git_commit>(commit);
}

// A message of nothing but white space counts as none: "  \n" gives "Update changes".
std::string squash_message(const std::optional<std::string>& message) {
  std::string text = message ? std::string(text::trim_white_space(*message)) : std::string();
  return text.empty() ? "Update changes" : text;
}

// The null reference name makes the library write the commit object without moving any branch: the
// caller does that afterwards, checked against the old tip. One signature serves as both author
// and committer.
Result<git_oid> create_commit(git_repository* repo, const std::string& message, const git_tree* tree,
                              const git_commit** parents, std::size_t parent_count,
                              std::string_view failure_step) {
  auto signature = commit_signature(repo);
  if (!signature) return fail(signature.error());
  git_oid id;
  if (int rc = git_commit_create(&id, repo, nullptr, signature->get(), signature->get(), nullptr, message.c_str(),
                                 tree, parent_count, parents);
      rc < 0) {
    return fail(git_step_error(failure_step, rc));
  }
  return id;
}

}  // namespace

Result<std::string> merge_into_target_branch(git_repository* repo, const std::string& source_ref,
                                             const std::string& source_label, const std::string& target_branch,
                                             bool squash, const std::optional<std::string>& message) {
  const std::string target_ref = "refs/heads/" + target_branch;
  git_oid target_id, source_id;
  if (int rc = git_reference_name_to_id(&target_id, repo, target_ref.c_str()); rc < 0) {
    return fail(AppError::git(fmt::format("Target branch '{}' not found: {}", target_branch, git2_error_text(rc))));
  }
  if (int rc = git_reference_name_to_id(&source_id, repo, source_ref.c_str()); rc < 0) {
    return fail(AppError::git(fmt::format("Source ref '{}' not found: {}", source_ref, git2_error_text(rc))));
  }
  auto target = find_commit(repo, target_id, "Failed to find target commit");
  if (!target) return fail(target.error());
  auto source = find_commit(repo, source_id, "Failed to find source commit");
  if (!source) return fail(source.error());

  // The library does not count a commit as its own descendant, so equal tips need their own test
  // before the ancestry one.
  if (git_oid_equal(&target_id, &source_id)) return oid_hex(target_id);
  int descends = git_graph_descendant_of(repo, &target_id, &source_id);
  if (descends == 1) return oid_hex(target_id);
  // An ancestry question that fails is not the end: the error is dropped and the merge base below
  // decides.
  if (descends < 0) git_error_clear();

  git_oid base;
  // Histories that share no commit have no base and fail here.
  if (int rc = git_merge_base(&base, repo, &target_id, &source_id); rc < 0) {
    return fail(git_step_error("Cannot find merge-base", rc));
  }

  GitPtr<git_tree> tree;
  // The target is an ancestor of the source. With target A and source A-B-C the base is A: a plain
  // merge just moves the branch to C, while a squash makes one commit with C's tree and A as its
  // parent, so no content merge is needed.
  if (git_oid_equal(&base, &target_id)) {
    if (!squash) {
      std::string log = fmt::format("Fast-forward {} to {}", target_branch, source_label);
      if (int rc = move_reference(repo, target_ref, source_id, target_id, log.c_str()); rc < 0) {
        return fail(git_step_error("Failed to fast-forward", rc));
      }
      return oid_hex(source_id);
    }
    git_tree* raw = nullptr;
    if (int rc = git_commit_tree(&raw, source->get()); rc < 0) {
      return fail(git_step_error("Failed to find source tree", rc));
    }
    tree.reset(raw);
  } else {
    git_index* merged_raw = nullptr;
    // The merge result is an index in memory only; the repository's own index is not touched.
    if (int rc = git_merge_commits(&merged_raw, repo, target->get(), source->get(), nullptr); rc < 0) {
      return fail(git_step_error("Merge failed", rc));
    }
    GitPtr<git_index> merged(merged_raw);
    // Tested before the tree is written, as an index with conflicts cannot become a tree.
    if (git_index_has_conflicts(merged.get())) {
      return fail(AppError::git("CONFLICT: Merge has conflicts that need to be resolved."));
    }
    git_oid tree_id;
    // The merged index belongs to no repository, so the one that receives the tree is named.
    if (int rc = git_index_write_tree_to(&tree_id, merged.get(), repo); rc < 0) {
      return fail(git_step_error("Failed to write merge tree", rc));
    }
    git_tree* raw = nullptr;
    if (int rc = git_tree_lookup(&raw, repo, &tree_id); rc < 0) {
      return fail(git_step_error("Failed to find merge tree", rc));
    }
    tree.reset(raw);
  }

  // The target comes first, so following first parents stays on the branch's own history. A squash
  // records only that parent: the source's commits do not become ancestors of the target, and a
  // later merge of the same source is not seen as already held.
  std::vector<const git_commit*> parents{target->get()};
  if (!squash) parents.push_back(source->get());
  std::string commit_message =
      squash ? squash_message(message) : fmt::format("Merge '{}' into {}", source_label, target_branch);
  auto created = create_commit(repo, commit_message, tree.get(), parents.data(), parents.size(),
                               squash ? "Failed to create squash commit" : "Failed to create merge commit");
  if (!created) return fail(created.error());
  std::string reflog = fmt::format("{} {} into {}", squash ? "Squash merge" : "Merge", source_label, target_branch);
  // If the branch has moved since target_id was read, this fails and the new commit stays behind
  // with no ref to it.
  if (int rc = move_reference(repo, target_ref, *created, target_id, reflog.c_str()); rc < 0) {
    return fail(git_step_error("Failed to update target branch ref", rc));
  }
  return oid_hex(*created);
}

}  // namespace quaverlin::environment
