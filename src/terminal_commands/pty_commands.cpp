#include "terminal_commands/pty_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent_configs/gemini_trusted_folders.hpp"
#include "agents/agent_start.hpp"
#include "agents/cli_session_key.hpp"
#include "agents/native_history.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "commands/repository_scope.hpp"
#include "db/agent_configs.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "domains/session_address.hpp"
#include "logging/logger.hpp"
#include "environments/version_manager_env.hpp"
#include "ids/short_sid.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "paths/paths.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/review_sessions.hpp"
#include "runtime/keyed_mutex.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/session_meta.hpp"
#include "session_registry/session_read_only.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/terminal_id.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "terminal_commands/sandbox_git_objects.hpp"
#include "terminal_commands/scrollback.hpp"

namespace quaverlin::terminal_commands {
namespace {

using app::AppState;
using commands::arg;
using commands::optional_arg;
using Bytes = std::vector<std::uint8_t>;

// What one keystroke (or a short burst of them) writes at most.
constexpr std::size_t kKeystrokeBytes = 256;

Result<std::shared_ptr<terminal::PtyManager>> terminals_of(const AppState& state) {
  auto terminals = state.terminals();
  if (!terminals) return fail(AppError::internal("Terminal manager not initialized"));
  return terminals;
}

// Spawns of one terminal id run one at a time: the check for a running
// terminal, the token issued for its agent and the start belong together,
// so that a second start never replaces the token of an agent that runs.
runtime::KeyedMutex<std::string>& spawn_locks() {
  static runtime::KeyedMutex<std::string> locks;
  return locks;
}

// Every terminal of a closed session is read-only: the test is made on the
// session the terminal id names, so shells of the session are refused too.
bool terminal_session_read_only(const AppState& state, std::string_view terminal_id) {
  auto sessions = state.sessions();
  return sessions && session_registry::is_session_read_only(*sessions, terminal::base_session_id(terminal_id));
}

std::optional<agents::AgentSessionInfo> session_info(AppState& state, std::string_view session_id) {
  auto sessions = state.sessions();
  if (!sessions) return std::nullopt;
  auto record = sessions->get_session_state(session_id);
  if (!record) return std::nullopt;
  // A review of a fork's pull request stands on code from outside the
  // project, which the project's consent does not cover.
  const bool code_allowed = !session_registry::reviews_fork_pull_request(*record) &&
                            session_registry::DbProjectConsent(state.shared_db())
                                .granted(record->project_id, environments::ConsentAction::startup_commands);
  agents::AgentSessionInfo info{record->pr_number, record->pr_state, record->branch_name, record->base_branch,
                                code_allowed};
  if (record->assigned_port && *record->assigned_port > 0 && *record->assigned_port <= 65535) {
    info.port = static_cast<std::uint16_t>(*record->assigned_port);
  }
  if (record->subdomain && !record->subdomain->empty()) {
    info.url = domains::served_session_url(*record->subdomain);
  }
  return info;
}

// The agent CLI's session id of the terminal's session or guest agent, as
// its checkpoints know it. A terminal of no stored session has none.
std::optional<std::string> agent_cli_session_id(AppState& state, std::string_view terminal_id,
                                                std::string_view agent_type) {
  auto sessions = state.sessions();
  if (!sessions) return std::nullopt;
  const std::string_view base = terminal::base_session_id(terminal_id);
  if (base == terminal_id) {
    auto record = sessions->get_session_state(base);
    if (!record) return std::nullopt;
    const std::string short_id = ids::short_sid_for(base);
    return agents::cli_session_id_for({record->agent_type, record->cli_session_id, base, short_id}, agent_type);
  }
  auto db = sessions->try_database();
  if (!db) return std::nullopt;
  auto guests = db::fetch_guest_agents(*db->pool, base);
  if (!guests) return std::nullopt;
  const auto guest = std::ranges::find(*guests, terminal_id, &db::GuestAgentRow::pty_key);
  if (guest == guests->end()) return std::nullopt;
  return agents::cli_session_id_for({guest->agent_type, guest->cli_session_id, base, guest->pty_key}, agent_type);
}

// Asking the folder's mise and direnv for their variables runs its
// configuration files: only as far as the consent of the project of the
// terminal's session covers them (a terminal of no session has none).
environments::ConfigConsent version_manager_consent(AppState& state, std::string_view terminal_id) {
  environments::ConfigConsent consent;
  auto sessions = state.sessions();
  if (!sessions) return consent;
  auto record = sessions->get_session_state(terminal::base_session_id(terminal_id));
  if (!record) return consent;
  // A fork's pull request under review: its mise and direnv files are not
  // the project's, and no consent of the project trusts them.
  if (session_registry::reviews_fork_pull_request(*record)) return consent;
  consent.consent = std::make_shared<session_registry::DbProjectConsent>(state.shared_db());
  consent.project_id = record->project_id;
  return consent;
}

// A terminal starts only in a session that is open. A session that was
// deleted or closed has left the registry but keeps its row: a start that
// waited for its turn while the session ended must not start in it. A
// terminal id that names no stored session (a plain terminal) is let be.
Result<void> require_open_session(const AppState& state, std::string_view terminal_id) {
  auto sessions = state.sessions();
  if (!sessions) return {};
  const std::string_view id = terminal::base_session_id(terminal_id);
  if (sessions->get_session_state(id)) return {};
  auto db = sessions->try_database();
  if (!db) return {};
  auto deleted = db->pool->fetch_optional("SELECT deleted_at IS NOT NULL AS deleted FROM sessions_v2 WHERE id = ?",
                                          {std::string(id)}, [](db::Row& r) { return r.int64("deleted") != 0; });
  if (!deleted) return fail(deleted.error());
  if (!*deleted) return {};
  return fail(AppError::invalid_operation(fmt::format("Session {} was {}: no terminal starts in it", id,
                                                      **deleted ? "deleted" : "closed")));
}

// No agent starts in a quarantined session (is_session_quarantined): its
// work would land on a branch no session may use, and publish, pull request
// and merge refuse it afterwards. Its shells are the user's and start. The
// web remote's starts come here too.
Result<void> refuse_agent_in_quarantined_session(const AppState& state, std::string_view terminal_id) {
  if (!agents::is_agent_terminal(terminal_id)) return {};
  auto sessions = state.sessions();
  if (!sessions) return {};
  const std::string_view id = terminal::base_session_id(terminal_id);
  auto record = sessions->get_session_state(id);
  if (!record || !session_registry::is_session_quarantined(sessions->db_slot(), *record)) return {};
  return fail(AppError::invalid_operation(fmt::format(
      "Session {} is quarantined: its branch '{}' is one no session may use (the project's development or "
      "production branch, or the program's own), so no agent starts in it. Remove it with the safe delete, "
      "which keeps the branch.",
      id, record->branch_name.value_or(""))));
}

// The session's substrate metadata names the kind too (what a fork, another
// device and the session list read as the session's agent). Best effort: the
// row and the registry are the truth here, and a session without metadata
// has nothing to change.
void record_agent_kind_in_meta(const db::DbHandle& db, const db::SessionRecord& record, std::string_view agent_type,
                               std::string_view cli_session_id) {
  auto log = logging::logger("quaverlin_lib::pty");
  auto project = db::fetch_project(*db.pool, record.project_id);
  if (!project || project->path.empty()) {
    log->debug("pty_spawn: no substrate metadata to update for session {}: no project repository", record.id);
    return;
  }
  auto written = substrate::update_session_meta_agent(project->path, session_registry::session_short_id(record.id),
                                                      agent_type, cli_session_id);
  if (!written && written.error().kind != substrate::SessionMetaError::Kind::not_found) {
    log->warn("pty_spawn: the substrate metadata of session {} still names {}: {}", record.id, record.agent_type,
              written.error().message);
  }
}

// A session's own agent started as another kind than the session's (the user
// picked another agent when theirs would not start) is the session's agent
// from then on: its row and its substrate metadata name that kind, its row
// that kind's configuration, and both a conversation id made for that kind,
// which its checkpoints, its forks, its restores and its next start all take.
// True when the kind changed.
Result<bool> adopt_agent_kind(AppState& state, std::string_view session_id,
                              const std::optional<std::string>& agent_type) {
  if (!agent_type || agent_type->empty() || *agent_type == "unknown") return false;
  auto sessions = state.sessions();
  if (!sessions) return false;
  const auto record = sessions->get_session_state(session_id);
  if (!record || record->agent_type == *agent_type) return false;
  auto db = sessions->database();
  if (!db) return fail(db.error());
  const std::string cli_id = session_registry::new_cli_session_id(*agent_type, session_id);
  auto config_id = db::set_session_agent_kind(*db, session_id, *agent_type, cli_id);
  if (!config_id) return fail(config_id.error());
  sessions->update_session(session_id, [&](db::SessionRecord& r) {
    r.agent_type = *agent_type;
    r.agent_config_id = *config_id;
    r.cli_session_id = cli_id;
  });
  record_agent_kind_in_meta(*db, *record, *agent_type, cli_id);
  logging::logger("quaverlin_lib::pty")
      ->info("pty_spawn: session {} now runs {} (it ran {}), in conversation {}", session_id, *agent_type,
             record->agent_type, cli_id);
  return true;
}

// A saved history that cannot be read only means the agent starts afresh.
std::optional<std::string> saved_agent_history(const std::string& worktree) {
  auto read = substrate::checkpoint::read_agent_history_state(worktree);
  if (!read) {
    logging::logger("quaverlin_lib::pty")->warn("failed to load agent history for {}: {}", worktree, read.error().text());
    return std::nullopt;
  }
  return std::move(*read);
}

// The last start of each session's agent (its own token left out), so that
// the agent can be started again as it was after its terminal was stopped
// under it. Forgotten when the terminal is closed on purpose.
class AgentStarts {
 public:
  void remember(agents::PtySpawnArgs args) {
    if (args.env) args.env->erase(std::string(mcp_auth::kTokenEnvVar));
    std::lock_guard lock(mutex_);
    by_session_.insert_or_assign(args.session_id, std::move(args));
  }
  void forget(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    if (auto it = by_session_.find(session_id); it != by_session_.end()) by_session_.erase(it);
  }
  std::optional<agents::PtySpawnArgs> find(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    auto it = by_session_.find(session_id);
    if (it == by_session_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, agents::PtySpawnArgs, std::less<>> by_session_;
};

AgentStarts& agent_starts() {
  static AgentStarts starts;
  return starts;
}

// The folders Gemini CLI starts of each session entered as trusted, so
// that they go with the session.
class GeminiTrusted {
 public:
  void note(std::string_view session_id, std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    by_session_[std::string(session_id)].insert(std::move(folder));
  }
  std::set<std::filesystem::path> take(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    auto it = by_session_.find(session_id);
    if (it == by_session_.end()) return {};
    auto folders = std::move(it->second);
    by_session_.erase(it);
    return folders;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::filesystem::path>, std::less<>> by_session_;
};

GeminiTrusted& gemini_trusted() {
  static GeminiTrusted trusted;
  return trusted;
}

// A session that goes takes its worktree out of Gemini CLI's trusted
// folders: left there, it would have Gemini trust whatever a later session
// or checkout puts in that folder. Its own worktree folder goes whether or
// not this run entered it (an earlier run may have).
void withdraw_gemini_trust(std::string_view session_id) {
  auto folders = gemini_trusted().take(session_id);
  folders.insert(substrate::worktree::session_worktree_dir(paths::quaverlin_home_dir(),
                                                           session_registry::session_short_id(session_id)));
  for (const auto& folder : folders) {
    if (auto untrusted = agent_configs::untrust_gemini_folder(folder); !untrusted) {
      logging::logger("quaverlin_lib::pty")
          ->warn("Gemini CLI's trusted folders still name {}: {}", folder.string(), untrusted.error().display());
    }
  }
}

std::optional<std::string> saved_codex_history(const std::string& worktree, std::string_view cli_session_id,
                                               const std::string& cwd) {
  auto history = saved_agent_history(worktree);
  if (!history) return std::nullopt;
  auto normalized = agents::normalize_codex_history(*history, cli_session_id, cwd);
  if (!normalized) {
    logging::logger("quaverlin_lib::pty")->warn("failed to load agent history for {}: {}", worktree, normalized.error());
    return std::nullopt;
  }
  return std::move(*normalized);
}

// A terminal starts only in a registered project or a session worktree, as
// every other folder a client names: the folder is resolved (links, "..")
// and the resolved form is what the terminal gets. A blank folder is left to
// the agent start, which refuses it with its own explanation.
Result<void> confine_spawn_folder(AppState& state, std::string& folder) {
  if (folder.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  auto confined = commands::confine_repository_path(state, folder);
  if (!confined) return fail(confined.error());
  folder = std::move(*confined);
  return {};
}

Result<std::string> pty_spawn(AppState& state, std::string session_id, std::string command,
                              std::vector<std::string> args, std::string cwd, std::optional<agents::EnvMap> env,
                              std::uint16_t cols, std::uint16_t rows, std::optional<std::string> agent_type,
                              std::optional<std::string> worktree_path, std::optional<bool> sandboxed) {
  auto terminals = terminals_of(state);
  if (!terminals) return fail(terminals.error());
  if (auto confined = confine_spawn_folder(state, cwd); !confined) return fail(confined.error());
  if (worktree_path) {
    if (auto confined = confine_spawn_folder(state, *worktree_path); !confined) return fail(confined.error());
  }

  agents::AgentStartContext context;
  context.ptys = terminals->get();
  context.app = &state.events();
  if (const auto data_dir = state.data_dir(); !data_dir.empty()) context.data_dir = data_dir;
  context.session_info = [&state](std::string_view id) { return session_info(state, id); };
  // The tools the folder pins with its version managers (their output only:
  // trusting a configuration is left to the consented set-up).
  context.version_manager_env = [&state, terminal_id = session_id](const std::string& folder) {
    return environments::resolve_version_manager_env(environments::shared_version_manager_cache(), folder,
                                                      version_manager_consent(state, terminal_id))
        .vars;
  };
  // The agent's saved history goes back into the agent's own store before a
  // resumed start (see spawn_session_pty). The worktree saves the history of
  // the session's own agent alone: a guest agent starts in a conversation of
  // its own (its earlier one, which its CLI still keeps, or a new one), never
  // in a copy of the session agent's.
  const bool own_agent = terminal::base_session_id(session_id) == session_id;
  if (own_agent) {
    const std::string history_folder = worktree_path.value_or(cwd);
    context.claude_history = [history_folder](std::string_view, std::string_view) {
      return saved_agent_history(history_folder);
    };
    context.opencode_history = context.claude_history;
    context.codex_history = [history_folder, cwd](std::string_view, std::string_view cli_session_id) {
      return saved_codex_history(history_folder, cli_session_id, cwd);
    };
  }
  context.cli_session_id = [&state](std::string_view id, std::string_view type) {
    return agent_cli_session_id(state, id, type);
  };
  context.session_read_only = [&state](std::string_view id) { return terminal_session_read_only(state, id); };
  context.trust_gemini_worktree = [base = std::string(terminal::base_session_id(session_id))](
                                      const std::filesystem::path& worktree) {
    gemini_trusted().note(base, worktree);
    if (auto trusted = agent_configs::trust_gemini_folder(worktree); !trusted) {
      logging::logger("quaverlin_lib::pty")
          ->warn("Gemini CLI's trusted folders were not written for {}: {}", worktree.string(),
                 trusted.error().display());
    }
  };
  context.sandbox_wrap = [&state](std::string_view id, std::string_view agent_type, const std::filesystem::path& worktree,
                                  terminal::PtyCommand command) {
    return wrap_in_sandbox(state, id, agent_type, worktree, std::move(command));
  };

  // Every agent of a session made sandboxed (its own and its guests) stays
  // in the sandbox whatever a start asks for: the front end's starts name no
  // sandbox of their own. Its shells are the user's and start as asked.
  const std::string base(terminal::base_session_id(session_id));
  const bool agent_terminal = agents::is_agent_terminal(session_id);
  if (agent_terminal) {
    if (auto sessions = state.sessions()) {
      if (auto record = sessions->get_session_state(base); record && record->sandboxed) sandboxed = true;
    }
  }
  agents::PtySpawnArgs spawn{std::move(session_id), std::move(command), std::move(args), std::move(cwd),
                             std::move(env), cols, rows, std::move(agent_type), std::move(worktree_path), sandboxed};

  // A shell or guest agent starts in its session's turn as well as in its
  // own (the session's taken first, always, so that no two starts each hold
  // a turn the other waits for): the session's end, which takes the
  // session's turn, waits for the start, and a start after it finds the
  // session gone.
  std::optional<runtime::KeyedMutex<std::string>::Guard> session_turn;
  if (!own_agent) session_turn.emplace(wait_for_spawn_turn(base));
  auto guard = wait_for_spawn_turn(spawn.session_id);
  if (auto open = require_open_session(state, spawn.session_id); !open) return fail(open.error());
  if (auto allowed = refuse_agent_in_quarantined_session(state, spawn.session_id); !allowed) {
    return fail(allowed.error());
  }
  // An agent that ended by itself stays registered (for its output) until
  // a new start replaces it; that start is a new agent and gets a token of
  // its own, the old one having been given back at its end.
  if (agent_terminal && (*terminals)->has_exited(spawn.session_id)) {
    if (auto killed = (*terminals)->kill(spawn.session_id); !killed) return fail(killed.error());
  }
  // The history saved for the session's earlier kind is not the new agent's.
  if (own_agent && !(*terminals)->contains(spawn.session_id)) {
    auto adopted = adopt_agent_kind(state, spawn.session_id, spawn.agent_type);
    if (!adopted) return fail(adopted.error());
    if (*adopted) {
      context.claude_history = nullptr;
      context.codex_history = nullptr;
      context.opencode_history = nullptr;
    }
  }
  // Each agent of a session (its own, named by the session id, and each
  // guest) gets an MCP token of its own under its terminal id, which speaks
  // for the session; shells of the session get none.
  const bool issue_token = agent_terminal && !(*terminals)->contains(spawn.session_id);
  std::optional<agents::PtySpawnArgs> start;
  std::string token;
  if (issue_token) {
    if (own_agent) start = spawn;
    token = mcp_auth::session_tokens().issue(spawn.session_id);
    if (!spawn.env) spawn.env.emplace();
    (*spawn.env)[std::string(mcp_auth::kTokenEnvVar)] = token;
  }
  auto outcome = agents::spawn_session_pty(context, spawn);
  // A session closed or deleted while its shell started (its end waits for
  // this turn) has no terminal started in it: the shell goes at once, and the
  // start is answered as one made after the session's end.
  if (outcome && !own_agent) {
    if (auto open = require_open_session(state, spawn.session_id); !open) {
      (void)(*terminals)->kill(spawn.session_id);
      outcome = fail(open.error());
    }
  }
  if (!outcome) {
    if (issue_token) mcp_auth::session_tokens().revoke(spawn.session_id, token);
    unregister_sandbox_session(spawn.session_id);
    return fail(outcome.error());
  }
  if (start && *outcome == agents::PtySpawnOutcome::spawned) agent_starts().remember(std::move(*start));
  return std::string(agents::outcome_name(*outcome));
}

// The bytes come as the request's binary frame over the web remote, or as
// the argument's array of byte values over the window's bridge.
Result<void> pty_write(AppState& state, std::string session_id, commands::SentBytes data,
                       std::optional<bool> submitted) {
  auto terminals = terminals_of(state);
  if (!terminals) return fail(terminals.error());
  if (auto open = refuse_input_to_closed_session(state, session_id); !open) return open;
  return (*terminals)->write(session_id, data.bytes(), submitted.value_or(false));
}

Result<void> pty_resize(AppState& state, std::string session_id, std::uint16_t cols, std::uint16_t rows) {
  auto terminals = terminals_of(state);
  if (!terminals) return fail(terminals.error());
  return (*terminals)->resize(session_id, cols, rows);
}

Result<void> pty_kill(AppState& state, std::string session_id) {
  auto terminals = terminals_of(state);
  if (!terminals) return fail(terminals.error());
  // A start under way is waited for (in the turns it holds, taken in its
  // order), then stopped with the rest: stopped beside it, the start would
  // go on to run the program the user closed, with no tab to show it.
  const std::string base(terminal::base_session_id(session_id));
  std::optional<runtime::KeyedMutex<std::string>::Guard> session_turn;
  if (base != session_id) session_turn.emplace(wait_for_spawn_turn(base));
  const auto turn = wait_for_spawn_turn(session_id);
  agent_starts().forget(session_id);
  unregister_sandbox_session(session_id);
  return (*terminals)->kill(session_id);
}

std::optional<std::string> pty_get_state(AppState& state, std::string session_id) {
  auto terminals = state.terminals();
  if (!terminals) return std::nullopt;
  return terminal::reported_agent_state(*terminals, session_id);
}

void pty_signal_user_typing(AppState& state, std::string session_id) {
  if (auto terminals = state.terminals()) terminals->note_user_typing(session_id);
}

Result<Bytes> pty_get_scrollback(AppState& state, std::string session_id) {
  return load_terminal_scrollback(state, session_id);
}

Result<ScrollbackAtOffset> pty_get_scrollback_at_offset(AppState& state, std::string session_id,
                                                       std::optional<std::uint64_t> run,
                                                       std::optional<std::uint64_t> since) {
  std::optional<StreamPlace> place;
  if (run && since) place = StreamPlace{*run, *since};
  return load_terminal_scrollback_at_offset(state, session_id, place);
}

}  // namespace

runtime::KeyedMutex<std::string>::Guard wait_for_spawn_turn(std::string_view terminal_id) {
  return spawn_locks().lock(std::string(terminal_id));
}

std::size_t spawn_turn_waiters(std::string_view terminal_id) {
  return spawn_locks().waiting(std::string(terminal_id));
}

std::size_t stop_session_terminals(AppState& state, std::string_view session_id) {
  // Every sandboxed terminal of the session goes as pty_kill takes one: its
  // guests' too, whose registrations and settings copies would otherwise
  // outlive them.
  unregister_sandbox_session(session_id);
  for (const auto& terminal_id : sandboxed_terminals_of(session_id)) unregister_sandbox_session(terminal_id);
  auto terminals = state.terminals();
  if (!terminals) return 0;
  return terminals->kill_session_terminals(std::string(session_id));
}

void end_session_terminals(AppState& state, std::string_view session_id) {
  // A guest's start holds the session's turn, so none is registering while
  // the session's terminals stop.
  const auto turn = wait_for_spawn_turn(session_id);
  agent_starts().forget(session_id);
  (void)stop_session_terminals(state, session_id);
  withdraw_gemini_trust(session_id);
}

void give_back_agent_token(const terminal::EndedTerminal& ended) {
  if (!agents::is_agent_terminal(ended.id)) return;
  const auto token = ended.environment.find(std::string(mcp_auth::kTokenEnvVar));
  if (token != ended.environment.end()) mcp_auth::session_tokens().revoke(ended.id, token->second);
}

void agent_terminal_ended(const terminal::EndedTerminal& ended) {
  give_back_agent_token(ended);
  take_sandboxed_objects(ended.id);
}

Result<std::string> restart_session_agent(AppState& state, std::string_view session_id) {
  auto start = agent_starts().find(session_id);
  if (!start) {
    return fail(AppError::not_found(fmt::format("No agent of session {} was started to start again", session_id)));
  }
  return pty_spawn(state, start->session_id, start->command, start->args, start->cwd, start->env, start->cols,
                   start->rows, start->agent_type, start->worktree_path, start->sandboxed);
}

void register_pty_commands(commands::CommandTable& table) {
  table.add(commands::command("pty_spawn", &pty_spawn, arg<std::string>("session_id"), arg<std::string>("command"),
                              arg<std::vector<std::string>>("args"), arg<std::string>("cwd"),
                              optional_arg<agents::EnvMap>("env"), arg<std::uint16_t>("cols"),
                              arg<std::uint16_t>("rows"), optional_arg<std::string>("agent_type"),
                              optional_arg<std::string>("worktree_path"), optional_arg<bool>("sandboxed")));
  auto write = commands::command("pty_write", &pty_write, arg<std::string>("session_id"),
                                 arg<commands::SentBytes>("data"), optional_arg<bool>("submitted"));
  // A keystroke: the terminal takes it or keeps it for its program, never
  // waiting. A submitted line also stores the session's counters, and a
  // large paste is read slowly: those go to a worker.
  write.answers_at_once = [](const json::Value& params, std::optional<std::size_t> sent_bytes) {
    const json::Value* data = commands::find_remote_param(params, "data");
    const json::Value* submitted = commands::find_remote_param(params, "submitted");
    const bool keystroke = sent_bytes ? *sent_bytes <= kKeystrokeBytes
                                      : data != nullptr && data->is_array() && data->as_array().size() <= kKeystrokeBytes;
    return keystroke && (submitted == nullptr || !submitted->is_bool() || !submitted->as_bool());
  };
  table.add(std::move(write));
  table.add(commands::command("pty_resize", &pty_resize, arg<std::string>("session_id"), arg<std::uint16_t>("cols"),
                              arg<std::uint16_t>("rows")));
  table.add(commands::command("pty_kill", &pty_kill, arg<std::string>("session_id")));
  table.add(commands::command("pty_get_state", &pty_get_state, arg<std::string>("session_id")));
  table.add(commands::command("pty_signal_user_typing", &pty_signal_user_typing, arg<std::string>("session_id")));
  table.add(commands::command("pty_get_scrollback", &pty_get_scrollback, arg<std::string>("session_id")));
  table.add(commands::command("pty_get_scrollback_at_offset", &pty_get_scrollback_at_offset,
                              arg<std::string>("session_id"), optional_arg<std::uint64_t>("run"),
                              optional_arg<std::uint64_t>("since")));
}

Result<void> refuse_input_to_closed_session(const AppState& state, std::string_view terminal_id) {
  if (terminal_session_read_only(state, terminal_id)) {
    return fail(AppError::invalid_operation("This session is read-only: its pull request was merged or closed."));
  }
  return {};
}

}  // namespace quaverlin::terminal_commands
