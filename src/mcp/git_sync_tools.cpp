#include "mcp/git_sync_tools.hpp"

#include <optional>
#include <string>
#include <vector>

#include <git2.h>

#include <fmt/format.h>

#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "environment/commands/session_line_step.hpp"
#include "environment/branch_strategies.hpp"
#include "environment/branch_sync.hpp"
#include "environment/conflicts.hpp"
#include "environment/fetch.hpp"
#include "environment/git_library.hpp"
#include "environment/head_index.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "environment/worktree_merge.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "logging/logger.hpp"
#include "mcp/tool_params.hpp"
#include "projects/publish_session.hpp"
#include "records/record.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_workspace/session_lookup.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/workspace/workspace_status.hpp"

namespace quaverlin::mcp {

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::mcp::git_workflow_tools";

void emit_git_fetch_complete(app::AppState& state, const std::string& project_id, const std::string& session_id) {
  events::payloads::GitFetchCompletePayload payload;
  payload.project_ids = std::vector<std::string>{project_id};
  payload.session_id = session_id;
  events::emit_event(state.events(), events::names::git_fetch_complete, payload);
}

// The project's forge account, else none: a fetch without credentials still
// reaches a public origin.
environment::ForgeTokenLookup project_credentials(app::AppState& state, const std::string& project_id) {
  if (auto tokens = commands::project_account(state, project_id)) return *tokens;
  return [](std::string_view) { return std::optional<environment::GitCredentials>{}; };
}

// Uncommitted changes of the session's worktree outside .zorv; none when the
// worktree cannot be inspected (a review-only session among others).
std::optional<std::size_t> uncommitted_changes(app::AppState& state, const std::string& session_id) {
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return std::nullopt;
  auto repo = environment::open_repository(*worktree);
  if (!repo) return std::nullopt;
  auto status = environment::get_repo_status(repo->get(), std::nullopt);
  if (!status) return std::nullopt;
  return substrate::workspace::count_changes_outside_zorv_dir(repo->get(), *status);
}

bool set(const std::optional<std::string>& text) {
  return text && text->find_first_not_of(" \t\r\n") != std::string::npos;
}

// The branch a pull without `branch` integrates. A checked-out branch pulls
// its upstream on origin (else its own name). A session worktree's HEAD is
// the session's line, no branch: it pulls the session's own branch once
// origin has it, else the base branch the session was started from.
std::optional<std::string> default_pull_branch(git_repository* repo, const db::SessionRecord& session) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) == 0) {
    environment::GitPtr<git_reference> head(raw);
    if (git_reference_is_branch(head.get())) {
      git_reference* upstream = nullptr;
      if (git_branch_upstream(&upstream, head.get()) == 0) {
        environment::GitPtr<git_reference> tracked(upstream);
        constexpr std::string_view origin = "refs/remotes/origin/";
        if (std::string_view name = git_reference_name(tracked.get()); name.starts_with(origin)) {
          return std::string(name.substr(origin.size()));
        }
      }
      git_error_clear();
      return std::string(git_reference_shorthand(head.get()));
    }
  }
  git_error_clear();
  if (set(session.branch_name) &&
      environment::resolve_ref_oid(repo, "refs/remotes/origin/" + *session.branch_name)) {
    return *session.branch_name;
  }
  if (set(session.base_branch)) return *session.base_branch;
  return std::nullopt;
}

// The conflicted files of a merge or rebase that stopped, none when nothing
// stopped: a refusal (uncommitted changes in the way, a branch not found)
// leaves no operation in progress and no conflict in the index, whatever
// its text says.
std::optional<std::vector<std::string>> stopped_integration(git_repository* repo) {
  // A rebase is git's own program: the index it left is on disk, not yet in
  // this handle.
  if (auto index = environment::open_index(repo)) (void)git_index_read(index->get(), 1);
  auto files = environment::list_conflicted_files(repo);
  const bool conflicted = files && !files->empty();
  if (git_repository_state(repo) == GIT_REPOSITORY_STATE_NONE && !conflicted) return std::nullopt;
  return conflicted ? std::move(*files) : std::vector<std::string>{};
}

}  // namespace

Result<void> normalize_managed_base_refs(app::AppState& state, std::string_view project_id) {
  std::string folder;
  {
    auto db = state.db().try_get();
    if (!db) return fail(AppError::internal("Database not initialized"));
    auto project = db::fetch_project(*db->pool, project_id);
    if (!project) return fail(project.error());
    folder = project->path;
  }
  auto repo = environment::open_repository(folder);
  if (!repo) return fail(repo.error());
  const auto branches = session_registry::project_protected_branches(folder);
  auto synced =
      environment::sync_local_branches_with_remote(repo->get(), environment::project_base_branch_candidates(branches));
  if (!synced) return fail(synced.error());
  return {};
}

JsonRpcResponse push(const ToolCall& call) {
  auto params = read_tool_params<PushParams>(call, "Missing directory parameter");
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  const auto changes = uncommitted_changes(call.state, session->session_id);
  if (!changes) {
    return call.failure(
        "Could not inspect the session worktree to confirm it's clean. Capture a checkpoint before publishing to be "
        "safe.");
  }
  if (*changes > 0) {
    return call.failure(
        fmt::format("Workspace has {} uncommitted change(s). Capture a checkpoint before publishing.", *changes));
  }
  // A record stored before the branch rules held may name a protected branch.
  if (auto allowed = projects::require_publishable_branch(call.state, session->session_id,
                                                          session_registry::validate_session_branch_name);
      !allowed) {
    return call.failure("Push failed: " + allowed.error().display());
  }
  auto log = logging::logger(kLogTarget);
  const auto tokens = project_credentials(call.state, session->project_id);
  if (auto published = projects::publish_session(call.state, session->session_id, params->force, tokens); !published) {
    log->error("MCP: push failed for session {}: {}", session->session_id, published.error().display());
    return call.failure("Push failed: " + published.error().display());
  }
  if (auto normalized = normalize_managed_base_refs(call.state, session->project_id); !normalized) {
    log->warn("MCP: failed to normalize managed base refs after push for session {}: {}", session->session_id,
              normalized.error().display());
  }
  log->info("MCP: push succeeded for session {}", session->session_id);
  emit_git_fetch_complete(call.state, session->project_id, session->session_id);
  return call.text("Successfully pushed the session's line tip to the feature branch.");
}

JsonRpcResponse pull(const ToolCall& call) {
  auto params = read_tool_params<PullParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  auto record = session_workspace::find_session(call.state, session->session_id);
  if (!record) return call.failure("Session not found: " + session->session_id);
  // Only ever the session's own worktree: a merge or a rebase never lands in
  // the project's checkout, whatever is missing from the worktree.
  auto work_dir = session_workspace::require_session_worktree(call.state, session->session_id);
  if (!work_dir) return call.failure("Failed to resolve working directory: " + work_dir.error().display());
  const auto tokens = project_credentials(call.state, session->project_id);
  auto repo = environment::open_work_tree_at(*work_dir);
  if (!repo) return call.failure("Failed to open git repo: " + repo.error().display());
  // The remotes may bring much: no total limit, only silence ends the fetch.
  const std::stop_token stop = call.state.runtime().stop_token();
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, stop);
  if (auto fetched = environment::fetch_all_remotes(repo->get(), tokens); !fetched) {
    if (environment::stopped_by(limits, stop)) {
      return call.failure(environment::closing_error("Fetching", "Pull again").display());
    }
    return call.failure("Fetch failed: " + fetched.error().display());
  }
  if (auto normalized = normalize_managed_base_refs(call.state, session->project_id); !normalized) {
    return call.failure("Fetch succeeded, but normalizing managed base refs failed: " + normalized.error().display());
  }
  auto head = environment::get_head_info(repo->get());
  if (!head) return call.failure("Failed to get current branch: " + head.error().display());
  auto branch_to_pull = params->branch ? params->branch : default_pull_branch(repo->get(), *record);
  if (!branch_to_pull) {
    return call.failure("Pull failed: the session has neither a branch on origin nor a base branch; pass `branch`.");
  }
  const std::string branch = std::move(*branch_to_pull);
  const std::string strategy = params->strategy.value_or("merge");
  const bool rebase = strategy == "rebase";
  // The branch reaches git only as a revision (the rebase passes it after
  // --end-of-options; the merge looks up origin/<branch> as a reference).
  // The worktree's HEAD is the session's line: the merge or rebase moves it
  // holding the session's write lock, as a checkpoint does, so that neither
  // builds on a tip the other is replacing.
  // Checkpoints leave the user's index behind HEAD, which the merge and the
  // rebase would take for staged changes of the agent's; and a merge or a
  // rebase stopped in the worktree (the terminal's) is the user's to end.
  bool started = false;
  auto integrated = environment::commands::with_session_line_step(
      repo->get(), {environment::commands::LineStart::head, "pulling"}, commands::lock_session_line, [&] {
        started = true;
        return rebase ? environment::rebase_onto_origin_branch(repo->get(), branch)
                      : environment::merge_remote_branch(repo->get(), "origin/" + branch);
      });
  emit_git_fetch_complete(call.state, session->project_id, session->session_id);
  auto log = logging::logger(kLogTarget);
  if (integrated) {
    log->info("MCP: pull ({}) succeeded for session {}", strategy, session->session_id);
    std::string text = fmt::format("Successfully pulled changes from origin/{} using {}.", branch, strategy);
    if (rebase) {
      text +=
          "\n\nNote: You will need to force push (`push` with `force: true`) to update the remote branch. You MUST ask "
          "the user for confirmation before force pushing.";
    }
    return call.text(std::move(text));
  }
  const std::string message = integrated.error().display();
  // Refused before it began (what stopped earlier is still there): no
  // conflict of this pull's.
  if (auto files = started ? stopped_integration(repo->get()) : std::nullopt) {
    std::string section;
    if (!files->empty()) {
      section = "\n\nConflicted files:";
      for (const auto& file : *files) section += "\n- " + file;
    }
    // The agent's git refuses merge, rebase and commit, whatever their
    // arguments: the user finishes or abandons what stopped, in the app.
    return call.failure(fmt::format(
        "Pull produced merge conflicts that need to be resolved.{}\n\nResolve the conflicts, then run `git add` on "
        "the resolved files. Finishing or aborting the {} is up to the user: ask them to use the Git pane of the app, "
        "which shows the stopped {} with \"{}\" and \"Abort…\".",
        section, rebase ? "rebase" : "merge", rebase ? "rebase" : "merge",
        rebase ? "Continue the rebase" : "Commit the merge"));
  }
  log->error("MCP: pull ({}) failed for session {}: {}", strategy, session->session_id, message);
  return call.failure("Pull failed: " + message);
}

}  // namespace quaverlin::mcp
