#pragma once
// An agent CLI's transcript (JSON Lines) carried over to a migrated session:
// every record names the session's new agent CLI session id and its new
// worktree folder.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::migration {

// "sessionId" (equal to `old_id`, or any text without one) becomes `new_id`,
// every text "cwd" becomes `new_folder`, a "session_meta" record's payload
// gets both; at any depth.
void rewrite_agent_history_value(json::Value& value, const std::optional<std::string>& old_id,
                                 const std::string& new_id, const std::string& new_folder);

// Blank lines dropped, every other line one JSON value written back compact
// with one line feed; a line that is not one JSON value fails the call.
Result<std::string> rewrite_agent_history_jsonl(std::string_view content, const std::optional<std::string>& old_id,
                                                const std::string& new_id, const std::string& new_folder);

// The records of a transcript file an agent CLI appends to: a last line with
// no line feed that is not one JSON value (what an interrupted append leaves)
// is cut off, as the CLIs themselves pass over it; every other line stays.
std::string_view complete_jsonl_records(std::string_view content);

}  // namespace quaverlin::migration
