/*
 * Keeps a list of the files a migration copies, so that an undo can delete them again. The list
 * lives in the migration_undo table, as JSON rows that name the copy and its source.
 * note_copied_file has to run before the copy is written, since it records nothing once something
 * stands at the target. remove_copied_files later reads the rows back and checks each against the
 * disk before it deletes anything.
 */
#include "migration/copied_files.hpp"

#include <system_error>

#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "migration/artifacts.hpp"
#include "migration/copy_writes.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace fs = std::filesystem;
namespace {

Result<bool> undo_log_exists(const db::Pool& pool) {
  auto table = pool.fetch_optional("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'migration_undo'",
                                   {}, [](db::Row& r) { return r.text("name"); });
  if (!table) return fail(table.error());
  return table->has_value();
}

Result<std::vector<std::string>> recorded(const db::Pool& pool, const std::string& sid) {
  auto present = undo_log_exists(pool);
  if (!present) return fail(present.error());
  // Selecting from a table that does not exist is an SQL error, so a database without an undo log
  // is answered here as one without copies.
  if (!*present) return std::vector<std::string>{};
  return pool.fetch_all("SELECT row_data FROM migration_undo WHERE short_sid = ? AND source_table = ?",
                        {sid, kCopiedFileUndoTable}, [](db::Row& r) { return r.text("row_data"); });
}

std::optional<std::string> text_member(const json::Value& value, const char* key) {
  const auto* field = value.find(key);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return field->as_string();
}

}  // namespace

Result<void> note_copied_file(const db::Pool& pool, const fs::path& data_dir, const std::string& sid,
                              const fs::path& source, const fs::path& target) {
  if (!ids::is_short_sid(sid)) return fail(AppError::invalid_operation("not a short session id: " + sid));
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  // The status does not follow links, so even a dangling link counts as something in place. When
  // the look-up fails for a reason other than a missing file, nothing is recorded either: an undo
  // must not delete a file that may have been there before.
  if (fs::exists(status) || (ec && ec != std::errc::no_such_file_or_directory)) return {};
  const auto from = source.lexically_relative(data_dir);
  const auto to = target.lexically_relative(data_dir);
  // The test works on the path text alone. With data folder "/d", "/d/a/x" becomes "a/x", while
  // "/e/x" becomes "../e/x" and is refused; an empty result means no relative path exists.
  if (from.empty() || to.empty() || *from.begin() == ".." || *to.begin() == "..") {
    return fail(AppError::invalid_operation("copy " + source.string() + " -> " + target.string() +
                                            " is not inside the data folder"));
  }
  const std::string data = json::to_string(
      json::Value(json::Object{{"path", to.generic_string()}, {"source", from.generic_string()}}));
  auto known = recorded(pool, sid);
  if (!known) return fail(known.error());
  for (const auto& row : *known) {
    // A run that stopped between this record and its copy comes here again with the target still
    // missing; comparing the serialized text keeps it from adding a second row.
    if (row == data) return {};
  }
  return db::ignore_count(pool.execute(
      "INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?, ?, ?, ?)",
      {sid, kCopiedFileUndoTable, data, time::now_rfc3339()}));
}

Result<CopiedFilesRemoval> remove_copied_files(const db::Pool& pool, const fs::path& data_dir, const std::string& sid,
                                               bool dry_run) {
  CopiedFilesRemoval result;
  if (!ids::is_short_sid(sid)) return fail(AppError::invalid_operation("not a short session id: " + sid));
  auto rows = recorded(pool, sid);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto value = json::parse(row);
    const auto path = value ? text_member(*value, "path") : std::nullopt;
    const auto source = value ? text_member(*value, "source") : std::nullopt;
    if (!path || !source) {
      // A row that cannot be used is reported and the loop goes on, so one bad record does not
      // keep the other copies from being removed.
      result.left.push_back("unreadable copy record for " + sid);
      continue;
    }
    const auto named = data_dir / *path;
    std::error_code ec;
    const auto status = fs::symlink_status(named, ec);
    if (!fs::exists(status)) continue;  // gone already
    // The copy itself, not what a link would lead to, and inside the data folder.
    auto resolved = resolve_stored_path(data_dir, *path);
    if (!fs::is_regular_file(status) || !resolved) {
      result.left.push_back("copy " + named.string() + " is no file inside the data folder; left alone");
      continue;
    }
    auto original = resolve_stored_path(data_dir, *source);
    // A source that is gone or unreadable also compares as different, so the copy stays: it may be
    // the last one left.
    if (!original || !same_file_bytes(*resolved, *original)) {
      result.left.push_back("copy " + named.string() + " changed since the migration; left alone");
      continue;
    }
    ++result.removed;
    // The checks above run in a dry run too, so its report rests on the real state of the disk.
    if (dry_run) continue;
    // A false result without an error means the file vanished in the meantime, which is as good as
    // removed.
    if (!fs::remove(*resolved, ec) && ec) {
      result.left.push_back("remove " + resolved->string() + ": " + ec.message());
      continue;
    }
    // A folder of its own that the copy leaves empty goes with it.
    const auto folder = resolved->parent_path();
    // For "rec/ab/x" the folder "rec/ab" may go, but for "rec/x" the folder "rec" stays, because
    // its parent is the data folder. Removing a directory this way works only while it is empty,
    // so a file that appears after the test is not lost.
    if (folder.parent_path() != fs::weakly_canonical(data_dir, ec) && fs::is_empty(folder, ec) && !ec) {
      fs::remove(folder, ec);
    }
  }
  return result;
}

}  // namespace quaverlin::migration
