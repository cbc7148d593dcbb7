#pragma once
// Moving a session's line onto a newer tip of its base branch: a lease
// (claim) that keeps other devices from running the same update, a progress
// document for resuming, the replay of the line's commits one by one with a
// three-way merge per file, and the finalisation that moves the line and
// archives its old tip.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "records/describe.hpp"
#include "substrate/merge/checkpoint_merge.hpp"

namespace quaverlin::substrate::base_update {

inline constexpr std::uint64_t kClaimStaleAfterMs = 600000;

struct BaseUpdateError {
  enum class Kind {
    repo_open_failed,
    no_worktree,
    line_ref_unresolved,
    base_branch_missing,
    progress_stale,
    line_ref_moved,
    skip_remains,
    resolution_set_mismatch,
    git_step,
    ref_changed,  // a claim or progress ref moved since its writer read it
  };
  Kind kind;
  std::string message;
};
template <class T>
using BaseUpdateResult = std::expected<T, BaseUpdateError>;

struct ClaimSnapshot {
  std::uint32_t schema_version = 1;
  std::string short_sid;
  std::string device_id;
  std::uint64_t claimed_at_ms = 0;
};
constexpr auto describe(records::tag<ClaimSnapshot>) {
  using R = ClaimSnapshot;
  using records::field;
  return records::record<R>("ClaimSnapshot", field("schema_version", &R::schema_version),
                            field("short_sid", &R::short_sid), field("device_id", &R::device_id),
                            field("claimed_at_ms", &R::claimed_at_ms));
}

struct ProgressSnapshot {
  std::uint32_t schema_version = 1;
  std::string short_sid;
  std::string line_refname;
  std::string old_base_oid;
  std::string new_base_oid;
  std::string original_line_tip;
  std::vector<std::string> remaining_commit_oids;
  std::string rewritten_tip;
  std::uint64_t started_at_ms = 0;
  std::uint64_t total_commits = 0;
  std::string device_id;
};
constexpr auto describe(records::tag<ProgressSnapshot>) {
  using R = ProgressSnapshot;
  using records::field;
  return records::record<R>(
      "ProgressSnapshot", field("schema_version", &R::schema_version), field("short_sid", &R::short_sid),
      field("line_refname", &R::line_refname), field("old_base_oid", &R::old_base_oid),
      field("new_base_oid", &R::new_base_oid), field("original_line_tip", &R::original_line_tip),
      field("remaining_commit_oids", &R::remaining_commit_oids), field("rewritten_tip", &R::rewritten_tip),
      field("started_at_ms", &R::started_at_ms), field("total_commits", &R::total_commits).defaulted(),
      field("device_id", &R::device_id).defaulted());
}

struct Acquired {
  ClaimSnapshot claim;
  std::optional<ClaimSnapshot> previous;
  // The claim commit written for it (40 hex digits): what a push of the
  // claim puts on origin.
  std::string commit;
};
struct HeldByOther {
  ClaimSnapshot claim;
};
using ClaimOutcome = std::variant<Acquired, HeldByOther>;

BaseUpdateResult<ClaimOutcome> acquire_base_update_claim(const std::filesystem::path& bare, std::string_view sid,
                                                         std::string_view device_id, std::uint64_t now_ms);
BaseUpdateResult<std::optional<ClaimSnapshot>> read_base_update_claim(git_repository* repo, std::string_view sid);
// The name of the session's claim ref, here and on origin.
std::string base_update_claim_ref(std::string_view sid);
// The claim ref as it stands here: its commit, and the claim it holds (none
// when that cannot be read, which counts as no claim).
struct LocalClaim {
  std::string commit;
  std::optional<ClaimSnapshot> claim;
};
BaseUpdateResult<std::optional<LocalClaim>> local_base_update_claim(const std::filesystem::path& bare,
                                                                    std::string_view sid);
// Deletes the session's claim here when it is the one device `device_id`
// wrote; another device's claim (fetched from origin) stays as it is.
BaseUpdateResult<void> delete_base_update_claim(const std::filesystem::path& bare, std::string_view sid,
                                                std::string_view device_id);
// Deletes the session's claim here while the ref still is at `commit`;
// answers whether it did (a claim written since is left).
BaseUpdateResult<bool> delete_base_update_claim_at(const std::filesystem::path& bare, std::string_view sid,
                                                   std::string_view commit);
// What a release of the claim on origin found.
enum class OriginClaimRelease {
  released,    // origin held `pushed`, and deleted it
  none,        // origin holds no claim of the session
  held_other,  // origin holds another claim (another device's), left there
};
// Deletes the session's claim on origin only while origin holds `pushed`,
// the claim commit this device pushed last (checked on the push's own
// connection), in the session's push turn: a claim another device took
// over or pushed since is never removed.
BaseUpdateResult<OriginClaimRelease> release_base_update_claim_on_origin(const std::filesystem::path& bare,
                                                                         std::string_view sid, std::string_view pushed,
                                                                         const environment::ForgeTokenLookup& tokens);
BaseUpdateResult<std::optional<ProgressSnapshot>> read_base_update_progress(const std::filesystem::path& bare,
                                                                            std::string_view sid);
// Writes the next progress document and answers its commit. `expected` is
// the progress commit this writer wrote last (none when it has written none
// yet, and the ref must then not exist): a ref that moved or went meanwhile
// fails with `ref_changed`, and is left as it is.
BaseUpdateResult<std::string> write_base_update_progress(const std::filesystem::path& bare,
                                                         const ProgressSnapshot& snapshot,
                                                         const std::optional<std::string>& expected);
BaseUpdateResult<void> clear_base_update_progress(const std::filesystem::path& bare, std::string_view sid);

struct ReplayPlan {
  std::string line_refname;
  std::vector<std::string> replay_commits;
  std::string old_base;
  std::string new_base;
  std::string planned_tip;
  // Commits of the base the line was built on that the base's new history
  // no longer holds (it was force-pushed): never replayed back.
  std::vector<std::string> dropped_base_commits;
};

struct Rewritten {
  std::string source_commit;
  std::string rewritten_commit;
};
struct BlockedCommit {
  merge::PreparedSubstrateMerge merge;
  ProgressSnapshot snapshot;
  std::string source_commit;
  // The conflicted paths whose merged text merged both sides' edits
  // cleanly, although a side still has to be kept there (a file both sides
  // moved to two places): that text is what a merge of the file gives.
  std::set<std::string> merged_clean;
};
using RewriteOutcome = std::variant<Rewritten, BlockedCommit>;

// The side of a blocked file taken whole: the replayed commit's (ours) or
// the rewritten tip's (theirs).
enum class TakenSide { ours, theirs };

struct FileResolution {
  std::string path;
  std::optional<std::string> content;
  // Set when the content is one side's as it stands: the file keeps that
  // side's mode too (a link stays a link, a file a file), not the merged one.
  std::optional<TakenSide> taken_side;
};

BaseUpdateResult<std::string> resolve_current_line_ref(const std::filesystem::path& bare, std::string_view sid);
// Plans onto origin's branch as last fetched (the local branch where it is
// ahead of origin's, or there is no origin); a local branch that origin's
// history no longer contains means the base was rewritten, and what it
// dropped stays out of the replay, as `git rebase --onto <new> <old>` does.
BaseUpdateResult<std::optional<ReplayPlan>> plan_base_update_replay(const std::filesystem::path& bare,
                                                                    std::string_view sid, std::string_view base_branch);
struct RewriteRequest {
  std::string rewritten_tip;
  std::string source_commit;
  std::uint64_t started_at_ms = 0;
  std::vector<std::string> later_commits;
  std::uint64_t total_commits = 0;
  std::string device_id;
};
BaseUpdateResult<RewriteOutcome> rewrite_line_commit(const std::filesystem::path& bare, const ReplayPlan& plan,
                                                     const RewriteRequest& request);
BaseUpdateResult<Rewritten> write_resolved_commit(const std::filesystem::path& bare, std::string_view sid,
                                                  std::string_view rewritten_tip, std::string_view source_commit,
                                                  const merge::PreparedSubstrateMerge& blocked,
                                                  const std::vector<FileResolution>& resolutions);
// The line's tip when it no longer stands where the plan found it (a
// checkpoint was saved on it since); none while it does.
BaseUpdateResult<std::optional<std::string>> line_moved_since_plan(const std::filesystem::path& bare,
                                                                   const ReplayPlan& plan);
struct FinalizedBaseUpdate {
  // Where ignored files the new tip tracks were moved out of its way.
  std::optional<std::filesystem::path> recovery_folder;
};
BaseUpdateResult<FinalizedBaseUpdate> finalize_base_update(const std::filesystem::path& bare,
                                                           const std::filesystem::path& worktree,
                                                           const ReplayPlan& plan, std::string_view rewritten_tip);

}  // namespace quaverlin::substrate::base_update
