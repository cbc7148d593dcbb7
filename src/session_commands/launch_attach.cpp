/*
 * Finds the session that already exists for a pull request, issue or branch and brings it back
 * instead of letting a launch make a second one. The launch fields are first reduced to one
 * source, which is then looked up among the sessions deleted here, in the database, and after that
 * among the session metas of the project's bare repository. A deleted session is restored under
 * the project's creation lock; a substrate session is opened from its refs. An empty result tells
 * the caller to go on with its own launch, while an error tells it to stop.
 */
#include "session_commands/launch_attach.hpp"

#include <algorithm>
#include <set>

#include "db/agent_configs.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "session_commands/session_deletion_commands.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/substrate_repo.hpp"
#include "session_registry/session_branch_names.hpp"
#include "session_registry/session_restore.hpp"
#include "session_registry/session_visibility.hpp"
#include "commands/git_commands.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_commands {

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::substrate_picker"); }

constexpr std::string_view kDeletedPrefix = "quaverlin/deleted/";

bool matches(const LaunchSource& source, const substrate::SessionMeta& meta) {
  switch (source.kind) {
    case LaunchSource::Kind::pull_request: return meta.pr_number == source.pr_number;
    case LaunchSource::Kind::issue: return meta.issue_id == source.text;
    case LaunchSource::Kind::branch: return meta.branch_name == source.text;
  }
  // Reached only by a kind outside the three enumerators; the switch has no default.
  return false;
}

// The id of the project's session of this configuration and launch source
// that was deleted last on this device.
Result<std::optional<std::string>> find_deleted_session(const db::Pool& pool, const std::string& project_id,
                                                        const std::string& agent_config_id,
                                                        const LaunchSource& source) {
  auto read_id = [](db::Row& r) { return r.text("id"); };
  switch (source.kind) {
    case LaunchSource::Kind::pull_request: {
      auto row = pool.fetch_optional(
          "SELECT id FROM sessions_v2 WHERE project_id = ? AND agent_config_id = ? AND pr_number = ? AND "
          "deleted_at IS NOT NULL ORDER BY deleted_at DESC LIMIT 1",
          {project_id, agent_config_id, source.pr_number}, read_id);
      // A failed query is an error, whereas a query without a hit gives an empty optional, which
      // the caller takes as "no deleted session" and goes on.
      if (!row) {
        return fail(AppError::internal("substrate launch-source: lookup deleted PR session: " + row.error().text()));
      }
      return *row;
    }
    case LaunchSource::Kind::issue: {
      auto row = pool.fetch_optional(
          "SELECT id FROM sessions_v2 WHERE project_id = ? AND agent_config_id = ? AND issue_id = ? AND "
          "deleted_at IS NOT NULL ORDER BY deleted_at DESC LIMIT 1",
          {project_id, agent_config_id, source.text}, read_id);
      if (!row) {
        return fail(
            AppError::internal("substrate launch-source: lookup deleted issue session: " + row.error().text()));
      }
      return *row;
    }
    case LaunchSource::Kind::branch: {
      // Branches are not compared in SQL, because a deleted session's row may hold the name in its
      // "quaverlin/deleted/..." form. All candidates are read, latest deletion first, and compared
      // in code, so the first hit is the session deleted last.
      auto rows = pool.fetch_all(
          "SELECT id, branch_name FROM sessions_v2 WHERE project_id = ? AND agent_config_id = ? AND branch_name IS "
          "NOT NULL AND deleted_at IS NOT NULL ORDER BY deleted_at DESC",
          {project_id, agent_config_id},
          [](db::Row& r) { return std::pair<std::string, std::string>(r.text("id"), r.text("branch_name")); });
      if (!rows) {
        return fail(
            AppError::internal("substrate launch-source: lookup deleted branch sessions: " + rows.error().text()));
      }
      return find_launch_source_by_branch(*rows, source.text);
    }
  }
  return std::optional<std::string>{};
}

}  // namespace

// Only one field decides, and the others are dropped: number 12 with branch "fix" gives a pull
// request source with empty text. The number counts by its presence, even when it is 0, while an
// empty issue id is passed over, so issue "" with branch "fix" gives the branch.
std::optional<LaunchSource> launch_source_from_fields(const std::optional<std::int64_t>& pr_number,
                                                      const std::optional<std::string>& issue_id,
                                                      const std::optional<std::string>& branch_name) {
  if (pr_number) return LaunchSource{LaunchSource::Kind::pull_request, *pr_number, {}};
  if (issue_id && !issue_id->empty()) return LaunchSource{LaunchSource::Kind::issue, 0, *issue_id};
  if (branch_name && !branch_name->empty()) return LaunchSource{LaunchSource::Kind::branch, 0, *branch_name};
  return std::nullopt;
}

std::optional<std::string> original_branch_from_deleted_ref(std::string_view name) {
  if (!name.starts_with(kDeletedPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kDeletedPrefix.size());
  // The first slash ends the stamp, so a branch may hold slashes of its own:
  // "quaverlin/deleted/170/feat/x" leaves "170/feat/x", and the cut after index 3 gives "feat/x".
  // With nothing after that slash there is no branch to name. The stamp itself is not checked.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(slash + 1));
}

std::optional<std::string> find_launch_source_by_branch(
    const std::vector<std::pair<std::string, std::string>>& rows, std::string_view wanted) {
  for (const auto& [id, branch] : rows) {
    // A name that is no deleted ref gives an empty optional, which equals no wanted name, not even
    // an empty one. Row order decides between several hits.
    if (branch == wanted || original_branch_from_deleted_ref(branch) == wanted) return id;
  }
  return std::nullopt;
}

namespace {

// The matches of find_substrate_sessions_for_launch_source, and whether
// origin answered the fetch they were read after.
struct FoundMatches {
  std::vector<SubstrateSessionMatch> matches;
  bool fetched = false;
};

Result<FoundMatches> find_matches_for_launch_source(app::AppState& state, const std::string& project_id,
                                                    const std::optional<std::int64_t>& pr_number,
                                                    const std::optional<std::string>& issue_id,
                                                    const std::optional<std::string>& branch_name) {
  auto repo = substrate_repo_for_project(state, project_id);
  if (!repo) return fail(repo.error());
  // Without a bare repository there is nothing to fetch or list: no matches, and `fetched` stays
  // false.
  if (!repo->bare) return FoundMatches{};
  // Read under the fetch's hold: from a project a deletion has not touched.
  auto fetched = fetch_substrate_refs_best_effort(state, *repo, "substrate launch-source");
  if (!fetched) return fail(fetched.error());
  FoundMatches found_matches{{}, fetched->fetched};
  const auto source = launch_source_from_fields(pr_number, issue_id, branch_name);
  // Tested after the fetch, so even a call without a source refreshes the refs and reports whether
  // origin answered.
  if (!source) return found_matches;
  auto metas = substrate::list_session_metas(*repo->bare);
  if (!metas) {
    return fail(AppError::internal("substrate launch-source: list meta refs in " + repo->bare->string() + ": " +
                                   metas.error().message));
  }
  auto bare = environment::open_repository(*repo->bare);
  if (!bare) {
    return fail(AppError::internal("substrate launch-source: open bare repo " + repo->bare->string() + ": " +
                                   bare.error().text()));
  }
  std::vector<std::pair<double, SubstrateSessionMatch>> found;
  for (const auto& meta : *metas) {
    if (!matches(*source, meta)) continue;
    // The activity is read once per match and kept beside it, so that the sort compares stored
    // numbers instead of asking the repository at each comparison.
    found.emplace_back(substrate_session_last_activity(bare->get(), meta.short_sid),
                       SubstrateSessionMatch{meta.short_sid, meta.agent_type, meta.title, meta.branch_name});
  }
  // Must come before the filter below, which keeps the first session of each agent type. The
  // stable sort leaves sessions of equal activity in the order they were listed.
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::set<std::string> agent_types;
  for (auto& [activity, match] : found) {
    // `insert` reports false for a type already seen. With type a at 30, b at 20 and a at 10, the
    // first two stay and the last is skipped. Sessions with a missing or empty type never enter
    // the set, so none of them hides another.
    if (match.agent_type && !match.agent_type->empty() && !agent_types.insert(*match.agent_type).second) continue;
    found_matches.matches.push_back(std::move(match));
  }
  return found_matches;
}

}  // namespace

// Same lookup as the attach below uses, without the word on whether origin answered.
Result<std::vector<SubstrateSessionMatch>> find_substrate_sessions_for_launch_source(
    app::AppState& state, const std::string& project_id, const std::optional<std::int64_t>& pr_number,
    const std::optional<std::string>& issue_id, const std::optional<std::string>& branch_name) {
  auto found = find_matches_for_launch_source(state, project_id, pr_number, issue_id, branch_name);
  if (!found) return fail(found.error());
  return std::move(found->matches);
}

// Tries the deleted sessions of this configuration first and the substrate second, and returns at
// the first that settles the launch. The configuration is resolved before either, since the
// restore lookup needs its id and the substrate choice its agent type; an unknown id is an error,
// not an empty result.
Result<AttachedLaunch> try_attach_existing_substrate_session(app::AppState& state, const std::string& project_id,
                                                             const std::string& agent_config_id,
                                                             const std::optional<std::int64_t>& pr_number,
                                                             const std::optional<std::string>& issue_id,
                                                             const std::optional<std::string>& branch_name) {
  std::optional<db::AgentConfig> config;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    if (auto configs = db::fetch_agent_configs(*db->pool)) {
      for (auto& c : *configs) {
        if (c.id == agent_config_id) config = std::move(c);
      }
    }
  }
  if (!config) return fail(AppError::invalid_operation("Agent configuration " + agent_config_id + " was not found."));

  if (const auto source = launch_source_from_fields(pr_number, issue_id, branch_name)) {
    std::optional<std::string> deleted;
    std::optional<std::filesystem::path> bare;
    {
      auto db = state.db().get();
      if (!db) return fail(db.error());
      auto found = find_deleted_session(*db->pool, project_id, agent_config_id, *source);
      if (!found) return fail(found.error());
      deleted = std::move(*found);
      // A branch an open session of the project holds is that session's: no
      // deleted one comes back onto it (the restore would refuse), and the
      // launch's reuse of the open session answers instead.
      if (deleted && source->kind == LaunchSource::Kind::branch) {
        auto holders = session_registry::open_sessions_holding_branch(*db->pool, project_id, source->text, {});
        if (!holders) return fail(holders.error());
        if (!holders->empty()) return AttachedLaunch{};
      }
      // When the project cannot be read or has no path, `bare` stays empty; the restore is then
      // skipped and the substrate lookup below still runs.
      if (auto project = db::fetch_project(*db->pool, project_id); project && !project->path.empty()) {
        bare = project->path;
      }
    }
    // A deleted session comes back only while the substrate still holds its
    // work; one whose refs were purged is no session to return to.
    if (deleted && bare && substrate::read_session_meta(*bare, session_registry::session_short_id(*deleted))) {
      auto sessions = require_sessions(state);
      if (!sessions) return fail(sessions.error());
      // Stays empty when no account is found for the project: the restore is then tried without
      // credentials rather than given up.
      std::optional<environment::ForgeTokenLookup> credentials;
      if (auto tokens = commands::project_account(state, project_id)) credentials = std::move(*tokens);
      session_registry::RestorePlaces places{*bare, paths::quaverlin_home_dir(), std::move(credentials),
                                             state.runtime().stop_token()};
      // Under the project's lock, as restore_session: never a session
      // brought back for a project a deletion ended meanwhile.
      auto hold = lock_project_for_creation(**sessions, project_id);
      if (!hold) return fail(hold.error());
      auto restored = restore_and_set_up_session(state, **sessions, *deleted, places);
      if (!restored) return fail(restored.error());
      // `hold` lives until the return, so the announcement goes out before the project's lock is
      // released.
      announce_session_created(state, *restored);
      return AttachedLaunch{std::move(*restored), false};
    }
  }

  auto found = find_matches_for_launch_source(state, project_id, pr_number, issue_id, branch_name);
  // A failed listing is no error for the launch: no existing session has been found at this point,
  // so the empty result lets the caller create one. Once a session has been chosen, a failure to
  // open it is returned instead.
  if (!found) {
    log()->debug(
        "try_attach_existing_substrate_session: launch-source list failed for project {}: {}; falling through to "
        "create",
        project_id, found.error().display());
    return AttachedLaunch{};
  }
  // The matches are sorted by activity, so the first of the configuration's agent type is its most
  // recent one. A session that names no agent type is not chosen, though the listing keeps it.
  const auto chosen = std::ranges::find_if(found->matches, [&](const SubstrateSessionMatch& match) {
    return match.agent_type && *match.agent_type == config->agent_type;
  });
  // No session to attach, but the fetch's outcome still goes back to the caller.
  if (chosen == found->matches.end()) return AttachedLaunch{std::nullopt, found->fetched};
  // Opened from the refs the listing just fetched: a second fetch would
  // only ask origin again for what it answered a moment ago. When origin
  // did not answer the listing, the open asks it once more rather than set
  // the session up from refs that may be behind.
  const OpenSubstrateSessionRequest open{project_id, chosen->short_sid, agent_config_id};
  auto opened = found->fetched ? open_fetched_substrate_session_and_hold(state, open)
                               : open_substrate_session_and_hold(state, open);
  if (!opened) {
    log()->warn(
        "try_attach_existing_substrate_session: open failed for short_sid {} on project {}: {}; refusing to create a "
        "duplicate",
        chosen->short_sid, project_id, opened.error().display());
    return fail(opened.error());
  }
  // Still under the lock it was opened under.
  announce_session_created(state, opened->response);
  // Only the response is moved out; `opened` itself lasts until the function returns.
  return AttachedLaunch{std::move(opened->response), found->fetched};
}

}  // namespace quaverlin::session_commands
