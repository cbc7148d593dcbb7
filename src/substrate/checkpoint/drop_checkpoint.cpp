#include "substrate/checkpoint/drop_checkpoint.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environment/git_operation.hpp"
#include "environment/repository.hpp"
#include "files/atomic_write.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/restore_gate.hpp"
#include "substrate/merge/session_merge.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/restore_rollback.hpp"

namespace quaverlin::substrate::checkpoint {

using environment::GitPtr;
using environment::oid_hex;
using K = DropCommitError::Kind;

namespace {

std::unexpected<DropCommitError> git_failure(std::string_view op, int rc) {
  return std::unexpected(DropCommitError{K::git, fmt::format("git op {} failed: {}", op, environment::git2_error_text(rc))});
}

bool same_or_descends(git_repository* repo, const git_oid& descendant, const git_oid& ancestor) {
  return git_oid_equal(&descendant, &ancestor) || git_graph_descendant_of(repo, &descendant, &ancestor) == 1;
}

// The line the worktree's HEAD names, if it names one.
std::optional<std::string> head_line(git_repository* wt) {
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, wt, "HEAD") != 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_reference> owned(head);
  const char* target = git_reference_symbolic_target(head);
  if (target == nullptr) return std::nullopt;
  return std::string(target);
}

// The worktree, when its HEAD names one of the lines the drop rewinds. A
// folder its git folder no longer names as the work tree (an agent can
// rewrite that file to point at another folder) refuses the drop: its files
// are never the session's to write. So does a merge, rebase, cherry-pick,
// revert or bisect git stopped there, whatever HEAD names (a rebase detaches
// it): it ends against the line it stopped on, and would bring the dropped
// checkpoints back (an aborted rebase resets the line to its old tip) or
// fail on the rewound line. So does a checkpoint merge being settled there:
// it is saved or cancelled only on the tip it was written on, and with the
// checkpoint it merges still on a line.
std::expected<std::optional<environment::Repository>, DropCommitError> open_following_worktree(
    const std::filesystem::path& dir, const std::vector<std::pair<std::string, git_oid>>& affected) {
  auto wt = environment::open_work_tree_at(dir);
  if (!wt) {
    if (wt.error().code() != error::ErrorCode::invalid_operation) return std::nullopt;
    return std::unexpected(DropCommitError{K::open_repo, wt.error().text()});
  }
  if (auto idle = environment::refuse_during_git_operation(wt->get(), "dropping a checkpoint"); !idle) {
    return std::unexpected(DropCommitError{K::git_operation, idle.error().text()});
  }
  if (auto settled = merge::refuse_while_merge_settling(wt->get()); !settled) {
    return std::unexpected(DropCommitError{K::settling_merge, settled.error().text()});
  }
  const auto line = head_line(wt->get());
  if (!line) return std::nullopt;
  const bool rewound = std::ranges::any_of(affected, [&](const auto& l) { return l.first == *line; });
  if (!rewound) return std::nullopt;
  return std::optional<environment::Repository>(std::move(*wt));
}

// The paths where the worktree holds unsaved work (changed, removed or new
// beside HEAD) among those that differ between HEAD's tree and `target`'s:
// the files following the drop would write over.
std::expected<std::vector<std::string>, DropCommitError> unsaved_work_the_drop_rewrites(
    git_repository* wt, const std::optional<git_oid>& head_tree_id, const git_oid& target) {
  const auto failure = [](std::string_view op, int rc) { return git_failure(op, rc); };
  if (!head_tree_id) return std::vector<std::string>{};
  git_tree* head_raw = nullptr;
  if (int rc = git_tree_lookup(&head_raw, wt, &*head_tree_id); rc != 0) return failure("find HEAD tree", rc);
  GitPtr<git_tree> head_tree(head_raw);
  git_commit* target_raw = nullptr;
  if (int rc = git_commit_lookup(&target_raw, wt, &target); rc != 0) return failure("find rewound tip", rc);
  GitPtr<git_commit> target_commit(target_raw);
  git_tree* target_tree_raw = nullptr;
  if (int rc = git_commit_tree(&target_tree_raw, target_commit.get()); rc != 0) return failure("rewound tip tree", rc);
  GitPtr<git_tree> target_tree(target_tree_raw);
  git_diff* diff_raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&diff_raw, wt, head_tree.get(), target_tree.get(), nullptr); rc != 0) {
    return failure("diff HEAD with rewound tip", rc);
  }
  GitPtr<git_diff> diff(diff_raw);
  std::vector<std::string> rewritten;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    for (const char* path : {delta->old_file.path, delta->new_file.path}) {
      if (path != nullptr && (rewritten.empty() || rewritten.back() != path)) rewritten.emplace_back(path);
    }
  }
  if (rewritten.empty()) return rewritten;
  std::vector<char*> paths;
  for (auto& path : rewritten) paths.push_back(path.data());
  // Compared with HEAD's tree itself: the index a checkpoint leaves behind
  // HEAD is no measure of what the user changed.
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  options.pathspec = git_strarray{paths.data(), paths.size()};
  git_diff* on_disk_raw = nullptr;
  if (int rc = git_diff_tree_to_workdir(&on_disk_raw, wt, head_tree.get(), &options); rc != 0) {
    return failure("diff HEAD with the worktree", rc);
  }
  GitPtr<git_diff> on_disk(on_disk_raw);
  std::set<std::string> unsaved;
  for (std::size_t i = 0; i < git_diff_num_deltas(on_disk.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(on_disk.get(), i);
    if (delta->status == GIT_DELTA_UNMODIFIED || delta->status == GIT_DELTA_IGNORED) continue;
    if (delta->new_file.path != nullptr) unsaved.insert(delta->new_file.path);
  }
  return std::vector<std::string>(unsaved.begin(), unsaved.end());
}

// Writes the files where `to` differs from what the worktree held
// (`on_disk`); why that failed, if it did.
std::optional<std::string> follow_rewind(git_repository* wt, const git_oid& to, const std::optional<git_oid>& on_disk_id,
                                         std::optional<std::filesystem::path>& recovery) {
  git_object* target = nullptr;
  if (int rc = git_object_lookup(&target, wt, &to, GIT_OBJECT_COMMIT); rc != 0) return environment::git2_error_text(rc);
  GitPtr<git_object> owned(target);
  GitPtr<git_tree> on_disk;
  git_tree* tree = nullptr;
  if (on_disk_id && git_tree_lookup(&tree, wt, &*on_disk_id) == 0) on_disk.reset(tree);
  std::string screen_error;
  if (int rc = worktree::checkout_keeping_untracked(wt, target, on_disk.get(), screen_error, recovery); rc != 0) {
    return screen_error.empty() ? environment::git2_error_text(rc) : screen_error;
  }
  return std::nullopt;
}

// The worktree's line could not be rewound after its files followed: they
// go back to its tip, and the index to the bytes it had.
void follow_back(git_repository* wt, const worktree::WorktreeRollback& before, const git_oid& rewound_tree) {
  std::optional<std::filesystem::path> recovery;
  if (auto failed = follow_rewind(wt, before.files, rewound_tree, recovery)) {
    logging::logger("quaverlin_lib::substrate::checkpoint")
        ->error("substrate drop: the worktree could not go back to its tip: {}", *failed);
  }
  std::error_code ec;
  if (!before.index_bytes) {
    std::filesystem::remove(before.index_path, ec);
  } else if (auto r = files::write_file_atomic(before.index_path, *before.index_bytes); !r) {
    logging::logger("quaverlin_lib::substrate::checkpoint")
        ->error("substrate drop: the index could not be put back: {}", r.error().text());
  }
  git_index* raw = nullptr;
  if (git_repository_index(&raw, wt) == 0) {
    git_index_read(raw, 1);
    git_index_free(raw);
  }
}

}  // namespace

std::expected<DropCommitOutcome, DropCommitError> drop_commit_with_cascade(
    const std::filesystem::path& bare, std::string_view sid, std::string_view target_hex, std::string_view base_branch,
    const std::optional<std::filesystem::path>& worktree) {
  auto repo = environment::open_repository(bare);
  if (!repo) {
    return std::unexpected(DropCommitError{K::open_repo, fmt::format("failed to open bare repo {}: {}", bare.string(),
                                                                     repo.error().text())});
  }
  git_repository* r = repo->get();
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(r)), sid);
  if (!lock) return std::unexpected(DropCommitError{K::git, lock.error().text()});
  git_oid target{};
  git_commit* raw = nullptr;
  int rc = git_oid_fromstrn(&target, target_hex.data(), target_hex.size());
  if (rc == 0) rc = git_commit_lookup(&raw, r, &target);
  if (rc != 0) return git_failure("find target commit", rc);
  GitPtr<git_commit> commit(raw);
  const std::string hex = oid_hex(target);
  std::optional<git_oid> base;
  if (auto tip = resolve_branch_tip(r, base_branch)) {
    git_oid id{};
    git_oid_fromstr(&id, tip->c_str());
    base = id;
    if (same_or_descends(r, id, target)) {
      return std::unexpected(DropCommitError{
          K::on_base_branch,
          fmt::format("commit {} is on the base branch ({}), not session work; the SessionRecoveryPanel should not have "
                      "offered it as a drop target",
                      hex, base_branch)});
    }
  }
  if (git_commit_parentcount(commit.get()) == 0) {
    return std::unexpected(DropCommitError{
        K::no_parent, fmt::format("commit {} has no parent (root of the repo); substrate cannot rewind past it", hex)});
  }
  const git_oid parent = *git_commit_parent_id(commit.get(), 0);
  git_reference_iterator* it_raw = nullptr;
  if (int grc = git_reference_iterator_glob_new(&it_raw, r, lines_glob(sid).c_str()); grc != 0) {
    return git_failure("references_glob(lines)", grc);
  }
  std::vector<std::pair<std::string, git_oid>> candidates;
  {
    GitPtr<git_reference_iterator> it(it_raw);
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, it.get()) == 0) {
      GitPtr<git_reference> owned(ref);
      const std::string name = git_reference_name(ref);
      const git_oid* tip = git_reference_target(ref);
      if (is_wip_update_line_ref(name) || tip == nullptr) continue;
      if (same_or_descends(r, *tip, target)) candidates.emplace_back(name, *tip);
    }
  }
  // A line holds the commit only along its first parents: one whose merge
  // checkpoint brought it in through a second parent (another line, a
  // teammate's commits) keeps its own work and is not rewound.
  std::vector<std::pair<std::string, git_oid>> affected;
  std::set<std::string> dropped;
  for (const auto& [name, tip] : candidates) {
    git_revwalk* walk_raw = nullptr;
    if (int wrc = git_revwalk_new(&walk_raw, r); wrc != 0) return git_failure("revwalk for dropped set", wrc);
    GitPtr<git_revwalk> walk(walk_raw);
    git_revwalk_simplify_first_parent(walk.get());
    if (int wrc = git_revwalk_push(walk.get(), &tip); wrc != 0) return git_failure("revwalk push(tip)", wrc);
    if (int wrc = git_revwalk_hide(walk.get(), &parent); wrc != 0) return git_failure("revwalk hide(new_tip)", wrc);
    std::vector<std::string> walked;
    bool holds_target = false;
    git_oid id{};
    int wrc = 0;
    while ((wrc = git_revwalk_next(&id, walk.get())) == 0) {
      walked.push_back(oid_hex(id));
      if (git_oid_equal(&id, &target)) holds_target = true;
    }
    if (wrc != GIT_ITEROVER) return git_failure("revwalk collect", wrc);
    if (!holds_target) continue;
    affected.emplace_back(name, tip);
    dropped.insert(walked.begin(), walked.end());
  }
  if (affected.empty()) {
    return std::unexpected(DropCommitError{
        K::not_reachable,
        fmt::format("commit {} is not reachable from any line ref under refs/quaverlin/sessions/{}/lines/* - nothing to drop",
                    hex, sid)});
  }
  DropCommitOutcome outcome;
  // The worktree on one of the rewound lines: what it holds beyond its tip
  // is kept in a capture before any of its files is replaced.
  std::optional<environment::Repository> follower;
  std::optional<git_oid> on_disk;
  if (worktree) {
    std::error_code ec;
    if (std::filesystem::exists(*worktree, ec)) {
      auto opened = open_following_worktree(*worktree, affected);
      if (!opened) return std::unexpected(std::move(opened.error()));
      follower = std::move(*opened);
    }
  }
  if (follower) {
    on_disk = environment::rev_parse_oid(follower->get(), "HEAD^{tree}");
    auto unsaved = unsaved_work_the_drop_rewrites(follower->get(), on_disk, parent);
    if (!unsaved) return std::unexpected(unsaved.error());
    if (!unsaved->empty()) {
      return std::unexpected(DropCommitError{
          K::unsaved_work,
          fmt::format("Dropping this checkpoint would write over unsaved changes to {}. Discard them, or copy them "
                      "elsewhere, then drop it again.",
                      fmt::join(*unsaved, ", "))});
    }
  }
  // The files first, the lines after: a process killed in between leaves
  // the drop's changes uncommitted on the old tip, never the old files under
  // the rewound line (which would read as the drop undone). The drop stands
  // even when the files cannot all follow.
  std::optional<worktree::WorktreeRollback> before;
  std::optional<git_oid> rewound_tree;
  if (follower) {
    const auto head = environment::rev_parse_oid(follower->get(), "HEAD^{commit}");
    rewound_tree = environment::rev_parse_oid(follower->get(), oid_hex(parent) + "^{tree}");
    if (head) before = worktree::prepare_worktree_rollback(follower->get(), *head);
    if (!before || !rewound_tree) {
      return std::unexpected(DropCommitError{K::git, "git op read the worktree's index failed"});
    }
    outcome.worktree_error = follow_rewind(follower->get(), parent, on_disk, outcome.recovery_folder);
  }
  // The worktree's own line moves last: a line that cannot move puts the
  // files back before it does.
  const auto follower_line = follower ? head_line(follower->get()) : std::nullopt;
  std::vector<std::pair<std::string, git_oid>> moves = affected;
  std::stable_partition(moves.begin(), moves.end(), [&](const auto& line) { return line.first != follower_line; });
  for (const auto& [name, tip] : moves) {
    const auto failed = [&](DropCommitError error) -> std::unexpected<DropCommitError> {
      if (before) follow_back(follower->get(), *before, *rewound_tree);
      return std::unexpected(std::move(error));
    };
    // Kept before the line moves, until origin gives the tip up too: a
    // fetch before then would otherwise bring the dropped checkpoints back.
    if (auto recorded = publish::record_dropped_tip(r, name, tip); !recorded) {
      return failed(DropCommitError{K::git, recorded.error().message});
    }
    git_reference* moved = nullptr;
    if (int mrc = git_reference_create_matching(&moved, r, name.c_str(), &parent, 1, &tip,
                                                "substrate drop_commit_with_cascade");
        mrc != 0) {
      return failed(git_failure("rewind line ref", mrc).error());
    }
    git_reference_free(moved);
  }
  for (const auto& line : affected) outcome.rewound_line_refs.push_back(line.first);
  outcome.rewound_to = oid_hex(parent);
  outcome.dropped_checkpoint_ids.assign(dropped.begin(), dropped.end());
  if (!base || !same_or_descends(r, *base, parent)) outcome.new_current_checkpoint_id = oid_hex(parent);
  return outcome;
}

}  // namespace quaverlin::substrate::checkpoint
