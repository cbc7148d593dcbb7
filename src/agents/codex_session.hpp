#pragma once
// Putting the Codex CLI's own conversation files in place before it is asked
// to resume one: a rollout file (its JSON Lines session log) under
// "<codex home>/sessions" and a row of `threads` in its state database
// "state_5.sqlite". The database belongs to the Codex CLI: it is never
// created here and its schema is never changed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::agents {

// CODEX_HOME when set and not empty, else ~/.codex.
[[nodiscard]] std::optional<std::filesystem::path> resolve_codex_home();

// How many folders deep below the sessions folder a session log is looked for.
inline constexpr std::size_t kSessionLogSearchDepth = 8;

// The newest file below `root` whose name ends with "<id>.jsonl"; none when
// there is none (a missing root included). Folders that cannot be read are
// skipped with a warning; `error` is never set by the search itself.
struct SessionLogSearch {
  std::optional<std::filesystem::path> found;
  std::optional<std::string> error;
};
[[nodiscard]] SessionLogSearch find_session_log_file(const std::filesystem::path& root, std::string_view id);

// The two records that start an empty conversation for `id` in `cwd`.
[[nodiscard]] std::string build_empty_codex_history(std::string_view id, const std::filesystem::path& cwd);

struct CodexThreadMetadata {
  std::string source = "cli";
  std::string model_provider = "openai";
  std::string title;
  std::string sandbox_policy;
  std::string approval_mode = "on-request";
  std::string cli_version;
  std::string first_user_message;
  std::string memory_mode = "enabled";
  std::string thread_source = "user";
  std::string preview;
  std::optional<std::string> model = "gpt-5.5";
  std::optional<std::string> reasoning_effort = "medium";
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t has_user_event = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

// Reads the values of the thread row from a rollout; an error text on failure.
struct CodexThreadRead {
  std::optional<CodexThreadMetadata> metadata;
  std::string error;
};
[[nodiscard]] CodexThreadRead read_codex_thread_metadata(const std::filesystem::path& rollout, std::string_view id);

// Drops a "base_instructions" whose text is blank from session records (the
// CLI refuses to resume such a file); true when the file was rewritten.
struct RolloutRepair {
  bool rewritten = false;
  std::optional<std::string> error;
};
[[nodiscard]] RolloutRepair repair_codex_rollout(const std::filesystem::path& rollout);

// Whether the CLI can resume the file: a complete session record of `id`, or
// conversation content.
[[nodiscard]] bool codex_rollout_is_resumable(const std::filesystem::path& rollout, std::string_view id);

// Each returns none on success, else the error text.
std::optional<std::string> upsert_codex_thread(std::string_view id, const std::filesystem::path& rollout,
                                               const std::filesystem::path& cwd);
std::optional<std::string> prepare_codex_session(std::string_view id, const std::filesystem::path& cwd,
                                                 std::string_view history);

// Rewrites double-quoted drive paths written with back slashes in the Codex
// CLI's config.toml into forward-slash form (a configuration written on
// Windows); only logs its failures.
void repair_codex_config();

// The text repair behind it: the repaired text, or none when nothing changes.
[[nodiscard]] std::optional<std::string> repair_codex_config_text(std::string_view text);

// The "-c sandbox_workspace_write.writable_roots=[...]" override that lets
// Codex write each folder git work in the worktree at `cwd` needs (its git
// folder and common folder) besides the roots the user's config names, unless
// the arguments already grant them with --add-dir; empty when nothing is
// missing.
[[nodiscard]] std::vector<std::string> codex_writable_root_args(const std::optional<std::filesystem::path>& cwd,
                                                               const std::vector<std::string>& args);

// The agent CLI's own session id in its arguments: after "resume" for codex,
// "-s" for opencode, "--session-id" or "--resume" for claude-code. None when
// the word there is an option, or is not an id of the CLI's own form (a UUID
// for codex and claude-code; for opencode any word that can name a file).
[[nodiscard]] std::optional<std::string> cli_session_id_from_args(std::string_view agent_type,
                                                                  const std::vector<std::string>& args);

}  // namespace quaverlin::agents
