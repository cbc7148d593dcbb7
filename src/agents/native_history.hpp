#pragma once
// Reading an agent CLI's own record of a conversation, so that a checkpoint
// carries it, and turning a stored record back into one the CLI resumes:
//   claude-code  ~/.claude/projects/<worktree folder name>/<id>.jsonl
//   codex        the newest "*<id>.jsonl" below <codex home>/sessions
//   opencode     what `opencode export <id>` prints (a JSON document)
// Other agents keep nothing we can read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::agents {

// The most bytes of an agent's own history taken into a checkpoint. A larger
// history is left out (with a warning) rather than failing every checkpoint
// of the session; what the session-state folder held before stays.
inline constexpr std::size_t kNativeHistoryLimit = 256u * 1024u * 1024u;

// How long `opencode export` may take.
inline constexpr int kOpencodeExportTimeoutSeconds = 60;

// Set (to "1") for every `opencode` run the program makes itself, outside any
// sandbox: OpenCode then loads only the user's own configuration, not that of
// the folder it runs in, whose plugins are a repository's code.
inline constexpr const char* kOpencodeNoProjectConfig = "OPENCODE_DISABLE_PROJECT_CONFIG";

// An agent session id names a file in the agent's own folders: it must be a
// single path component (no '/', no NUL, not "." or "..") of reasonable length.
[[nodiscard]] bool is_safe_agent_session_key(std::string_view key);

// The agent's own record of the session `key`: its bytes, nothing when the
// agent keeps none (or none of this session, or it is over the limit), or an
// error text when it exists but cannot be read.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_agent_native_history(
    std::string_view agent_type, std::string_view key, const std::filesystem::path& worktree);

// For a Codex session restored from a checkpoint that stored no history: the
// "session_meta" and "turn_context" records of the session's rollout, so the
// CLI still knows the session; nothing for other agents or when there are none.
[[nodiscard]] std::optional<std::string> build_agent_bootstrap_history(std::string_view agent_type,
                                                                       std::string_view key);

// A stored Codex rollout made into one of session `id` working in `cwd`: the
// session_meta records get the new id and folder (blank base instructions
// dropped), blank lines go, every line is written back as compact JSON.
// The error names the first line that is not JSON.
[[nodiscard]] std::expected<std::string, std::string> normalize_codex_history(std::string_view history,
                                                                              std::string_view id,
                                                                              const std::filesystem::path& cwd);

}  // namespace quaverlin::agents
