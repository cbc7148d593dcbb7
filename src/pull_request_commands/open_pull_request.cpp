/*
 * Opens a forge pull request for a session's branch and refuses early when there is nothing to
 * open it for. create_pull_request takes the session from its id to a published branch, then hands
 * over to create_pull_request_for_session, which compares the branches in the local repository and
 * calls the forge. Publishing has to come first, because the comparison and the forge both work on
 * the branch as it stands by then. Errors travel back as failed results, except a failed linking,
 * which is only logged.
 */
#include "pull_request_commands/pull_request_lifecycle.hpp"

#include <fmt/format.h>

#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "environment/ahead_behind.hpp"
#include "environment/repository.hpp"
#include "forge/pull_request_writes.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "forge_commands/pull_request_refresh.hpp"
#include "logging/logger.hpp"
#include "projects/publish_session.hpp"
#include "pull_request_commands/base_branch_check.hpp"
#include "forge_commands/session_lookup.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::pull_request_commands {
namespace {

auto log() { return logging::logger(kLogTarget); }

// The commit a branch name stands for when two branches are compared: origin's
// copy first, then any remote's, the local branch, a tag.
std::optional<git_oid> branch_commit(git_repository* repo, const std::string& name) {
  // The order decides which commit wins when copies differ: with `main` at one commit on origin
  // and a newer one locally, origin's is compared. A name such as `upstream/main` misses the first
  // pattern and can be found by the second.
  for (const auto* pattern : {"refs/remotes/origin/{}", "refs/remotes/{}", "refs/heads/{}", "refs/tags/{}"}) {
    if (auto oid = environment::resolve_ref_oid(repo, fmt::format(fmt::runtime(pattern), name))) return oid;
  }
  return std::nullopt;
}

// Counts the commits reachable from `head` but not from `base`. Both names are checked before any
// ref path is built from them, and a branch that resolves nowhere is an error, not a count of
// zero.
Result<std::uint32_t> commits_ahead(const std::string& repo_path, const std::string& head, const std::string& base) {
  for (const auto& name : {head, base}) {
    if (auto checked = environment::check_branch_name(name); !checked) return fail(checked.error());
  }
  auto repo = environment::open_repository(repo_path);
  if (!repo) return fail(AppError::git("Failed to open repo: " + repo.error().text()));
  const auto head_oid = branch_commit(repo->get(), head);
  if (!head_oid) return fail(AppError::git(fmt::format("Branch '{}' not found", head)));
  const auto base_oid = branch_commit(repo->get(), base);
  if (!base_oid) return fail(AppError::git(fmt::format("Branch '{}' not found", base)));
  const auto counted = environment::graph_ahead_behind(repo->get(), *head_oid, *base_oid);
  if (!counted) return fail(AppError::git(fmt::format("Failed to count the commits of '{}' ahead of '{}'", head, base)));
  // Only one side of the divergence matters here: 2 ahead and 5 behind gives 2.
  return counted->ahead;
}

}  // namespace

Result<forge::PullRequestInfo> create_pull_request_for_session(app::AppState& state, const std::string& project_id,
                                                               const std::string& repo_path, const std::string& head,
                                                               const std::string& title,
                                                               const std::string& description,
                                                               const std::string& base, bool draft) {
  if (auto checked = check_base_branch(base, head); !checked) return fail(checked.error());
  auto resolved = forge_commands::resolve_forge_client(state, project_id);
  if (!resolved) return fail(resolved.error());
  auto ahead = commits_ahead(repo_path, head, base);
  if (!ahead) return fail(ahead.error());
  // Zero also covers a `head` that is merely behind `base`, such as 0 ahead and 3 behind. Stopping
  // here means the forge is not asked to create anything.
  if (*ahead == 0) {
    return fail(AppError::invalid_operation(
        fmt::format("There are no changes ahead of {} yet, so a pull request is not ready.", base)));
  }
  auto pr = forge::forge_create_pull_request(resolved->client, {title, description, head, base, draft});
  if (!pr) return fail(pr.error());
  // The pull request already exists on the forge by now, so a failed linking must not turn the
  // call into a failure; create_pull_request stores it on the session itself afterwards.
  if (auto linked = forge_commands::associate_pull_requests(state, project_id, {*pr}); !linked) {
    log()->warn("Failed to auto-associate pull request {} for project {}: {}", pr->number, project_id,
                linked.error().display());
  }
  return pr;
}

Result<forge::PullRequestInfo> create_pull_request(app::AppState& state, const CreatePRRequest& request) {
  auto session = forge_commands::find_session(state, request.session_id);
  if (!session) return fail(session.error());
  if (!session->branch_name || session->branch_name->empty()) {
    return fail(AppError::invalid_operation("Session has no branch"));
  }
  // One pull request per session: while it is open, a second one (into
  // another base, say) is not opened beside it, and nothing is published.
  if (session->pr_number && session->pr_state && forge_commands::is_open_pull_request_state(*session->pr_state)) {
    return fail(AppError::invalid_operation(
        fmt::format("This session already has pull request #{}{}, still open: it is not opened a second time.",
                    *session->pr_number, session->pr_url && !session->pr_url->empty() ? " (" + *session->pr_url + ")" : "")));
  }
  const std::string head = *session->branch_name;
  // A record stored before the branch rules held may name a protected branch:
  // refused before the publish pushes anything to it.
  if (auto allowed = projects::require_publishable_branch(state, session->id,
                                                          session_registry::validate_session_branch_name);
      !allowed) {
    return fail(allowed.error());
  }
  auto tokens = commands::project_account(state, session->project_id);
  if (!tokens) return fail(tokens.error());
  // From here on the branch may be published: a later failure returns an error but does not take
  // the publish back.
  if (auto published = projects::publish_session(state, session->id, false, *tokens); !published) {
    return fail(published.error());
  }
  // Only the path leaves this block, so the database handle goes out of scope before the forge is
  // called.
  std::string repo_path;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto project = db::fetch_project(*db->pool, session->project_id);
    if (!project) return fail(project.error());
    repo_path = project->path;
  }
  auto pr = create_pull_request_for_session(state, session->project_id, repo_path, head, request.title,
                                            request.description, request.base_branch, request.draft);
  if (!pr) return fail(pr.error());
  // The linking above may have stored it already (and told the front end);
  // from the session as it stands now, it is told only once.
  auto current = forge_commands::find_session(state, session->id);
  if (!current) return fail(current.error());
  if (auto stored = forge_commands::store_session_pull_request(state, *current, *pr, "pull_request_created");
      !stored) {
    return fail(stored.error());
  }
  return pr;
}

}  // namespace quaverlin::pull_request_commands
