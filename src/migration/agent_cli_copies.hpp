#pragma once
// What the migration makes for a migrated session in the agent CLIs' own
// folders: the Claude Code conversation log seeded under "projects" in
// Claude Code's configuration folder, the Codex rollout copy under the Codex home's
// "sessions", and the thread row in Codex's state database. Each is recorded
// in the undo log before it is made, and only while nothing stands at its
// place yet; an undo removes what is so recorded while it still is as the
// migration made it, and lists everything it leaves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration {

inline constexpr std::string_view kAgentFileUndoTable = "agent_file";
inline constexpr std::string_view kCodexThreadUndoTable = "codex_thread";

enum class AgentFileKind { claude_log, codex_rollout };

// Records, before `bytes` are written to `path`, that the migration makes
// that file: a new record when nothing stands there yet, or the digest of
// `bytes` added to the record of a file the migration made before.
Result<void> note_agent_file(const db::Pool& pool, const std::string& sid, AgentFileKind kind,
                             const std::filesystem::path& path, std::string_view bytes);

// The thread row the migration inserts into Codex's state database, as far
// as an undo compares it before it deletes it.
struct CodexThreadRecord {
  std::filesystem::path database;
  std::string id;
  std::string rollout_path;
  std::string cwd;
  std::string title;
  std::int64_t updated_at_ms = 0;
};

// Records the row before it is inserted; the caller has seen that Codex's
// database holds no row of that id.
Result<void> note_codex_thread(const db::Pool& pool, const std::string& sid, const CodexThreadRecord& row);

// Why the session's recorded Codex thread rows cannot be removed now (a
// Codex process runs on their home), if that is so.
Result<std::optional<std::string>> agent_cli_copies_blocked(const db::Pool& pool, const std::string& sid);

struct AgentCopiesRemoval {
  std::uint64_t removed = 0;      // or, in a dry run, to remove
  std::vector<std::string> left;  // why each that stays was left alone
};

// Removes the session's recorded thread rows (in one transaction each, with
// the database's busy time-out, never while Codex runs on that home) while
// they hold what the migration inserted, then the recorded files: a regular
// file (never a link) below the agent CLI's folder whose bytes are bytes the
// migration wrote there. A rollout copy whose thread row stays, stays too.
Result<AgentCopiesRemoval> remove_agent_cli_copies(const db::Pool& pool, const std::string& sid, bool dry_run);

}  // namespace quaverlin::migration
