/*
 * Runs the skills command-line tool for a project or the home folder and returns its output as
 * plain text. run_skills_cli is the guarded path: it checks consent, then gathers the version
 * managers' variables, then hands over to run_skills_tool, which builds the process, runs it and
 * turns the result into text or an error. The empty project id stands for the home folder
 * throughout and skips both the database and the consent lookup.
 */
#include "skills/skills_runner.hpp"

#include <memory>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "environments/version_manager_env.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "skills_tool/skills_tool.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::skills {

Result<std::string> resolve_skills_cwd(app::AppState& state, std::string_view project_id) {
  if (project_id.empty()) return home_dir_or_dot();
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  return project->path;
}

std::string home_dir_or_dot() {
  auto home = platform::home_dir();
  return home ? text::lossy_utf8(home->string()) : std::string(".");
}

// Copies ordinary bytes and skips escape sequences in one pass. For example "\x1b[31mred\x1b[0m"
// gives "red".
std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '\x1b') {
      out += text[pos++];
      continue;
    }
    // An ESC as the very last byte has no kind to look at, so it is dropped and the scan ends.
    if (pos + 1 >= text.size()) break;
    const char kind = text[pos + 1];
    if (kind == '[') {
      // A control sequence runs up to its final byte, in the range 0x40 to 0x7e: in "\x1b[31m" the
      // scan passes '3' and '1' and stops at 'm'.
      pos += 2;
      while (pos < text.size() && !(text[pos] >= 0x40 && text[pos] <= 0x7e)) ++pos;
      // Steps over the final byte. A sequence cut off by the end of the text has none, so the
      // position is held at the size.
      pos = std::min(pos + 1, text.size());
    } else if (kind == ']') {
      // An operating system command, such as a window title, ends at BEL or at ESC backslash,
      // whichever comes first: "\x1b]0;hi\x07ok" gives "ok". With neither present, the rest of the
      // text is dropped.
      const auto bel = text.find('\x07', pos + 2);
      const auto st = text.find("\x1b\\", pos + 2);
      const auto end = std::min(bel == std::string_view::npos ? text.size() : bel + 1,
                                st == std::string_view::npos ? text.size() : st + 2);
      pos = end;
    } else {
      ++pos;  // the ESC alone
    }
  }
  return out;
}

EnvMap skills_tool_environment(app::AppState& state, const std::string& cwd, std::string_view project_id) {
  environments::ConfigConsent consent;
  if (!project_id.empty()) {
    // Consent is looked up through the shared database handle for this one project. For the empty
    // id the consent object stays default-constructed.
    consent = {std::make_shared<session_registry::DbProjectConsent>(state.shared_db()), std::string(project_id)};
  }
  return environments::resolve_version_manager_env(environments::shared_version_manager_cache(), cwd, consent).vars;
}

Result<void> require_skills_consent(app::AppState& state, std::string_view project_id, const std::string& cwd) {
  if (project_id.empty()) return {};
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // The consent is read against the configuration as it is in the folder now, so a configuration
  // that cannot be loaded refuses the run instead of skipping the check.
  auto config = projects::load_project_config_or_default(cwd);
  if (!config) return fail(config.error());
  auto consent = session_registry::read_project_code_consent(*db->pool, project_id, *config);
  if (!consent) return fail(consent.error());
  if (!consent->granted) return fail(AppError::user_message(session_registry::code_consent_refusal("The skills tool")));
  return {};
}

// The first argument is the tool's name and is not passed on: {"skills", "list"} runs the script
// with "list" alone. An empty list stays empty.
Result<std::string> run_skills_tool(app::AppState& state, std::vector<std::string> args, const std::string& cwd,
                                    const SkillsToolEnv& env) {
  // The pinned release from its checked local install; nothing is fetched.
  auto process = skills_tool::skills_tool_process(
      std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), env.tools);
  if (!process) return fail(process.error());
  platform::ProcessSpec spec = std::move(*process);
  spec.cwd = cwd;
  // Under the version managers' variables, which the process's environment already holds.
  spec.env.try_emplace("NO_COLOR", "1");
  if (!state.settings()->telemetry_allowed(&settings::AppConfig::skills_telemetry_enabled)) {
    spec.env["DISABLE_TELEMETRY"] = "1";
  }
  // The caller's variables go in last, so they replace a version manager's value as well as the
  // NO_COLOR and DISABLE_TELEMETRY set above.
  for (const auto& [name, value] : env.set) spec.env[name] = value;
  spec.env_remove.insert(spec.env_remove.end(), env.remove.begin(), env.remove.end());
  spec.output_limit = 16 * 1024 * 1024;
  auto output = platform::run_process(spec);
  // Covers a process that could not be run at all; one that ran and ended badly is handled below.
  if (!output) return fail(AppError::internal("Failed to run npx: " + output.error().text()));
  const std::string stdout_text = strip_terminal_escapes(text::lossy_utf8(output->stdout_text));
  if (!output->success()) {
    // The tool prints most of its errors to standard output.
    const std::string stderr_text = strip_terminal_escapes(text::lossy_utf8(output->stderr_text));
    // Trimming comes before the emptiness test, so a standard error holding only blank lines still
    // falls through to standard output, and then to the exit status.
    std::string_view message = text::trim_white_space(stderr_text);
    if (message.empty()) message = text::trim_white_space(stdout_text);
    const std::string status = output->status_text();
    return fail(AppError::internal("npx skills failed: " + std::string(message.empty() ? status : message)));
  }
  return stdout_text;
}

Result<std::string> run_skills_cli(app::AppState& state, std::vector<std::string> args, const std::string& cwd,
                                   std::string_view project_id) {
  // Consent comes before skills_tool_environment and the tool itself, so a refusal returns with
  // neither of them called.
  if (auto allowed = require_skills_consent(state, project_id, cwd); !allowed) return fail(allowed.error());
  return run_skills_tool(state, std::move(args), cwd, {.tools = skills_tool_environment(state, cwd, project_id)});
}

}  // namespace quaverlin::skills
