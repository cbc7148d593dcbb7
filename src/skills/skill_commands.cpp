#include "skills/skill_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "commands/command_row.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/agents.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"
#include "skills/skill_registry.hpp"
#include "skills/skills_runner.hpp"
#include "skills_tool/skills_tool.hpp"
#include "text/utf8.hpp"

namespace quaverlin::skills {

using app::AppState;
namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::commands::skills"); }

Result<std::string> run_and_announce(AppState& state, const std::string& project_id, bool global,
                                     std::vector<std::string> args) {
  auto cwd = resolve_skills_cwd(state, project_id);
  if (!cwd) return fail(cwd.error());
  if (global) args.emplace_back("--global");
  // A global operation touches only the user's own skills.
  auto output = run_skills_cli(state, std::move(args), *cwd, global ? std::string_view{} : project_id);
  if (!output) return fail(output.error());
  events::emit_event(state.events(), events::names::skills_changed,
                     events::payloads::SkillsChangedPayload{project_id, global});
  return output;
}

}  // namespace

std::vector<InstalledSkill> read_skill_lock_file(const std::string& path) {
  auto text = files::read_file(path, 8 * 1024 * 1024);
  if (!text || !text::is_valid_utf8(*text)) return {};
  auto lock = records::from_json<config_records::SkillLockFile>(*text);
  if (!lock) {
    log()->warn("Failed to parse skill lock file {}: {}", path, lock.error().to_string());
    return {};
  }
  return config_records::installed_skills_from_lock_file(*lock);
}

Result<std::string> install_skill(AppState& state, std::string project_id, std::string source, std::string skill_name,
                                  bool global) {
  return run_and_announce(state, project_id, global, {"skills", "add", source, "-s", skill_name, "-a", "*", "-y"});
}

Result<std::string> remove_skill(AppState& state, std::string project_id, std::string skill_name, bool global) {
  return run_and_announce(state, project_id, global, {"skills", "remove", skill_name, "-a", "*", "-y"});
}

Result<std::string> update_skills(AppState& state, std::string project_id, bool global) {
  return run_and_announce(state, project_id, global, {"skills", "update", "--all"});
}

Result<std::string> check_skill_updates(AppState& state, std::string project_id) {
  auto cwd = resolve_skills_cwd(state, project_id);
  if (!cwd) return fail(cwd.error());
  return run_skills_cli(state, {"skills", "check"}, *cwd, project_id);
}

Result<std::vector<InstalledSkill>> list_installed_skills(AppState& state, std::string project_id) {
  auto cwd = resolve_skills_cwd(state, project_id);
  if (!cwd) return fail(cwd.error());
  return read_skill_lock_file((fs::path(*cwd) / "skills-lock.json").string());
}

std::vector<InstalledSkill> list_global_skills(AppState& /*state*/) {
  auto home = platform::home_dir();
  if (!home) return {};
  return read_skill_lock_file((*home / ".agents" / ".skill-lock.json").string());
}

Result<SkillsAvailability> check_skills_available(AppState& state, std::optional<std::string> project_id) {
  if (project_id && !project_id->empty()) {
    if (auto cwd = resolve_skills_cwd(state, *project_id); !cwd) return fail(cwd.error());
  }
  // Usable only with Node.js and the pinned tool's checked install.
  auto npx = locate_npx(std::nullopt);
  const bool runnable = skills_tool::skills_tool_process({}).has_value();
  return SkillsAvailability{npx.has_value() && runnable, npx};
}

void register_skill_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  using commands::optional_arg;
  using Text = std::string;
  table.add(command("install_skill", &install_skill, arg<Text>("project_id"), arg<Text>("source"),
                    arg<Text>("skill_name"), arg<bool>("global")));
  table.add(command("remove_skill", &remove_skill, arg<Text>("project_id"), arg<Text>("skill_name"),
                    arg<bool>("global")));
  table.add(command("update_skills", &update_skills, arg<Text>("project_id"), arg<bool>("global")));
  table.add(command("check_skill_updates", &check_skill_updates, arg<Text>("project_id")));
  table.add(command("list_installed_skills", &list_installed_skills, arg<Text>("project_id")));
  table.add(command("list_global_skills", &list_global_skills));
  table.add(command("check_skills_available", &check_skills_available, optional_arg<Text>("project_id")));
  table.add(command("search_skills", &search_skills, arg<Text>("query")));
  table.add(command("get_skill_detail", &get_skill_detail, arg<Text>("source"), arg<Text>("skill_id")));
}

}  // namespace quaverlin::skills
