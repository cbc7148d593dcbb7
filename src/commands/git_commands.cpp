/*
 * Registers the git commands and holds the glue between their parameters and the functions that do
 * the git work. A row's lambda passes its path through confine_repository_path, by way of
 * in_repository or on_repository, and hands on the confined form; the one row without a path is
 * git_detect_merge_tools. Commands that need a remote account get its token from project_account,
 * and those that may lock a session line receive lock_session_line as a callback. git_fetch is the
 * longest path: it joins project lookup, remote fetch, session refs and the refresh of the
 * project's sessions.
 */
#include "commands/git_commands.hpp"

#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "session_registry/remote_branch_prune.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/session_lock.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "commands/repository_scope.hpp"
#include "db/forge_tokens.hpp"
#include "db/project_config_from_rows.hpp"
#include "db/projects.hpp"
#include "environment/commands/git_commands.hpp"
#include "environment/commands/history_commands.hpp"
#include "environment/commands/promotion.hpp"
#include "environment/commands/release_commands.hpp"
#include "environment/branch_strategies.hpp"
#include "environment/branch_sync.hpp"
#include "environment/fetch.hpp"
#include "environment/file_history.hpp"
#include "environment/merge_tools.hpp"
#include "environment/merge_tool_files.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "environment/semantic_history.hpp"
#include "environment/status.hpp"
#include "forge/oauth_refresh.hpp"
#include "project_config/git_config.hpp"

namespace quaverlin::commands {

namespace env = environment::commands;
using app::AppState;
using OptText = std::optional<std::string>;
using OptSize = std::optional<std::uint64_t>;

// An empty lookup is a success here: the project has no account, or its account id finds no row. A
// database error, an unreadable project or a failed renewal is returned as a failure, so callers
// can tell "no credentials" from "could not find out".
Result<environment::ForgeTokenLookup> project_account(AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  if (!project->forge_token_id) return environment::ForgeTokenLookup{};
  auto account = db::get_forge_token(*db->pool, *project->forge_token_id);
  if (!account) return fail(account.error());
  if (!*account) return environment::ForgeTokenLookup{};
  std::string access = (*account)->token;
  // An OAuth account's token is renewed first when it is due; a renewal that
  // fails is the command's error, which asks the user to reconnect.
  if ((*account)->refresh_token) {
    auto fresh = forge::refresh_oauth_token(*db, (*account)->id, &state.events());
    if (!fresh) return fail(fresh.error());
    access = std::move(*fresh);
  }
  // The last field is true only for a Bitbucket account that has a refresh token; a Bitbucket
  // account without one, or another forge type, gives false.
  environment::GitCredentials credentials{(*account)->hostname, std::move(access),
                                          (*account)->forge_type == "bitbucket" && (*account)->refresh_token};
  return environment::account_token(std::move(credentials));
}

// Given as a callback to the merging and conflict commands, which then decide when to take the
// lock and for which common directory and session. The acquired lock is moved into a shared_ptr,
// so the hold carries its ownership out of this function and the lock is not dropped on return.
Result<environment::commands::SessionLineHold> lock_session_line(const std::filesystem::path& common_dir,
                                                                 const std::string& sid) {
  auto held = substrate::SessionWriteLock::acquire(common_dir, sid);
  if (!held) return fail(held.error());
  return environment::commands::SessionLineHold(std::make_shared<substrate::SessionWriteLock>(std::move(*held)));
}

namespace {

// Runs `body` on the confined form of `path`.
template <class F>
auto in_repository(AppState& state, const std::string& path, F body) -> decltype(body(std::string())) {
  // `body` runs only after the path was accepted and is given the confined path, not the caller's.
  // It must return a Result type, because its return type is also what a refused path's failure is
  // converted to.
  auto confined = confine_repository_path(state, path);
  if (!confined) return fail(confined.error());
  return body(*confined);
}

// Runs `body` on the repository opened at the confined form of `path`.
template <class F>
auto on_repository(AppState& state, const std::string& path, F body) -> decltype(body(nullptr)) {
  // The return type is spelled out so that a failure to open and the result of `body` agree on one
  // type.
  return in_repository(state, path, [&](const std::string& p) -> decltype(body(nullptr)) {
    // `repo` owns the handle and ends with this lambda, so `body` must be done with the raw
    // pointer by then and must not return anything that points into it.
    auto repo = environment::open_repository(p);
    if (!repo) return fail(repo.error());
    return body(repo->get());
  });
}

// The `linux` choice of the merge-tool settings, else the first merge tool
// found on this machine.
Result<std::string> chosen_merge_tool(AppState& state) {
  const auto config = state.settings()->current();
  // A configured tool is taken as it stands, without checking that it is present; detection runs
  // only when the setting is empty.
  if (!config.merge_tool.linux.empty()) return config.merge_tool.linux;
  if (auto detected = environment::first_detected_merge_tool(config.terminal.linux)) return detected->id;
  return fail(AppError::git("No merge tool configured or detected. Configure one in Settings."));
}

// What a fetch knows of its project: its clone URL when it has one, its
// repository, and the credentials of its account (empty without one). A
// project that cannot be read gives none of them: the fetch goes on without.
struct FetchProject {
  // Not set to an empty string: fetch_project_of leaves it unset then, so git_fetch need only test
  // whether it has a value.
  std::optional<std::string> clone_url;
  std::string repository;
  environment::ForgeTokenLookup tokens;
};

// Reads what it can and returns the rest empty. If the project is found but its account fails, the
// URL and repository are still filled in, and the fetch goes on with no credentials.
FetchProject fetch_project_of(AppState& state, const std::string& project_id) {
  FetchProject out;
  {
    // The block ends this database handle's life before project_account, which gets a handle of
    // its own.
    auto db = state.db().try_get();
    if (!db) return out;
    auto project = db::fetch_project(*db->pool, project_id);
    if (!project) return out;
    if (project->clone_url && !project->clone_url->empty()) out.clone_url = project->clone_url;
    out.repository = project->path;
  }
  if (auto account = project_account(state, project_id)) out.tokens = std::move(*account);
  return out;
}

// Every remote of the repository at `path`, then its base branches in step
// with origin; with a project, the session refs of its repository in step
// with origin too, and its sessions told what moved.
// Whether `repo` (a folder or one of its worktrees) is the repository at
// `project_repository`.
bool is_project_repository(git_repository* repo, const std::string& project_repository) {
  // An empty path means there was no project to read, and must not be resolved into something that
  // could match.
  if (project_repository.empty()) return false;
  // Resolved, and without the trailing separator the library's folder names carry.
  const auto resolved = [](const std::filesystem::path& folder) {
    // The error_code form reports a filesystem error without throwing; the empty path returned
    // instead is refused by the comparison below.
    std::error_code ec;
    auto out = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return std::filesystem::path();
    return out.has_filename() ? out : out.parent_path();
  };
  // The common directory is the same for a repository and its worktrees, which is how a worktree
  // is recognised. With a project at /srv/app, a common directory of /srv/app/.git/ loses its last
  // separator and equals own / ".git"; a bare repository at /srv/app.git equals own directly.
  const auto common = resolved(git_repository_commondir(repo));
  const auto own = resolved(project_repository);
  return !common.empty() && !own.empty() && (common == own || common == own / ".git");
}

Result<void> git_fetch(AppState& state, const std::string& path, const OptText& project_id) {
  // The user waits on this fetch: no total limit for a large one, but a
  // remote gone silent ends it with an error instead of a spinner for good,
  // and so does the program's stop.
  const std::stop_token stop = state.runtime().stop_token();
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, stop);
  // The errors of the remote steps go through here: when the program's stop is what ended the
  // fetch, the step's own error is replaced by the closing error; otherwise it passes unchanged.
  const auto failed = [&](AppError error) -> Result<void> {
    if (environment::stopped_by(limits, stop)) return fail(environment::closing_error("Fetching", "Fetch again"));
    return fail(std::move(error));
  };
  FetchProject project;
  bool fetched_project = false;
  // Read before the fetch because its credentials are used for it. Without a project id everything
  // stays empty, and the steps for the session refs are skipped.
  if (project_id) project = fetch_project_of(state, *project_id);
  auto fetched = in_repository(state, path, [&](const std::string& p) -> Result<void> {
    auto repo = environment::open_repository(p);
    if (!repo) return fail(repo.error());
    // Order matters: the sync below gets no credentials and works from what the repository already
    // holds, so the remotes are fetched first. When the fetch fails, the sync of the local
    // branches is not started.
    if (auto all = environment::fetch_all_remotes(repo->get(), project.tokens); !all) return all;
    const auto bases = environment::project_base_branch_candidates(session_registry::project_protected_branches(p));
    if (auto synced = environment::sync_local_branches_with_remote(repo->get(), bases); !synced) {
      return fail(synced.error());
    }
    // Asked while the repository is still open, and reached only when the fetch and the branch
    // sync both succeeded. The caller's path need not belong to the project id it sent, hence the
    // comparison.
    fetched_project = is_project_repository(repo->get(), project.repository);
    return {};
  });
  if (!fetched) return failed(fetched.error());
  // The project's repository is up to date with its remotes as of now (a
  // worktree of it shares its refs); another folder tells nothing of it.
  if (project_id && fetched_project) state.note_project_fetched(*project_id);
  // The session refs live in the project's own repository; other devices'
  // sessions arrive through origin, and this device's meta and lifecycle
  // changes leave through it when there is an account to push with.
  if (project.clone_url && !project.repository.empty()) {
    // The project's own path, not the one the caller gave. The project may already be noted as
    // fetched by now; a failure in the steps below still fails the command, and the session
    // refresh is then not reached.
    const std::filesystem::path bare = project.repository;
    if (auto refs = substrate::fetch_substrate_refs(bare, *project.clone_url, project.tokens); !refs) {
      return failed(AppError::internal(refs.error()));
    }
    // Without credentials nothing is pushed, and the fetch can still succeed.
    if (project.tokens) {
      if (auto pushed = substrate::publish::push_session_meta_refs(bare, project.tokens); !pushed) {
        return failed(AppError::internal("substrate session ref push failed: " + pushed.error().message));
      }
      environment::RemoteDeadline limit(substrate::lifecycle::kLifecyclePushDeadline);
      // Reached only once the meta refs are pushed, so a failure there means the outbox is not
      // flushed by this call.
      if (auto flushed = substrate::lifecycle::flush_lifecycle_outbox(bare, project.tokens); !flushed) {
        return failed(AppError::internal("substrate lifecycle push failed: " + flushed.error().message));
      }
    }
  }
  if (!project_id) return {};
  // What the fetch brought (a session branch renamed or deleted upstream, a
  // base that moved on) reaches the project's sessions at once.
  if (auto sessions = state.sessions()) {
    // Runs for the given project even when `path` was some other folder, since it does not depend
    // on fetched_project.
    if (auto refreshed = session_registry::refresh_project_transactional_states(*sessions, *project_id,
                                                                                 paths::quaverlin_home_dir());
        !refreshed) {
      // Only logged: the refs have already been brought in, and returning an error would make a
      // completed fetch look failed.
      logging::logger("quaverlin_lib::domain::git_operations")
          ->warn("Fetch succeeded for project {} but transactional state refresh failed: {}", *project_id,
                 refreshed.error().display());
    }
  }
  return {};
}

// In each group the arg entries after a lambda match its parameters after AppState by position,
// and their names are the keys the routes read. Several neighbours are plain strings, so swapping
// two entries would still compile and send one value as the other. optional_arg pairs with an
// OptText or OptSize parameter.
void register_repository_identity(CommandTable& t) {
  t.add(command("git_get_user_config", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_get_user_config(p); });
  }, arg<std::string>("path")));
  t.add(command("git_set_user_config", [](AppState& s, std::string path, OptText name, OptText email) {
    return in_repository(s, path, [&](const std::string& p) { return env::git_set_user_config(p, name, email); });
  }, arg<std::string>("path"), optional_arg<std::string>("name"), optional_arg<std::string>("email")));
  t.add(command("git_remote_url", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_remote_url(p); });
  }, arg<std::string>("path")));
  t.add(command("git_detect_merge_tools", [](AppState&) { return env::git_detect_merge_tools(); }));
  t.add(command("git_fetch", [](AppState& s, std::string path, OptText project_id) {
    return git_fetch(s, path, project_id);
  }, arg<std::string>("path"), optional_arg<std::string>("project_id")));
}

// These rows pass lock_session_line to the env function instead of taking the lock first: the lock
// needs the repository's common directory, and the lambdas have only a path at hand. A new row
// whose function takes the callback follows the same pattern.
void register_merging(CommandTable& t) {
  t.add(command("git_commit", [](AppState& s, std::string path, std::string message, OptText session_id) {
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_commit(p, message, session_id, lock_session_line);
    });
  }, arg<std::string>("path"), arg<std::string>("message"), optional_arg<std::string>("session_id")));
  t.add(command("git_merge_branch", [](AppState& s, std::string path, std::string branch_name) {
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_merge_branch(p, branch_name, lock_session_line);
    });
  }, arg<std::string>("path"), arg<std::string>("branch_name")));
  t.add(command("git_merge_from_base", [](AppState& s, std::string path, std::string base_branch) {
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_merge_from_base(p, base_branch, lock_session_line);
    });
  }, arg<std::string>("path"), arg<std::string>("base_branch")));
  t.add(command("git_rebase", [](AppState& s, std::string path, std::string base_branch) {
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_rebase(p, base_branch, lock_session_line);
    });
  }, arg<std::string>("path"), arg<std::string>("base_branch")));
  t.add(command("git_integrate_from_base", [](AppState& s, std::string path, std::string base_branch) {
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_integrate_from_base(p, base_branch, lock_session_line);
    });
  }, arg<std::string>("path"), arg<std::string>("base_branch")));
  t.add(command("git_continue_rebase", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_continue_rebase(p, lock_session_line); });
  }, arg<std::string>("path")));
  t.add(command("git_abort_rebase", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_abort_rebase(p, lock_session_line); });
  }, arg<std::string>("path")));
}

// The two rows that abort or complete a merge hand over lock_session_line; the rows that read the
// state, and git_resolve_conflict, do not.
void register_conflicts(CommandTable& t) {
  t.add(command("git_get_conflicts", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_get_conflicts(p); });
  }, arg<std::string>("path")));
  t.add(command("git_get_merge_state", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_get_merge_state(p); });
  }, arg<std::string>("path")));
  t.add(command("git_resolve_conflict", [](AppState& s, std::string path, std::string file_path, std::string strategy) {
    return in_repository(s, path,
                         [&](const std::string& p) { return env::git_resolve_conflict(p, file_path, strategy); });
  }, arg<std::string>("path"), arg<std::string>("file_path"), arg<std::string>("strategy")));
  t.add(command("git_abort_merge", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_abort_merge(p, lock_session_line); });
  }, arg<std::string>("path")));
  t.add(command("git_complete_merge", [](AppState& s, std::string path, std::string message) {
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_complete_merge(p, message, lock_session_line);
    });
  }, arg<std::string>("path"), arg<std::string>("message")));
  // Opens a program on the desktop machine: not for web clients.
  t.add(desktop_command("git_launch_merge_tool", [](AppState& s, std::string path, std::string file_path) {
    // Chosen before the path is confined, so with no tool available the caller gets that error
    // whatever the path was.
    auto tool = chosen_merge_tool(s);
    // Wrapped in Result<void> by hand because the lambda names no return type, and its two returns
    // must deduce to the same one.
    if (!tool) return Result<void>(fail(tool.error()));
    const auto terminal = s.settings()->current().terminal.linux;
    return in_repository(s, path, [&](const std::string& p) -> Result<void> {
      auto repo = environment::open_repository(p);
      if (!repo) return fail(repo.error());
      return environment::launch_merge_tool_for_file(repo->get(), file_path, *tool, terminal);
    });
  }, arg<std::string>("path"), arg<std::string>("file_path")));
}

// git_promote_branch, git_bump_version and git_create_tag get the runtime's stop token, so the
// program's stop can reach work under way. Of these, the first and last also look up an account.
// Their project_id serves the account, and for promotion the git config too; it does not choose
// the repository, which comes from `path`.
void register_branches_and_releases(CommandTable& t) {
  t.add(command("git_detect_branches", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_detect_branches(p); });
  }, arg<std::string>("path")));
  t.add(command("git_list_target_branches", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_list_target_branches(p); });
  }, arg<std::string>("path")));
  t.add(command("git_promote_branch", [](AppState& s, std::string path, std::string project_id,
                                         std::string source_branch, std::string target_branch)
                    -> Result<env::PromoteResult> {
    // An unreadable project or a failed token renewal ends the command here, before the repository
    // is touched, unlike in git_fetch, which goes on without credentials. A project with no
    // account passes with an empty lookup.
    auto tokens = project_account(s, project_id);
    if (!tokens) return fail(tokens.error());
    // Stays unset when the database or the project's config cannot be read; the promotion then
    // runs without it instead of failing.
    std::optional<project_config::ProjectGitConfig> git_config;
    if (auto db = s.db().get()) {
      if (auto config = db::build_project_config_from_db(*db, project_id)) git_config = config->git;
    }
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_promote_branch(p, source_branch, target_branch, *tokens, git_config, s.runtime().stop_token());
    });
  }, arg<std::string>("path"), arg<std::string>("project_id"), arg<std::string>("source_branch"),
     arg<std::string>("target_branch")));
  t.add(command("git_detect_version_files", [](AppState& s, std::string path, OptText branch) {
    return in_repository(s, path, [&](const std::string& p) { return env::git_detect_version_files(p, branch); });
  }, arg<std::string>("path"), optional_arg<std::string>("branch")));
  t.add(command("git_bump_version", [](AppState& s, std::string path,
                                       std::vector<project_config::VersionFilePath> files, std::string old_version,
                                       std::string new_version, OptText expected_branch, OptText tag_name) {
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_bump_version(p, files, old_version, new_version, expected_branch, tag_name,
                                   s.runtime().stop_token());
    });
  }, arg<std::string>("path"), arg<std::vector<project_config::VersionFilePath>>("files"),
     arg<std::string>("old_version"), arg<std::string>("new_version"), optional_arg<std::string>("expected_branch"),
     optional_arg<std::string>("tag_name")));
  t.add(command("git_check_release_tag", [](AppState& s, std::string path, std::string tag_name, OptText branch) {
    return in_repository(s, path, [&](const std::string& p) { return env::git_check_release_tag(p, tag_name, branch); });
  }, arg<std::string>("path"), arg<std::string>("tag_name"), optional_arg<std::string>("branch")));
  t.add(command("git_create_tag", [](AppState& s, std::string path, std::string project_id, std::string tag_name,
                                     std::string message, OptText branch) -> Result<void> {
    auto tokens = project_account(s, project_id);
    if (!tokens) return fail(tokens.error());
    return in_repository(s, path, [&](const std::string& p) {
      return env::git_create_tag(p, tag_name, message, branch, *tokens, s.runtime().stop_token());
    });
  }, arg<std::string>("path"), arg<std::string>("project_id"), arg<std::string>("tag_name"),
     arg<std::string>("message"), optional_arg<std::string>("branch")));
}

// The rows on in_repository hand the confined path to functions that are given no open repository;
// the rows on on_repository open it here and lend the handle for one call. Choose the helper by
// what the called function takes: a path or a git_repository pointer.
void register_history(CommandTable& t) {
  // offset and limit are passed on as optionals, with no default or upper bound applied here. The
  // type is given by name as usize though the value is held in a std::uint64_t.
  t.add(command("git_commit_log", [](AppState& s, std::string path, OptSize offset, OptSize limit, OptText branch,
                                     OptText search) {
    return in_repository(s, path,
                         [&](const std::string& p) { return env::git_commit_log(p, offset, limit, branch, search); });
  }, arg<std::string>("path"), optional_arg<std::uint64_t>("offset", "usize"),
     optional_arg<std::uint64_t>("limit", "usize"), optional_arg<std::string>("branch"), optional_arg<std::string>("search")));
  t.add(command("git_file_log", [](AppState& s, std::string path, std::string file_path, OptSize offset,
                                   OptSize limit) {
    return in_repository(s, path,
                         [&](const std::string& p) { return env::git_file_log(p, file_path, offset, limit); });
  }, arg<std::string>("path"), arg<std::string>("file_path"), optional_arg<std::uint64_t>("offset", "usize"),
     optional_arg<std::uint64_t>("limit", "usize")));
  t.add(command("git_list_refs", [](AppState& s, std::string path) {
    return in_repository(s, path, [](const std::string& p) { return env::git_list_refs(p); });
  }, arg<std::string>("path")));
  t.add(command("git_branch_ahead_behind", [](AppState& s, std::string path, std::string source, std::string target) {
    return in_repository(s, path,
                         [&](const std::string& p) { return env::git_branch_ahead_behind(p, source, target); });
  }, arg<std::string>("path"), arg<std::string>("source"), arg<std::string>("target")));
  t.add(command("git_commit_detail", [](AppState& s, std::string path, std::string oid) {
    return in_repository(s, path, [&](const std::string& p) { return env::git_commit_detail(p, oid); });
  }, arg<std::string>("path"), arg<std::string>("oid")));
  // `oid` is captured by reference, which holds because on_repository runs the body before it
  // returns; a body kept for later would need a copy.
  t.add(command("git_list_files_at_commit", [](AppState& s, std::string path, std::string oid) {
    return on_repository(s, path, [&](git_repository* r) { return environment::list_files_at_commit(r, oid); });
  }, arg<std::string>("path"), arg<std::string>("oid")));
  t.add(command("git_commit_file_diff", [](AppState& s, std::string path, std::string oid, std::string file_path) {
    return on_repository(s, path,
                         [&](git_repository* r) { return environment::get_commit_file_diff(r, oid, file_path); });
  }, arg<std::string>("path"), arg<std::string>("oid"), arg<std::string>("file_path")));
  t.add(command("git_diff_between_refs", [](AppState& s, std::string path, std::string base_ref, std::string head_ref,
                                            std::string file_path, std::uint32_t context_lines) {
    return on_repository(s, path, [&](git_repository* r) {
      return environment::diff_file_between_refs(r, base_ref, head_ref, file_path, context_lines);
    });
  }, arg<std::string>("path"), arg<std::string>("base_ref"), arg<std::string>("head_ref"),
     arg<std::string>("file_path"), arg<std::uint32_t>("context_lines")));
  t.add(command("git_read_file_at_rev", [](AppState& s, std::string path, std::string rev, std::string file_path) {
    return on_repository(s, path,
                         [&](git_repository* r) { return environment::read_file_at_revision(r, rev, file_path); });
  }, arg<std::string>("path"), arg<std::string>("rev"), arg<std::string>("file_path")));
  t.add(command("git_blame_file", [](AppState& s, std::string path, std::string file_path) {
    return on_repository(s, path, [&](git_repository* r) { return environment::blame_file_at_head(r, file_path); });
  }, arg<std::string>("path"), arg<std::string>("file_path")));
  t.add(command("git_commit_file_semantic_diff", [](AppState& s, std::string path, std::string oid,
                                                    std::string file_path) {
    // The return type is stated because the body returns both a failure and a JSON value. The file
    // path is used twice: to make the diff and again for to_json.
    return in_repository(s, path, [&](const std::string& p) -> Result<json::Value> {
      auto diff = environment::commit_file_semantic_diff_task(p, oid, file_path);
      if (!diff) return fail(diff.error());
      return environment::to_json(*diff, file_path);
    });
  }, arg<std::string>("path"), arg<std::string>("oid"), arg<std::string>("file_path")));
  t.add(command("git_semantic_diff_between_refs", [](AppState& s, std::string path, std::string base_ref,
                                                     std::string head_ref, std::string file_path) {
    return in_repository(s, path, [&](const std::string& p) -> Result<json::Value> {
      // Mind the order: here the file path sits between the two refs, while diff_file_between_refs
      // above takes both refs first. The three are strings, so a mix-up would compile.
      auto diff = environment::refs_semantic_diff_task(p, base_ref, file_path, head_ref);
      if (!diff) return fail(diff.error());
      return environment::to_json(*diff, file_path);
    });
  }, arg<std::string>("path"), arg<std::string>("base_ref"), arg<std::string>("head_ref"),
     arg<std::string>("file_path")));
}

void register_working_tree_files(CommandTable& t) {
  // What the work tree holds against HEAD, each entry staged or not: what a
  // commit of the index would record. Reads only.
  t.add(command("git_get_status", [](AppState& s, std::string path) {
    // The optional second argument is left unset, since the row has no parameter to fill it from.
    return on_repository(s, path, [](git_repository* r) { return environment::get_repo_status(r, std::nullopt); });
  }, arg<std::string>("path")));
  t.add(command("git_file_info", [](AppState& s, std::string path, std::string file_path) {
    return in_repository(s, path, [&](const std::string& p) { return env::git_file_info(p, file_path); });
  }, arg<std::string>("path"), arg<std::string>("file_path")));
  t.add(command("git_read_binary_file", [](AppState& s, std::string path, std::string file_path) {
    return in_repository(s, path, [&](const std::string& p) { return env::git_read_binary_file(p, file_path); });
  }, arg<std::string>("path"), arg<std::string>("file_path")));
}

}  // namespace

// The order of the groups does not matter, but names must be unique across them and across the
// other areas: add() throws on a second row of the same name. Calling this twice on one table
// throws for the same reason, at git_get_user_config, its first row.
void register_git_commands(CommandTable& table) {
  register_repository_identity(table);
  register_merging(table);
  register_conflicts(table);
  register_branches_and_releases(table);
  register_history(table);
  register_working_tree_files(table);
}

}  // namespace quaverlin::commands
