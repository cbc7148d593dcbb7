#pragma once
// A legacy checkpoint's terminal and agent state (recording, scrollback,
// terminal history, agent transcripts) written into the session-state
// folder of a target folder, transcripts rewritten for the migrated session,
// and the checkpoint's payload committed from it.

#include <filesystem>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "migration/codex_history.hpp"
#include "migration/hydration.hpp"
#include "migration/migration_env.hpp"

namespace quaverlin::migration {

// The artifact a reference names: its bytes as stored, none for a reference
// without a text "artifact_path".
Result<std::optional<std::string>> load_artifact_bytes(const MigrationEnv& env, const json::Value& reference,
                                                       HydrationSlot& slot, const db::Pool& pool,
                                                       const std::string& session_id,
                                                       const std::optional<std::string>& convex_url);

struct ArtifactRewrite {
  std::filesystem::path new_folder;  // the migrated worktree
  std::string short_sid;
  std::optional<std::string> agent_type;
  AgentCliSessionIds ids;
  std::string session_id;  // the legacy session
  std::optional<std::string> convex_url;
};

Result<void> rewrite_agent_history_artifacts(const MigrationEnv& env, const json::Value& manifest,
                                             const std::filesystem::path& target, const ArtifactRewrite& rewrite,
                                             HydrationSlot& slot, const db::Pool& pool);

// The scratch folder that the payloads of many checkpoints are built in,
// one after the other: made once, its session-state folder emptied before
// each payload and both removed at the end. Making and removing folders for
// every checkpoint costs the file system more than the payload itself.
class PayloadScratch {
 public:
  PayloadScratch() = default;
  PayloadScratch(const PayloadScratch&) = delete;
  PayloadScratch& operator=(const PayloadScratch&) = delete;
  ~PayloadScratch();

  // The target folder, its session-state folder empty.
  Result<std::filesystem::path> next();

 private:
  std::optional<std::filesystem::path> target_;
};

// The checkpoint's payload from its manifest's artifacts, over its parent's
// payload, at refs/quaverlin/sessions/<sid>/payloads/<commit>; a payload
// ref already there (an earlier run's) is kept.
Result<void> write_checkpoint_payload(git_repository* repo, const MigrationEnv& env, const json::Value& manifest,
                                      const ArtifactRewrite& rewrite, HydrationSlot& slot, const db::Pool& pool,
                                      const git_oid& commit, const char* source, const std::string& what,
                                      PayloadScratch& scratch);

}  // namespace quaverlin::migration
