#pragma once
// A session leaves in stages: the soft delete marks its row and takes it out
// of the registry; the user delete removes its worktree and records this
// device's deletion in the substrate; the permanent delete removes its rows,
// branch and recordings for good. Also the deletion safety check.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/sessions.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "runtime/keyed_mutex.hpp"
#include "records/record.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

// Sets `deleted_at` and `updated_at` of the row and removes the session from
// the registry. Returns the registry's record as it was (none when it was not
// registered). Without a database it fails ("Database not initialized") and
// changes nothing: a delete that cannot be recorded is not reported as done.
// An id without a row fails with "Session not found: <id>" and stays registered.
Result<std::optional<SessionRecord>> soft_delete_session(SessionManager& manager, std::string_view session_id);

struct UserDeleteOptions {
  bool remove_remote_branch = false;
  bool keep_remote_branch = false;
  // The project's origin credentials; none leaves the marker unpushed.
  std::optional<environment::ForgeTokenLookup> credentials;
  std::filesystem::path home;  // worktrees under <home>/w/<short id>
  // The worktrees' build locks by short id (the application's): the worktree
  // goes under its lock, so that one being built for the session is removed
  // after it is done, never before.
  runtime::KeyedMutex<std::string>* worktree_locks = nullptr;
  // Ends the remote work (marker push, branch delete) early, at shutdown.
  std::stop_token stop;
};

// What a deletion left undone of what the user asked, for the user to hear
// of: a branch it could not delete on origin stays there, and nothing tries
// again.
struct DeletionOutcome {
  std::vector<std::string> warnings;
  friend bool operator==(const DeletionOutcome&, const DeletionOutcome&) = default;
};
constexpr auto describe(records::tag<DeletionOutcome>) {
  using R = DeletionOutcome;
  return records::record<R>("DeletionOutcome", records::field("warnings", &R::warnings));
}

// Best effort, never fails: records the checkpoint the worktree stands on as
// the session's current one (what a restore builds the worktree on again),
// removes the session's worktree, writes this device's deleted marker (unless
// the tombstone is permanent) and pushes it with credentials, and deletes the
// branch on origin when asked and allowed (never a protected branch; a
// deleted-name branch is deleted at origin under its original name; never
// a branch another open session holds, nor the pull request's branch of a
// session that only reviews it). The branch goes from origin only while
// origin holds the commit the session published there (else, for a session
// that never published, the commit origin's branch was last seen at): one
// that holds commits pushed from elsewhere since stays. A deletion at origin
// that was asked and did not happen (the branch is protected, held by
// another open session or a reviewed pull request's, holds commits the
// session did not publish, the project cannot be read, origin refused or
// went silent, the program's stop) comes back as a warning that names the
// branch and the reason: "The branch '<branch>' was not deleted on origin:
// <reason>" (for commits from elsewhere "it holds commit <12 digits>, which
// this session did not publish"). Only the clean-up here is logged and not
// returned.
// It runs in the session's deletion turn, and does nothing for a session
// restored meanwhile (a clean-up that runs after the answer can come after
// the user's restore).
[[nodiscard]] DeletionOutcome user_delete_session(const SessionManager& manager, std::string_view session_id,
                                    const SessionRecord& record, const UserDeleteOptions& options);
// The same for a caller that already holds the session's deletion turn (the
// turn is not re-entrant), to keep it past the clean-up.
[[nodiscard]] DeletionOutcome user_delete_session_in_turn(const SessionManager& manager, std::string_view session_id,
                                                          const SessionRecord& record,
                                                          const UserDeleteOptions& options);

// The turn a session's deletion clean-up, its permanent deletion and its
// restore take one after the other: a restore waits for the clean-up under
// way, then undoes it, or for the permanent deletion, then finds nothing.
[[nodiscard]] runtime::KeyedMutex<std::string>::Guard wait_for_deletion_turn(std::string_view session_id);
// How many wait for the session's deletion turn now (its holder not
// counted), for a test to know that one reached it.
[[nodiscard]] std::size_t deletion_turn_waiters(std::string_view session_id);

// Removes what the session's terminals left in the data folder `data_dir`:
// their tapes under `recordings` (none go when it is not given), their
// histories, their pasted images and the sandboxes' folders of the session
// (sandbox/data_folders.hpp). Best effort; failures are logged.
void delete_session_files(const std::filesystem::path& data_dir,
                          const std::optional<std::filesystem::path>& recordings, std::string_view session_id);

struct PermanentDeleteOptions {
  bool remove_remote_branch = false;
  bool keep_branch = false;
  std::optional<environment::ForgeTokenLookup> credentials;
  std::filesystem::path home;
  std::optional<std::filesystem::path> recordings;  // <data>/recordings
  // Ends the remote work (the branch delete at origin) early, at shutdown.
  std::stop_token stop;
};

// Only a soft-deleted session: "Deleted session not found: <id>" otherwise,
// before anything is touched. Removes its worktree, its review ref, its local
// branch (unless protected or kept), optionally its origin branch, its
// guest-agent and session rows (together, and only while the row is still
// deleted: else it fails and the recordings and the registry entry stay),
// its files in the data folder (delete_session_files), and its registry
// entry. A branch another open session holds stays, locally and on origin,
// told of in the warnings ("The branch '<branch>' was not deleted: session
// <id> uses it"); so does the pull request's branch of a session that only
// reviews it (told of when its deletion at origin was asked), and an origin
// branch it was asked to delete and could not. The origin branch goes only
// while origin holds the commit the session published (its published ref,
// else that ref as permanently_delete_substrate_session read it before the
// refs went, else the commit origin's branch was last seen at), as in
// user_delete_session. The caller holds the session's deletion turn
// throughout, so that no restore lands in between.
Result<DeletionOutcome> permanently_delete_session_rows(SessionManager& manager, std::string_view session_id,
                                                        const PermanentDeleteOptions& options);

// The substrate side of a permanent delete: a permanent tombstone, the
// pending ref deletion, and with credentials both pushed and the local refs
// removed. Best effort; every failure is logged and kept in the outbox.
// The session's published commit is read before its refs go, for the
// deletion of its branch at origin by permanently_delete_session_rows after it.
// `stop` (the program's) ends the pushes early, like a silent origin.
// The caller holds the session's deletion turn from before its check that
// the row is deleted until the rows are gone: a restore between the two
// would keep a session whose refs the queued deletion then removes.
void permanently_delete_substrate_session(const SessionManager& manager, std::string_view session_id,
                                          const std::filesystem::path& bare,
                                          const std::optional<environment::ForgeTokenLookup>& credentials,
                                          std::stop_token stop);

struct DeletionSafetyCheck {
  bool has_uncommitted_changes = false;
  std::uint64_t uncommitted_file_count = 0;
  bool is_merged = false;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  bool has_remote_branch = false;
  bool has_open_pr = false;
  std::optional<std::int64_t> pr_number;
  bool other_devices_attached = false;
  bool is_protected_branch = false;
  // The session's current checkpoint is not the commit it last published
  // (or it never published one): a merge of its branch left that work out.
  bool has_unpublished_checkpoint = false;
  // The other open sessions on the session's branch: a deletion leaves the
  // branch to them, locally and on origin.
  std::vector<std::string> other_sessions_on_branch;
  // Ignored files of the worktree that are the user's work (the orphan
  // clean-up's rule, worktree_work.hpp: the program's logs and the files
  // it seeded left out): no checkpoint holds them, so the worktree's
  // removal loses them. Not part of `uncommitted_file_count`.
  std::uint64_t ignored_file_count = 0;
  // The first few of them, relative to the worktree.
  std::vector<std::string> ignored_file_examples;
  // Why the branch stays on origin whatever the deletion asks, when no
  // field above says so: the session only reviews a pull request, whose
  // branch it is ("it is the branch of pull request #<n>, which this session
  // only reviews").
  std::optional<std::string> remote_branch_kept_reason;
  friend bool operator==(const DeletionSafetyCheck&, const DeletionSafetyCheck&) = default;
};

constexpr auto describe(records::tag<DeletionSafetyCheck>) {
  using R = DeletionSafetyCheck;
  using records::field;
  return records::record<R>(
      "DeletionSafetyCheck", field("has_uncommitted_changes", &R::has_uncommitted_changes),
      field("uncommitted_file_count", &R::uncommitted_file_count), field("is_merged", &R::is_merged),
      field("branch_name", &R::branch_name), field("base_branch", &R::base_branch),
      field("has_remote_branch", &R::has_remote_branch), field("has_open_pr", &R::has_open_pr),
      field("pr_number", &R::pr_number), field("other_devices_attached", &R::other_devices_attached),
      field("is_protected_branch", &R::is_protected_branch),
      field("has_unpublished_checkpoint", &R::has_unpublished_checkpoint).defaulted().skip_if_false(),
      field("other_sessions_on_branch", &R::other_sessions_on_branch).defaulted().skip_if_empty(),
      field("ignored_file_count", &R::ignored_file_count).defaulted().skip_if([](std::uint64_t n) { return n == 0; }),
      field("ignored_file_examples", &R::ignored_file_examples).defaulted().skip_if_empty(),
      field("remote_branch_kept_reason", &R::remote_branch_kept_reason).defaulted().skip_if_none());
}

// The deletion-relevant fields of a session from its row, deleted or not.
Result<SessionRecord> load_session_row_for_deletion(const db::Pool& pool, std::string_view session_id);
// The registry's record, else the row's; none when neither is there.
std::optional<SessionRecord> load_session_for_deletion(const SessionManager& manager, std::string_view session_id);

// What deleting the session would put at risk; changes nothing. Uncommitted
// work and ignored files are counted in the session's own worktree
// `<home>/w/<short id>` only.
// `live_pr_state` is the forge's current state of the pull request, when known.
Result<DeletionSafetyCheck> check_session_deletion_safety(const SessionManager& manager, std::string_view session_id,
                                                          const std::filesystem::path& home,
                                                          const std::optional<std::string>& live_pr_state = {});

}  // namespace quaverlin::session_registry
