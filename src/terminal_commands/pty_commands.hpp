#pragma once
// The rows of the command table that act on running terminals through the
// terminal manager of the application state: start an agent or a shell,
// type, resize, stop, read the agent state and the scrollback.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::commands {
class CommandTable;
}

namespace quaverlin::terminal {
struct EndedTerminal;
}

namespace quaverlin::terminal_commands {

void register_pty_commands(commands::CommandTable& table);

// Starts a session's agent again as it was last started (with a fresh MCP
// token, its saved history taken up again), after its terminal was stopped
// under it, as a restore does. Answers "already_attached" while the terminal
// still runs; not_found when no agent of the session was started since the
// application began, or its terminal was closed on purpose.
Result<std::string> restart_session_agent(app::AppState& state, std::string_view session_id);

// The terminal manager's terminal_ended hook: the end of a session's agent
// gives back the MCP token it was started with, unless a later start of the
// agent (one made while this one was still being stopped) has been issued
// another since.
void give_back_agent_token(const terminal::EndedTerminal& ended);

// The terminal manager's terminal_ended hook: gives back the agent's token
// (give_back_agent_token) and takes what a sandboxed agent staged into the
// repository's store (take_sandboxed_objects), so that the user's own git
// reads it.
void agent_terminal_ended(const terminal::EndedTerminal& ended);

// Stops every terminal of the session (its agent, its guest agents, its
// shells; one still starting is waited for, then stopped with the rest).
// The proxy registrations and settings copies of its sandboxed terminals go
// first, as pty_kill takes them. The session stays open, and its agent's
// remembered start stays for restart_session_agent, as a restore needs.
// Answers how many terminals were stopped.
std::size_t stop_session_terminals(app::AppState& state, std::string_view session_id);

// Ends every terminal of a session that goes (closed, deleted, or leaving
// with its project). A start of its agent, a shell or a guest under way is
// waited for, then ended with the rest: ended beside it, the start would
// leave its program running in a session that is gone. The agent's
// remembered start and the sandbox registrations and settings copies of its
// agents (its own and its guests': stop_session_terminals) go too, and so
// does its worktree's entry in Gemini CLI's trusted folders.
void end_session_terminals(app::AppState& state, std::string_view session_id);

// Refused with invalid_operation when the session the terminal id names is
// closed (its pull request merged or closed): no one types into it, the
// owner or a guest.
Result<void> refuse_input_to_closed_session(const app::AppState& state, std::string_view terminal_id);

// The turn in which a terminal id starts (held by a start under way). A
// shell or guest agent starts in its session's turn too, taken before its
// own.
[[nodiscard]] runtime::KeyedMutex<std::string>::Guard wait_for_spawn_turn(std::string_view terminal_id);

// Those waiting for the terminal id's turn now (its holder not counted).
[[nodiscard]] std::size_t spawn_turn_waiters(std::string_view terminal_id);

}  // namespace quaverlin::terminal_commands
