#pragma once
// A substrate session on "feature/x" based on "main" in a project's bare
// repository: its refs, its worktree in <home>/w/<short id>, an agent
// configuration row and the session's row. Header only, for the test programs
// that link the substrate and the database; failures throw, as a fixture that
// cannot be built leaves its test nothing to check.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::testing {

struct FeatureSession {
  std::string sid;
  std::filesystem::path worktree;
  db::SessionRecord record;  // as inserted; for the session registry
};

// `created_at` empty leaves the row's creation time to the database layer.
inline FeatureSession add_feature_session(const db::DbHandle& db, const std::filesystem::path& bare,
                                          const std::filesystem::path& home, const std::string& session_id,
                                          const std::string& project_id, const std::string& created_at = {}) {
  substrate::SubstrateCreateRequest create;
  create.session_id = session_id;
  create.branch_name = "feature/x";
  create.base_branch = "main";
  create.title = "A session";
  auto created = substrate::create_substrate_session(bare, create);
  if (!created) throw std::runtime_error(created.error().message);
  FeatureSession out;
  out.sid = created->short_sid;
  auto made = substrate::worktree::ensure_session_worktree(bare, home, out.sid);
  if (!made) throw std::runtime_error(made.error().message);
  out.worktree = *made;

  if (!db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                             "updated_at) VALUES ('agent', 'Agent', 'claude', 'claude', 'now', 'now')",
                         {})) {
    throw std::runtime_error("agent row");
  }
  out.record.id = session_id;
  out.record.agent_config_id = "agent";
  out.record.agent_type = "claude";
  out.record.project_id = project_id;
  out.record.branch_name = "feature/x";
  out.record.base_branch = "main";
  out.record.created_at = created_at;
  if (!db::insert_session_row(db, out.record)) throw std::runtime_error("session row");
  return out;
}

}  // namespace quaverlin::testing
