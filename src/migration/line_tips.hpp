#pragma once
// The tips of a session's lines as the migration left them, kept in the undo
// log beside the session's row snapshot. A line that moved since (a
// checkpoint made in the application) or one made since means the session
// holds work the undo must not delete.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration {

inline constexpr std::string_view kLineTipsUndoTable = "line_tips";

// The session's lines and their tips, as the JSON text the undo log keeps.
Result<std::string> read_line_tips(const std::filesystem::path& bare, const std::string& sid);

// The first line of the session that differs from the recorded tips: moved,
// or made since. Lines gone are no change (an undo killed midway deleted
// them). Nothing when no tips are on record (a log of an older tool).
Result<std::optional<std::string>> line_moved_since_migration(const db::Pool& pool, git_repository* repo,
                                                              const std::string& sid);

}  // namespace quaverlin::migration
