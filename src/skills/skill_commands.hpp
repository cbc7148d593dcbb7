#pragma once
// The skill commands: install, remove, update and check skills through the
// skills tool, list the skills of a project or the global ones from the lock
// files the tool writes (read only, never written), tell whether npx can be
// found, and record the project's consent to run the tool.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::skills {

struct InstalledSkill {
  std::string name;
  std::string source;
  std::string source_url;
  std::string plugin_name;
  std::string installed_at;
  std::string updated_at;
};

constexpr auto describe(records::tag<InstalledSkill>) {
  using R = InstalledSkill;
  return records::record<R>("InstalledSkill", records::field("name", &R::name), records::field("source", &R::source),
                            records::field("sourceUrl", &R::source_url), records::field("pluginName", &R::plugin_name),
                            records::field("installedAt", &R::installed_at),
                            records::field("updatedAt", &R::updated_at));
}

struct SkillsAvailability {
  bool available = false;
  std::optional<std::string> npx_path;
};

constexpr auto describe(records::tag<SkillsAvailability>) {
  using R = SkillsAvailability;
  return records::record<R>("SkillsAvailability", records::field("available", &R::available),
                            records::field("npx_path", &R::npx_path));
}

Result<std::string> install_skill(app::AppState& state, std::string project_id, std::string source,
                                  std::string skill_name, bool global);
Result<std::string> remove_skill(app::AppState& state, std::string project_id, std::string skill_name, bool global);
Result<std::string> update_skills(app::AppState& state, std::string project_id, bool global);
Result<std::string> check_skill_updates(app::AppState& state, std::string project_id);
Result<std::vector<InstalledSkill>> list_installed_skills(app::AppState& state, std::string project_id);
std::vector<InstalledSkill> list_global_skills(app::AppState& state);
Result<SkillsAvailability> check_skills_available(app::AppState& state, std::optional<std::string> project_id);
// Grants (for the project's lock file as it is now) or withdraws the consent.
Result<void> set_skills_consent(app::AppState& state, std::string project_id, bool allowed);

// The skills of a lock file, by name (byte order); empty when it is missing or malformed.
std::vector<InstalledSkill> read_skill_lock_file(const std::string& path);

void register_skill_commands(commands::CommandTable& table);

}  // namespace quaverlin::skills
