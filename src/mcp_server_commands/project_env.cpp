/*
 * Gathers the environment values a project's servers get, starting from the stored content of its
 * ".env" files. For a web app it adds PORT and SESSION_URL: as placeholders in the shared values,
 * and as real values for each session that has a port. The project's own values follow the oldest
 * such session, and a worktree lookup falls back to the plain file values.
 */
#include "mcp_server_commands/project_env.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "domains/session_address.hpp"
#include "mcp_servers/stored_servers.hpp"
#include "projects/kept_project_config.hpp"
#include "projects/project_env.hpp"
#include "session_registry/session_manager.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp_server_commands {

std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text) {
  // The values read as the project's env files are read everywhere else
  // (quotes, escapes, comments); a shell's "export " before a name is
  // allowed here.
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& entry : projects::parse_env_file(text)) {
    std::string_view key = entry.key;
    // The view points into `entry.key`, so the name is copied before the entry goes; "export
    // PORT" ends up as "PORT".
    if (key.starts_with("export ")) key = text::trim_white_space(key.substr(7));
    if (key.empty()) continue;
    entries.emplace_back(std::string(key), std::move(entry.value));
  }
  return entries;
}

// The reference points into this object and must not outlive it.
const std::map<std::string, std::string>& ProjectEnvValues::of_worktree(const std::filesystem::path& worktree) const {
  const auto own = sessions.find(worktree);
  return own == sessions.end() ? files : own->second;
}

Result<ProjectEnvValues> collect_project_folder_env_values(app::AppState& state, const std::string& project_id) {
  auto db = state.db().try_get();
  if (!db) return fail(AppError::internal("DB not init"));
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto kept = projects::read_kept_project_config_or_default(project->path);
  if (!kept) return fail(kept.error());
  const auto& config = *kept;
  std::vector<std::string> patterns;
  for (const auto& copy : config->copy_patterns) {
    // Matches by prefix: ".env.local" counts, "config/.env" does not.
    if (copy.pattern.starts_with(".env")) patterns.push_back(copy.pattern);
  }
  // Order decides which file wins: ".env" sorts before ".env.local", so a name in both keeps the
  // value of ".env.local".
  std::ranges::sort(patterns);
  std::map<std::string, std::string> values;
  for (const auto& pattern : patterns) {
    auto file = db::fetch_copy_pattern_file(*db->pool, project_id, pattern);
    // A file that can't be fetched or isn't stored is passed over without failing the whole call.
    if (!file || !*file) continue;
    const std::string_view content(reinterpret_cast<const char*>((*file)->content.data()), (*file)->content.size());
    if (!text::is_valid_utf8(content)) continue;
    for (auto& [name, value] : parse_env_file(content)) values.insert_or_assign(std::move(name), std::move(value));
  }
  ProjectEnvValues out{values, values, values, {}};
  if (!(project->web_app || config->web_app)) return out;
  // The doubled braces are fmt escapes, giving "${PORT:-}"; a value from the env files is kept.
  for (const char* name : {"PORT", "SESSION_URL"}) out.shared.try_emplace(name, fmt::format("${{{}:-}}", name));
  auto sessions = state.sessions();
  if (!sessions) return out;
  auto records = sessions->list_session_states();
  std::ranges::stable_sort(records, {}, &db::SessionRecord::created_at);
  bool oldest = true;
  for (const auto& session : records) {
    // A session without a port is skipped before `oldest` is used up, so it can't supply the
    // project's values.
    if (session.project_id != project_id || !session.assigned_port) continue;
    // The env files' own PORT or SESSION_URL stays.
    auto own = values;
    own.try_emplace("PORT", std::to_string(*session.assigned_port));
    if (session.subdomain) {
      own.try_emplace("SESSION_URL", domains::served_session_url(*session.subdomain));
    }
    // True only for the first session that gets here; the copy must come before `own` is moved
    // below.
    if (std::exchange(oldest, false)) out.project = own;
    out.sessions.insert_or_assign(mcp_servers::session_worktree(session.id), std::move(own));
  }
  return out;
}

Result<std::map<std::string, std::string>> collect_project_env_values(app::AppState& state,
                                                                      const std::string& project_id) {
  auto values = collect_project_folder_env_values(state, project_id);
  if (!values) return fail(values.error());
  return std::move(values->project);
}

}  // namespace quaverlin::mcp_server_commands
