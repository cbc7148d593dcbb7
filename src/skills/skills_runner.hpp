#pragma once
// Starting the outside skills tool: in the project's folder (the home folder
// without a project), with a fixed environment, always the pinned release
// from its checked local install, and for a project only with the user's
// consent, since the tool then acts on the skill lock file that came with
// the repository.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::skills {

using EnvMap = std::map<std::string, std::string>;

// The project's folder, or the home folder ("." without one) for the empty id.
Result<std::string> resolve_skills_cwd(app::AppState& state, std::string_view project_id);
// The home folder as text, or ".".
std::string home_dir_or_dot();
// Terminal escape sequences (colours, titles) dropped.
std::string strip_terminal_escapes(std::string_view text);

// What a run of the tool gets over its fixed environment.
struct SkillsToolEnv {
  // The version managers' environment of the folder the run is for: Node.js
  // is looked for on its PATH first, and the run gets each of its variables.
  EnvMap tools;
  EnvMap set;
  std::vector<std::string> remove;
};

// The version managers' environment of a run's working folder. A project's
// mise and direnv are asked only as far as the project's consent covers
// their files; for the empty id (the home folder) they are not asked. The
// other managers are read from their own folders.
EnvMap skills_tool_environment(app::AppState& state, const std::string& cwd, std::string_view project_id);

// For a project id, the project's consent to run its code (a refusal naming
// the setting that grants it); nothing to check for the empty id.
Result<void> require_skills_consent(app::AppState& state, std::string_view project_id, const std::string& cwd);

// Runs `args` (the first is "skills") in `cwd`, without the consent check;
// the tool's cleaned output, or "node not found. Install Node.js to manage
// skills.", the install check's refusal, "Failed to run npx: ...", or, for
// any run that did not exit 0, "npx skills failed: <cleaned standard error,
// else cleaned standard output, else how it ended>".
Result<std::string> run_skills_tool(app::AppState& state, std::vector<std::string> args, const std::string& cwd,
                                    const SkillsToolEnv& env);

// run_skills_tool once the consent holds, with the version managers'
// environment of `cwd`.
Result<std::string> run_skills_cli(app::AppState& state, std::vector<std::string> args, const std::string& cwd,
                                   std::string_view project_id = {});

}  // namespace quaverlin::skills
