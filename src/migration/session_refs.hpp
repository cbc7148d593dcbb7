#pragma once
// The substrate refs of a migrated session in the project's bare repository:
// ref writes that check the value they replace, the meta commit, the native
// refs of a session without a checkpoint chain, and the tips read back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "migration/remote.hpp"
#include "migration/session_migration.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::migration {

// Points `name` at `target`, replacing only the value read just before (a
// concurrent writer makes the update fail); nothing when it already points
// there. A lock file of the ref that is older than the run (a run killed
// while it wrote the ref) is removed and the write tried again, once the run
// holds the migration's run lock (`hold_run_lock_since`).
Result<void> set_ref_checked(git_repository* repo, const std::string& name, const git_oid& target,
                             const std::string& log_message);

std::optional<git_oid> resolve_ref(git_repository* repo, const std::string& name);

// Marks the run as the only migration run on this home folder since `start`;
// nothing after `release_run_lock`.
void hold_run_lock_since(std::filesystem::file_time_type start);
void release_run_lock();
// Removes the lock file `relative` (a path below the repository folder
// `repository`) when a run before this one left it, only while the run lock
// is held and only where no folder on the way is a link; whether it removed
// one.
bool clear_stale_lock_file(const std::filesystem::path& repository, const std::filesystem::path& relative);
// The same for the lock of a ref of the repository.
bool clear_stale_ref_lock(git_repository* repo, const std::string& name);

// A parentless commit whose tree is the one entry "meta.json".
Result<git_oid> write_meta_commit(git_repository* repo, const substrate::SessionMeta& meta,
                                  const std::string& message);

// A new meta.json committed on top of the session's meta ref, with the
// repository's configured identity.
Result<void> repair_session_meta(const std::filesystem::path& bare, const std::string& sid,
                                 const substrate::SessionMeta& meta, const std::string& message);

struct ExistingBranch {
  std::string branch;
};
struct BaseBranch {
  std::optional<std::string> preferred;
  std::optional<std::string> remembered_oid;
  // The session's own branch: where its line starts when the branch exists,
  // so the commits made on it stay the session's.
  std::optional<std::string> own_branch = std::nullopt;
};
using SessionStartPoint = std::variant<ExistingBranch, BaseBranch>;

// The tip of a branch of the repository, local first, then origin's.
std::optional<git_oid> branch_tip(git_repository* repo, std::string_view branch);
bool session_branch_exists(const std::filesystem::path& bare, std::string_view branch);

Result<SessionMigrationResult> create_native_session_refs(const std::filesystem::path& bare, const std::string& sid,
                                                          const SessionStartPoint& start,
                                                          const substrate::SessionMeta& meta, bool push,
                                                          const std::optional<GitProviderAuth>& auth);

// The commit the session stands at: its worktree's HEAD, else the one
// distinct line tip, else the published ref.
Result<std::optional<std::string>> current_checkpoint_oid(const std::filesystem::path& bare,
                                                          const std::filesystem::path& home, const std::string& sid);
Result<std::optional<std::string>> published_checkpoint_oid(const std::filesystem::path& bare,
                                                            const std::string& sid);

}  // namespace quaverlin::migration
