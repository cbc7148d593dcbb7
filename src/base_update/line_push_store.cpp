/*
 * Mirrors the in-memory queue of rewritten line pushes in a database table and rebuilds that queue
 * at start-up. Storing, forgetting and replacing a push each run in a transaction under the
 * database write lock, and a failure ends in a warning instead of reaching the caller. At start-up
 * the rows are read back and each is checked against its ids, session, project and folder, then
 * queued, left stored or deleted. That restore needs both the database and the session registry,
 * and without either it queues nothing and leaves the rows alone. A row is found again by its
 * exact values, so the queued push and its row must carry the same path and tips.
 */
#include "base_update/line_push_store.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <git2.h>

#include "base_update/operations.hpp"
#include "db/projects.hpp"
#include "db/transaction.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "time/clock.hpp"

namespace quaverlin::base_update {

namespace {

namespace fs = std::filesystem;

// OR IGNORE turns a row that breaks a uniqueness rule of the table into a success that writes
// nothing, so the earlier row keeps its queued_at.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO base_update_line_pushes "
    "(session_id, repo_path, line_ref, original_tip, rewritten_tip, queued_at) VALUES (?, ?, ?, ?, ?, ?)";
// Matches on the five values and not on queued_at. A caller that changes a push's tips or path
// must therefore pass the values it had when stored; with the new ones the delete matches no row,
// which is not reported as an error.
constexpr std::string_view kDelete =
    "DELETE FROM base_update_line_pushes WHERE session_id = ? AND repo_path = ? AND line_ref = ? AND "
    "original_tip = ? AND rewritten_tip = ?";

// `what` is the verb put into the message, such as "keep", "forget" or "replace".
void warn_unkept(std::string_view what, const PendingLinePush& push, const AppError& error) {
  logging::logger(kLogTarget)
      ->warn("substrate base-update: could not {} the stored push of {} (session {}): {}", what, push.line_ref,
             push.session_id, error.display());
}

Result<std::int64_t> insert(db::Connection& conn, const PendingLinePush& push, const std::string& now) {
  const std::string repo = push.repo_path.string();
  return conn.execute(kInsert, {push.session_id, repo, push.line_ref, push.original_tip, push.rewritten_tip, now});
}

Result<std::int64_t> remove(db::Connection& conn, const PendingLinePush& push) {
  const std::string repo = push.repo_path.string();
  return conn.execute(kDelete, {push.session_id, repo, push.line_ref, push.original_tip, push.rewritten_tip});
}

// Runs `write` in a transaction under the database's write lock.
template <class Write>
Result<void> in_transaction(const db::DbHandle& db, Write write) {
  // Taken before the transaction begins and, being declared first, released only after the
  // transaction object is destroyed.
  db::WriteGuard guard = db::lock_db_writes(db);
  auto tx = db::Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  // A failed write leaves before the commit. replace_line_pushes depends on this: its deletes must
  // not be committed when the insert after them fails.
  if (auto done = write(tx->connection()); !done) return fail(done.error());
  return tx->commit();
}

// A full object id as git names it here: 40 lowercase hexadecimal digits.
bool full_oid(std::string_view text) {
  // The length is tested first, so an abbreviated id fails, as does a 64-digit one; uppercase
  // digits fail too.
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A line of the session's own: refs/quaverlin/sessions/<its short id>/lines/<one
// segment>, a valid ref name, and no temporary WIP-update line.
bool session_line(std::string_view session_id, std::string_view line_ref) {
  // With the prefix P, which ends where the line's own segment starts, P followed by "abc" passes,
  // while P alone and P followed by "a/b" are refused.
  const std::string prefix = substrate::lines_prefix(substrate::short_sid_for(session_id));
  if (!line_ref.starts_with(prefix)) return false;
  const std::string_view line_id = line_ref.substr(prefix.size());
  if (line_id.empty() || line_id.find('/') != std::string_view::npos) return false;
  if (substrate::is_wip_update_line_ref(line_ref)) return false;
  // The call's return value tells whether the check ran and `valid` holds its answer, so both are
  // tested. The view is copied into a string because the C function needs a terminating null.
  int valid = 0;
  return git_reference_name_is_valid(&valid, std::string(line_ref).c_str()) == 0 && valid == 1;
}

// The folder `path` names once its links and dot segments are resolved;
// nothing when there is none.
std::optional<fs::path> resolved_folder(const fs::path& path) {
  // The error_code overloads report a missing path or an unreadable folder through `ec` instead of
  // throwing. A path that resolves to a plain file also gives nothing.
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec || !fs::is_directory(resolved, ec) || ec) return std::nullopt;
  return resolved;
}

}  // namespace

void store_line_push(app::AppState& state, const PendingLinePush& push) {
  auto db = state.db().try_get();
  // Without a database the push lives in the queue in memory only and does not outlast the
  // program.
  if (!db) return;
  const std::string now = time::now_rfc3339();
  if (auto done = in_transaction(*db, [&](db::Connection& conn) { return insert(conn, push, now); }); !done) {
    warn_unkept("keep", push, done.error());
  }
}

void forget_line_push(app::AppState& state, const PendingLinePush& push) {
  auto db = state.db().try_get();
  if (!db) return;
  if (auto done = in_transaction(*db, [&](db::Connection& conn) { return remove(conn, push); }); !done) {
    warn_unkept("forget", push, done.error());
  }
}

void replace_line_pushes(app::AppState& state, std::initializer_list<const PendingLinePush*> gone,
                         const PendingLinePush& now) {
  auto db = state.db().try_get();
  if (!db) return;
  const std::string at = time::now_rfc3339();
  auto done = in_transaction(*db, [&](db::Connection& conn) -> Result<std::int64_t> {
    // Deletes come before the insert. If `now` equals one of `gone`, the row is removed and
    // written again; the other way round, the insert would be ignored and the delete would then
    // lose the push.
    for (const PendingLinePush* push : gone) {
      if (auto removed = remove(conn, *push); !removed) return removed;
    }
    return insert(conn, now, at);
  });
  if (done) return;
  warn_unkept("replace", now, done.error());
  // The rows it replaces may stay, but the push that took them over is kept
  // all the same: a later start retries it, and the stale ones fail their own
  // checks against origin and the line.
  if (auto kept = in_transaction(*db, [&](db::Connection& conn) { return insert(conn, now, at); }); !kept) {
    warn_unkept("keep", now, kept.error());
  }
}

namespace {

// Each of these three helpers fills only the field its verdict uses: a path for retry, a reason
// for keep and drop.
StoredPushCheck retry(fs::path repo_path) { return {StoredPushCheck::Verdict::retry, {}, std::move(repo_path)}; }
StoredPushCheck keep(std::string why) { return {StoredPushCheck::Verdict::keep, std::move(why), {}}; }
StoredPushCheck drop(std::string why) { return {StoredPushCheck::Verdict::drop, std::move(why), {}}; }

// A session the registry does not hold: dropped only when the database says
// it is gone (no row, or one closed or deleted); a row still open means this
// start did not load it, and a failed read tells nothing.
StoredPushCheck unregistered_session(const db::DbHandle& db, const std::string& session_id) {
  auto row = db.pool->fetch_optional(
      "SELECT (status = 'closed' OR deleted_at IS NOT NULL) AS ended FROM sessions_v2 WHERE id = ?", {session_id},
      [](db::Row& r) { return r.int64("ended"); });
  if (!row) return keep("its session could not be looked up: " + row.error().display());
  // The outer result is the read, the inner optional the row, and the value the `ended` flag. A
  // row with status 'closed' and no deleted_at gives 1 and is dropped; an open one without
  // deleted_at gives 0 and is kept.
  if (!*row || **row != 0) return drop("the session is gone");
  return keep("its session was not loaded at this start");
}

}  // namespace

StoredPushCheck check_stored_push(app::AppState& state, const PendingLinePush& push) {
  // The text checks come first because they need no database or registry: a malformed push can
  // never become valid by waiting.
  if (!session_line(push.session_id, push.line_ref)) return drop("its line is not one of the session's lines");
  if (!full_oid(push.original_tip) || !full_oid(push.rewritten_tip)) return drop("its tips are not full object ids");
  auto db = state.db().try_get();
  if (!db) return keep("no database");
  auto sessions = state.sessions();
  if (!sessions) return keep("no session registry");
  auto session = sessions->get_session_state(push.session_id);
  if (!session) return unregistered_session(*db, push.session_id);
  auto project = db::fetch_project(*db->pool, session->project_id);
  if (!project) {
    // Only a definite not_found drops the push; another error may pass, so the push is kept.
    if (project.error().code() == error::ErrorCode::not_found) return drop("the session's project is gone");
    return keep("the session's project could not be read: " + project.error().display());
  }
  const auto stored = resolved_folder(push.repo_path);
  if (!stored) return keep("the repository is not there now");
  const auto projects = resolved_folder(project->path);
  if (!projects) return keep("the project's repository is not there now");
  // Both sides are resolved before they are compared, so a project reached through a symbolic link
  // still matches the folder it points to.
  if (*projects != *stored) return drop("the repository is no longer the session's project's");
  return retry(fs::path(project->path));
}

std::size_t restore_line_pushes(app::AppState& state) {
  auto db = state.db().try_get();
  if (!db || !state.sessions()) return 0;
  auto log = logging::logger(kLogTarget);
  auto rows = db->pool->fetch_all(
      "SELECT session_id, repo_path, line_ref, original_tip, rewritten_tip FROM base_update_line_pushes ORDER BY rowid",
      {}, [](db::Row& row) {
        return PendingLinePush{row.text("session_id"), fs::path(row.text("repo_path")), row.text("line_ref"),
                               row.text("original_tip"), row.text("rewritten_tip")};
      });
  if (!rows) {
    log->warn("substrate base-update: stored rewritten line pushes could not be read: {}", rows.error().display());
    return 0;
  }
  std::size_t queued = 0;
  for (auto& stored : *rows) {
    // Checked before the queue's lock is taken, so database reads and folder lookups do not hold
    // up other users of the queue.
    StoredPushCheck check = check_stored_push(state, stored);
    if (check.verdict == StoredPushCheck::Verdict::drop) {
      log->info("substrate base-update: stored push of {} (session {}) dropped: {}", stored.line_ref,
                stored.session_id, check.why);
      forget_line_push(state, stored);
      continue;
    }
    if (check.verdict == StoredPushCheck::Verdict::keep) {
      log->info("substrate base-update: stored push of {} (session {}) kept for a later start: {}", stored.line_ref,
                stored.session_id, check.why);
      continue;
    }
    // Queued under the project's own path, the one later pushes of the line
    // carry, so that they find it to take over or hand on to.
    PendingLinePush push = stored;
    push.repo_path = std::move(check.repo_path);
    std::lock_guard lock(runs_of(state).pending_mutex);
    auto& pending = runs_of(state).pending_pushes;
    // A push already in the queue is neither queued nor counted a second time.
    if (std::find(pending.begin(), pending.end(), push) != pending.end()) continue;
    // When the path changed, the row is rewritten to match the queued push; otherwise forgetting
    // it once settled would look for the new path and leave the old row behind.
    if (!(push == stored)) replace_line_pushes(state, {&stored}, push);
    pending.push_back(std::move(push));
    ++queued;
  }
  if (queued > 0) log->info("substrate base-update: {} stored rewritten line push(es) queued for the retry", queued);
  return queued;
}

}  // namespace quaverlin::base_update
