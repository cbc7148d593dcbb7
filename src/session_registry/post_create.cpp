#include "session_registry/post_create.hpp"

#include <condition_variable>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "environments/version_manager_env.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "mcp_servers/stored_servers.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "platform/process_tag.hpp"
#include "projects/refs_fetch_lock.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/review_sessions.hpp"
#include "session_registry/tool_writes.hpp"
#include "skills_tool/skills_tool.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_registry {

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::post_create"); }

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

void report(const std::shared_ptr<events::EventEmitter>& app, const std::string& session_id,
            const environments::LogLine& line) {
  if (!app) return;
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(session_id));
  payload.insert_or_assign("log", line.to_json());
  app->emit_json("session:log", json::to_string(json::Value(std::move(payload))));
}

void report(const InitCommandsRun& run, const environments::LogLine& line) {
  if (run.keep_line) run.keep_line(line);
  report(run.app, run.session_id, line);
}

environments::LogLine exit_line(std::string_view command_name, std::string line) {
  return environments::LogLine{time::now_rfc3339(), "exit", std::string(command_name), std::move(line)};
}

bool going_on(const std::function<bool()>& keep_going) { return !keep_going || keep_going(); }

// How often a running command's caller is asked whether it may go on: the
// longest an ended session waits before its command is told to stop.
constexpr std::chrono::milliseconds kKeepGoingInterval{50};

void ask_while_running(platform::ProcessSpec& spec, const std::function<bool()>& keep_going) {
  if (!keep_going) return;
  spec.keep_running = keep_going;
  spec.watch_interval = kKeepGoingInterval;
}

// Every set-up run of the application, by session. Process-wide, as the
// processes the runs start are.
struct SetupRuns {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_multimap<std::string, SessionSetupRun*> runs;
};

SetupRuns& setup_runs() {
  static SetupRuns runs;
  return runs;
}

// What the skills tool writes into a worktree: its lock file, and the
// skills folders within the agents' own folders (".agents/skills/...",
// ".claude/skills/...").
bool in_skills_tool_reach(std::string_view path) {
  if (path == "skills-lock.json") return true;
  if (!path.starts_with('.')) return false;
  auto slash = path.find('/');
  while (slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
    slash = path.find('/');
    if (slash != std::string_view::npos && path.substr(0, slash) == "skills") return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<std::mutex> project_teardown_lock(SessionManager& manager, std::string_view project_id) {
  return manager.get_keyed_creation_lock("project teardown " + std::string(project_id));
}

// The projects' own registry: the repository pass and the metadata's
// pre-update fetch, which know no session registry, take the same lock.
std::shared_ptr<runtime::WriterPreferringSharedMutex> project_refs_fetch_lock(SessionManager& /*manager*/,
                                                                              std::string_view project_id) {
  return projects::project_refs_fetch_lock(project_id);
}

SessionSetupRun::SessionSetupRun(std::string session_id) : session_id_(std::move(session_id)) {
  auto& all = setup_runs();
  std::lock_guard lock(all.mutex);
  all.runs.emplace(session_id_, this);
}

SessionSetupRun::SessionSetupRun(std::string session_id, Unlisted) : session_id_(std::move(session_id)) {}

SessionSetupRun::~SessionSetupRun() {
  auto& all = setup_runs();
  {
    std::lock_guard lock(all.mutex);
    auto [first, last] = all.runs.equal_range(session_id_);
    for (auto it = first; it != last; ++it) {
      if (it->second == this) {
        all.runs.erase(it);
        break;
      }
    }
  }
  all.ended.notify_all();
}

namespace {

// The run, registered, once its session is found there.
std::unique_ptr<SessionSetupRun> with_session(const SessionManager& manager, const std::string& session_id,
                                              std::unique_ptr<SessionSetupRun> run) {
  const auto session = manager.get_session_state(session_id);
  if (!session) return nullptr;
  // Claude Code in the worktree reads the project's MCP servers from the
  // worktree's own entry of its user file.
  if (const auto db = manager.try_database()) {
    mcp_servers::add_project_servers_to_session(*db, session->project_id, session_id);
    manager.run_new_session_servers_hook(session->project_id);
  }
  return run;
}

}  // namespace

std::unique_ptr<SessionSetupRun> begin_session_setup_run(const SessionManager& manager,
                                                         const std::string& session_id) {
  // Registered before the session is looked for: an end that removed the
  // session first is seen here, one that comes later stops this run.
  return with_session(manager, session_id, std::make_unique<SessionSetupRun>(session_id));
}

Result<std::unique_ptr<SessionSetupRun>> begin_exclusive_session_setup_run(const SessionManager& manager,
                                                                           const std::string& session_id) {
  std::unique_ptr<SessionSetupRun> run(new SessionSetupRun(session_id, SessionSetupRun::Unlisted{}));
  bool alone = false;
  {
    auto& all = setup_runs();
    std::lock_guard lock(all.mutex);
    alone = !all.runs.contains(session_id);
    if (alone) all.runs.emplace(session_id, run.get());
  }
  if (!alone) {
    return fail(AppError::invalid_operation(
        "The session's init commands are still running; run them again once they have ended"));
  }
  auto found = with_session(manager, session_id, std::move(run));
  if (!found) return fail(AppError::not_found("Session not found"));
  return found;
}

namespace {

// The tag the session's set-up commands and what they leave running carry:
// an init command that starts a watcher in the background and ends leaves
// it to this process, and the session's end finds it by the tag.
std::string setup_process_tag(const std::string& session_id) {
  return platform::application_process_tag() + ":setup:" + session_id;
}

}  // namespace

void stop_session_setup_runs(const std::string& session_id) {
  auto& all = setup_runs();
  {
    std::unique_lock lock(all.mutex);
    auto [first, last] = all.runs.equal_range(session_id);
    if (first != last) {
      for (auto it = first; it != last; ++it) it->second->stopped_.store(true);
      log()->info("Session {}: waiting for its set-up to stop", session_id);
      all.ended.wait(lock, [&] { return all.runs.count(session_id) == 0; });
    }
  }
  mcp_servers::remove_project_servers_from_session(session_id);
  // What the set-up left running, its commands ended (their leaders are
  // reaped: what is left is this process's by now).
  const std::string tag = setup_process_tag(session_id);
  if (const int left = platform::signal_tagged_descendants(tag.c_str(), 0, SIGKILL); left > 0) {
    log()->info("Session {}: ended {} process(es) its set-up left running", session_id, left);
  }
}

std::string exit_status_text(int code) {
  const auto bits = static_cast<std::uint32_t>(code);
  if ((bits & 0x80000000U) != 0) return fmt::format("0x{:08x}", bits);
  return fmt::format("exit code: {}", code);
}

std::vector<environments::LogLine> run_init_commands(const InitCommandsRun& run) {
  std::vector<environments::LogLine> failures;
  std::vector<const project_config::ProjectConfigCommand*> selected;
  for (const auto& command : run.config.commands) {
    if (command.type == "init") selected.push_back(&command);
  }
  if (selected.empty()) return failures;
  // A fork's review is told apart: no consent lets its commands run, so the
  // line offers no way to allow them, nor to run them again.
  const bool outside = run.outside_code;
  if (!run.consent || outside) {
    auto line = exit_line("init", outside ? fork_review_refusal("the fork's init commands")
                                          : code_consent_refusal("The project's init commands"));
    log()->warn("session {}: {}", run.session_id, line.line);
    report(run, line);
    failures.push_back(std::move(line));
    return failures;
  }
  // The tools the worktree's version managers pin (node, python...), as its
  // start-up commands and terminals get them. Asking them runs code of the
  // repository too: not once the session has ended.
  if (!going_on(run.keep_going)) {
    log()->info("session {}: init commands stopped before they began", run.session_id);
    return failures;
  }
  const auto tools = environments::resolve_version_manager_env(environments::shared_version_manager_cache(),
                                                               run.worktree, run.version_managers);
  if (!tools.vars.empty()) log()->info("Injecting {} version manager env vars into init commands", tools.vars.size());
  const auto sh = platform::find_executable("sh");
  for (const auto* command : selected) {
    if (trimmed(command->command).empty()) continue;
    if (!going_on(run.keep_going)) {
      log()->info("session {}: init commands stopped before '{}'", run.session_id, command->name);
      break;
    }
    log()->info("Running init command '{}': {} (cwd: {})", command->name, command->command, run.worktree.string());
    platform::ProcessSpec spec;
    spec.program = sh ? sh->string() : "sh";
    spec.args = {"-c", command->command};
    spec.cwd = run.worktree;
    spec.env = tools.vars;
    spec.env[platform::kProcessTagVariable] = setup_process_tag(run.session_id);
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(run.limit);
    spec.output_limit = 4 * 1024 * 1024;
    ask_while_running(spec, run.keep_going);
    std::optional<std::string> failure;
    auto out = platform::run_process(spec);
    if (out && out->stopped) {
      log()->info("session {}: init command '{}' stopped", run.session_id, command->name);
      break;
    }
    if (!out) {
      log()->error("Failed to run init command '{}': {}", command->name, out.error().display());
      failure = out.error().display();
    } else if (out->timed_out) {
      log()->error("Init command '{}' timed out after {}s", command->name, run.limit.count());
      failure = fmt::format("timed out after {}s", run.limit.count());
    } else {
      const std::string stdout_text = trimmed(text::lossy_utf8(out->stdout_text));
      const std::string stderr_text = trimmed(text::lossy_utf8(out->stderr_text));
      if (out->exit_code == 0 && !out->output_truncated) {
        log()->info("Init command '{}' completed successfully", command->name);
        if (!stdout_text.empty()) log()->debug("Init command '{}' stdout: {}", command->name, stdout_text);
        if (!stderr_text.empty()) log()->warn("Init command '{}' stderr: {}", command->name, stderr_text);
      } else {
        const std::string status = out->exit_code ? exit_status_text(*out->exit_code)
                                                  : fmt::format("signal: {}", out->signal.value_or(0));
        log()->warn("Init command '{}' exited with status: {}", command->name, status);
        if (!stdout_text.empty()) log()->warn("Init command '{}' stdout: {}", command->name, stdout_text);
        if (!stderr_text.empty()) log()->warn("Init command '{}' stderr: {}", command->name, stderr_text);
        failure = !stderr_text.empty() ? stderr_text : fmt::format("exited with status {}", status);
      }
    }
    if (failure) {
      auto line = exit_line(command->name, fmt::format("Init command '{}' failed: {}", command->name, *failure));
      report(run, line);
      failures.push_back(std::move(line));
    }
  }
  return failures;
}

int run_skills_install(const SkillsInstallRun& run) {
  std::error_code ec;
  if (!std::filesystem::exists(run.worktree / "skills-lock.json", ec)) return 0;
  const bool outside = run.outside_code;
  if (!run.consent || outside) {
    auto line = exit_line("skills", outside ? fork_review_refusal("the fork's skills installation")
                                            : code_consent_refusal("The skills installation"));
    log()->warn("session {}: {}", run.session_id, line.line);
    report(run.app, run.session_id, line);
    return 0;
  }
  // The skills the lock file names, restored from their sources (the pinned
  // release's "install" is "add" and wants a source). No "update" after it:
  // the restore takes each source as it is now, and an update would only
  // install what nobody asked for into the worktree.
  if (!going_on(run.keep_going)) return 0;
  // The pinned release from its checked local install; nothing is fetched.
  const auto tools = environments::resolve_version_manager_env(environments::shared_version_manager_cache(),
                                                               run.worktree, run.version_managers);
  auto process = skills_tool::skills_tool_process({"experimental_install"}, tools.vars);
  if (!process) {
    log()->warn("skipping skills install for worktree: {}", process.error().text());
    return 0;
  }
  platform::ProcessSpec spec = std::move(*process);
  spec.cwd = run.worktree;
  spec.env.try_emplace("NO_COLOR", "1");
  spec.env[platform::kProcessTagVariable] = setup_process_tag(run.session_id);
  if (!run.telemetry_enabled) spec.env["DISABLE_TELEMETRY"] = "1";
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(run.limit);
  spec.output_limit = 4 * 1024 * 1024;
  ask_while_running(spec, run.keep_going);
  constexpr std::string_view list = R"(["skills", "experimental_install"])";
  // The restore makes the skills available to the agent; it is no work of
  // the session's. What it changes of the project's files (a skill copied
  // anew from a source that moved on, the lock file it rewrites) is put
  // back; what it adds stays for the agent, out of every capture. Captures
  // taken while it runs, and until its files are put back or listed, keep
  // its reach as it was.
  const ToolRunInReach running(run.worktree, in_skills_tool_reach);
  auto out = platform::run_process(spec);
  if (const auto kept = running.keep_writes_out(); kept.put_back + kept.listed > 0) {
    log()->info("Skills {} in worktree {}: {} file(s) put back, {} new file(s) kept out of its captures", list,
                run.worktree.string(), kept.put_back, kept.listed);
  }
  if (out && out->stopped) {
    log()->info("Skills {} stopped in worktree {}", list, run.worktree.string());
  } else if (!out) {
    log()->warn("Failed to run skills {}: {}", list, out.error().display());
  } else if (out->timed_out) {
    log()->warn("Skills {} timed out after {}s", list, run.limit.count());
  } else if (out->exit_code == 0) {
    log()->info("Skills {} completed in worktree {}", list, run.worktree.string());
  } else {
    // The tool prints most of its errors to standard output.
    const std::string stderr_text = trimmed(text::lossy_utf8(out->stderr_text));
    log()->warn("Skills {} failed in worktree: {}", list,
                stderr_text.empty() ? trimmed(text::lossy_utf8(out->stdout_text)) : stderr_text);
  }
  return 1;
}

}  // namespace quaverlin::session_registry
