/*
 * Looks the given id up in the session's checkpoint list, fetched anew on each call.
 */
#include "mcp/session_checkpoints.hpp"

#include <algorithm>
#include <cctype>

#include "checkpoint_commands/checkpoint_operations.hpp"

namespace quaverlin::mcp {

namespace {

// Lengths must match, so an abbreviated id fails: "AB12" equals "ab12", but "ab1" does not.
bool same_id(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           // std::tolower is undefined for negative char values, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<bool> is_own_checkpoint(app::AppState& state, const std::string& session_id, std::string_view checkpoint_id) {
  auto checkpoints = checkpoint_commands::list_session_checkpoints(state, session_id, std::nullopt);
  // A failed listing stays an error, distinct from false, which means not listed.
  if (!checkpoints) return fail(checkpoints.error());
  return std::ranges::any_of(*checkpoints, [&](const auto& row) { return same_id(row.id, checkpoint_id); });
}

std::string checkpoint_not_found_text(std::string_view checkpoint_id) {
  return AppError::not_found("Checkpoint not found: " + std::string(checkpoint_id)).display();
}

}  // namespace quaverlin::mcp
