#include "session_registry/post_create.hpp"

#include <system_error>

#include <fmt/format.h>

#include "environments/version_manager_env.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "session_registry/code_consent.hpp"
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

}  // namespace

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
  if (!run.consent) {
    auto line = exit_line("init", code_consent_refusal("The project's init commands"));
    log()->warn("session {}: {}", run.session_id, line.line);
    report(run, line);
    failures.push_back(std::move(line));
    return failures;
  }
  // The tools the worktree's version managers pin (node, python...), as its
  // start-up commands and terminals get them.
  const auto tools = environments::resolve_version_manager_env(environments::shared_version_manager_cache(), run.worktree);
  if (!tools.vars.empty()) log()->info("Injecting {} version manager env vars into init commands", tools.vars.size());
  const auto sh = platform::find_executable("sh");
  for (const auto* command : selected) {
    if (trimmed(command->command).empty()) continue;
    log()->info("Running init command '{}': {} (cwd: {})", command->name, command->command, run.worktree.string());
    platform::ProcessSpec spec;
    spec.program = sh ? sh->string() : "sh";
    spec.args = {"-c", command->command};
    spec.cwd = run.worktree;
    spec.env = tools.vars;
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(run.limit);
    spec.output_limit = 4 * 1024 * 1024;
    std::optional<std::string> failure;
    auto out = platform::run_process(spec);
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
  if (!run.consent) {
    auto line = exit_line("skills", code_consent_refusal("The skills installation"));
    log()->warn("session {}: {}", run.session_id, line.line);
    report(run.app, run.session_id, line);
    return 0;
  }
  int started = 0;
  for (const char* step : {"install", "update"}) {
    // The pinned release from its checked local install; nothing is fetched.
    auto process = skills_tool::skills_tool_process({step, "-y"});
    if (!process) {
      log()->warn("skipping skills install for worktree: {}", process.error().text());
      return started;
    }
    platform::ProcessSpec spec = std::move(*process);
    spec.cwd = run.worktree;
    spec.env["NO_COLOR"] = "1";
    if (!run.telemetry_enabled) spec.env["DISABLE_TELEMETRY"] = "1";
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(run.limit);
    spec.output_limit = 4 * 1024 * 1024;
    const std::string list = fmt::format(R"(["skills", "{}", "-y"])", step);
    ++started;
    auto out = platform::run_process(spec);
    if (!out) {
      log()->warn("Failed to run skills {}: {}", list, out.error().display());
    } else if (out->timed_out) {
      log()->warn("Skills {} timed out after {}s", list, run.limit.count());
    } else if (out->exit_code == 0) {
      log()->info("Skills {} completed in worktree {}", list, run.worktree.string());
    } else {
      log()->warn("Skills {} failed in worktree: {}", list, trimmed(text::lossy_utf8(out->stderr_text)));
    }
  }
  return started;
}

}  // namespace quaverlin::session_registry
