// Preparing a base update and handing it to the replay task.
#include <git2.h>

#include <fmt/format.h>

#include "base_update/context.hpp"
#include "base_update/external_commit_check.hpp"
#include "base_update/operations.hpp"
#include "db/app_settings.hpp"
#include "environment/copied_files.hpp"
#include "environment/fetch.hpp"
#include "environment/head_index.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/merge/session_merge.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;
namespace bu = substrate::base_update;

namespace {

// Changed paths outside the .zorv folder, the files the program copied in
// aside (no checkpoint takes them); nothing when the status cannot be read.
// Untracked folders are listed file by file, so that one holding only a
// copy is matched by the copy's own path.
std::optional<std::size_t> changes_outside_zorv(const fs::path& worktree) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return std::nullopt;
  const auto copied = environment::copies_head_lacks(repo->get());
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.flags =
      GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  auto listed = environment::status_against_head(repo->get(), options);
  if (!listed) return std::nullopt;
  const environment::GitPtr<git_status_list> list = std::move(*listed);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    const git_diff_delta* delta = entry->index_to_workdir ? entry->index_to_workdir : entry->head_to_index;
    const std::string_view path = delta && delta->new_file.path ? delta->new_file.path : "";
    if (path != ".zorv" && !path.starts_with(".zorv/") && !copied.contains(path)) ++changed;
  }
  return changed;
}

// Origin's base branch as it is now, not as the last background fetch saw
// it; forced, so a base whose history was rewritten is seen as such.
// Offline (or without origin) the last fetch stands: answers why.
std::optional<std::string> fetch_base_branch(app::AppState& state, std::string_view session_id,
                                             const BaseUpdateContext& context) {
  std::string branch = context.base_branch;
  if (branch.starts_with("origin/")) branch.erase(0, 7);
  int valid = 0;
  if (branch.empty() || branch.find_first_of("*:+") != std::string::npos ||
      git_reference_name_is_valid(&valid, ("refs/heads/" + branch).c_str()) != 0 || valid == 0) {
    return std::nullopt;
  }
  auto repo = environment::open_repository(context.repo_path);
  if (!repo) return repo.error().text();
  const OriginAccess access = origin_access(state, session_id);
  const auto tokens = access.tokens ? *access.tokens : environment::account_token(std::nullopt);
  // Origin's base may be far ahead, so no total limit; a silent origin is
  // cut and the last fetch stands.
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, state.runtime().stop_token());
  auto fetched = environment::fetch_branches_from_origin(repo->get(), {branch}, tokens, true);
  if (fetched) return std::nullopt;
  logging::logger(kLogTarget)->info("base update: fetching {} first failed, planning from the last fetch: {}", branch,
                                    fetched.error().display());
  return fetched.error().text();
}

// Pushes this device's claim on the update to origin within the session
// push's limit, and until the program stops: a stalled origin must not hold
// the run's start or the claim's renewal.
substrate::publish::PublishResult<bool> push_claim(app::AppState& state, const fs::path& repo_path, const std::string& sid,
                                                   const environment::ForgeTokenLookup& tokens, std::stop_token stop) {
  environment::RemoteDeadline limit(runs_of(state).line_push_limit.load(), std::move(stop));
  return substrate::publish::push_base_update_claim(repo_path, sid, tokens);
}

// A claim of another device that origin no longer holds was released there
// as that device's update ended; the copy an earlier fetch left here would
// refuse this device's update until it went stale, since the fetch keeps
// the session refs origin has dropped. This device's own claim stays: it
// may be one origin has not taken yet.
void forget_claim_released_on_origin(const fs::path& repo_path, const std::string& sid, std::string_view device_id,
                                     const environment::ForgeTokenLookup& tokens) {
  auto local = bu::local_base_update_claim(repo_path, sid);
  if (!local || !*local) return;
  if ((*local)->claim && (*local)->claim->device_id == device_id) return;
  auto repo = environment::open_repository(repo_path);
  if (!repo) return;
  auto listed = substrate::publish::list_remote_refs(repo->get(), bu::base_update_claim_ref(sid), tokens);
  if (!listed || *listed) return;
  (void)bu::delete_base_update_claim_at(repo_path, sid, (*local)->commit);
}

// A checkpoint merge being settled in the worktree is the user's unfinished
// work, as uncommitted changes are: the update would move the line off the
// tip the merge was written on, and the merge could then be neither saved
// nor cancelled.
Result<void> refuse_while_merge_settles_in(const fs::path& worktree) {
  auto repo = environment::open_repository(worktree);
  // Unreadable, the worktree's status refused the start already.
  if (!repo) return {};
  return substrate::merge::refuse_while_merge_settling(repo->get());
}

std::string this_device_id(app::AppState& state) {
  if (auto db = state.db().try_get()) {
    if (auto id = db::ensure_device_id(*db)) return *id;
  }
  return {};
}

// Whether the run's claim was written less than `renew_after_ms` ago. A
// write the clock now puts in the future (the clock went back) is due.
bool claim_fresh(const BaseUpdateRun& run, std::uint64_t now, std::uint64_t renew_after_ms) {
  return now >= run.claim_written_ms && now - run.claim_written_ms < renew_after_ms;
}

// Writes the run's claim again, on this device and on origin, when the run
// holds it and wrote it `renew_after_ms` or more ago; answers whether it
// was written. The push waits on origin until `stop` asks at the latest.
Result<bool> renew_claim(app::AppState& state, RunCell& cell, std::string_view session_id, std::uint64_t renew_after_ms,
                         std::stop_token stop) {
  const OriginAccess access = origin_access(state, session_id);
  // In the claim's turn, which the release at the run's end takes too: the
  // phase seen here holds until the claim is written and pushed.
  std::lock_guard turn(cell.claim_mutex);
  fs::path repo_path;
  std::string sid;
  std::string written;
  {
    std::lock_guard lock(cell.mutex);
    BaseUpdateRun& r = cell.run;
    // A finished or cancelled update has released its claim (or its task is
    // releasing it); writing it again would lock the other devices out for
    // ten minutes for nothing.
    if (r.phase.kind == PhaseKind::completed || r.phase.kind == PhaseKind::cancelled) {
      return fail(AppError::invalid_operation(
          "This session's base update has ended; its claim is released and is not renewed."));
    }
    const std::uint64_t now = now_unix_ms();
    if (!run_holds_claim(r) || claim_fresh(r, now, renew_after_ms)) return false;
    // Written under the run's lock, as the end's deletion of it is.
    auto claim = bu::acquire_base_update_claim(r.repo_path, r.short_sid, r.device_id, now);
    if (!claim) return fail(base_update_error_to_app_error(claim.error()));
    if (auto* held = std::get_if<bu::HeldByOther>(&*claim)) {
      return fail(AppError::invalid_operation(fmt::format("Another device ({}) holds the base-update claim for this session.",
                                                          held->claim.device_id.empty() ? "unknown" : held->claim.device_id)));
    }
    written = std::get<bu::Acquired>(*claim).commit;
    r.claim_written_ms = now;
    repo_path = r.repo_path;
    sid = r.short_sid;
  }
  if (access.tokens) {
    if (auto pushed = push_claim(state, repo_path, sid, *access.tokens, std::move(stop)); !pushed) {
      logging::logger(kLogTarget)->warn("substrate base-update: claim-ref renewal push failed: {}", pushed.error().message);
    } else if (*pushed) {
      cell.claim_on_origin = written;
    }
  }
  return true;
}

}  // namespace

Result<StartBaseUpdateResult> start_session_base_update(app::AppState& state, std::string_view session_id) {
  auto context = resolve_base_update_context(state, session_id);
  if (!context) return fail(context.error());
  std::error_code ec;
  (void)fs::symlink_status(context->worktree_path, ec);
  if (ec) {
    return fail(AppError::invalid_operation(
        "This session's substrate worktree isn't materialized on this device; open the session first, then retry the "
        "base update."));
  }
  if (changes_outside_zorv(context->worktree_path).value_or(1) != 0) {
    return fail(AppError::user_message(
        "Capture a checkpoint or discard the uncommitted changes in this session before updating from base."));
  }
  if (auto settling = refuse_while_merge_settles_in(context->worktree_path); !settling) return fail(settling.error());
  // A replay rewrites the line: commits pushed to its branch from elsewhere
  // must be imported or discarded first, or the next publish would drop them.
  auto external = check_session_external_commits(state, session_id);
  if (!external) return fail(external.error());
  if (*external) {
    return fail(AppError::user_message(
        "This session's remote branch has commits made outside Quaverlin. Import or discard those remote commits "
        "before updating from base."));
  }
  const auto unfetched = fetch_base_branch(state, session_id, *context);
  auto plan = bu::plan_base_update_replay(context->repo_path, context->short_sid, context->base_branch);
  if (!plan) return fail(base_update_error_to_app_error(plan.error()));
  if (!*plan) {
    (void)bu::clear_base_update_progress(context->repo_path, context->short_sid);
    if (unfetched) {
      return fail(AppError::user_message(fmt::format(
          "This session is up to date with its base branch as last fetched; origin could not be reached to check for "
          "newer commits ({}).",
          *unfetched)));
    }
    return fail(AppError::user_message("This session is already up to date with its base branch."));
  }
  const bu::ReplayPlan& p = **plan;
  const BaseUpdatePhase pre_start = pre_start_phase(p);
  auto run = runs_of(state).get_or_create(context->short_sid, [&] {
    return new_base_update_run(context->repo_path, context->worktree_path, context->short_sid);
  });
  std::unique_lock lock(run->mutex);
  BaseUpdateRun& r = run->run;
  // The agent of a run cancelled just now may still be ending: what it
  // writes must not reach this run.
  run->agent_turn_ended.wait(lock, [&] { return !run->agent_turn || !r.cancel_requested; });
  if (r.task_running) return fail(AppError::invalid_operation("An update is already running for this session."));
  if (r.phase.kind == PhaseKind::running || r.phase.kind == PhaseKind::blocked) {
    return fail(AppError::invalid_operation("This session has a base update in progress; resume or cancel it first."));
  }
  (void)bu::clear_base_update_progress(r.repo_path, r.short_sid);
  r.progress_commit.reset();
  r.superseded = false;
  const std::string device = this_device_id(state);
  r.phase = pre_start;
  r.activity.clear();
  r.planned = p.replay_commits;
  r.per_checkpoint.clear();
  for (const auto& id : p.replay_commits) r.per_checkpoint[id] = CheckpointUpdateStatus::pending;
  r.remaining.assign(p.replay_commits.begin(), p.replay_commits.end());
  r.rewritten_tip = p.new_base;
  r.plan = p;
  r.blocked.reset();
  r.agent_active_for.reset();
  r.cancel_requested = false;
  r.started_at_ms = 0;
  r.device_id = device;
  r.session_id = std::string(session_id);
  r.claim_written_ms = 0;
  emit_state_and_unlock(state, *run, lock, session_id);
  return StartBaseUpdateResult{pre_start.value};
}

Result<void> run_session_base_update(app::AppState& state, std::string_view session_id) {
  const std::string sid = run_key(session_id);
  auto run = runs_of(state).lookup(sid);
  if (!run) {
    return fail(AppError::invalid_operation(
        "No base update in progress for this session - call start_session_base_update first."));
  }
  const OriginAccess access = origin_access(state, session_id);
  fs::path repo_path;
  std::string device_id;
  {
    std::lock_guard lock(run->mutex);
    repo_path = run->run.repo_path;
    device_id = run->run.device_id;
  }
  const std::uint64_t now = now_unix_ms();
  if (access.tokens && access.clone_url) {
    // Claims other devices pushed come in before ours is weighed against them.
    // The refs of every session may be many, so no total limit; a silent
    // origin is cut, and the claim is weighed against the last fetch.
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, state.runtime().stop_token());
    if (auto fetched = substrate::fetch_substrate_refs(repo_path, *access.clone_url, *access.tokens); !fetched) {
      logging::logger(kLogTarget)->info("base update: fetching the substrate refs before the claim failed, weighing it "
                                        "against the last fetch: {}",
                                        fetched.error());
    } else {
      forget_claim_released_on_origin(repo_path, sid, device_id, *access.tokens);
    }
  }
  // In the claim's turn: a release of the previous run's claim on origin
  // still under way would otherwise delete the claim pushed here, and a
  // cancel from here on releases it on origin only after this push.
  std::unique_lock turn(run->claim_mutex);
  {
    // An update that ended (cancelled while origin was fetched, say) takes
    // no claim: nothing would release it on origin again.
    std::lock_guard lock(run->mutex);
    const BaseUpdateRun& r = run->run;
    if (!r.task_running && r.phase.kind == PhaseKind::cancelled) {
      return fail(AppError::invalid_operation("The update was cancelled; start it again to update this session from base."));
    }
    if (!r.task_running && (r.phase.kind == PhaseKind::completed || r.phase.kind == PhaseKind::idle)) {
      return fail(AppError::invalid_operation("Call start_session_base_update before run_session_base_update."));
    }
  }
  auto claim = bu::acquire_base_update_claim(repo_path, sid, device_id, now);
  if (!claim) return fail(base_update_error_to_app_error(claim.error()));
  if (auto* held = std::get_if<bu::HeldByOther>(&*claim)) {
    return fail(AppError::invalid_operation(fmt::format(
        "Another device ({}) is running a base update on this session. Wait for it to finish, or wait {} minutes for "
        "the stale-claim timeout if the other device crashed.",
        held->claim.device_id.empty() ? "unknown" : held->claim.device_id, bu::kClaimStaleAfterMs / 60000)));
  }
  if (access.tokens) {
    if (auto pushed = push_claim(state, repo_path, sid, *access.tokens, state.runtime().stop_token()); !pushed) {
      logging::logger(kLogTarget)->warn("substrate base-update: claim-ref push failed (cross-device race window widened): {}",
                                        pushed.error().message);
    } else if (*pushed) {
      run->claim_on_origin = std::get<bu::Acquired>(*claim).commit;
    }
  }
  turn.unlock();
  std::unique_lock lock(run->mutex);
  BaseUpdateRun& r = run->run;
  r.claim_written_ms = now;
  if (r.phase.kind == PhaseKind::pre_start && !r.task_running) {
    r.task_running = true;
    lock.unlock();
    spawn_base_update_replay(state, run, std::string(session_id));
    return {};
  }
  // The claim taken for this call goes again only when no update of the
  // session holds it: a run under way, or one blocked on a conflict, keeps
  // it (without it another device would start its own update beside).
  const bool update_holds_claim = r.task_running || r.phase.kind == PhaseKind::running ||
                                  r.phase.kind == PhaseKind::blocked || r.phase.kind == PhaseKind::pre_start;
  if (!update_holds_claim) (void)bu::delete_base_update_claim(r.repo_path, r.short_sid, r.device_id);
  if (r.phase.kind == PhaseKind::running || r.phase.kind == PhaseKind::pre_start) {
    return fail(AppError::invalid_operation("An update is already running for this session."));
  }
  return fail(AppError::invalid_operation("Call start_session_base_update before run_session_base_update."));
}

Result<void> renew_session_base_update_lease(app::AppState& state, std::string_view session_id) {
  auto run = runs_of(state).lookup(run_key(session_id));
  if (!run) return fail(AppError::invalid_operation("No base update in progress for this session."));
  if (auto renewed = renew_claim(state, *run, session_id, 0, state.runtime().stop_token()); !renewed) {
    return fail(renewed.error());
  }
  return {};
}

void renew_base_update_claims(app::AppState& state, std::stop_token stop) {
  for (const RunHandle& run : runs_of(state).snapshot()) {
    if (stop.stop_requested()) return;
    std::string session_id;
    {
      // A first look without the claim's turn: most runs hold no claim, or
      // one written lately, and need no look at the session.
      std::lock_guard lock(run->mutex);
      if (!run_holds_claim(run->run) || claim_fresh(run->run, now_unix_ms(), kClaimRenewEveryMs)) continue;
      session_id = run->run.session_id;
    }
    // A deleted session's update ends instead: its refs are gone, and a
    // claim written again would stand alone in the repository.
    if (session_deleted(state, session_id)) {
      end_session_base_update_programs(state, session_id);
      continue;
    }
    if (auto renewed = renew_claim(state, *run, session_id, kClaimRenewEveryMs, stop); !renewed) {
      logging::logger(kLogTarget)->info("base update: the claim of session {} was not renewed: {}", session_id,
                                        renewed.error().display());
    }
  }
}

BaseUpdateStateDto get_session_base_update_state(app::AppState& state, std::string_view session_id) {
  auto run = lookup_base_update_run(state, session_id);
  if (!run) return idle_base_update_state(session_id);
  std::lock_guard lock(run->mutex);
  return snapshot_base_update_state(run->run, session_id);
}

}  // namespace quaverlin::base_update
