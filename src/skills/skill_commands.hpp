#pragma once
// The skill commands: install, remove, update and check skills through the
// skills tool, list the skills of a project or the global ones from the lock
// files the tool writes (read only, never written) and tell whether the
// tool can be started.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "config_records/skills.hpp"

namespace quaverlin::skills {

using config_records::InstalledSkill;
using config_records::SkillsAvailability;

// A project's skills are changed only in a folder with a work tree; a skill
// name the tool would read as more than that one skill ("", "*", an
// option) and a source it would read as an option are refused before it
// runs ("Invalid skill name ..."). An
// install that reached no agent, and a removal of a name the tool does not
// know or could not remove, fail in the tool's words ("npx skills failed:
// Failed to install N" and its "✗" lines; "... No matching skills found for:
// NAME"), and nothing is announced.
Result<std::string> install_skill(app::AppState& state, std::string project_id, std::string source,
                                  std::string skill_name, bool global);
Result<std::string> remove_skill(app::AppState& state, std::string project_id, std::string skill_name, bool global);
Result<std::string> update_skills(app::AppState& state, std::string project_id, bool global);
// What an update of the project's skills (the global ones for the empty id)
// would change, found by the tool on a scratch copy of their lock file: the
// user's skills and lock files stay as they are.
// A project's lock file is the one in its folder; for a repository without
// a work tree, the one committed on its development branch, which every
// session installs from (the check fails when that cannot be read; the
// list is then empty).
Result<std::string> check_skill_updates(app::AppState& state, std::string project_id);
Result<std::vector<InstalledSkill>> list_installed_skills(app::AppState& state, std::string project_id);
std::vector<InstalledSkill> list_global_skills(app::AppState& state);
// Available when a run of the tool would start (Node.js found, the pinned
// install checked); `npx_path` holds the Node.js found, null without one.
Result<SkillsAvailability> check_skills_available(app::AppState& state, std::optional<std::string> project_id);

// The skills of a lock file, by name (byte order); empty when it is missing or malformed.
std::vector<InstalledSkill> read_skill_lock_file(const std::string& path);

void register_skill_commands(commands::CommandTable& table);

}  // namespace quaverlin::skills
