/*
 * Reads and writes the project tables: queries go through the Pool with a mapper that turns each
 * row into a struct, while writes go through execute_write on the DbHandle. Copy pattern file
 * contents are sealed before they are stored and opened again after they are fetched. Both
 * directions pass the directory holding the database file to the secrets functions, so they must
 * keep agreeing on it. The metadata query leaves the contents out and needs no unsealing.
 */
#include "db/project_tables.hpp"

#include "ids/random_ids.hpp"
#include "secrets/secrets.hpp"
#include "time/clock.hpp"

namespace quaverlin::db {

// Columns are read by name, so their order in SELECT * does not matter, but a renamed column must
// be changed here too.
ProjectGroup project_group_from_row(Row& r) {
  return ProjectGroup{r.text("id"), r.text("name"), r.int32("sort_order"), r.text("created_at")};
}

ProjectCommandRow project_command_from_row(Row& r) {
  ProjectCommandRow c;
  c.id = r.text("id");
  c.project_id = r.text("project_id");
  c.name = r.text("name");
  c.command = r.text("command");
  c.shared = r.flag("shared");
  c.command_type = r.text("command_type", defaulted);
  c.created_at = r.text("created_at");
  c.updated_at = r.text("updated_at");
  return c;
}

ProjectCopyPatternRow project_copy_pattern_from_row(Row& r) {
  return ProjectCopyPatternRow{r.text("id"), r.text("project_id"), r.text("pattern"), r.flag("is_directory"),
                               r.text("created_at")};
}

// Yields the content exactly as stored; the fetch functions pass it through open_content before
// returning it.
CopyPatternFile copy_pattern_file_from_row(Row& r) {
  CopyPatternFile f;
  f.id = r.text("id");
  f.project_id = r.text("project_id");
  f.pattern = r.text("pattern");
  f.content = r.bytes("content");
  f.size = r.int64("size");
  f.updated_at = r.text("updated_at");
  f.created_at = r.text("created_at");
  return f;
}

// Must not ask for content, since the query it serves does not select that column.
CopyPatternFileMeta copy_pattern_file_meta_from_row(Row& r) {
  return CopyPatternFileMeta{r.text("id"),    r.text("project_id"), r.text("pattern"),
                             r.int64("size"), r.text("updated_at"), r.text("created_at")};
}

Result<std::vector<ProjectGroup>> fetch_project_groups(const Pool& pool) {
  return pool.fetch_all("SELECT * FROM project_groups ORDER BY sort_order, name", {}, project_group_from_row);
}

// An unknown id gives an empty optional, not an error.
Result<std::optional<ProjectGroup>> fetch_project_group(const Pool& pool, std::string_view id) {
  return pool.fetch_optional("SELECT * FROM project_groups WHERE id = ?", {id}, project_group_from_row);
}

// Without a command_type the project's commands of every type are returned; with one, only rows
// whose column equals it.
Result<std::vector<ProjectCommandRow>> fetch_project_commands(const Pool& pool, std::string_view project_id,
                                                              std::optional<std::string_view> command_type) {
  if (command_type) {
    return pool.fetch_all("SELECT * FROM project_commands WHERE project_id = ? AND command_type = ? ORDER BY name",
                          {project_id, *command_type}, project_command_from_row);
  }
  return pool.fetch_all("SELECT * FROM project_commands WHERE project_id = ? ORDER BY name", {project_id},
                        project_command_from_row);
}

Result<std::vector<ProjectCopyPatternRow>> fetch_project_copy_patterns(const Pool& pool, std::string_view project_id) {
  return pool.fetch_all("SELECT * FROM project_copy_patterns WHERE project_id = ? ORDER BY pattern", {project_id},
                        project_copy_pattern_from_row);
}

namespace {

// Stored contents are sealed (they hold .env secrets); rows written in the
// clear by an earlier version read as they are.
Result<void> open_content(CopyPatternFile& file, const std::filesystem::path& data_dir) {
  // A view into file.content, not a copy; it must not be used once assign has replaced those
  // bytes.
  const std::string_view stored(reinterpret_cast<const char*>(file.content.data()), file.content.size());
  if (!secrets::is_sealed(stored)) return {};
  auto opened = secrets::unseal(stored, data_dir);
  if (!opened) return fail(opened.error());
  file.content.assign(opened->begin(), opened->end());
  return {};
}

}  // namespace

Result<std::optional<CopyPatternFile>> fetch_copy_pattern_file(const Pool& pool, std::string_view project_id,
                                                               std::string_view pattern) {
  auto row = pool.fetch_optional("SELECT * FROM copy_pattern_files WHERE project_id = ? AND pattern = ?",
                                 {project_id, pattern}, copy_pattern_file_from_row);
  if (!row) return fail(row.error());
  // The Result was checked above; this tests the optional inside it, which is empty when no file
  // is stored for the pattern.
  if (*row) {
    if (auto opened = open_content(**row, pool.file().parent_path()); !opened) return fail(opened.error());
  }
  return row;
}

Result<std::vector<CopyPatternFile>> fetch_copy_pattern_files(const Pool& pool, std::string_view project_id) {
  auto rows = pool.fetch_all("SELECT * FROM copy_pattern_files WHERE project_id = ? ORDER BY pattern", {project_id},
                             copy_pattern_file_from_row);
  if (!rows) return fail(rows.error());
  // One content that cannot be unsealed fails the whole call, so callers never get a partial list.
  for (auto& row : *rows) {
    if (auto opened = open_content(row, pool.file().parent_path()); !opened) return fail(opened.error());
  }
  return rows;
}

Result<std::vector<CopyPatternFileMeta>> fetch_copy_pattern_file_metas(const Pool& pool, std::string_view project_id) {
  return pool.fetch_all(
      "SELECT id, project_id, pattern, size, updated_at, created_at FROM copy_pattern_files WHERE project_id = ? "
      "ORDER BY pattern",
      {project_id}, copy_pattern_file_meta_from_row);
}

// Inserts or replaces the content for one project and pattern. The new id and created_at take
// effect only on a first insert; a conflict keeps the old ones and changes content, size and
// updated_at.
Result<void> upsert_copy_pattern_file(const DbHandle& db, std::string_view project_id, std::string_view pattern,
                                      std::span<const std::uint8_t> content) {
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  auto sealed = secrets::seal(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                              db.pool->file().parent_path());
  if (!sealed) return fail(sealed.error());
  // These sealed bytes are what the table stores, while size takes the plain length: 40 bytes of
  // content give size 40, however long the sealed form is.
  const Bytes stored(sealed->begin(), sealed->end());
  auto done = execute_write(
      db,
      "INSERT INTO copy_pattern_files (id, project_id, pattern, content, size, updated_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(project_id, pattern) DO UPDATE SET content = excluded.content, "
      "size = excluded.size, updated_at = excluded.updated_at",
      {id, project_id, pattern, Param::BlobView{stored}, static_cast<std::int64_t>(content.size()), now, now});
  if (!done) return fail(done.error());
  return {};
}

// The number of deleted rows is not looked at, so a pattern without a stored file also counts as
// success.
Result<void> delete_copy_pattern_file(const DbHandle& db, std::string_view project_id, std::string_view pattern) {
  auto done = execute_write(db, "DELETE FROM copy_pattern_files WHERE project_id = ? AND pattern = ?",
                            {project_id, pattern});
  if (!done) return fail(done.error());
  return {};
}

}  // namespace quaverlin::db
