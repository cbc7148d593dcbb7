#pragma once
// Bringing a session's transactional state up to date with git, and the
// behind-base probe that announces whether the session's base moved on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/session_state.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

struct BehindBaseStatusPayload {
  std::string session_id;
  bool behind = false;
  std::optional<std::string> new_base_oid;
};

constexpr auto describe(records::tag<BehindBaseStatusPayload>) {
  using R = BehindBaseStatusPayload;
  using records::field;
  return records::record<R>("BehindBaseStatusPayload", field("sessionId", &R::session_id),
                            field("behind", &R::behind), field("newBaseOid", &R::new_base_oid).skip_if_none());
}

// The publish anchor kept; the current checkpoint from the worktree (a cold
// start takes the last published or newest legacy checkpoint); the last seen
// remote tip of the session branch; then the behind-base probe. Returns the
// stored state. The worktree is `<home>/w/<short id>`.
Result<db::SessionTransactionalStateRow> refresh_session_transactional_state(const SessionManager& manager,
                                                                             std::string_view session_id,
                                                                             const std::filesystem::path& home);

// Compares the tip of the session's base branch (where the base update
// replays onto: origin's unless the local branch descends from it) with the
// tip the session last acknowledged and sends "session:behind_base_status". Returns the
// payload sent (none when the base resolves nowhere).
Result<std::optional<BehindBaseStatusPayload>> probe_session_behind_base(const SessionManager& manager,
                                                                         const db::SessionRecord& record);

// How many commits the session's base has that its worktree's HEAD lacks,
// the base standing where the base update sees it; 0 when anything cannot
// be resolved.
std::uint32_t count_commits_behind_base(const std::filesystem::path& worktree, const std::string& base_branch);

}  // namespace quaverlin::session_registry
