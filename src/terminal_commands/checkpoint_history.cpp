#include "terminal_commands/checkpoint_history.hpp"

#include <algorithm>
#include <cctype>

#include "app/app_state.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/transactional_state.hpp"
#include "session_workspace/session_lookup.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"

namespace quaverlin::terminal_commands {
namespace {

// A full object id: the id is joined into a ref name on the way to the
// checkpoint's payload.
bool is_object_id(std::string_view text) {
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<std::string> current_checkpoint_terminal_history(app::AppState& state, std::string_view session_id) {
  auto sessions = state.sessions();
  if (!sessions || !state.db().try_get()) return std::nullopt;
  auto stored = session_registry::read_session_transactional_state(*sessions, session_id);
  if (!stored || !*stored || !(*stored)->current_checkpoint_id) return std::nullopt;
  const std::string checkpoint = *(*stored)->current_checkpoint_id;
  if (!is_object_id(checkpoint)) return std::nullopt;
  // The repository the session's checkpoints are made in.
  auto place = session_workspace::find_session_project(state, session_id, "its checkpoints hold no history");
  if (!place) return std::nullopt;
  auto history = substrate::checkpoint::read_checkpoint_terminal_history(place->bare, place->short_sid, checkpoint);
  if (!history) return std::nullopt;
  return std::move(*history);
}

}  // namespace quaverlin::terminal_commands
