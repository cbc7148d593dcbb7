#include "agents/agent_start.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "agents/history_kind.hpp"
#include "agents/opencode_session.hpp"
#include "agents/session_agent_settings.hpp"
#include "agents/session_instructions.hpp"
#include "db/cli_session_ids.hpp"
#include "db/session_state.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "logging/logger.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/terminal_id.hpp"

namespace quaverlin::agents {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty"); }

std::string_view trim_ascii(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(fmt::format("{:?}", item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// A saved history another kind of agent wrote (the session changed its agent
// after it was saved, and a restore or a fork brought it back) is not given
// to this one, which starts without it.
std::optional<std::string> own_kind_history(std::string_view agent_type, std::string_view terminal_id,
                                            std::optional<std::string> history) {
  if (!history || !history_of_another_kind(agent_type, *history)) return history;
  log()->warn("pty_spawn: the saved agent history of {} is not one {} wrote; the agent starts without it",
              terminal_id, agent_type);
  return std::nullopt;
}

// Whether the arguments start the CLI's interactive conversation without
// choosing one themselves: a one-shot run (-p, exec, run), a subcommand, a
// picker or "the last one", help and version leave theirs alone.
bool opens_unnamed_conversation(std::string_view agent_type, const std::vector<std::string>& args) {
  std::vector<std::string_view> words;
  if (agent_type == "claude-code") {
    words = {"-p", "--print", "-c", "--continue", "-r", "--resume", "--session-id", "--from-pr", "-v", "--version",
             "-h", "--help", "accept-program", "agents", "attach", "auth", "auto-mode", "doctor", "gateway", "import",
             "install", "logs", "mcp", "plugin", "plugins", "purge", "respawn", "rm", "setup-token", "stop", "kill",
             "ultrareview", "update", "upgrade"};
  } else if (agent_type == "codex") {
    words = {"-h", "--help", "-V", "--version", "agents", "exec", "e", "review", "login", "logout", "mcp", "plugin",
             "app-server", "remote-control", "completion", "update", "doctor", "sandbox", "debug", "resume", "queue",
             "archive", "delete", "migrate-rollouts", "migrate-nfs-db", "unarchive", "fork", "exec-server",
             "features", "help"};
  } else if (agent_type == "opencode") {
    words = {"-s", "--session", "-c", "--continue", "-h", "--help", "-v", "--version", "run", "serve", "web",
             "attach", "acp", "auth", "agent", "export", "import", "github", "mcp", "models", "stats", "upgrade",
             "uninstall", "session", "debug"};
  } else {
    return false;
  }
  return std::ranges::none_of(args, [&](const std::string& arg) {
    return std::ranges::any_of(words, [&](std::string_view word) {
      // "--resume=<id>" chooses as much as "--resume <id>".
      return arg == word || (word.starts_with("--") && arg.starts_with(word) && arg.size() > word.size() &&
                             arg[word.size()] == '=');
    });
  });
}

// OpenCode reads the session's own configuration (its project's MCP servers
// with this session's values) over its user-wide one, when there is one. A
// configuration file the user chose for it stays theirs.
void give_opencode_session_config(std::string_view session_id, EnvMap& env) {
  const std::filesystem::path file = session_opencode_config(session_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return;
  const char* own = std::getenv("OPENCODE_CONFIG");
  if (env.contains("OPENCODE_CONFIG") || (own != nullptr && *own != '\0')) {
    log()->info("pty_spawn: OpenCode keeps the OPENCODE_CONFIG it was given; the project's MCP servers in {} do "
                "not reach it",
                file.string());
    return;
  }
  env["OPENCODE_CONFIG"] = file.string();
}

// One of a session's shells ("<session>::shell:<n>").
bool is_shell_terminal(std::string_view terminal_id) {
  const std::string_view base = terminal::base_session_id(terminal_id);
  return terminal_id.substr(base.size()).starts_with("::shell:");
}

}  // namespace

bool is_agent_terminal(std::string_view terminal_id) {
  const std::string_view base = terminal::base_session_id(terminal_id);
  if (base == terminal_id) return true;
  const std::string_view rest = terminal_id.substr(base.size());
  return rest.starts_with("::guest:") && rest.find("::shell:") == std::string_view::npos &&
         rest.find(":path:") == std::string_view::npos;
}

std::string_view outcome_name(PtySpawnOutcome outcome) {
  return outcome == PtySpawnOutcome::spawned ? "spawned" : "already_attached";
}

EnvMap agent_context_env(std::string_view terminal_id, std::string_view agent_type,
                         const std::optional<AgentSessionInfo>& session, const std::string& cwd, bool sandboxed) {
  const std::string_view base = terminal::base_session_id(terminal_id);
  const std::string short_id = db::is_short_sid(base) ? std::string{base} : db::derive_short_sid(base);
  EnvMap env;
  env["QUAVERLIN_SESSION_ID"] = short_id;
  if (!agent_type.empty() && agent_type != "unknown") env["QUAVERLIN_AGENT_TYPE"] = std::string{agent_type};
  if (session && session->branch_name && !session->branch_name->empty()) {
    env["QUAVERLIN_BRANCH"] = *session->branch_name;
  }
  if (session && session->base_branch && !session->base_branch->empty()) {
    env["QUAVERLIN_BASE_BRANCH"] = *session->base_branch;
  }
  if (session && session->pr_number) env["QUAVERLIN_PR_NUMBER"] = std::to_string(*session->pr_number);
  if (session && session->port) env["PORT"] = std::to_string(*session->port);
  // The filter a sandboxed agent goes through opens the session's port on
  // loopback to it, and never the local HTTPS proxy, which serves every
  // session's app.
  if (session && session->url && !sandboxed) env["SESSION_URL"] = *session->url;
  if (session && session->url && sandboxed && session->port) {
    env["SESSION_URL"] = fmt::format("http://localhost:{}", *session->port);
  }
  const bool review = session && session->pr_number && session->pr_state == "open" && is_review_worktree(cwd, short_id);
  env["QUAVERLIN_MODE"] = review ? "review" : "session";
  if (auto line = read_worktree_line_id(cwd)) env["QUAVERLIN_LINE_ID"] = *line;
  // Gemini CLI disables every MCP server, ours too, in a folder it does not
  // trust, and trusting one lets the repository's own .gemini settings start
  // programs: the worktree is trusted exactly when the project's code may run.
  // Said either way for a session's terminal: the variable wins over
  // Gemini's trusted-folders file, which still names a worktree entered while
  // the code was allowed (or a parent folder the user trusted in Gemini's own
  // dialog), and over what the start's caller set.
  if (agent_type == "gemini-cli" && session) {
    env["GEMINI_CLI_TRUST_WORKSPACE"] = session->code_allowed ? "true" : "false";
  }
  return env;
}

namespace {

std::optional<std::int64_t> to_stored(std::optional<std::uint64_t> count) {
  if (!count) return std::nullopt;
  return static_cast<std::int64_t>(*count);
}

std::optional<std::uint64_t> from_stored(std::optional<std::int64_t> count) {
  if (!count || *count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

std::optional<db::DbHandle> open_handle(const db::DbSlot* slot) {
  if (slot == nullptr) return std::nullopt;
  return slot->try_get();
}

void persist_continuity_snapshot(const std::optional<db::DbHandle>& db, std::string_view terminal_id,
                                 const terminal::TurnCounters& counters) {
  if (!db) return;
  const std::string_view session = terminal::base_session_id(terminal_id);
  auto written = db::write_session_turn_counters(*db, session, to_stored(counters.agent_turn_seq),
                                                 to_stored(counters.command_seq));
  if (!written) {
    logging::logger("quaverlin_lib")
        ->warn("Failed to persist continuity snapshot for session {}: {}", session, written.error().text());
  }
}

}  // namespace

terminal::PtyManagerHooks agent_pty_hooks(const db::DbSlot* db) {
  terminal::PtyManagerHooks hooks;
  hooks.read_turn_counters = [db](std::string_view session_id) {
    terminal::TurnCounters counters;
    if (db == nullptr) return counters;
    const auto handle = db->try_get();
    if (!handle) return counters;
    auto row = db::fetch_session_transactional_state(*handle->pool, session_id);
    if (row && *row) {
      counters.agent_turn_seq = from_stored((*row)->agent_turn_seq);
      counters.command_seq = from_stored((*row)->command_seq);
    }
    return counters;
  };
  hooks.persist_continuity_snapshot = [db](std::string_view terminal_id, const terminal::TurnCounters& counters) {
    persist_continuity_snapshot(open_handle(db), terminal_id, counters);
  };
  // A finished turn is stored in the background: the output reader never
  // waits for the database. The thread holds its own share of the handle.
  // Where no thread can be started (the machine's task limit is reached),
  // the reader stores it itself rather than end the program.
  hooks.record_agent_turn = [db](std::string_view terminal_id, const terminal::TurnCounters& counters) {
    auto handle = open_handle(db);
    try {
      std::thread([handle, id = std::string{terminal_id}, counters] {
        persist_continuity_snapshot(handle, id, counters);
      }).detach();
    } catch (const std::system_error& error) {
      log()->warn("No thread to store the turn of {} ({}): stored while reading", terminal_id, error.what());
      persist_continuity_snapshot(handle, terminal_id, counters);
    }
  };
  hooks.repair_codex_config = repair_codex_config;
  return hooks;
}

Result<PtySpawnOutcome> spawn_session_pty(const AgentStartContext& context, const PtySpawnArgs& args) {
  if (context.ptys == nullptr) return fail(AppError::internal("Terminal manager not initialized"));
  if (context.ptys->contains(args.session_id)) {
    // An agent that exited stays registered for its output; a new start
    // replaces it (its scroll-back is kept as every ended terminal's is).
    if (!context.ptys->has_exited(args.session_id)) return PtySpawnOutcome::already_attached;
    log()->info("pty_spawn: session {} had exited; starting it again", args.session_id);
    if (auto killed = context.ptys->kill(args.session_id); !killed) return fail(killed.error());
  }
  const std::string_view base = terminal::base_session_id(args.session_id);
  std::optional<AgentSessionInfo> session;
  if (context.session_info) session = context.session_info(base);

  const std::string_view trimmed = trim_ascii(args.cwd);
  if (trimmed.empty()) {
    return fail(AppError::invalid_operation(
        "Cannot start the agent: the session has no working directory. Reattach the session from the picker, or "
        "recreate it. (Refusing to spawn with an empty cwd would silently default to your home folder.)"));
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(trimmed), ec)) {
    return fail(AppError::invalid_operation(fmt::format(
        "Cannot start the agent: the session's working directory does not exist on disk ({}). The session worktree "
        "is broken; recreate the session to recover.",
        trimmed)));
  }

  if (context.session_read_only && context.session_read_only(base)) {
    return fail(AppError::invalid_operation(
        "This session is read-only: its pull request was merged or closed and the branch is no longer available."));
  }

  // A session's shell is one whatever its start calls it: a start that names
  // no type gets the shell's start file too, which puts the git shim first
  // again after the user's own ~/.bashrc.
  const bool untyped_shell = (!args.agent_type || args.agent_type->empty()) && is_shell_terminal(args.session_id);
  const std::string agent_type = untyped_shell ? "shell" : args.agent_type.value_or("unknown");
  const bool sandboxed = args.sandboxed.value_or(false);
  std::vector<std::string> argv = args.args;
  if (agent_type == "codex") {
    // Codex may only write where it is told to; git work in a worktree also
    // writes its git folder and the project's repository.
    const std::string folder = args.worktree_path.value_or(args.cwd);
    for (auto& extra : codex_writable_root_args(std::filesystem::path(folder), argv)) argv.push_back(std::move(extra));
  }
  log()->info("pty_spawn: session={}, cmd={} {}, cwd={}, {}x{}, sandboxed={}", args.session_id, args.command,
              quoted_list(argv), args.cwd, args.cols, args.rows, sandboxed);

  // The caller's variables win over the version managers'.
  std::optional<EnvMap> env = args.env;
  if (context.version_manager_env) {
    EnvMap managed = context.version_manager_env(args.cwd);
    if (!managed.empty()) {
      log()->info("Injecting {} version manager env vars into PTY session {}", managed.size(), args.session_id);
      if (args.env) {
        for (const auto& [name, value] : *args.env) managed[name] = value;
      }
      env = std::move(managed);
    }
  }
  const EnvMap context_env = agent_context_env(args.session_id, agent_type, session, args.cwd, sandboxed);
  if (const auto trust = context_env.find("GEMINI_CLI_TRUST_WORKSPACE");
      trust != context_env.end() && trust->second == "true" && context.trust_gemini_worktree) {
    context.trust_gemini_worktree(args.worktree_path.value_or(args.cwd));
  }
  if (!env) env.emplace();
  for (const auto& [name, value] : context_env) (*env)[name] = value;
  if (agent_type == "opencode") give_opencode_session_config(base, *env);
  if (agent_type == "claude-code") {
    argv.push_back("--append-system-prompt");
    argv.push_back(session_instructions(context_env.at("QUAVERLIN_MODE") != "review"));
  }

  // Whether the machine can sandbox is the wrapper's to say; a start given
  // none has no way to confine the agent and must not run it unconfined.
  if (sandboxed && !context.sandbox_wrap) {
    return fail(AppError::internal(
        "Sandbox not available on this platform: this start has no sandbox to confine the agent in"));
  }

  // An agent whose arguments name no conversation of its own is started in
  // the session's, named on its command line once that exists for it.
  std::optional<std::string> cli_id = cli_session_id_from_args(agent_type, argv);
  std::optional<std::string> own_id;
  if (!cli_id && context.cli_session_id && is_agent_terminal(args.session_id) &&
      opens_unnamed_conversation(agent_type, args.args)) {
    own_id = context.cli_session_id(args.session_id, agent_type);
    if (own_id && own_id->empty()) own_id.reset();
    cli_id = own_id;
  }
  std::vector<std::string> conversation_args;

  // Codex resumes its own conversation from files it keeps; they are put in
  // place first. A failure is logged and the agent starts anyway, in a new
  // conversation when the id was not the user's.
  if (agent_type == "codex" && cli_id) {
    std::optional<std::string> history;
    if (context.codex_history) {
      history = own_kind_history(agent_type, args.session_id, context.codex_history(base, *cli_id));
    }
    if (!history) history = build_empty_codex_history(*cli_id, args.cwd);
    if (auto failed = prepare_codex_session(*cli_id, args.cwd, *history)) {
      log()->warn("failed to prepare Codex session {}: {}", *cli_id, *failed);
    } else if (own_id) {
      conversation_args = {"resume", *own_id};
    }
  }

  // OpenCode is made to know the conversation first: the stored one (which
  // may be another session's, when this one was forked from it) taken over
  // under this session's id, else an empty one. It is started in it only
  // once OpenCode knows it: told of an id it does not know, it ends at once.
  if (agent_type == "opencode" && cli_id) {
    bool exists = opencode_session_exists(*cli_id);
    if (!exists) {
      std::optional<std::string> history;
      if (context.opencode_history) {
        if (auto stored = own_kind_history(agent_type, args.session_id, context.opencode_history(base, *cli_id))) {
          auto normalized = normalize_opencode_history(*stored, *cli_id, args.cwd);
          if (normalized) {
            history = std::move(*normalized);
          } else {
            log()->warn("failed to prepare OpenCode session {}: {}; it starts empty", *cli_id, normalized.error());
          }
        }
      }
      auto failed = history ? import_opencode_session(*history, args.cwd) : seed_opencode_session(*cli_id, args.cwd);
      if (!failed && !opencode_session_exists(*cli_id)) failed = "OpenCode does not know the session after the import";
      if (failed) log()->warn("failed to prepare OpenCode session {}: {}", *cli_id, *failed);
      exists = !failed;
    }
    if (own_id && exists) conversation_args = {"-s", *own_id};
  }
  if (agent_type == "claude-code" && cli_id) {
    if (context.claude_history) {
      if (auto history = own_kind_history(agent_type, args.session_id, context.claude_history(base, *cli_id))) {
        argv = prepare_claude_code_history(argv, *cli_id, args.cwd, *history);
      }
    }
    // Claude Code takes a new id with --session-id and refuses it once a
    // conversation of that id exists, which it then only resumes.
    if (own_id) {
      const auto log_file = claude_code_log_path(args.cwd, *own_id);
      std::error_code missing;
      const bool exists = log_file && std::filesystem::exists(*log_file, missing);
      conversation_args = {exists ? "--resume" : "--session-id", *own_id};
    }
  }
  // In front: Codex takes "resume" as its subcommand, before its options.
  if (!conversation_args.empty()) {
    log()->info("pty_spawn: session {} starts its agent with {}", args.session_id, quoted_list(conversation_args));
    argv.insert(argv.begin(), conversation_args.begin(), conversation_args.end());
  }

  AgentCommandRequest request;
  request.command = args.command;
  request.args = std::move(argv);
  request.cwd = args.cwd;
  request.agent_type = agent_type;
  request.env = std::move(env);
  request.worktree_path = args.worktree_path;
  request.shim_dir = context.shim_dir ? context.shim_dir() : std::nullopt;
  if (request.shim_dir) request.start_files = write_git_shim_rc_files(*request.shim_dir);
  if (context.tool_dirs) request.tool_dirs = context.tool_dirs();
  request.base_env = process_environment();

  terminal::PtySpawnRequest spawn;
  spawn.data_dir = context.data_dir;
  spawn.session_id = args.session_id;
  spawn.command = args.command;
  spawn.command_line = build_agent_command_line(request);
  if (sandboxed && context.sandbox_wrap) {
    const std::filesystem::path worktree(args.worktree_path.value_or(args.cwd));
    auto wrapped = context.sandbox_wrap(args.session_id, agent_type, worktree, std::move(spawn.command_line));
    if (!wrapped) return fail(wrapped.error());
    spawn.command_line = std::move(*wrapped);
  }
  spawn.agent_type = agent_type;
  spawn.worktree_path = args.worktree_path;
  spawn.size = {args.cols, args.rows};
  if (auto spawned = context.ptys->spawn(spawn); !spawned) return fail(spawned.error());

  // Views that did not make this call learn the state the detector starts in
  // (what pty_get_state and the session list say), not a made-up one.
  if (context.app != nullptr) {
    if (auto state = terminal::reported_agent_state(*context.ptys, args.session_id)) {
      events::emit_event(*context.app, events::names::session_state_changed,
                         events::payloads::SessionStateTextPayload{args.session_id, std::move(*state)});
    }
  }
  return PtySpawnOutcome::spawned;
}

}  // namespace quaverlin::agents
