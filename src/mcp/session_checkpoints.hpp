#pragma once
// Which checkpoints a tool call may name: the caller's session's own.

#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::mcp {

// Whether `checkpoint_id` (a full commit id, either case) names one of the
// session's own checkpoints. Every session's commits share the project's
// object store, so a commit that exists is not yet the caller's to read or
// restore: another session's checkpoints, its local-only WIP captures above
// all, are not.
Result<bool> is_own_checkpoint(app::AppState& state, const std::string& session_id, std::string_view checkpoint_id);

// The display text of the not-found error a checkpoint of no concern to the
// session gets, the same as for an id that names nothing.
std::string checkpoint_not_found_text(std::string_view checkpoint_id);

}  // namespace quaverlin::mcp
