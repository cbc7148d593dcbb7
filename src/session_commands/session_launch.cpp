#include "session_commands/session_launch.hpp"


#include "json/value.hpp"
#include "json/write.hpp"
#include "session_commands/forges.hpp"
#include "session_commands/issue_trackers.hpp"
#include "session_commands/launch_attach.hpp"
#include "session_commands/pr_issue_link.hpp"
#include "session_commands/session_list.hpp"
#include "session_commands/session_teardown.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "checkpoint_commands/checkpoint_operations.hpp"
#include "commands/git_commands.hpp"
#include "db/app_settings.hpp"
#include "db/environments.hpp"
#include "db/projects.hpp"
#include "environment/branch_names.hpp"
#include "environment/branch_strategies.hpp"
#include "environment/fetch.hpp"
#include "environment/fetch_turn.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "environments/process_manager.hpp"
#include "environments/version_manager_env.hpp"
#include "environments/worktree_trust.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/issues.hpp"
#include "ids/random_ids.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "projects/copy_pattern_files.hpp"
#include "projects/config_branch.hpp"
#include "projects/file_sync_manager.hpp"
#include "projects/initial_commit.hpp"
#include "projects/substrate_prefetch.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/branch_provisioning.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_fork.hpp"
#include "session_registry/post_create.hpp"
#include "session_registry/review_sessions.hpp"
#include "session_registry/session_branch_names.hpp"
#include "session_registry/session_restore.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_workspace/session_worktree.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/session_meta.hpp"
#include "substrate/worktree/materialize.hpp"
#include "text/unicode_chars.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_commands {

namespace fs = std::filesystem;
using session_registry::SessionManager;
using session_registry::SessionRecord;
using session_registry::SessionResponse;
using session_registry::project_session_branch_names;

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::creation"); }

// The project's `web_app` flag, brought in line with its configuration.
bool refresh_web_app(const db::DbHandle& db, const db::Project& project,
                     const std::optional<project_config::ProjectConfig>& config) {
  if (!config || config->web_app == project.web_app) return project.web_app;
  db::UpdateProject change;
  change.web_app = config->web_app;
  (void)db::update_project_row(db, project.id, change);
  return config->web_app;
}

Result<void> check_repository(const fs::path& path, std::string_view not_a_repository) {
  auto repo = environment::open_repository(path);
  if (!repo) return fail(AppError::invalid_operation(std::string(not_a_repository)));
  if (!environment::get_head_oid(repo->get())) {
    return fail(AppError::invalid_operation(
        "Project repository has no commits and could not be initialized. Reconnect the project's hosting account "
        "and try again."));
  }
  return {};
}

struct LaunchPlan {
  db::DbHandle db;
  db::Project project;
  environment::ResolvedBranchStrategy strategy;
  std::optional<std::string> base_branch;
  bool web_app = false;
};

Result<LaunchPlan> plan_launch(const SessionManager& manager, const std::string& project_id,
                               const std::optional<std::string>& strategy_name, bool base_required) {
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto config = projects::load_project_config(project->path);
  const std::optional<project_config::ProjectConfig> loaded = config ? *config : std::nullopt;
  LaunchPlan plan{*db, *project, {}, std::nullopt, refresh_web_app(*db, *project, loaded)};
  if (!config) return fail(config.error());
  auto strategy = environment::resolve_branch_strategy(loaded, strategy_name);
  if (!strategy) return fail(strategy.error());
  plan.strategy = std::move(*strategy);
  std::optional<project_config::ProjectGitConfig> git;
  if (loaded) git = loaded->git;
  auto repo = environment::open_repository(plan.project.path);
  const auto branches = environment::resolve_project_git_branches(repo ? repo->get() : nullptr, git);
  auto base = environment::resolve_strategy_base_ref(branches, plan.strategy, {});
  if (base) {
    plan.base_branch = std::move(*base);
  } else if (base_required) {
    return fail(base.error());
  }
  return plan;
}

// An issue's branch carries its key and its title's words ("feature/PROJ-12-fix-the-login-page"), so
// the branch list says what each one is about. A strategy whose own prefix places the key or the title
// keeps its form.
std::string issue_branch_name(const fs::path& repo, const environment::ResolvedBranchStrategy& strategy,
                              const std::string& issue_id, const std::string& title,
                              const std::set<std::string>& reserved) {
  const std::string prefix = strategy.branch_prefix.value_or(strategy.key + "/");
  const std::string key = environment::slugify_branch_segment(issue_id);
  environment::BranchNameContext context;
  context.title = title;
  const bool placed = prefix.find("{issue_key}") != std::string::npos || prefix.find("{slug}") != std::string::npos;
  if (placed || key.empty() || environment::slugify_branch_segment(title).empty()) {
    context.issue_key = issue_id;
    return environment::render_branch_name(repo, strategy.key, strategy.branch_prefix, context, reserved);
  }
  return environment::render_branch_name(repo, strategy.key, prefix + key + "-", context, reserved);
}

session_registry::CreateSubstrateSessionRequest substrate_request(const LaunchPlan& plan, std::string agent_config_id,
                                                                  std::string environment_id, std::string branch,
                                                                  std::optional<std::string> model, bool sandboxed) {
  session_registry::CreateSubstrateSessionRequest request;
  request.record.session_id = ids::new_uuid_v4();
  request.record.agent_config_id = std::move(agent_config_id);
  request.record.environment_id = std::move(environment_id);
  request.record.project_id = plan.project.id;
  request.record.project_name = plan.project.name;
  request.record.model = std::move(model);
  request.record.branch_name = std::move(branch);
  request.record.branch_strategy_name = plan.strategy.key;
  request.record.base_branch = plan.base_branch;
  request.record.web_app = plan.web_app;
  request.record.sandboxed = sandboxed;
  request.bare = plan.project.path;
  request.home = paths::quaverlin_home_dir();
  return request;
}

std::optional<environment::ForgeTokenLookup> credentials_for(app::AppState& state, const std::string& project_id) {
  auto tokens = commands::project_account(state, project_id);
  if (!tokens) return std::nullopt;
  return std::move(*tokens);
}

environment::ForgeTokenLookup fetch_tokens(app::AppState& state, const std::string& project_id) {
  auto tokens = credentials_for(state, project_id);
  if (tokens) return std::move(*tokens);
  return [](std::string_view) { return std::optional<environment::GitCredentials>{}; };
}

// The local ref a fork's pull-request head is fetched into, for the review
// worktree to take it from.
std::string fetched_review_head_ref(std::int64_t number) {
  return "refs/quaverlin/local/review-heads/" + std::to_string(number);
}

// The branch a review session of the pull request goes by. A fork's head
// branch is the fork's, not origin's: under its own name it would read as
// origin's branch of that name (and be deleted there with the session), or
// be refused when the fork's branch is called like the project's main one.
std::string review_branch_name(const PullRequestDetail& pr) {
  if (!pr.from_fork) return pr.head_branch;
  return session_registry::fork_review_branch_name(pr.number, pr.head_branch);
}

// The commit of the repository that a forge's hexadecimal id names, in full
// or shortened (Bitbucket names a pull request's head by 12 digits): nothing
// for text that is no such id, or a prefix the repository holds no single
// commit for.
std::optional<git_oid> commit_named_by(git_repository* repo, const std::string& hex) {
  constexpr std::size_t kShortestId = 7;
  git_oid prefix{};
  if (hex.size() < kShortestId || hex.size() > GIT_OID_HEXSZ ||
      git_oid_fromstrn(&prefix, hex.data(), hex.size()) != 0) {
    return std::nullopt;
  }
  git_object* raw = nullptr;
  if (git_object_lookup_prefix(&raw, repo, &prefix, hex.size(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  const environment::GitPtr<git_object> commit(raw);
  return *git_object_id(commit.get());
}

// The pull request's head, fetched from origin when there is one, as the
// full name of the local ref that holds it: the branch's tracking ref, or
// for a fork's head the forge's own ref of it fetched into a review ref.
// Refused unless it is the commit the forge named. A forge that named none
// gives the branch's name in its place, which is never read as an id.
Result<std::string> fetch_review_head(app::AppState& state, const std::string& project_id, const fs::path& repo_path,
                                      const PullRequestDetail& pr) {
  if (pr.from_fork && !pr.head_ref) {
    return fail(AppError::invalid_operation(fmt::format(
        "Pull request #{} comes from a fork, and this forge (Bitbucket) keeps no ref of a fork's head in the "
        "project's repository: it can't be checked out for review here.",
        pr.number)));
  }
  auto repo = environment::open_repository(repo_path);
  if (!repo) return fail(AppError::invalid_operation("Pull request launches require a git repository."));
  std::string head_ref;
  if (environment::has_origin_remote(repo->get())) {
    const auto tokens = fetch_tokens(state, project_id);
    // A pull request's branch may be big: no total limit, only silence.
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, state.runtime().stop_token());
    if (pr.from_fork) {
      head_ref = fetched_review_head_ref(pr.number);
      git_remote* raw = nullptr;
      if (int rc = git_remote_lookup(&raw, repo->get(), "origin"); rc < 0) {
        return fail(environment::git_step_error("Failed to find remote 'origin'", rc));
      }
      environment::GitPtr<git_remote> remote(raw);
      std::string spec = "+" + *pr.head_ref + ":" + head_ref;
      char* specs[] = {spec.data()};
      const git_strarray refspecs{specs, 1};
      environment::RemoteCallbackState callbacks(tokens);
      git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
      options.callbacks = environment::remote_callbacks(callbacks);
      if (int rc = environment::fetch_in_turn(remote.get(), &refspecs, &options); rc < 0) {
        return fail(AppError::git(fmt::format("Could not fetch the head of pull request #{} ({}) from origin: {}",
                                              pr.number, *pr.head_ref, environment::git2_error_text(rc))));
      }
    } else {
      // Forced: a head rewritten on origin is still the head.
      if (auto fetched = environment::fetch_branches_from_origin(repo->get(), {pr.head_branch}, tokens, true);
          !fetched) {
        return fail(AppError::git(fmt::format("Could not fetch the head of pull request #{} from origin: {}",
                                              pr.number, fetched.error().text())));
      }
      head_ref = "refs/remotes/origin/" + pr.head_branch;
    }
  } else if (pr.from_fork) {
    return fail(AppError::invalid_operation(fmt::format(
        "Pull request #{} comes from a fork, and the project's repository has no origin to fetch its head from.",
        pr.number)));
  } else {
    head_ref = "refs/heads/" + pr.head_branch;
  }
  const auto head = environment::resolve_ref_oid(repo->get(), head_ref);
  if (!head) {
    return fail(AppError::invalid_operation(
        fmt::format("The head of pull request #{} ('{}') is not in the project's repository.", pr.number,
                    pr.head_branch)));
  }
  if (!pr.head_sha.empty() && pr.head_sha != pr.head_branch) {
    const auto named = commit_named_by(repo->get(), pr.head_sha);
    if (!named || git_oid_cmp(&*named, &*head) != 0) {
      return fail(AppError::invalid_operation(fmt::format(
          "The head of pull request #{} here is {}, not the commit {} the forge names: try again once origin has it.",
          pr.number, environment::oid_hex(*head).substr(0, 12), pr.head_sha.substr(0, 12))));
    }
  }
  return head_ref;
}

// What a new branch starts from: the base at origin when there is an origin.
std::string start_ref_for(const LaunchPlan& plan) {
  if (!plan.base_branch) return {};
  auto repo = environment::open_repository(plan.project.path);
  if (repo && environment::has_origin_remote(repo->get())) return "origin/" + *plan.base_branch;
  return *plan.base_branch;
}

// How long the set-up's pushes of a new session's refs may take.
constexpr std::chrono::seconds kSetupPushDeadline{60};

std::mutex& launch_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(LaunchPoint, const std::string&)>& launch_hook() {
  static std::function<void(LaunchPoint, const std::string&)> hook;
  return hook;
}

// Whether a hook is set: read first, so that the calls on every list read
// and launch take no lock and copy nothing while none is.
std::atomic<bool>& launch_hook_set() {
  static std::atomic<bool> set = false;
  return set;
}

// The response of an existing session opened by a launch: its worktree
// materialised, its post-creation set-up run again, "sessions:created". Under
// the project's creation lock, so that it neither writes for nor announces a
// session whose project a deletion ended meanwhile: that is "not found". A
// caller that holds the lock already (it made or found the session under it)
// hands it over, so that no deletion comes between.
Result<SessionResponse> get_session_for_launch(app::AppState& state, const SessionRecord& entry,
                                               std::optional<std::unique_lock<std::mutex>> held = std::nullopt);

// A local review session of a pull request: the entry has a pull request and
// its folder only reviews it, with no substrate session of its own.
bool is_pr_review_entry(const fs::path& project_path, const SessionRecord& entry) {
  return entry.pr_number &&
         session_registry::is_review_only_session(project_path, session_registry::session_short_id(entry.id));
}

}  // namespace

Result<std::shared_ptr<SessionManager>> require_sessions(const app::AppState& state) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  return sessions;
}

void set_launch_hook(std::function<void(LaunchPoint point, const std::string& id)> hook) {
  std::lock_guard lock(launch_hook_mutex());
  launch_hook_set().store(static_cast<bool>(hook));
  launch_hook() = std::move(hook);
}

void run_launch_hook(LaunchPoint point, const std::string& id) {
  if (!launch_hook_set().load()) return;
  std::function<void(LaunchPoint, const std::string&)> hook;
  {
    std::lock_guard lock(launch_hook_mutex());
    hook = launch_hook();
  }
  if (hook) hook(point, id);
}

Result<std::unique_lock<std::mutex>> lock_project_for_creation(SessionManager& manager, const std::string& project_id) {
  run_launch_hook(LaunchPoint::creation_planned, project_id);
  std::unique_lock hold(*manager.get_keyed_creation_lock(project_id));
  if (auto db = manager.try_database()) {
    if (auto project = db::fetch_project(*db->pool, project_id); !project) return fail(project.error());
  }
  run_launch_hook(LaunchPoint::creation_locked, project_id);
  return hold;
}

void announce_session_created(app::AppState& state, const SessionResponse& response) {
  run_launch_hook(LaunchPoint::announcing, response.project_id);
  events::emit_event(state.events(), events::names::sessions_created, response);
}

void after_session_created(app::AppState& state, const SessionRecord& record, const fs::path& worktree) {
  // A review of a pull request is local to this device: nothing of it is
  // pushed. One of a fork's pull request stands on code from outside the
  // project: the project's stored files (its secrets) are not put there,
  // and no consent given to the project's code lets anything of it run.
  const std::string review_sid = session_registry::session_short_id(record.id);
  const bool review = record.pr_number.has_value() &&
                      session_workspace::worktree_head_is_review_ref(worktree, review_sid);
  const bool outside_code = review && session_registry::reviews_fork_pull_request(record);
  // The stored copy-pattern files are in the worktree before the caller
  // answers; the rest of the set-up goes on in the background.
  if (!outside_code) projects::seed_worktree_from_db(state, record.project_id, worktree);
  auto sessions = state.sessions();
  if (!sessions) return;
  state.runtime().spawn_detached("session post-create " + record.id, [&state, sessions, record, worktree, review,
                                                                        outside_code](std::stop_token stop) {
    auto db = sessions->try_database();
    if (!db) {
      log()->info("session {}: skipping post-create setup because database is not initialized", record.id);
      return;
    }
    // A deletion of the project waits for the watch and the repository
    // writes below, or has removed the session and the project before them.
    const auto teardown = session_registry::project_teardown_lock(*sessions, record.project_id);
    std::unique_lock live(*teardown);
    auto project = db::fetch_project(*db->pool, record.project_id);
    if (!project) {
      log()->info("session {}: skipping post-create setup because project {} could not be loaded: {}", record.id,
                  record.project_id, project.error().display());
      return;
    }
    if (!sessions->get_session_state(record.id)) {
      log()->info("session {}: skipping post-create setup because the session was removed", record.id);
      return;
    }
    const fs::path bare = project->path;
    run_launch_hook(LaunchPoint::setup_watch, record.id);
    // The project's copy-pattern files follow this session's worktree too.
    if (auto file_sync = state.file_sync()) file_sync->watch_project_files(record.project_id, project->path);
    const std::string sid = session_registry::session_short_id(record.id);
    auto credentials = credentials_for(state, record.project_id);
    if (!review) {
      // A remote that stalls fails the pushes at the deadline, so that a
      // deletion waiting on the lock goes on; shutting down ends them too.
      environment::RemoteDeadline limit(kSetupPushDeadline, stop);
      if (auto device = db::get_substrate_device_id(sessions->db_slot())) {
        if (auto marked = substrate::lifecycle::mark_session_known(bare, sid, *device); !marked) {
          log()->warn("substrate per-device known marker write failed for session {}: {}", record.id,
                      marked.error().message);
        } else if (credentials) {
          (void)substrate::lifecycle::push_known_marker(bare, sid, *device, *credentials);
        }
      }
      if (credentials) {
        if (auto pushed = substrate::publish::push_session_refs(bare, sid, *credentials); !pushed) {
          log()->warn("substrate push of session {} failed: {}", record.id, pushed.error().message);
        }
      }
    }
    // What runs in the worktree from here ends with the session; found
    // under the lock, so a deletion of the project ends it too.
    const auto run = session_registry::begin_session_setup_run(*sessions, record.id);
    live.unlock();
    if (!run) return;
    run_launch_hook(LaunchPoint::setup_init, record.id);

    // Shutting down or the session ended: no new code is started in the worktree.
    const auto keep_going = [&run, &stop] { return run->goes_on(stop); };
    if (!keep_going()) return;
    auto config = projects::load_project_config_or_default(bare);
    if (!config) {
      log()->warn("Failed to load project config for init commands: {}", config.error().display());
      return;
    }
    auto consent = session_registry::read_project_code_consent(*db->pool, record.project_id, *config);
    const bool allowed = consent && consent->granted && !outside_code;
    // The worktree's mise and direnv configurations are code of the
    // repository too: trusted only with the same consent.
    if (allowed && keep_going()) {
      environments::trust_worktree_version_managers(session_registry::DbProjectConsent(state.shared_db()),
                                                    record.project_id, worktree);
    }
    session_registry::InitCommandsRun init{worktree, record.id, *config, allowed, outside_code, state.shared_events()};
    init.keep_line = [processes = state.processes(), id = record.id](const environments::LogLine& line) {
      if (processes) processes->append_log(id, line);
    };
    init.keep_going = keep_going;
    init.version_managers = {std::make_shared<session_registry::DbProjectConsent>(state.shared_db()), record.project_id};
    (void)session_registry::run_init_commands(init);
    session_registry::SkillsInstallRun skills;
    skills.worktree = worktree;
    skills.consent = allowed;
    skills.outside_code = outside_code;
    skills.telemetry_enabled = state.settings()->telemetry_allowed(&settings::AppConfig::skills_telemetry_enabled);
    skills.session_id = record.id;
    skills.app = state.shared_events();
    skills.keep_going = keep_going;
    skills.version_managers = init.version_managers;
    (void)session_registry::run_skills_install(skills);
  });
}

namespace {

Result<SessionResponse> get_session_for_launch(app::AppState& state, const SessionRecord& entry,
                                               std::optional<std::unique_lock<std::mutex>> held) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  if (!held) {
    auto locked = lock_project_for_creation(**sessions, entry.project_id);
    if (!locked) return fail(locked.error());
    held = std::move(*locked);
  }
  if (!(*sessions)->get_session_state(entry.id)) return fail(AppError::not_found("Session not found"));
  const fs::path home = paths::quaverlin_home_dir();
  session_registry::SessionResponseInputs inputs;
  inputs.agent_available = (*sessions)->agent_connection_available(entry.agent_config_id, entry.agent_type);
  inputs.pty_state = session_pty_state(state, entry.id);
  inputs.pty_exit = session_pty_exit(state, entry.id);
  inputs.worktree_status = "isolated";
  std::optional<fs::path> worktree;
  if (auto db = state.db().try_get()) {
    if (auto project = db::fetch_project(*db->pool, entry.project_id)) {
      auto made = session_workspace::materialize_session_worktree(state, entry.id, *project);
      if (!made) {
        log()->warn("session {}: worktree materialization during response build failed: {}", entry.id,
                    made.error().display());
      } else if (*made) {
        worktree = **made;
        inputs.worktree_path = worktree->string();
        inputs.working_directory = worktree->string();
      }
    }
  }
  auto response = session_registry::build_session_response(entry, nullptr, std::move(inputs), home);
  if (worktree) after_session_created(state, entry, *worktree);
  announce_session_created(state, response);
  return response;
}

}  // namespace

Result<std::string> resolve_session_environment(app::AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto environments = db::fetch_environments(*db->pool, project_id);
  if (!environments) return fail(environments.error());
  if (!environments->empty()) return environments->front().id;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  auto created = db::insert_environment_row(*db, db::CreateEnvironment{project_id, fmt::format("Session {}", ms)});
  if (!created) return fail(created.error());
  return created->id;
}

Result<SessionResponse> create_session(app::AppState& state, const CreateSessionRequest& request) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto environment_row = db::fetch_environment(*db->pool, request.environment_id);
  if (!environment_row) return fail(environment_row.error());
  auto plan = plan_launch(manager, environment_row->project_id, request.branch_strategy, true);
  if (!plan) return fail(plan.error());

  auto hold = lock_project_for_creation(manager, plan->project.id);
  if (!hold) return fail(hold.error());
  const auto reserved = project_session_branch_names(plan->db, plan->project);
  projects::ensure_project_initial_commit(state, plan->project);
  if (auto checked = check_repository(plan->project.path, "Sessions require a git repository."); !checked) {
    return fail(checked.error());
  }
  const std::string branch = session_registry::provision_session_branch(
      plan->project.path,
      environment::render_branch_name(plan->project.path, plan->strategy.key, plan->strategy.branch_prefix, {},
                                      reserved),
      start_ref_for(*plan), "session", fetch_tokens(state, plan->project.id), state.runtime().stop_token());
  auto created = session_registry::create_substrate_backed_session_locked(
      manager, substrate_request(*plan, request.agent_config_id, request.environment_id, branch, request.model,
                                 request.sandboxed.value_or(false)));
  if (!created) return fail(created.error());
  after_session_created(state, created->record, created->worktree);
  return created->response;
}

Result<SessionResponse> create_session_for_branch(app::AppState& state, const CreateSessionForBranchRequest& request) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, request.project_id);
  if (!project) return fail(project.error());

  // A session of this branch that exists already (deleted here, or made on
  // another device) answers the launch instead of a second one.
  auto attached = try_attach_existing_substrate_session(state, request.project_id, request.agent_config_id,
                                                        std::nullopt, std::nullopt, request.branch_name);
  if (!attached) return fail(attached.error());
  if (attached->session) return *attached->session;

  auto plan = plan_launch(manager, request.project_id, request.branch_strategy, false);
  if (!plan) return fail(plan.error());

  auto hold = lock_project_for_creation(manager, plan->project.id);
  if (!hold) return fail(hold.error());
  auto environment_id = resolve_session_environment(state, request.project_id);
  if (!environment_id) return fail(environment_id.error());
  if (auto valid = session_registry::validate_requested_session_branch_name(plan->project.path, request.branch_name);
      !valid) {
    return fail(valid.error());
  }
  // A review session of a pull request on this branch only reads the pull
  // request: it is not the branch's session.
  auto active = [&]() -> std::optional<SessionRecord> {
    auto entries = manager.list_project_session_states(request.project_id);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->branch_name == request.branch_name && it->status != db::SessionStatus::closed &&
          !is_pr_review_entry(plan->project.path, *it)) {
        return *it;
      }
    }
    return std::nullopt;
  };
  if (auto reused = active()) {
    log()->info("Reusing existing session {} for branch {} in project {}", reused->id, request.branch_name,
                request.project_id);
    return get_session_for_launch(state, *reused, std::move(*hold));
  }
  if (auto checked = check_repository(plan->project.path, "Branch launches require a git repository."); !checked) {
    return fail(checked.error());
  }
  // The branch as origin has it now; without origin (or offline) the local
  // branch is the start point.
  (void)session_registry::provision_session_branch(plan->project.path, request.branch_name, start_ref_for(*plan),
                                                   "branch", fetch_tokens(state, plan->project.id),
                                                   state.runtime().stop_token());
  auto substrate = substrate_request(*plan, request.agent_config_id, *environment_id, request.branch_name, std::nullopt,
                                     request.sandboxed.value_or(false));
  // On a branch origin has, the session starts at origin's tip and publishes
  // onward from it.
  if (auto repo = environment::open_repository(plan->project.path)) {
    substrate.seed_published = environment::remote_branch_exists(repo->get(), request.branch_name);
  }
  auto created = session_registry::create_substrate_backed_session_locked(manager, substrate);
  if (!created) return fail(created.error());
  after_session_created(state, created->record, created->worktree);
  return created->response;
}

namespace {

// The issue's assignment to the tracker account's user and its move to the
// project's "session started" status, after the launch has answered.
void assign_and_transition_issue(app::AppState& state, std::shared_ptr<IssueTrackerClient> client,
                                 const std::string& project_id, const std::string& issue_id,
                                 std::optional<std::string> status) {
  state.runtime().spawn_detached("issue " + issue_id + " assignment", [&state, client, project_id, issue_id, status] {
    auto issues_log = logging::logger("quaverlin_lib::domain::issues");
    bool changed = false;
    // A failure is also shown to the user: the issue is not theirs yet.
    auto tell = [&](std::string message) {
      events::emit_event(state.events(), events::names::issues_auto_update_failed,
                         events::payloads::IssueAutoUpdateFailedPayload{project_id, issue_id, std::move(message)});
    };
    if (auto assigned = client->assign_to_current_user(issue_id); !assigned) {
      issues_log->warn("Failed to auto-assign issue {}: {}", issue_id, assigned.error().display());
      tell("Failed to auto-assign issue " + issue_id + ": " + assigned.error().display());
    } else {
      changed = true;
    }
    if (status) {
      if (auto moved = client->update_status(issue_id, *status); !moved) {
        issues_log->warn("Failed to auto-transition issue {} to {}: {}", issue_id, *status, moved.error().display());
        tell("Failed to auto-transition issue " + issue_id + " to " + *status + ": " + moved.error().display());
      } else {
        changed = true;
      }
    }
    if (changed) {
      json::Object payload;
      payload.insert_or_assign("projectId", json::Value(project_id));
      payload.insert_or_assign("issueId", json::Value(issue_id));
      state.events().emit_json(events::names::issues_changed, json::to_string(json::Value(std::move(payload))));
    }
  });
}

}  // namespace

Result<SessionResponse> create_session_for_issue(app::AppState& state, const CreateSessionForIssueRequest& request) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, request.project_id);
  if (!project) return fail(project.error());

  // A session of this issue that exists already is opened again; a review
  // session of a pull request linked to the issue is not one.
  for (const auto& entry : manager.list_project_session_states(request.project_id)) {
    if (entry.issue_id == request.issue_id && entry.agent_config_id == request.agent_config_id &&
        entry.status != db::SessionStatus::closed && !is_pr_review_entry(project->path, entry)) {
      return get_session_for_launch(state, entry);
    }
  }
  auto attached = try_attach_existing_substrate_session(state, request.project_id, request.agent_config_id,
                                                        std::nullopt, request.issue_id, std::nullopt);
  if (!attached) return fail(attached.error());
  if (attached->session) return *attached->session;

  auto client = connect_issue_tracker(state, request.project_id);
  if (!client) return fail(client.error());
  auto detail = (*client)->fetch_issue_detail(request.issue_id);
  if (!detail) return fail(AppError::forge("Failed to get issue detail: " + detail.error().text()));

  auto plan = plan_launch(manager, request.project_id, request.branch_strategy, true);
  if (!plan) return fail(plan.error());

  auto hold = lock_project_for_creation(manager, plan->project.id);
  if (!hold) return fail(hold.error());
  auto environment_id = resolve_session_environment(state, request.project_id);
  if (!environment_id) return fail(environment_id.error());
  const auto reserved = project_session_branch_names(plan->db, plan->project);
  if (auto checked = check_repository(plan->project.path, "Issue launches require a git repository."); !checked) {
    return fail(checked.error());
  }
  const std::string branch = session_registry::provision_session_branch(
      plan->project.path, issue_branch_name(plan->project.path, plan->strategy, request.issue_id, detail->title, reserved),
      start_ref_for(*plan), "issue", fetch_tokens(state, plan->project.id), state.runtime().stop_token());
  auto substrate = substrate_request(*plan, request.agent_config_id, *environment_id, branch, std::nullopt,
                                     request.sandboxed.value_or(false));
  // The session reads as the issue it works on, not as its branch's last word.
  if (auto title = text::trim_white_space(detail->title); !title.empty()) substrate.record.title = std::string(title);
  substrate.record.issue_id = request.issue_id;
  substrate.record.issue_url = detail->url;
  substrate.record.issue_title = detail->title;
  substrate.record.issue_tracker_type = (*client)->kind_name();
  auto created = session_registry::create_substrate_backed_session_locked(manager, substrate);
  if (!created) return fail(created.error());
  after_session_created(state, created->record, created->worktree);
  hold->unlock();

  std::optional<std::string> status;
  if (auto config = projects::load_project_config_or_default(plan->project.path); config && config->issue_tracker) {
    status = config->issue_tracker->on_session_start_status;
  }
  assign_and_transition_issue(state, *client, request.project_id, request.issue_id, status);
  // A branch that already has a pull request shows it at once. The new
  // session's metadata was made here after the look for an existing
  // session fetched the substrate refs, so recording its pull request
  // builds on that fetch when origin answered it. Other sessions the
  // association links (made on other devices, maybe changed there since)
  // fetch first as usual.
  std::optional<projects::SubstrateRefsFetchedScope> fetched_once;
  if (attached->substrate_refs_fetched) fetched_once.emplace(created->record.id);
  associate_session_pull_request(state, created->record.id);
  return created->response;
}

Result<SessionResponse> create_session_for_pr(app::AppState& state, const CreateSessionForPrRequest& request) {
  auto client = resolve_forge_client(state, request.project_id);
  if (!client) return fail(client.error());
  auto pr = (*client)->get_pull_request_detail(request.pr_number);
  if (!pr) return fail(AppError::forge("Failed to get PR detail: " + pr.error().text()));
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  auto plan = plan_launch(manager, request.project_id, request.branch_strategy, false);
  if (!plan) return fail(plan.error());
  const std::optional<std::string> base =
      pr->base_branch.empty() ? std::nullopt : std::optional<std::string>(pr->base_branch);
  const fs::path home = paths::quaverlin_home_dir();
  // The Jira issue the pull request names, read before the project's lock.
  const PrIssueLookup issue = look_up_pr_issue(state, plan->project, *pr);

  auto hold = lock_project_for_creation(manager, plan->project.id);
  if (!hold) return fail(hold.error());
  auto environment_id = resolve_session_environment(state, request.project_id);
  if (!environment_id) return fail(environment_id.error());
  const std::string branch = review_branch_name(*pr);
  if (auto valid = session_registry::validate_requested_session_branch_name(plan->project.path, branch); !valid) {
    return fail(valid.error());
  }
  // The pull request's head as origin has it now.
  auto head_ref = fetch_review_head(state, plan->project.id, plan->project.path, *pr);
  if (!head_ref) return fail(head_ref.error());
  auto set_pr = [&](const std::string& id) -> Result<void> {
    manager.update_session(id, [&](SessionRecord& r) {
      r.pr_url = pr->url;
      r.pr_number = pr->number;
      r.pr_state = pr->state;
      r.branch_name = branch;
      r.base_branch = base;
    });
    auto done = db::execute_write(plan->db,
                                  "UPDATE sessions_v2 SET pr_url = ?, pr_number = ?, pr_state = ?, branch_name = ?, "
                                  "base_branch = ?, updated_at = ? WHERE id = ?",
                                  {pr->url, pr->number, pr->state, branch, base, time::now_rfc3339(), id});
    if (!done) return fail(done.error());
    return {};
  };
  // A review session of this pull request (one the substrate does not hold)
  // is reused, newest first.
  std::optional<SessionRecord> session;
  auto entries = manager.list_project_session_states(request.project_id);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->pr_number == request.pr_number && it->agent_config_id == request.agent_config_id &&
        it->status != db::SessionStatus::closed &&
        !substrate::read_session_meta(plan->project.path, session_registry::session_short_id(it->id))) {
      session = *it;
      log()->info("Reusing local PR review session {} for PR branch {} in project {}", it->id, pr->head_branch,
                  request.project_id);
      break;
    }
  }
  // The worktree comes first: without it there is no review session to
  // answer, and a new one is not made.
  const std::string session_id = session ? session->id : ids::new_uuid_v4();
  const std::string sid = session_registry::session_short_id(session_id);
  // A launch of a new review that fails leaves nothing of it: no worktree,
  // no review ref (which would keep the pull request's commits and list the
  // session), no record. A reused review keeps what it had.
  const bool new_review = !session;
  bool record_made = false;
  const auto take_back = [&] {
    if (!new_review) return;
    if (record_made) session_registry::discard_session_record(manager, session_id);
    if (auto removed = substrate::worktree::remove_session_worktree(plan->project.path, home, sid); !removed) {
      log()->warn("session {}: review worktree not removed after the failed launch: {}", session_id,
                  removed.error().message);
    }
    if (auto removed = substrate::worktree::remove_review_ref(plan->project.path, sid); !removed) {
      log()->warn("session {}: review ref not removed after the failed launch: {}", session_id,
                  removed.error().message);
    }
  };
  auto worktree = substrate::worktree::ensure_review_worktree(plan->project.path, home, sid, *head_ref);
  if (*head_ref == fetched_review_head_ref(pr->number)) {
    if (auto repo = environment::open_repository(plan->project.path)) {
      git_reference* fetched = nullptr;
      if (git_reference_lookup(&fetched, repo->get(), head_ref->c_str()) == 0) {
        git_reference_delete(fetched);
        git_reference_free(fetched);
      }
    }
  }
  if (!worktree) {
    log()->warn("session {}: review worktree failed: {}", session_id, worktree.error().message);
    take_back();
    return fail(AppError::git(fmt::format("Could not check out pull request #{} for review: {}", pr->number,
                                          worktree.error().message)));
  }
  if (!session) {
    session_registry::CreateSessionRecordRequest record;
    record.session_id = session_id;
    record.agent_config_id = request.agent_config_id;
    record.environment_id = *environment_id;
    record.project_id = plan->project.id;
    record.project_name = plan->project.name;
    record.branch_name = branch;
    record.branch_strategy_name = plan->strategy.key;
    record.base_branch = base;
    record.web_app = plan->web_app;
    record.sandboxed = request.sandboxed.value_or(false);
    auto created = session_registry::create_session_record(manager, record);
    if (!created) {
      take_back();
      return fail(created.error());
    }
    record_made = true;
    session = *created;
  }
  if (auto linked = set_pr(session->id); !linked) {
    take_back();
    return fail(linked.error());
  }
  // Held on to the answer: the review worktree, its set-up and the
  // announcement come before a deletion of the project ends the session.
  session = manager.get_session_state(session->id);
  if (!session) return fail(AppError::not_found("Session not found"));
  // The review stays when its link cannot be stored; the launch says why.
  auto linked = link_pr_session_to_issue(manager, plan->db, std::move(*session), issue);
  if (!linked) return fail(linked.error());
  session = std::move(*linked);

  session_registry::SessionResponseInputs inputs;
  inputs.agent_available = true;
  inputs.worktree_status = "isolated";
  inputs.working_directory = worktree->string();
  // A fork's files are trusted by no consent of the project's.
  if (!pr->from_fork) {
    environments::trust_worktree_version_managers(session_registry::DbProjectConsent(state.shared_db()),
                                                  session->project_id, *worktree);
  }
  // A review opened again refreshes its worktree only: what ran at its
  // start (its init commands, beside an agent maybe running) is not run again.
  if (new_review) after_session_created(state, *session, *worktree);
  if (auto db = state.db().try_get(); db && !session->environment_id.empty()) {
    if (auto row = db::fetch_environment(*db->pool, session->environment_id)) inputs.worktree_path = row->worktree_path;
  }
  auto response = session_registry::build_session_response(*session, nullptr, std::move(inputs), home);
  response.is_pr_only = true;
  announce_session_created(state, response);
  return response;
}

namespace {

// A fork is a line of work of its own: publishing it must not move the
// source's branch, so it gets a branch as a new session would, under the
// project's creation lock, which the fork keeps until it is launched.
struct ForkBranch {
  std::unique_lock<std::mutex> hold;
  std::string name;
};

Result<ForkBranch> provision_fork_branch(app::AppState& state, SessionManager& manager, const std::string& session_id) {
  auto source = manager.get_session_state(session_id);
  if (!source) return fail(AppError::not_found("Session " + session_id + " not found"));
  auto plan = plan_launch(manager, source->project_id, source->branch_strategy_name, false);
  if (!plan) return fail(plan.error());
  auto hold = lock_project_for_creation(manager, plan->project.id);
  if (!hold) return fail(hold.error());
  const auto reserved = project_session_branch_names(plan->db, plan->project);
  std::string branch = session_registry::provision_session_branch(
      plan->project.path,
      environment::render_branch_name(plan->project.path, plan->strategy.key, plan->strategy.branch_prefix, {},
                                      reserved),
      start_ref_for(*plan), "session", fetch_tokens(state, plan->project.id), state.runtime().stop_token());
  return ForkBranch{std::move(*hold), std::move(branch)};
}

}  // namespace

Result<SessionResponse> fork_session_from_recording_time(app::AppState& state, const std::string& session_id,
                                                         std::int64_t recording_abs_time_ms) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  auto branch = provision_fork_branch(state, manager, session_id);
  if (!branch) return fail(branch.error());
  auto forked = session_registry::fork_session_from_recording(manager, session_id, recording_abs_time_ms,
                                                              paths::quaverlin_home_dir(), branch->name);
  if (!forked) return fail(forked.error());
  return get_session_for_launch(state, *forked, std::move(branch->hold));
}

Result<SessionResponse> fork_session_from_checkpoint(app::AppState& state, const std::string& session_id,
                                                     const std::string& checkpoint_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  // Only one of the session's own checkpoints, as its timeline lists them
  // and as a restore or a drop takes them: a commit of the base the line
  // stands on, or a checkpoint a base update or a drop took off the line
  // since, is not found. Checked before a branch is provisioned for it.
  if (auto form = session_registry::require_checkpoint_id_form(checkpoint_id); !form) return fail(form.error());
  if (auto own = checkpoint_commands::require_own_checkpoint(state, session_id, checkpoint_id); !own) {
    return fail(own.error());
  }
  auto branch = provision_fork_branch(state, manager, session_id);
  if (!branch) return fail(branch.error());
  auto forked = session_registry::fork_session_from_checkpoint(manager, session_id, checkpoint_id, branch->name);
  if (!forked) return fail(forked.error());
  return get_session_for_launch(state, *forked, std::move(branch->hold));
}

}  // namespace quaverlin::session_commands
