/*
 * Builds the picker's list by joining the session metas in the project's bare repository with the
 * rows of this device's database. It first tries to refresh the refs from origin, then gathers
 * live ids, deleted ids and the agent types that can be started, and finally fills one item per
 * meta and sorts them. A failed refresh or agent config read only makes the answer poorer, whereas
 * failing to read the metas, the session rows or the repository ends the call with an error.
 */
#include "checkpoint_commands/substrate_picker.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "commands/git_commands.hpp"
#include "db/agent_configs.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "platform/executables.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/ids.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::checkpoint_commands {

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::substrate_picker";

// The newest commit time among the session's refs, in milliseconds.
double last_activity_ms(git_repository* repo, std::string_view sid) {
  git_reference_iterator* raw = nullptr;
  const std::string glob = "refs/quaverlin/sessions/" + std::string(sid) + "/*";
  // When the refs cannot be walked the result is 0, the same as for a session with no commits, so
  // such a session sorts last.
  if (git_reference_iterator_glob_new(&raw, repo, glob.c_str()) != 0) return 0;
  environment::GitPtr<git_reference_iterator> it(raw);
  git_time_t newest = 0;
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it.get()) == 0) {
    // Each step of the iterator hands over a new reference; this owner frees it at the end of the
    // pass, also when the loop continues early.
    environment::GitPtr<git_reference> owned(ref);
    git_object* peeled = nullptr;
    // A ref that does not lead to a commit has no time to offer and is skipped without ending the
    // walk.
    if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) != 0) continue;
    environment::GitPtr<git_object> commit(peeled);
    newest = std::max(newest, git_commit_time(reinterpret_cast<git_commit*>(peeled)));
  }
  // Commit times are in seconds, so 1700000000 becomes 1700000000000, which a double still holds
  // exactly.
  return newest > 0 ? static_cast<double>(newest) * 1000.0 : 0.0;
}

// The ids a meta may be known by locally: its short id, and the full one when it is recorded, not
// empty and different.
std::vector<std::string> id_candidates(const substrate::SessionMeta& meta) {
  std::vector<std::string> ids{meta.short_sid};
  if (meta.session_id && !meta.session_id->empty() && *meta.session_id != meta.short_sid) ids.push_back(*meta.session_id);
  return ids;
}

}  // namespace

Result<std::vector<SubstrateSessionListItem>> list_substrate_sessions_for_project(app::AppState& state,
                                                                                  const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return std::vector<SubstrateSessionListItem>{};
  if (!project->clone_url || project->clone_url->empty()) return std::vector<SubstrateSessionListItem>{};
  const std::filesystem::path bare = project->path;
  auto log = logging::logger(kLogTarget);
  // The refresh must come before the metas are listed, or sessions just fetched would be missing.
  // Having no account tokens or failing to fetch is logged at debug level, and the refs already in
  // the repository are used.
  if (auto tokens = commands::project_account(state, project_id); tokens) {
    if (auto fetched = substrate::fetch_substrate_refs(bare, *project->clone_url, *tokens); !fetched) {
      log->debug("{}: substrate ref fetch failed; using local refs: {}", project_id, fetched.error());
    }
  } else {
    log->debug("{}: substrate ref fetch skipped; using local refs: {}", project_id, tokens.error().text());
  }
  auto metas = substrate::list_session_metas(bare);
  if (!metas) {
    return fail(AppError::internal(
        fmt::format("substrate picker: list meta refs in {}: {}", bare.string(), metas.error().message)));
  }
  auto live = db->pool->fetch_all("SELECT id FROM sessions_v2 WHERE project_id = ? AND deleted_at IS NULL",
                                  {project_id}, [](db::Row& r) { return r.text("id"); });
  if (!live) return fail(AppError::internal("substrate picker: list sessions_v2: " + live.error().text()));
  std::set<std::string, std::less<>> local;
  for (const auto& id : *live) {
    local.insert(id);
    // A meta may carry only the short id while the table holds full ones, so both forms go into
    // the set and either candidate can match.
    local.insert(substrate::short_sid_for(id));
  }
  // Deleted ids stay in their full form, because the matching one is reported back in the item.
  auto deleted = db->pool->fetch_all("SELECT id FROM sessions_v2 WHERE project_id = ? AND deleted_at IS NOT NULL",
                                     {project_id}, [](db::Row& r) { return r.text("id"); });
  if (!deleted) return fail(AppError::internal("substrate picker: list sessions_v2: " + deleted.error().text()));
  std::set<std::string, std::less<>> available;
  // If the configs cannot be read the set stays empty, and every session shows its agent as
  // unavailable.
  if (auto configs = db::fetch_agent_configs(*db->pool)) {
    for (const auto& config : *configs) {
      // One config with an executable that can be found is enough to make its agent type
      // available.
      if (!config.executable_path.empty() && platform::find_executable(config.executable_path)) {
        available.insert(config.agent_type);
      }
    }
  }
  auto repo = environment::open_repository(bare);
  if (!repo) {
    return fail(AppError::internal(
        fmt::format("substrate picker: open bare repo {}: {}", bare.string(), repo.error().text())));
  }
  std::vector<SubstrateSessionListItem> items;
  for (const auto& meta : *metas) {
    SubstrateSessionListItem item;
    item.short_sid = meta.short_sid;
    item.branch_name = meta.branch_name;
    item.title = meta.title;
    item.agent_type = meta.agent_type;
    const auto ids = id_candidates(meta);
    item.already_attached = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return local.contains(id); });
    // A live row wins: deleted rows are searched only when no live one matches, so an item is
    // never both attached and deleted.
    if (!item.already_attached) {
      for (const auto& id : *deleted) {
        const std::string short_form = substrate::short_sid_for(id);
        // A meta with short id "ab12" and no full id matches a deleted row whose short form is
        // "ab12", and the item then gets that row's full id. The first match ends the search.
        if (std::find(ids.begin(), ids.end(), id) != ids.end() ||
            std::find(ids.begin(), ids.end(), short_form) != ids.end()) {
          item.locally_deleted = true;
          item.local_session_id = id;
          break;
        }
      }
    }
    // A meta that records no agent type counts as unavailable.
    item.agent_available = meta.agent_type && available.contains(*meta.agent_type);
    item.last_activity_ms = last_activity_ms(repo->get(), meta.short_sid);
    items.push_back(std::move(item));
  }
  // Newest first; the stable sort keeps sessions with equal times, such as those at 0, in the
  // order the metas were listed.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.last_activity_ms > b.last_activity_ms;
  });
  return items;
}

}  // namespace quaverlin::checkpoint_commands
