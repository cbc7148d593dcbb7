#pragma once
// What a base update of one session works on, and the errors of the
// substrate's base-update steps as the application reports them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "substrate/base_update/base_update.hpp"

namespace quaverlin::base_update {

struct BaseUpdateContext {
  std::string short_sid;
  std::filesystem::path repo_path;
  std::filesystem::path worktree_path;
  std::string base_branch;
  std::string project_id;
  std::string clone_url;
};

Result<BaseUpdateContext> resolve_base_update_context(app::AppState& state, std::string_view session_id);

AppError base_update_error_to_app_error(const substrate::base_update::BaseUpdateError& error);

// How this device reaches the session's origin: the project's account as
// the session's own push uses it (no credentials when none is connected;
// origin may take a push without them), or why the account could not be
// used (`account_error`, say a renewal that failed) and no tokens.
struct OriginAccess {
  std::optional<environment::ForgeTokenLookup> tokens;
  std::optional<std::string> clone_url;
  std::optional<std::string> project_id;
  std::optional<std::string> account_error;
  bool account_connected = false;  // the project names an account
};
OriginAccess origin_access(app::AppState& state, std::string_view session_id);

// Whether the session is deleted: neither registered nor stored without a
// deletion mark (a closed session keeps its row). A session this device
// cannot tell about (no registry, a failed read) counts as not deleted.
bool session_deleted(app::AppState& state, std::string_view session_id);

}  // namespace quaverlin::base_update
