#include "session_registry/session_deletion.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <git2.h>

#include "db/app_settings.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/transaction.hpp"
#include "environment/branch_names.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "logging/logger.hpp"
#include "sandbox/data_folders.hpp"
#include "session_registry/review_sessions.hpp"
#include "session_registry/session_branch_names.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/worktree_work.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/line_queries.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal/pasted_image.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_registry {

namespace fs = std::filesystem;
namespace lifecycle = substrate::lifecycle;

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::deletion"); }
auto domain_log() { return logging::logger("quaverlin_lib::domain::session_deletion"); }

// A deletion's remote work is a few small ref updates (a marker, a
// tombstone, a branch delete): a minute is plenty, and a silent origin never
// holds the deletion for good.
constexpr std::chrono::seconds kDeletionRemoteLimit{60};

std::optional<db::Project> project_of(const SessionManager& manager, std::string_view project_id) {
  auto db = manager.try_database();
  if (!db) return std::nullopt;
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return std::nullopt;
  return std::move(*project);
}

environment::ForgeTokenLookup no_credentials() {
  return [](std::string_view) { return std::optional<environment::GitCredentials>{}; };
}

// The branch's name at origin: a deleted-name branch keeps its original name there.
std::string origin_branch_name(const std::string& branch) {
  if (auto original = environment::original_branch_from_deleted_ref(branch)) return *original;
  return branch;
}

// Why the branch stays for the others: open sessions of the project other
// than this one hold it (or whether one does could not be read). None when
// it is this session's alone.
std::optional<std::string> branch_held_elsewhere(const db::DbHandle& db, std::string_view project_id,
                                                 const std::string& branch, std::string_view session_id) {
  auto holders = open_sessions_holding_branch(*db.pool, project_id, branch, session_id);
  if (!holders) return "whether another session uses it could not be read: " + holders.error().display();
  if (holders->empty()) return std::nullopt;
  if (holders->size() == 1) return fmt::format("session {} uses it", holders->front());
  return fmt::format("sessions {} use it", fmt::join(*holders, ", "));
}

// The commits sessions had published when a permanent deletion took their
// refs away (permanently_delete_substrate_session), for the deletion of
// their branch at origin that comes after it (permanently_delete_session_rows):
// both run in the session's deletion turn, one after the other.
class PublishedBeforeRemoval {
 public:
  void remember(const std::string& session_id, std::optional<std::string> commit) {
    const std::lock_guard lock(mutex_);
    if (commit) {
      commits_[session_id] = std::move(*commit);
    } else {
      commits_.erase(session_id);
    }
  }
  std::optional<std::string> take(const std::string& session_id) {
    const std::lock_guard lock(mutex_);
    auto found = commits_.find(session_id);
    if (found == commits_.end()) return std::nullopt;
    std::string commit = std::move(found->second);
    commits_.erase(found);
    return commit;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> commits_;
};

PublishedBeforeRemoval& published_before_removal() {
  static PublishedBeforeRemoval commits;
  return commits;
}

std::optional<std::string> published_commit(git_repository* repo, std::string_view sid) {
  auto published = environment::resolve_ref_oid(repo, substrate::published_ref_name(sid));
  if (!published) return std::nullopt;
  return environment::oid_hex(*published);
}

// Why a review session's branch stays on origin whatever its deletion asks:
// the branch is the pull request's, its author's.
std::string review_branch_reason(const std::optional<std::int64_t>& pr_number) {
  if (!pr_number) return "it is the branch of the pull request this session only reviews";
  return fmt::format("it is the branch of pull request #{}, which this session only reviews", *pr_number);
}

// Why a branch asked to go from origin is still there.
struct KeptOnOrigin {
  std::string why;
  // The deletion was tried and did not go through (origin refused it or
  // could not be reached), rather than left out because origin holds
  // commits the session did not publish.
  bool failed = true;
};

std::string deletion_failure_text(const substrate::publish::PublishError& error, const std::string& branch) {
  if (error.kind != substrate::publish::PublishError::Kind::push_rejected) {
    return fmt::format("Failed to delete remote branch '{}': {}", branch, error.message);
  }
  std::string refused;
  for (const auto& [ref, status] : error.refused) {
    if (!refused.empty()) refused += "; ";
    refused += ref + ": " + status;
  }
  return fmt::format("Failed to delete remote branch '{}': {}", branch, refused);
}

// Deletes the branch at origin only while origin holds the commit the
// session published there (its published ref, else `remembered`, what it
// held before a permanent deletion removed the refs, else the commit origin's
// branch was last seen at): commits pushed to the branch from elsewhere since
// are never deleted with it. Nothing when origin no longer holds the branch
// or took the deletion, else why it keeps it.
std::optional<KeptOnOrigin> delete_origin_branch(const fs::path& project_path, std::string_view sid,
                                                 const std::string& branch,
                                                 const std::optional<std::string>& remembered,
                                                 const std::optional<environment::ForgeTokenLookup>& credentials,
                                                 std::string_view context) {
  auto repo = environment::open_repository(project_path);
  if (!repo) {
    log()->warn("Failed to delete remote branch {}{}: the project's repository did not open: {}", branch, context,
                repo.error().display());
    return KeptOnOrigin{"the project's repository did not open: " + repo.error().display()};
  }
  // The branch is one of the session's refs: a publish of it under way ends
  // first, and none starts until the deletion is done (else the publish
  // would bring the branch back, or lose what it pushed).
  const auto turn = substrate::publish::wait_for_push_turn(repo->get(), sid);
  if (!turn) {
    const std::string why = environment::RemoteDeadline::stop_requested()
                                ? std::string(environment::closing_reason())
                                : std::string("another push of the session's refs did not end in time");
    log()->warn("Failed to delete remote branch {}{}: {}", branch, context, why);
    return KeptOnOrigin{why};
  }
  const std::string remote_name = origin_branch_name(branch);
  const std::string branch_ref = "refs/heads/" + remote_name;
  const environment::ForgeTokenLookup& tokens = credentials ? *credentials : no_credentials();
  // Read in the turn, after any publish of the session that came first.
  std::optional<std::string> expected = published_commit(repo->get(), sid);
  if (!expected) expected = remembered;
  if (!expected) {
    if (auto seen = environment::remote_branch_oid(repo->get(), remote_name)) expected = environment::oid_hex(*seen);
  }
  substrate::publish::PublishResult<std::optional<std::string>> found = std::optional<std::string>{};
  if (expected) {
    found = substrate::publish::push_to_origin_expecting(repo->get(), {":" + branch_ref}, tokens,
                                                         {{branch_ref, *expected}});
  } else {
    // The session neither published nor saw anything there: whatever origin
    // holds is someone else's.
    auto listed = substrate::publish::list_remote_refs(repo->get(), branch_ref, tokens);
    if (!listed) {
      found = substrate::publish::publish_fail(listed.error());
    } else {
      found = std::optional<std::string>(listed->value_or(""));
    }
  }
  if (!found) {
    const std::string why = deletion_failure_text(found.error(), remote_name);
    log()->warn("Failed to delete remote branch {}{}: {}; the branch stays on origin", remote_name, context, why);
    return KeptOnOrigin{why};
  }
  if (!*found) {
    log()->info("Deleted remote branch {}", remote_name);
    return std::nullopt;
  }
  // Origin no longer has the branch: nothing to delete.
  if ((*found)->empty()) return std::nullopt;
  log()->warn("Kept remote branch {}{}: origin holds {}, not the session's published {}", remote_name, context,
              **found, expected.value_or("(none)"));
  return KeptOnOrigin{fmt::format("it holds commit {}, which this session did not publish", (*found)->substr(0, 12)),
                      false};
}

}  // namespace

Result<std::optional<SessionRecord>> soft_delete_session(SessionManager& manager, std::string_view session_id) {
  auto record = manager.get_session_state(session_id);
  auto db = manager.database();
  if (!db) return fail(db.error());
  const std::string now = time::now_rfc3339();
  auto changed = db::execute_write(*db, "UPDATE sessions_v2 SET deleted_at = ?, updated_at = ? WHERE id = ?",
                                   {now, now, session_id});
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(AppError::not_found("Session not found: " + std::string(session_id)));
  manager.remove_session(session_id);
  log()->info("Soft deleted session: {}", session_id);
  return record;
}

namespace {

runtime::KeyedMutex<std::string>& deletion_turns() {
  static runtime::KeyedMutex<std::string> turns;
  return turns;
}

}  // namespace

runtime::KeyedMutex<std::string>::Guard wait_for_deletion_turn(std::string_view session_id) {
  return deletion_turns().lock(std::string(session_id));
}

std::size_t deletion_turn_waiters(std::string_view session_id) {
  return deletion_turns().waiting(std::string(session_id));
}

DeletionOutcome user_delete_session(const SessionManager& manager, std::string_view session_id,
                                    const SessionRecord& record, const UserDeleteOptions& options) {
  const auto turn = wait_for_deletion_turn(session_id);
  return user_delete_session_in_turn(manager, session_id, record, options);
}

DeletionOutcome user_delete_session_in_turn(const SessionManager& manager, std::string_view session_id,
                                            const SessionRecord& record, const UserDeleteOptions& options) {
  DeletionOutcome outcome;
  const std::string id(session_id);
  // Restored since it was deleted: its worktree and marks are the restored
  // session's now.
  if (auto db = manager.try_database()) {
    auto restored = db->pool->fetch_optional("SELECT 1 AS restored FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL",
                                             {id}, [](db::Row& r) { return r.int64("restored"); });
    if (restored && *restored) {
      log()->info("session {} was restored before its clean-up ran; nothing is removed", id);
      return outcome;
    }
  }
  terminal::delete_session_pasted_images(manager.data_dir(), session_id);
  const environment::RemoteDeadline limits(kDeletionRemoteLimit, options.stop);
  auto project = project_of(manager, record.project_id);
  // A review's branch is the pull request author's: it stays on origin.
  bool review_only = false;
  if (project && !project->path.empty()) {
    const fs::path bare = project->path;
    const std::string sid = session_short_id(session_id);
    review_only = is_review_only_session(bare, sid);
    {
      // A worktree being built for the session is done first: read and
      // removed whole, never half made and then finished after.
      std::optional<runtime::KeyedMutex<std::string>::Guard> building;
      if (options.worktree_locks != nullptr) building.emplace(options.worktree_locks->lock(sid));
      // Where the worktree stands is where a restore builds it again.
      if (auto current = substrate::worktree_current_checkpoint(options.home, session_id)) {
        if (auto db = manager.try_database()) {
          if (auto written = db::write_session_current_checkpoint(*db, session_id, current); !written) {
            log()->warn("current checkpoint of session {} not recorded before its worktree goes: {}", id,
                        written.error().display());
          }
        }
      }
      if (auto removed = substrate::worktree::remove_session_worktree(bare, options.home, sid); !removed) {
        log()->warn("substrate worktree cleanup failed for session {} (short_sid {}): {}", id, sid,
                    removed.error().message);
      }
    }
    if (!lifecycle::is_session_permanently_deleted(bare, sid)) {
      auto device = db::get_substrate_device_id(manager.db_slot());
      if (!device) {
        log()->warn("substrate per-device deleted marker skipped for session {} (short_sid {}): device id unavailable",
                    id, sid);
      } else if (auto marked = lifecycle::mark_session_deleted_on_device(bare, sid, *device); !marked) {
        log()->warn("substrate per-device deleted marker write failed for session {} (short_sid {}): {}", id, sid,
                    marked.error().message);
      } else if (options.credentials && !review_only) {
        // The marker reaches origin now when it can, else with a later sync;
        // a review is local to this device, and so is the end of one.
        if (auto pushed = lifecycle::push_deleted_marker(bare, sid, *device, *options.credentials); !pushed) {
          log()->warn("substrate per-device deleted marker push failed for session {} (short_sid {}): {}", id, sid,
                      pushed.error().message);
        }
      }
    }
  }

  if (!options.remove_remote_branch || options.keep_remote_branch || !record.branch_name) return outcome;
  // The protected-branch test and the deletion at origin use one name: the
  // branch's original one.
  const std::string remote_name = origin_branch_name(*record.branch_name);
  // The user asked for the branch to go from origin: what keeps it there is
  // theirs to hear, as nothing tries again.
  const auto kept = [&](std::string_view why) {
    outcome.warnings.push_back(fmt::format("The branch '{}' was not deleted on origin: {}", remote_name, why));
    return outcome;
  };
  auto db = manager.try_database();
  if (!db) {
    log()->warn("Skipping remote branch delete for session {}: the database is not open", id);
    return kept("the database is not open");
  }
  auto found = db::fetch_project(*db->pool, record.project_id);
  if (!found) {
    log()->warn("Skipping remote branch delete for session {}: project lookup failed: {}", id,
                found.error().display());
    return kept("its project could not be read: " + found.error().display());
  }
  if (!validate_session_branch_name(found->path, remote_name)) {
    log()->warn("Skipping remote branch delete for session {}: '{}' is a protected branch", id, remote_name);
    return kept("it is a protected branch of the project");
  }
  if (review_only) {
    log()->warn("Skipping remote branch delete for session {}: '{}' is the branch of the pull request it reviews", id,
                remote_name);
    return kept(review_branch_reason(record.pr_number));
  }
  // Another open session works on the branch (and maybe its pull request):
  // it stays on origin for that session.
  if (auto held = branch_held_elsewhere(*db, record.project_id, remote_name, session_id)) {
    log()->warn("Skipping remote branch delete for session {}: '{}' is kept: {}", id, remote_name, *held);
    return kept(*held);
  }
  auto stays = delete_origin_branch(found->path, session_short_id(session_id), remote_name, std::nullopt,
                                    options.credentials, "");
  if (!stays) return outcome;
  if (!stays->failed) return kept(stays->why);
  if (environment::stopped_by(limits, options.stop)) return kept(environment::closing_reason());
  // Without the account's credentials the deletion went to origin unsigned.
  if (!options.credentials) return kept(stays->why + " (no credentials for origin were available)");
  return kept(stays->why);
}

void permanently_delete_substrate_session(const SessionManager& manager, std::string_view session_id,
                                          const fs::path& bare,
                                          const std::optional<environment::ForgeTokenLookup>& credentials,
                                          std::stop_token stop) {
  const std::string sid = session_short_id(session_id);
  // What the session published, read before its refs go: its branch at
  // origin goes after them, and only while origin holds that commit.
  std::optional<std::string> published;
  if (auto repo = environment::open_repository(bare)) published = published_commit(repo->get(), sid);
  published_before_removal().remember(std::string(session_id), std::move(published));
  auto device = db::get_substrate_device_id(manager.db_slot());
  if (auto stamped = lifecycle::write_session_tombstone(bare, sid, device, "user: permanent", true); !stamped) {
    domain_log()->warn("permanent delete: stamp permanent tombstone for {} failed: {}", sid, stamped.error().message);
    return;
  }
  if (auto pending = lifecycle::queue_session_ref_delete(bare, sid); !pending) {
    domain_log()->warn("permanent delete: mark session ref deletion pending for {} failed: {}", sid,
                       pending.error().message);
  }
  if (!credentials) return;
  const environment::RemoteDeadline limits(kDeletionRemoteLimit, std::move(stop));
  if (auto pushed = lifecycle::push_tombstone(bare, sid, *credentials); !pushed) {
    domain_log()->warn("permanent delete: permanent tombstone push for {} failed; local outbox kept for retry: {}", sid,
                       pushed.error().message);
  }
  if (auto delivered = lifecycle::deliver_session_ref_deletes(bare, sid, *credentials); !delivered) {
    domain_log()->warn("permanent delete: session ref deletion for {} failed; outbox kept for retry: {}", sid,
                       delivered.error().message);
  }
}

Result<DeletionOutcome> permanently_delete_session_rows(SessionManager& manager, std::string_view session_id,
                                                        const PermanentDeleteOptions& options) {
  DeletionOutcome outcome;
  const std::string id(session_id);
  const std::optional<std::string> published = published_before_removal().take(id);
  auto db = manager.database();
  if (!db) return fail(db.error());
  struct DeletedRow {
    std::optional<std::string> branch_name;
    std::string project_id;
    std::optional<std::int64_t> pr_number;
  };
  auto row = db->pool->fetch_optional(
      "SELECT branch_name, project_id, pr_number FROM sessions_v2 WHERE id = ? AND deleted_at IS NOT NULL",
      {session_id}, [](db::Row& r) {
        return DeletedRow{r.optional_text("branch_name"), r.text("project_id"), r.optional_int64("pr_number")};
      });
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("Deleted session not found: " + id));

  std::optional<std::string> branch = options.keep_branch ? std::nullopt : (*row)->branch_name;
  bool remote = !options.keep_branch && options.remove_remote_branch;
  if (auto project = db::fetch_project(*db->pool, (*row)->project_id)) {
    const fs::path project_path = project->path;
    if (branch) {
      // One name for the protected test and the origin deletion: the original.
      const std::string original = origin_branch_name(*branch);
      if (!validate_session_branch_name(project_path, original)) {
        log()->warn("Skipping branch deletion for permanently-deleted session {}: '{}' is a protected branch under "
                    "current project config",
                    id, original);
        branch.reset();
        remote = false;
      }
    }
    if (branch) {
      // A branch another open session holds is that session's: it stays,
      // here and on origin. A deleted-name branch is this session's own and
      // goes; the name it stands for stays on origin.
      const std::string original = origin_branch_name(*branch);
      if (auto held = branch_held_elsewhere(*db, (*row)->project_id, original, session_id)) {
        log()->warn("Keeping the branch '{}' of permanently-deleted session {}: {}", original, id, *held);
        if (*branch == original) {
          outcome.warnings.push_back(fmt::format("The branch '{}' was not deleted: {}", original, *held));
          branch.reset();
        } else if (remote) {
          outcome.warnings.push_back(fmt::format("The branch '{}' was not deleted on origin: {}", original, *held));
        }
        remote = false;
      }
    }
    const std::string sid = session_short_id(session_id);
    // A review's branch is the pull request author's: it stays, here and on
    // origin. Read before the review ref goes.
    if (branch && is_review_only_session(project_path, sid)) {
      const std::string original = origin_branch_name(*branch);
      log()->warn("Keeping the branch '{}' of permanently-deleted session {}: it is the branch of the pull request it "
                  "reviews",
                  original, id);
      if (remote) {
        outcome.warnings.push_back(fmt::format("The branch '{}' was not deleted on origin: {}", original,
                                               review_branch_reason((*row)->pr_number)));
      }
      branch.reset();
      remote = false;
    }
    if (auto removed = substrate::worktree::remove_session_worktree(project_path, options.home, sid); !removed) {
      log()->warn("substrate worktree cleanup failed for session {} (short_sid {}): {}", id, sid,
                  removed.error().message);
    }
    // A review's ref would keep the pull request's commits (a fork's among
    // them) for a session that is gone.
    if (auto removed = substrate::worktree::remove_review_ref(project_path, sid); !removed) {
      log()->warn("review ref cleanup failed for session {} (short_sid {}): {}", id, sid, removed.error().message);
    }
    if (branch) {
      if (auto repo = environment::open_repository(project_path)) {
        git_reference* raw = nullptr;
        if (git_branch_lookup(&raw, repo->get(), branch->c_str(), GIT_BRANCH_LOCAL) == 0) {
          (void)git_branch_delete(raw);
          git_reference_free(raw);
        }
      }
    }
    if (remote && branch) {
      const environment::RemoteDeadline limits(kDeletionRemoteLimit, options.stop);
      if (auto kept = delete_origin_branch(project_path, sid, *branch, published, options.credentials,
                                           " during permanent delete")) {
        // Nothing retries it: the user hears that origin still holds it.
        const std::string why = kept->failed && environment::stopped_by(limits, options.stop)
                                    ? std::string(environment::closing_reason())
                                    : kept->why;
        outcome.warnings.push_back(fmt::format("The session was deleted, but its branch '{}' is still on origin: {}",
                                               origin_branch_name(*branch), why));
      }
    }
  }
  {
    // Both rows go together, and only while the session is still deleted:
    // one restored meanwhile keeps its rows, its registry entry and its
    // recordings.
    db::WriteGuard guard = db::lock_db_writes(*db);
    auto tx = db::Transaction::begin(*db->pool);
    if (!tx) return fail(tx.error());
    if (auto done = tx->connection().execute("DELETE FROM guest_agents WHERE parent_session_id = ?", {session_id});
        !done) {
      return fail(done.error());
    }
    auto deleted =
        tx->connection().execute("DELETE FROM sessions_v2 WHERE id = ? AND deleted_at IS NOT NULL", {session_id});
    if (!deleted) return fail(deleted.error());
    if (*deleted == 0) {
      return fail(AppError::invalid_operation("Session " + id +
                                              " was restored while it was being deleted; it stays, with its rows"));
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  delete_session_files(manager.data_dir(), options.recordings, session_id);
  manager.remove_session(session_id);
  log()->info("Permanently deleted session: {}", id);
  return outcome;
}

void delete_session_files(const fs::path& data_dir, const std::optional<fs::path>& recordings,
                          std::string_view session_id) {
  if (recordings) {
    if (const auto count = terminal::delete_session_recordings(*recordings, session_id); count != 0) {
      log()->info("Deleted {} recording file(s) for session {}", count, session_id);
    }
  }
  if (const auto count = terminal::delete_session_history(data_dir, session_id); count != 0) {
    log()->info("Deleted {} terminal history file(s) for session {}", count, session_id);
  }
  terminal::delete_session_pasted_images(data_dir, session_id);
  // What its sandboxed agents kept: their git's reflogs, their starts'
  // copies of settings, an npm cache of its own.
  sandbox::remove_session_sandbox_folders(data_dir, session_id);
}

Result<SessionRecord> load_session_row_for_deletion(const db::Pool& pool, std::string_view session_id) {
  auto row = pool.fetch_optional(
      "SELECT project_id, branch_name, base_branch, pr_number, pr_state FROM sessions_v2 WHERE id = ?", {session_id},
      [&](db::Row& r) {
        SessionRecord record;
        record.id = std::string(session_id);
        record.project_id = r.text("project_id");
        record.branch_name = r.optional_text("branch_name");
        record.base_branch = r.optional_text("base_branch");
        record.pr_number = r.optional_int64("pr_number");
        record.pr_state = r.optional_text("pr_state");
        return record;
      });
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("Session not found: " + std::string(session_id)));
  return std::move(**row);
}

std::optional<SessionRecord> load_session_for_deletion(const SessionManager& manager, std::string_view session_id) {
  if (auto record = manager.get_session_state(session_id)) return record;
  auto db = manager.try_database();
  if (!db) return std::nullopt;
  auto record = load_session_row_for_deletion(*db->pool, session_id);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<DeletionSafetyCheck> check_session_deletion_safety(const SessionManager& manager, std::string_view session_id,
                                                          const fs::path& home,
                                                          const std::optional<std::string>& live_pr_state) {
  auto db = manager.database();
  if (!db) return fail(db.error());
  std::optional<SessionRecord> record = manager.get_session_state(session_id);
  if (!record) {
    auto loaded = load_session_row_for_deletion(*db->pool, session_id);
    if (!loaded) return fail(loaded.error());
    record = std::move(*loaded);
  }
  auto project = db::fetch_project(*db->pool, record->project_id);
  if (!project) return fail(project.error());
  const fs::path project_path = project->path;

  DeletionSafetyCheck check;
  check.branch_name = record->branch_name;
  // Only the session's own worktree counts: a session without one has no
  // uncommitted work, whatever the project's checkout holds.
  const fs::path worktree = substrate::worktree::session_worktree_dir(home, session_short_id(session_id));
  std::error_code ec;
  if (fs::is_directory(worktree, ec)) {
    if (auto repo = environment::open_repository(worktree)) {
      if (auto count = environment::count_changed_files(repo->get())) check.uncommitted_file_count = *count;
    }
    // The ignored files by the rule that keeps an orphan worktree holding
    // them, and a worktree a deletion elsewhere would otherwise remove.
    auto work = inspect_worktree_work(worktree, project_seeded_files(*db->pool, record->project_id));
    check.ignored_file_count = work.ignored_file_count;
    check.ignored_file_examples = std::move(work.ignored_file_examples);
  }
  check.has_uncommitted_changes = check.uncommitted_file_count > 0;
  const auto branches = project_protected_branches(project_path);
  check.base_branch = record->base_branch ? *record->base_branch : branches.development;
  auto repo = environment::open_repository(project_path);
  if (!record->branch_name) {
    check.is_merged = true;
  } else if (repo) {
    check.is_merged = environment::branch_tip_contained_in(repo->get(), *record->branch_name, *check.base_branch);
    check.has_remote_branch = environment::remote_branch_oid(repo->get(), *record->branch_name).has_value();
  }
  if (record->pr_number) {
    check.pr_number = record->pr_number;
    const std::optional<std::string> state = live_pr_state ? live_pr_state : record->pr_state;
    check.has_open_pr = !state || (*state != "merged" && *state != "closed");
  }
  check.is_protected_branch = record->branch_name && is_protected_branch(branches, *record->branch_name);
  if (record->branch_name && is_review_only_session(project_path, session_short_id(session_id))) {
    check.remote_branch_kept_reason = review_branch_reason(record->pr_number);
  }
  if (record->branch_name) {
    // A probe like the others: a failed read tells of no other session.
    if (auto holders = open_sessions_holding_branch(*db->pool, record->project_id,
                                                    origin_branch_name(*record->branch_name), session_id)) {
      check.other_sessions_on_branch = std::move(*holders);
    }
  }
  // Where the worktree stands, else the stored record of it.
  std::optional<std::string> current = substrate::worktree_current_checkpoint(home, session_id);
  if (!current) {
    if (auto state = db::fetch_session_transactional_state(*db->pool, session_id); state && *state) {
      current = (*state)->current_checkpoint_id;
    }
  }
  if (current && repo) {
    const auto published =
        environment::resolve_ref_oid(repo->get(), substrate::published_ref_name(session_short_id(session_id)));
    check.has_unpublished_checkpoint = !published || environment::oid_hex(*published) != *current;
  }
  return check;
}

}  // namespace quaverlin::session_registry
