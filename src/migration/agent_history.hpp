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

}  // namespace quaverlin::migration
