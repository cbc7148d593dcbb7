#pragma once
// The registered project at a folder. A row may spell its folder otherwise
// than the caller does (through a link, with a trailing separator, with
// "..": rows of older versions kept the folder as it was typed, and a clone
// folder setting may since name it through a link), so both sides are
// compared resolved: one repository found under another spelling is the
// project it is, never registered a second time. The rows stay as stored.

#include <filesystem>
#include <optional>

#include "db/pool.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// `path` with links and ".." resolved as far as it exists, without a
// trailing separator; empty when it cannot be resolved. Two project folders
// are the same folder when these are equal: every look for "the project of
// this folder" compares them so.
std::filesystem::path resolve_project_folder(const std::filesystem::path& path);

// Whether two project folders are the one folder: the same text, or the same
// once resolved. A folder that cannot be resolved is only its own spelling.
bool same_project_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The first stored project (by name) whose folder is `folder`, compared as
// above; none when no row names it.
Result<std::optional<db::Project>> find_project_at_folder(const db::Pool& pool, const std::filesystem::path& folder);

}  // namespace quaverlin::projects
