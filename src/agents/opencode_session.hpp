#pragma once
// OpenCode keeps its conversations itself and is reached only through its
// `opencode` program: a session's conversation is made known to it (imported,
// or seeded empty) before the agent starts with that session's id.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/native_history.hpp"

namespace quaverlin::agents {

struct CliOutput {
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
};

struct CliRun {
  std::optional<CliOutput> output;
  std::string error;  // when it could not run
};

// "ses_" and 26 random letters and digits.
[[nodiscard]] std::string random_opencode_session_id();
// An `opencode` run that does not end within `timeout` (or prints more than a
// history may hold) is ended and reported as an error: callers run it under
// the project's creation lock and during restores.
[[nodiscard]] CliRun run_opencode_cli(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
    std::chrono::milliseconds timeout = std::chrono::seconds(kOpencodeExportTimeoutSeconds));
[[nodiscard]] bool opencode_session_exists(std::string_view id);
[[nodiscard]] std::string generate_opencode_session_id();

// A stored OpenCode export made into one of session `id` working in `cwd`,
// for the import before that session's agent starts: the session takes the
// id and the folder, and every message and part the id. OpenCode keys
// messages and parts by their own ids across all its sessions, and an import
// keeps a record whose id it already holds where it was: each message and
// part gets a new id (its time prefix kept, so that they stay in order), and
// what names one (a part's message, an answer's question, a compaction's
// first kept message, the session's revert point) follows it. The session
// the export was taken from is left as it is. The error says why the text is
// no export.
[[nodiscard]] std::expected<std::string, std::string> normalize_opencode_history(std::string_view history,
                                                                                 std::string_view id,
                                                                                 const std::filesystem::path& cwd);

// Each returns none on success, else the error text.
std::optional<std::string> import_opencode_session(std::string_view export_json, const std::filesystem::path& cwd);
std::optional<std::string> seed_opencode_session(std::string_view id, const std::filesystem::path& cwd);
// Deletes an agent CLI's own record of a session before a checkpoint's
// history is written back.
std::optional<std::string> clear_native_agent_history(std::string_view agent_type, std::string_view cli_session_id,
                                                      const std::filesystem::path& cwd);

}  // namespace quaverlin::agents
