#pragma once
// The tables that hang off a project: groups of projects, a project's
// commands and copy patterns in database form, and the stored contents of the
// files its copy patterns select.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::db {

struct ProjectGroup {
  std::string id;
  std::string name;
  std::int32_t sort_order = 0;
  std::string created_at;
};

constexpr auto describe(records::tag<ProjectGroup>) {
  using R = ProjectGroup;
  return records::record<R>("ProjectGroup", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("sort_order", &R::sort_order),
                            records::field("created_at", &R::created_at));
}

struct ProjectCommandRow {
  std::string id;
  std::string project_id;
  std::string name;
  std::string command;
  bool shared = false;
  std::string command_type;  // empty when the column is missing
  std::string created_at;
  std::string updated_at;
};

struct ProjectCopyPatternRow {
  std::string id;
  std::string project_id;
  std::string pattern;
  bool is_directory = false;
  std::string created_at;
};

struct CopyPatternFile {
  std::string id;
  std::string project_id;
  std::string pattern;
  Bytes content;
  std::int64_t size = 0;
  std::string updated_at;
  std::string created_at;
};

// A stored file without its content, as the front end lists it.
struct CopyPatternFileMeta {
  std::string id;
  std::string project_id;
  std::string pattern;
  std::int64_t size = 0;
  std::string updated_at;
  std::string created_at;
};

constexpr auto describe(records::tag<CopyPatternFileMeta>) {
  using R = CopyPatternFileMeta;
  return records::record<R>("CopyPatternFileMeta", records::field("id", &R::id),
                            records::field("project_id", &R::project_id), records::field("pattern", &R::pattern),
                            records::field("size", &R::size), records::field("updated_at", &R::updated_at),
                            records::field("created_at", &R::created_at));
}

ProjectGroup project_group_from_row(Row& row);
ProjectCommandRow project_command_from_row(Row& row);
ProjectCopyPatternRow project_copy_pattern_from_row(Row& row);
CopyPatternFile copy_pattern_file_from_row(Row& row);
CopyPatternFileMeta copy_pattern_file_meta_from_row(Row& row);

// All groups, by sort order, then name.
Result<std::vector<ProjectGroup>> fetch_project_groups(const Pool& pool);
Result<std::optional<ProjectGroup>> fetch_project_group(const Pool& pool, std::string_view id);

// The project's commands by name; with a type, only the commands of that type.
Result<std::vector<ProjectCommandRow>> fetch_project_commands(const Pool& pool, std::string_view project_id,
                                                              std::optional<std::string_view> command_type = {});
// The project's copy patterns, by pattern.
Result<std::vector<ProjectCopyPatternRow>> fetch_project_copy_patterns(const Pool& pool, std::string_view project_id);

// The stored file of one pattern, or nothing.
Result<std::optional<CopyPatternFile>> fetch_copy_pattern_file(const Pool& pool, std::string_view project_id,
                                                               std::string_view pattern);
// All stored files of a project with their contents, by pattern.
Result<std::vector<CopyPatternFile>> fetch_copy_pattern_files(const Pool& pool, std::string_view project_id);
// The listing without contents, by pattern.
Result<std::vector<CopyPatternFileMeta>> fetch_copy_pattern_file_metas(const Pool& pool, std::string_view project_id);
// Stores a file's content, sealed like the other secrets (an .env file is
// one); the readers above open it. A second write of the same pattern replaces the
// content, size and update time and keeps the row's id and creation time.
Result<void> upsert_copy_pattern_file(const DbHandle& db, std::string_view project_id, std::string_view pattern,
                                      std::span<const std::uint8_t> content);
// Deleting a file that is not stored succeeds.
Result<void> delete_copy_pattern_file(const DbHandle& db, std::string_view project_id, std::string_view pattern);

}  // namespace quaverlin::db
