/*
 * Keeps the undo records of what a migration puts into the agent CLIs' own storage, and takes
 * those files and Codex thread rows out again. The noting functions store a description of each
 * item in migration_undo; the removal compares it with what is there now and deletes only what
 * still matches, listing the rest as left. Files are compared by digest, thread rows column by
 * column. Thread rows are handled before files, because a row that stays keeps its rollout file. A
 * dry run goes through the same tests but changes nothing.
 */
#include "migration/agent_cli_copies.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "agents/claude_folders.hpp"
#include "db/transaction.hpp"
#include "files/read_file.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "migration/artifacts.hpp"
#include "migration/codex_history.hpp"
#include "paths/path_inside.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace fs = std::filesystem;
namespace {

// Both names are stored in the records and read back by kind_root: under another spelling, the
// files of existing records would have no root and be left alone.
constexpr std::string_view kClaudeLog = "claude_log";
constexpr std::string_view kCodexRollout = "codex_rollout";

// Lowercase hex, high half of each byte first: 0x2f gives "2f". Digests are compared as text with
// the stored ones, so this form must not change.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// A member of another type counts as missing. Callers check first that the value is an object.
std::optional<std::string> text_member(const json::Value& value, std::string_view key) {
  const auto* field = value.find(key);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return field->as_string();
}

// The rowid lets a record be updated in place. `data` is null when the stored text is no JSON
// object, so is_object() is the test for a usable record.
struct Recorded {
  std::int64_t rowid = 0;
  json::Value data;
};

// The session's records of one kind; a dry run may look before the undo
// log's table exists.
Result<std::vector<Recorded>> recorded(const db::Pool& pool, const std::string& sid, std::string_view table) {
  auto present = pool.fetch_optional(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'migration_undo'", {},
      [](db::Row& r) { return r.text("name"); });
  if (!present) return fail(present.error());
  if (!*present) return std::vector<Recorded>{};
  auto rows = pool.fetch_all("SELECT rowid AS id, row_data FROM migration_undo WHERE short_sid = ? AND source_table = ?",
                             {sid, std::string(table)},
                             [](db::Row& r) { return std::pair{r.int64("id"), r.text("row_data")}; });
  if (!rows) return fail(rows.error());
  std::vector<Recorded> out;
  for (auto& [id, text] : *rows) {
    auto value = json::parse(text);
    // An unreadable record is handed on as null rather than dropped, so that the removal can
    // report it as left.
    out.push_back({id, value && value->is_object() ? std::move(*value) : json::Value(nullptr)});
  }
  return out;
}

Result<void> insert_record(const db::Pool& pool, const std::string& sid, std::string_view table, const json::Value& data) {
  return db::ignore_count(pool.execute(
      "INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?, ?, ?, ?)",
      {sid, std::string(table), json::to_string(data), time::now_rfc3339()}));
}

// The link itself is looked at, so a dangling one counts as something. So does any error other
// than "not found": a path that cannot be examined is not taken to be free.
bool something_at(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
}

// The folder that holds the agent CLI's files of that kind, resolved.
std::optional<fs::path> kind_root(std::string_view kind) {
  // An unknown kind, or a CLI folder that cannot be determined or resolved, gives none, and the
  // removal then leaves the file alone.
  std::optional<fs::path> root;
  if (kind == kClaudeLog) {
    if (auto folder = agents::claude_config_dir()) root = *folder / "projects";
  } else if (kind == kCodexRollout) {
    if (auto home = codex_home_dir()) root = *home / "sessions";
  }
  if (!root) return std::nullopt;
  std::error_code ec;
  auto resolved = fs::weakly_canonical(*root, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The recorded thread's database, when it is the one of the Codex home in use.
std::optional<fs::path> current_codex_database(const fs::path& recorded) {
  const auto home = codex_home_dir();
  if (!home) return std::nullopt;
  std::error_code a, b;
  const auto wanted = fs::weakly_canonical(*home / "state_5.sqlite", a);
  // Both sides are resolved, so one database reached through a link or ".." still compares equal.
  // `b` is set by the call before it and therefore tested last.
  if (a || fs::weakly_canonical(recorded, b) != wanted || b) return std::nullopt;
  return wanted;
}

// `row` has meaning only when `readable` is true.
struct ThreadRecord {
  CodexThreadRecord row;
  bool readable = false;
};

// All six members must be there as text; one missing makes the whole record unreadable, since a
// row could not be compared in full.
ThreadRecord read_thread_record(const json::Value& data) {
  ThreadRecord out;
  if (!data.is_object()) return out;
  auto database = text_member(data, "database");
  auto id = text_member(data, "id");
  auto rollout = text_member(data, "rollout_path");
  auto cwd = text_member(data, "cwd");
  auto title = text_member(data, "title");
  auto updated = text_member(data, "updated_at_ms");
  if (!database || !id || !rollout || !cwd || !title || !updated) return out;
  char* end = nullptr;
  const auto ms = std::strtoll(updated->c_str(), &end, 10);
  // The number must take up the whole text: for "17x" the parse stops at the "x", and for "" it
  // does not move at all; both are refused.
  if (end == updated->c_str() || *end != '\0') return out;
  out.row = {*database, *id, *rollout, *cwd, *title, ms};
  out.readable = true;
  return out;
}

// Shared by the look and the deletion, so that a dry run judges a row as the real run does. IS
// rather than = makes a NULL column compare as false instead of NULL. Whoever binds must keep the
// order id, rollout path, cwd, title, time.
constexpr const char* kSameRow =
    "id = ?1 AND rollout_path IS ?2 AND cwd IS ?3 AND title IS ?4 AND updated_at_ms IS ?5";

struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

// A dry run only reads: whether the row is there as inserted, changed, or gone.
enum class RowState { as_inserted, changed, gone };

// Selects the comparison itself for the row with that id: 1 means all columns match, 0 that some
// differ, and no row at all that the thread is gone.
Result<RowState> peek_thread_row(const fs::path& database, const CodexThreadRecord& row) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before the result is checked, because SQLite usually hands back a handle even when
  // opening fails; it must be closed, but only after its error message is read.
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (opened != SQLITE_OK) return fail(AppError::database("open " + database.string() + ": " + sqlite3_errmsg(raw)));
  // Waits up to 30 seconds for a lock held by another connection before giving up.
  sqlite3_busy_timeout(raw, 30'000);
  const std::string sql = std::string("SELECT (") + kSameRow + ") FROM threads WHERE id = ?1";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(AppError::database("read " + database.string() + ": " + sqlite3_errmsg(raw)));
  }
  // Declared after the connection, so the statement is finalized before the connection is closed.
  std::unique_ptr<sqlite3_stmt, Finalize> query(stmt);
  sqlite3_bind_text(stmt, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, row.rollout_path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, row.cwd.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 4, row.title.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 5, row.updated_at_ms);
  const int step = sqlite3_step(stmt);
  if (step == SQLITE_DONE) return RowState::gone;
  if (step != SQLITE_ROW) return fail(AppError::database("read " + database.string() + ": " + sqlite3_errmsg(raw)));
  return sqlite3_column_int(stmt, 0) == 1 ? RowState::as_inserted : RowState::changed;
}

// Deletes the row while it is as inserted, in one transaction.
Result<RowState> delete_thread_row(const fs::path& database, const CodexThreadRecord& row) {
  // Here as_inserted means that the row matched and is now deleted.
  auto pool = open_codex_database(database);
  if (!pool) return fail(pool.error());
  auto tx = db::Transaction::begin(**pool);
  if (!tx) return fail(tx.error());
  const std::array<db::Param, 5> same = {row.id, row.rollout_path, row.cwd, row.title, row.updated_at_ms};
  auto deleted = tx->connection().execute(std::string("DELETE FROM threads WHERE ") + kSameRow, db::Params(same));
  if (!deleted) return fail(deleted.error());
  RowState state = RowState::as_inserted;
  // No row deleted can mean two things: a row with that id still there has changed, otherwise it
  // is gone.
  if (*deleted == 0) {
    auto there = db::fetch_optional(tx->connection(), "SELECT id FROM threads WHERE id = ?", {row.id},
                                    [](db::Row& r) { return r.text("id"); });
    if (!there) return fail(there.error());
    state = *there ? RowState::changed : RowState::gone;
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return state;
}

}  // namespace

// To be called before the file is written: a file already at a path without a record is taken for
// someone else's and gets none, so the undo never touches it.
Result<void> note_agent_file(const db::Pool& pool, const std::string& sid, AgentFileKind kind, const fs::path& path,
                             std::string_view bytes) {
  if (!ids::is_short_sid(sid)) return fail(AppError::invalid_operation("not a short session id: " + sid));
  const std::string digest = sha256_hex(bytes);
  auto known = recorded(pool, sid, kAgentFileUndoTable);
  if (!known) return fail(known.error());
  for (auto& record : *known) {
    if (!record.data.is_object() || text_member(record.data, "path") != path.string()) continue;
    auto* digests = record.data.as_object().find("sha256");
    if (digests == nullptr || !digests->is_array()) continue;
    // Records are searched before the disk is looked at, because on a repeated run the file there
    // may be the migration's own. The same bytes again need no change.
    for (const auto& seen : digests->as_array()) {
      if (seen.is_string() && seen.as_string() == digest) return {};
    }
    // Other bytes for the same path are added, not put in place of the old: with A recorded and B
    // written now, the list is A, B, and the undo accepts the file with either content.
    digests->as_array().emplace_back(digest);
    return db::ignore_count(pool.execute("UPDATE migration_undo SET row_data = ? WHERE rowid = ?",
                                         {json::to_string(record.data), record.rowid}));
  }
  if (something_at(path)) return {};  // not the migration's
  return insert_record(pool, sid, kAgentFileUndoTable,
                       json::Value(json::Object{{"kind", std::string(kind == AgentFileKind::claude_log ? kClaudeLog
                                                                                                       : kCodexRollout)},
                                                {"path", path.string()},
                                                {"sha256", json::Array{json::Value(digest)}}}));
}

// One record per thread id and database: a repeated run overwrites it. The time is stored as text,
// the form read_thread_record expects.
Result<void> note_codex_thread(const db::Pool& pool, const std::string& sid, const CodexThreadRecord& row) {
  if (!ids::is_short_sid(sid)) return fail(AppError::invalid_operation("not a short session id: " + sid));
  const json::Value data(json::Object{{"database", row.database.string()},
                                      {"id", row.id},
                                      {"rollout_path", row.rollout_path},
                                      {"cwd", row.cwd},
                                      {"title", row.title},
                                      {"updated_at_ms", std::to_string(row.updated_at_ms)}});
  auto known = recorded(pool, sid, kCodexThreadUndoTable);
  if (!known) return fail(known.error());
  // A killed run may have recorded a row it never inserted: the newest
  // record of a thread is the one the undo compares.
  for (const auto& record : *known) {
    const auto old = read_thread_record(record.data);
    if (old.readable && old.row.id == row.id && old.row.database == row.database) {
      return db::ignore_count(pool.execute("UPDATE migration_undo SET row_data = ? WHERE rowid = ?",
                                           {json::to_string(data), record.rowid}));
    }
  }
  return insert_record(pool, sid, kCodexThreadUndoTable, data);
}

// Answers the reason to stop, or none when the undo may go on. Only reads, and ends at the first
// Codex home in use.
Result<std::optional<std::string>> agent_cli_copies_blocked(const db::Pool& pool, const std::string& sid) {
  auto threads = recorded(pool, sid, kCodexThreadUndoTable);
  if (!threads) return fail(threads.error());
  for (const auto& record : *threads) {
    const auto thread = read_thread_record(record.data);
    // Neither an unreadable record nor a missing database leads to a deletion, so they do not
    // block.
    if (!thread.readable || !something_at(thread.row.database)) continue;
    const auto home = thread.row.database.parent_path();
    if (codex_process_uses_home(home)) {
      return std::optional<std::string>("Codex is running with the home " + home.string() +
                                        "; close Codex and run undo again");
    }
  }
  return std::optional<std::string>{};
}

// Only unreadable records tables or a bad id fail the call; trouble with a single item goes into
// `left` and the next one follows. The records stay in migration_undo, and a second run passes
// over what is already gone.
Result<AgentCopiesRemoval> remove_agent_cli_copies(const db::Pool& pool, const std::string& sid, bool dry_run) {
  if (!ids::is_short_sid(sid)) return fail(AppError::invalid_operation("not a short session id: " + sid));
  AgentCopiesRemoval result;
  auto threads = recorded(pool, sid, kCodexThreadUndoTable);
  if (!threads) return fail(threads.error());
  std::vector<std::string> kept_rollouts;  // of the thread rows that stay
  for (const auto& record : *threads) {
    const auto thread = read_thread_record(record.data);
    if (!thread.readable) {
      result.left.push_back("unreadable Codex thread record for " + sid);
      continue;
    }
    const auto& row = thread.row;
    // Keeping a row also keeps its rollout file, which the row names by path; without it the
    // thread would point at nothing.
    const auto keep = [&](const std::string& why) {
      result.left.push_back("Codex thread " + row.id + " in " + row.database.string() + why);
      kept_rollouts.push_back(row.rollout_path);
    };
    // With no database there is no row to need the rollout, so that file may still be removed
    // below.
    if (!something_at(row.database)) continue;  // gone with its database
    const auto database = current_codex_database(row.database);
    if (!database) {
      keep(" is not in the database of the Codex home in use; left alone");
      continue;
    }
    if (codex_process_uses_home(database->parent_path())) {
      keep(": Codex is running with that home; left alone");
      continue;
    }
    auto state = dry_run ? peek_thread_row(*database, row) : delete_thread_row(*database, row);
    if (!state) {
      keep(": " + state.error().text() + "; left alone");
      continue;
    }
    // A row that is gone does neither: it is not counted, and its rollout file is not held back.
    if (*state == RowState::changed) keep(" changed since the migration; left alone");
    if (*state == RowState::as_inserted) ++result.removed;
  }

  auto files = recorded(pool, sid, kAgentFileUndoTable);
  if (!files) return fail(files.error());
  for (const auto& record : *files) {
    const auto kind = record.data.is_object() ? text_member(record.data, "kind") : std::nullopt;
    const auto path = record.data.is_object() ? text_member(record.data, "path") : std::nullopt;
    const auto* digests = record.data.is_object() ? record.data.find("sha256") : nullptr;
    if (!kind || !path || digests == nullptr || !digests->is_array()) {
      result.left.push_back("unreadable agent file record for " + sid);
      continue;
    }
    const fs::path named(*path);
    std::error_code ec;
    const auto status = fs::symlink_status(named, ec);
    if (!fs::exists(status)) continue;  // gone already
    if (std::find(kept_rollouts.begin(), kept_rollouts.end(), *path) != kept_rollouts.end()) {
      result.left.push_back("file " + *path + " stays with its Codex thread");
      continue;
    }
    // The file itself, never what a link leads to, below the CLI's folder.
    const auto root = kind_root(*kind);
    // Only the parent is resolved, so a link as the last part is still seen as a link and refused.
    // The file must be at least one folder below the root: projects/x/a.jsonl passes,
    // projects/a.jsonl does not. This also keeps the root itself from being the emptied folder
    // removed at the end.
    const auto folder = fs::weakly_canonical(named.parent_path(), ec);
    if (!fs::is_regular_file(status) || !root || ec || !paths::is_within(folder, *root) || folder == *root) {
      result.left.push_back("file " + *path + " is no file in the agent CLI's folder; left alone");
      continue;
    }
    const auto resolved = folder / named.filename();
    // A read that fails leaves `ours` false, so the file stays and is listed as changed.
    auto bytes = files::read_file(resolved, kMaxArtifactBytes);
    bool ours = false;
    if (bytes) {
      const auto digest = sha256_hex(*bytes);
      for (const auto& seen : digests->as_array()) ours = ours || (seen.is_string() && seen.as_string() == digest);
    }
    if (!ours) {
      result.left.push_back("file " + *path + " changed since the migration; left alone");
      continue;
    }
    ++result.removed;
    if (dry_run) continue;
    // False without an error means that the file vanished in the meantime, which is no failure.
    if (!fs::remove(resolved, ec) && ec) {
      result.left.push_back("remove " + resolved.string() + ": " + ec.message());
      continue;
    }
    // A Claude project folder is named after the migrated worktree: it goes
    // with its last file.
    if (*kind == kClaudeLog && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  }
  return result;
}

}  // namespace quaverlin::migration
