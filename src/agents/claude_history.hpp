#pragma once
// Claude Code keeps a conversation as a JSON Lines log under
// ~/.claude/projects/<folder name>/<session id>.jsonl. A session's stored
// history is written back there before Claude Code resumes it, with its
// session id and working folder made to match the new terminal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::agents {

// The name Claude Code itself gives the folder: every character of the
// worktree path that is not an ASCII letter or digit ('_' and '.' among them)
// becomes '-', one per UTF-16 unit (two for a character beyond U+FFFF).
[[nodiscard]] std::string claude_project_folder_name(std::string_view worktree_path);
[[nodiscard]] std::optional<std::filesystem::path> claude_code_log_path(std::string_view worktree_path,
                                                                        std::string_view cli_session_id);

// The history with every text `sessionId` set to the id and every text `cwd`
// set to the worktree, blank lines left out; none when a line is not JSON.
[[nodiscard]] std::optional<std::string> normalize_claude_code_history(std::string_view history,
                                                                       std::string_view cli_session_id,
                                                                       std::string_view worktree_path);

// Writes the log unless the one there already belongs to this worktree, and
// returns the arguments unchanged. Failures are only logged.
std::vector<std::string> prepare_claude_code_history(const std::vector<std::string>& args,
                                                     std::string_view cli_session_id, std::string_view worktree_path,
                                                     std::string_view history);

}  // namespace quaverlin::agents
