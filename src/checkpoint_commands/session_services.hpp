#pragma once
// What the checkpoint operations take from the running application: the
// session's terminal (its live recording, histories and scrollback), the
// push of the session's refs to origin, events, and where a restored
// checkpoint's terminal state goes (the session row, the terminal history
// file, the live tape).

#include <memory>
#include <string_view>

#include "app/app_state.hpp"
#include "substrate/checkpoint/checkpoint_command.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/checkpoint/session_terminal.hpp"

namespace quaverlin::checkpoint_commands {

// The terminal manager's view of sessions, or one that has no live terminal
// while the application has no terminal manager.
std::unique_ptr<substrate::checkpoint::SessionTerminal> session_terminal(app::AppState& state);

// Queues the push of the session's substrate refs to its project's origin
// (see session_ref_pushes.hpp): the caller answers without waiting, and the
// push's end, a failure included, is told by its own event.
void push_session_substrate_refs(app::AppState& state, std::string_view session_id, std::string_view reason);

void emit_json_event(app::AppState& state, std::string_view event, const json::Value& payload);

// The services of a checkpoint creation, living as long as `terminal`.
substrate::checkpoint::CheckpointCommandServices checkpoint_services(app::AppState& state,
                                                                     substrate::checkpoint::SessionTerminal& terminal);
substrate::checkpoint::RestoreServices restore_services(app::AppState& state,
                                                        substrate::checkpoint::SessionTerminal& terminal);

// Finishes in every session of the registry a restore that a kill cut short
// after it moved the worktree (see finish_interrupted_restore), with the
// services of a restore; to run before any agent of theirs starts. Each
// failure is only logged.
void finish_interrupted_restores(app::AppState& state);

}  // namespace quaverlin::checkpoint_commands
