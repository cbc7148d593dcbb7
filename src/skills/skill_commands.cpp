#include "skills/skill_commands.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "commands/command_row.hpp"
#include "environment/git_folders.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/agents.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"
#include "session_registry/session_visibility.hpp"
#include "skills/skill_registry.hpp"
#include "skills/skills_runner.hpp"
#include "skills_tool/skills_tool.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::skills {

using app::AppState;
namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::commands::skills"); }

// The tool's output as a person reads it, line by line: each trimmed, and
// without the frame its prompts draw on the left ("│") or the mark that
// opens a message ("■", "◇", ...).
std::vector<std::string_view> said_lines(std::string_view output) {
  static constexpr std::string_view kMarks[] = {"\u2502", "\u250c", "\u2514", "\u251c", "\u25c7",
                                                "\u25c6", "\u25a0", "\u25b2", "\u25cf"};
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = text::trim_white_space(output.substr(0, end));
    for (const auto mark : kMarks) {
      if (line.starts_with(mark)) {
        line = text::trim_white_space(line.substr(mark.size()));
        break;
      }
    }
    if (!line.empty()) lines.push_back(line);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
  }
  return lines;
}

// What the tool could not do, told on lines of their own that it marks "✗".
std::vector<std::string_view> failure_lines(std::string_view output) {
  std::vector<std::string_view> failures;
  for (const auto line : said_lines(output)) {
    if (line.starts_with("\u2717")) failures.push_back(line);
  }
  return failures;
}

// The tool ends an `add` that installed nothing and a `remove` that removed
// nothing with exit status 0, having said so. The readers below answer its
// words for that, with the first of its "✗" lines; none when it did what it
// was asked.
std::string refusal_text(std::string_view headline, std::string_view output) {
  constexpr std::size_t kShown = 5;
  std::string message = "npx skills failed: " + std::string(headline);
  const auto failures = failure_lines(output);
  for (std::size_t i = 0; i < failures.size() && i < kShown; ++i) message += "\n" + std::string(failures[i]);
  if (failures.size() > kShown) message += fmt::format("\n({} more)", failures.size() - kShown);
  return message;
}

// Every agent's install failed: "Failed to install N" with no "Installed N skill(s)".
std::optional<std::string> install_refusal(std::string_view output) {
  std::optional<std::string_view> failed;
  for (const auto line : said_lines(output)) {
    if (line.starts_with("Installed ")) return std::nullopt;
    if (line.starts_with("Failed to install ")) failed = line;
  }
  if (!failed) return std::nullopt;
  return refusal_text(*failed, output);
}

// An unknown name, or one that could not be removed.
std::optional<std::string> removal_refusal(std::string_view output) {
  for (const auto line : said_lines(output)) {
    if (line.starts_with("No matching skills found") || line.starts_with("No skills found to remove") ||
        line.starts_with("Failed to remove ")) {
      return refusal_text(line, output);
    }
  }
  return std::nullopt;
}

// A project whose folder is its repository without a work tree (the bare
// clone the program made): no session reads skills from there, only from
// the skills-lock.json committed on its branch.
Result<void> require_work_tree(const std::string& cwd) {
  if (environment::work_tree_git_dir(cwd)) return {};
  return fail(AppError::invalid_operation(fmt::format(
      "This project's skills cannot be changed in {}: it is the project's repository without a work tree, which no "
      "session reads. Install the skill for all projects, or add it in a session and commit the skills-lock.json it "
      "writes: every later session installs from that file.",
      cwd)));
}

// The tool reads "*" and options among the names it is given: one of those
// would install or remove other skills than the one named, or change the
// scope (as "--global" does).
Result<void> check_skill_name(std::string_view name) {
  if (!name.empty() && name != "*" && !name.starts_with('-')) return {};
  return fail(AppError::invalid_operation(fmt::format("Invalid skill name {:?}", name)));
}

using RefusalReader = std::optional<std::string> (*)(std::string_view output);

Result<std::string> run_and_announce(AppState& state, const std::string& project_id, bool global,
                                     std::vector<std::string> args, RefusalReader refusal = nullptr) {
  auto cwd = resolve_skills_cwd(state, project_id);
  if (!cwd) return fail(cwd.error());
  if (global) {
    args.emplace_back("--global");
  } else if (auto readable = require_work_tree(*cwd); !readable) {
    return fail(readable.error());
  }
  // A global operation touches only the user's own skills.
  auto output = run_skills_cli(state, std::move(args), *cwd, global ? std::string_view{} : project_id);
  if (!output) return fail(output.error());
  if (auto refused = refusal ? refusal(*output) : std::nullopt) return fail(AppError::internal(std::move(*refused)));
  events::emit_event(state.events(), events::names::skills_changed,
                     events::payloads::SkillsChangedPayload{project_id, global});
  return output;
}

constexpr std::size_t kMaxLockFileBytes = 8 * 1024 * 1024;

// A folder of this call's own under the temporary folder, removed with the object.
class ScratchFolder {
 public:
  static Result<ScratchFolder> make() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(AppError::io("temporary folder: " + ec.message()));
    std::string pattern = (base / "quaverlin-skills-check-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail(AppError::io("create temporary folder: " + std::string(std::strerror(errno))));
    }
    return ScratchFolder(fs::path(pattern));
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The lock file's text; empty when there is none.
Result<std::string> read_lock_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::string();
  auto text = files::read_file(path.string(), kMaxLockFileBytes);
  if (!text) return fail(text.error());
  return std::move(*text);
}

// The project's lock file as its sessions get it: in its folder, or, for a
// repository without a work tree (the bare clone the program made), as
// committed on the tip of its development branch (origin's first, as
// sessions start from it). Empty when there is none.
Result<std::string> project_lock_text(const std::string& cwd) {
  const fs::path on_disk = fs::path(cwd) / "skills-lock.json";
  if (environment::work_tree_git_dir(cwd)) return read_lock_text(on_disk);
  auto repo = environment::open_repository(cwd);
  if (!repo || !git_repository_is_bare(repo->get())) return read_lock_text(on_disk);
  const std::string branch = session_registry::project_protected_branches(cwd).development;
  auto tip = environment::remote_branch_oid(repo->get(), branch);
  if (!tip) tip = environment::local_branch_oid(repo->get(), branch);
  if (!tip) return std::string();
  // By the commit's id: a branch name is never read as a revision expression.
  auto text = environment::read_blob_at_revision(repo->get(), environment::oid_hex(*tip), "skills-lock.json",
                                                 kMaxLockFileBytes);
  if (!text) {
    return fail(AppError::invalid_operation(fmt::format("The skills-lock.json of branch {:?} in {} cannot be read: {}",
                                                        branch, cwd, text.error().text())));
  }
  return text->value_or(std::string());
}

Result<void> write_lock_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(AppError::io("Failed to write " + path.string() + ": " + ec.message()));
  return files::write_file_atomic(path, text);
}

// The skills a lock file's text names, by name; none when it is not UTF-8
// or does not parse (told with `where`, the file it came from).
std::vector<InstalledSkill> skills_of_lock_text(std::string_view text, std::string_view where) {
  if (!text::is_valid_utf8(text)) return {};
  auto lock = records::from_json<config_records::SkillLockFile>(text);
  if (!lock) {
    log()->warn("Failed to parse skill lock file {}: {}", where, lock.error().to_string());
    return {};
  }
  return config_records::installed_skills_from_lock_file(*lock);
}

// The names whose entries differ between two lock files, in byte order. The
// tool never updates local skills, and writes their paths anew against the
// folder it runs in: those are left out.
std::vector<std::string> changed_skills(std::string_view before, std::string_view after) {
  const auto skills_of = [](std::string_view text) {
    auto lock = json::parse(text);
    const json::Value* skills = lock ? lock->find("skills") : nullptr;
    return skills != nullptr && skills->is_object() ? skills->as_object() : json::Object{};
  };
  const json::Object old_skills = skills_of(before);
  const json::Object new_skills = skills_of(after);
  std::set<std::string> names;
  for (const auto& [name, entry] : old_skills) {
    const json::Value* type = entry.find("sourceType");
    if (type != nullptr && *type == json::Value("local")) continue;
    const json::Value* now = new_skills.find(name);
    if (now == nullptr || !(*now == entry)) names.insert(name);
  }
  for (const auto& [name, entry] : new_skills) {
    if (!old_skills.contains(name)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

// Where the tool keeps the global skills' lock file.
fs::path global_lock_path(const fs::path& home, const char* state_home) {
  if (state_home != nullptr && *state_home != '\0') return fs::path(state_home) / "skills" / ".skill-lock.json";
  return home / ".agents" / ".skill-lock.json";
}

// The variables by which the tool finds the user's agents' folders (besides
// HOME and XDG_CONFIG_HOME).
constexpr std::array kAgentFolderVariables{"CODEX_HOME",   "CLAUDE_CONFIG_DIR", "VIBE_HOME", "HERMES_HOME",
                                           "AUTOHAND_HOME", "GROK_HOME",        "SARVAM_HOME", "APPDATA",
                                           "FLATPAK_XDG_CONFIG_HOME"};

// The user's own git configuration for the tool's clones, which the scratch
// home would hide (credential helpers, rewritten addresses).
std::optional<std::string> user_git_config(const fs::path& home) {
  if (std::getenv("GIT_CONFIG_GLOBAL") != nullptr) return std::nullopt;  // passed on as it is
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const fs::path xdg = config_home != nullptr && *config_home != '\0' ? fs::path(config_home) : home / ".config";
  for (const fs::path& file : {home / ".gitconfig", xdg / "git" / "config"}) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file.string();
  }
  return std::nullopt;
}

}  // namespace

std::vector<InstalledSkill> read_skill_lock_file(const std::string& path) {
  auto text = files::read_file(path, kMaxLockFileBytes);
  if (!text) return {};
  return skills_of_lock_text(*text, path);
}

Result<std::string> install_skill(AppState& state, std::string project_id, std::string source, std::string skill_name,
                                  bool global) {
  // The form is filled from a registry's answer: a source the tool reads as
  // an option is refused as a name is.
  if (source.empty() || source.starts_with('-')) {
    return fail(AppError::invalid_operation(
        fmt::format("Invalid skill source {:?}: the skills tool would read it as an option", source)));
  }
  if (auto named = check_skill_name(skill_name); !named) return fail(named.error());
  return run_and_announce(state, project_id, global, {"skills", "add", source, "-s", skill_name, "-a", "*", "-y"},
                          install_refusal);
}

Result<std::string> remove_skill(AppState& state, std::string project_id, std::string skill_name, bool global) {
  if (auto named = check_skill_name(skill_name); !named) return fail(named.error());
  // The tool takes every agent by default and refuses "-a *".
  return run_and_announce(state, project_id, global, {"skills", "remove", skill_name, "-y"}, removal_refusal);
}

Result<std::string> update_skills(AppState& state, std::string project_id, bool global) {
  // Without a scope the tool picks one itself: the global skills for a
  // project that has none of its own.
  std::vector<std::string> args{"skills", "update", "-y"};
  if (!global) args.emplace_back("--project");
  return run_and_announce(state, project_id, global, std::move(args));
}

// The pinned tool's "check" is its "update": it installs what it finds. So it
// runs on a copy of the lock file in a scratch folder, with a scratch home,
// and what it changed there is the report; the user's folders stay as they are.
Result<std::string> check_skill_updates(AppState& state, std::string project_id) {
  auto cwd = resolve_skills_cwd(state, project_id);
  if (!cwd) return fail(cwd.error());
  if (auto allowed = require_skills_consent(state, project_id, *cwd); !allowed) return fail(allowed.error());
  const bool global = project_id.empty();
  const fs::path home = platform::home_dir().value_or(fs::path(home_dir_or_dot()));
  auto before = global ? read_lock_text(global_lock_path(home, std::getenv("XDG_STATE_HOME")))
                       : project_lock_text(*cwd);
  if (!before) return fail(before.error());

  auto scratch = ScratchFolder::make();
  if (!scratch) return fail(scratch.error());
  const fs::path scratch_home = scratch->path() / "home";
  const fs::path scratch_state = scratch->path() / "state";
  const fs::path run_dir = global ? scratch_home : scratch->path() / "project";
  const fs::path copy = global ? global_lock_path(scratch_home, scratch_state.c_str()) : run_dir / "skills-lock.json";
  std::error_code ec;
  fs::create_directories(scratch_home, ec);
  fs::create_directories(run_dir, ec);
  if (ec) return fail(AppError::io("create temporary folder: " + ec.message()));
  if (!before->empty()) {
    if (auto written = write_lock_text(copy, *before); !written) return fail(written.error());
  }
  SkillsToolEnv env;
  // Node.js as the version managers of the folder checked pick it.
  env.tools = skills_tool_environment(state, *cwd, project_id);
  env.set = {{"HOME", scratch_home.string()},
             {"XDG_STATE_HOME", scratch_state.string()},
             {"XDG_CONFIG_HOME", (scratch_home / ".config").string()}};
  if (auto git_config = user_git_config(home)) env.set["GIT_CONFIG_GLOBAL"] = *git_config;
  env.remove.assign(kAgentFolderVariables.begin(), kAgentFolderVariables.end());
  auto output =
      run_skills_tool(state, {"skills", "update", global ? "--global" : "--project", "-y"}, run_dir.string(), env);
  if (!output) return fail(output.error());
  auto after = read_lock_text(copy);
  if (!after) return fail(after.error());

  const auto changed = changed_skills(*before, *after);
  std::string report = changed.empty() ? std::string("No skill updates found.\n")
                                       : fmt::format("{} skill update(s) available:\n", changed.size());
  for (const auto& name : changed) report += fmt::format("  {}\n", name);
  // What the tool could not check it tells on lines of their own.
  for (const auto line : failure_lines(*output)) report += std::string(line) + "\n";
  return report;
}

Result<std::vector<InstalledSkill>> list_installed_skills(AppState& state, std::string project_id) {
  auto cwd = resolve_skills_cwd(state, project_id);
  if (!cwd) return fail(cwd.error());
  // What cannot be read lists nothing, as a missing file does.
  auto text = project_lock_text(*cwd);
  if (!text || text->empty()) return std::vector<InstalledSkill>{};
  return skills_of_lock_text(*text, (fs::path(*cwd) / "skills-lock.json").string());
}

std::vector<InstalledSkill> list_global_skills(AppState& /*state*/) {
  auto home = platform::home_dir();
  if (!home) return {};
  return read_skill_lock_file(global_lock_path(*home, std::getenv("XDG_STATE_HOME")).string());
}

Result<SkillsAvailability> check_skills_available(AppState& state, std::optional<std::string> project_id) {
  // A project's folder with its version managers' tools; without a project
  // the plain search.
  std::optional<EnvMap> tools;
  if (project_id && !project_id->empty()) {
    auto cwd = resolve_skills_cwd(state, *project_id);
    if (!cwd) return fail(cwd.error());
    tools = skills_tool_environment(state, *cwd, *project_id);
  }
  // The same test a run makes, so the panel offers what would start. The
  // Node.js found lets a refusal tell a missing Node.js from a missing tool.
  auto process = skills_tool::skills_tool_process({}, tools.value_or(EnvMap{}));
  if (process) return SkillsAvailability{true, process->program};
  return SkillsAvailability{false, skills_tool::locate_node(tools)};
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
