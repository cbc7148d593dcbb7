#include "base_update/line_push.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <git2.h>

#include "base_update/context.hpp"
#include "base_update/line_push_store.hpp"
#include "base_update/operations.hpp"
#include "environment/remote_deadline.hpp"
#include "runtime/keyed_mutex.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::base_update {

namespace {

using substrate::publish::PublishError;
using substrate::publish::PublishResult;
using substrate::publish::RewrittenLinePushed;

constexpr std::string_view kSessionDeletedNote = "The session was deleted; its rewritten line was not pushed.";

// Appends an activity line to the session's run and sends its state.
void note_on_run(app::AppState& state, const std::string& session_id, std::string kind, std::string summary) {
  auto run = lookup_base_update_run(state, session_id);
  if (!run) return;
  std::unique_lock lock(run->mutex);
  push_activity_entry(run->run, std::move(kind), std::move(summary), std::nullopt);
  emit_state_and_unlock(state, *run, lock, session_id);
}

// The session is gone from this device's registry: nothing is owed to
// origin for it any more. A registry not yet there decides nothing.
bool session_gone(app::AppState& state, const std::string& session_id) {
  auto sessions = state.sessions();
  return sessions && !sessions->get_session_state(session_id);
}

using LineGuard = runtime::KeyedMutex<std::string>::Guard;

// The lock of `push`'s line, waited for within this thread's remote limit
// (and until its stop asks); without a limit, for as long as it is held
// (each holder pushes within a limit of its own).
std::optional<LineGuard> lock_line(app::AppState& state, const PendingLinePush& push) {
  auto& locks = runs_of(state).line_push_locks;
  const std::string key = line_push_key(push);
  if (!environment::RemoteDeadline::current()) return locks.lock(key);
  constexpr std::chrono::milliseconds kSlice{50};
  for (;;) {
    if (auto guard = locks.try_lock_for(key, kSlice)) return guard;
    if (environment::RemoteDeadline::passed() || environment::RemoteDeadline::stop_requested()) return std::nullopt;
  }
}

// The pending pushes are locked: a queued push of the same line that builds
// on `push` directly (its old tip is this rewrite) takes over `push`'s old
// tip, the one origin still has, and `push` is settled: answers whether
// there was one.
bool hand_on_locked(app::AppState& state, std::vector<PendingLinePush>& pending, const PendingLinePush& push) {
  const auto later = std::find_if(pending.begin(), pending.end(), [&](const PendingLinePush& queued) {
    return queued.repo_path == push.repo_path && queued.line_ref == push.line_ref &&
           queued.original_tip == push.rewritten_tip;
  });
  if (later == pending.end()) return false;
  const PendingLinePush before = *later;
  later->original_tip = push.original_tip;
  replace_line_pushes(state, {&push, &before}, *later);
  return true;
}

// Puts back a push a retry tried: made one with a later update's push of
// the line that builds on it, else queued again.
void put_back(app::AppState& state, PendingLinePush push) {
  std::lock_guard lock(runs_of(state).pending_mutex);
  auto& pending = runs_of(state).pending_pushes;
  if (hand_on_locked(state, pending, push)) return;
  store_line_push(state, push);
  pending.push_back(std::move(push));
}

// Forgets a settled push (one that was never queued is not kept either).
void forget(app::AppState& state, const PendingLinePush& push) {
  std::lock_guard lock(runs_of(state).pending_mutex);
  forget_line_push(state, push);
}

// An earlier update's push of the same line, still queued, that this one
// builds on directly: this push takes it over, replacing the old tip origin
// still has instead of failing on it (the earlier rewrite is no longer the
// line's, so that push never could).
void take_over_queued_push(app::AppState& state, PendingLinePush& push) {
  std::lock_guard lock(runs_of(state).pending_mutex);
  auto& pending = runs_of(state).pending_pushes;
  const auto earlier = std::find_if(pending.begin(), pending.end(), [&](const PendingLinePush& queued) {
    return queued.repo_path == push.repo_path && queued.line_ref == push.line_ref &&
           queued.rewritten_tip == push.original_tip;
  });
  if (earlier == pending.end()) return;
  // The kept entry becomes this push at once: should the program end before
  // this push is settled, the next start retries the two as one.
  const PendingLinePush taken = *earlier;
  push.original_tip = earlier->original_tip;
  pending.erase(earlier);
  replace_line_pushes(state, {&taken}, push);
}

// Takes `listed` out of the queue for a retry: nothing when it left it since
// it was listed (an update of the line took it over, or it was settled).
std::optional<PendingLinePush> take_queued(app::AppState& state, const PendingLinePush& listed) {
  std::lock_guard lock(runs_of(state).pending_mutex);
  auto& pending = runs_of(state).pending_pushes;
  // The push stays kept while it is tried: it leaves the store once settled.
  const auto found = std::find(pending.begin(), pending.end(), listed);
  if (found == pending.end()) return std::nullopt;
  PendingLinePush push = std::move(*found);
  pending.erase(found);
  return push;
}

// Queues the line for the worker's retry, then says so on the run: a retry
// asked for on that word finds the line queued.
void queue_for_retry(app::AppState& state, PendingLinePush push, std::string_view why) {
  const std::string session_id = push.session_id;
  {
    std::lock_guard lock(runs_of(state).pending_mutex);
    store_line_push(state, push);
    runs_of(state).pending_pushes.push_back(std::move(push));
  }
  note_on_run(state, session_id, "blocked",
              fmt::format("The rewritten line could not be pushed to origin ({}); it will be retried.", why));
}

// Why a push that a later one may get past failed, as the run says it.
std::string retry_reason(const PublishError& error, const OriginAccess& access) {
  if (error.kind == PublishError::Kind::git && error.git_code == GIT_EAUTH && !access.account_connected) {
    return "origin asks for credentials, and no Git provider account is connected to this project";
  }
  return error.message;
}

// Says on the run why a push no later one can deliver is given up.
void note_given_up(app::AppState& state, const PendingLinePush& push, const PublishError& error) {
  if (error.origin_lacks_line) {
    // Nothing on origin to replace: the session's own push takes the line
    // there as a new one, and another update would end the same way.
    note_on_run(state, push.session_id, "done",
                "The rewritten line is not on origin yet; it goes there with the session's next push.");
    return;
  }
  if (error.kind == PublishError::Kind::push_rejected) {
    note_on_run(state, push.session_id, "blocked",
                fmt::format("The rewritten line could not be pushed to origin and will not be retried: origin refused "
                            "it ({}).",
                            substrate::publish::origin_refusal_text(error)));
    return;
  }
  note_on_run(state, push.session_id, "blocked",
              fmt::format("The rewritten line could not be pushed to origin ({}) and will not be retried: the line "
                          "moved on origin or on this device since the update. Update from base again to share it.",
                          error.message));
}

enum class Attempt { at_the_update, retry };

// Settles a push with the line's lock held: says on the run what became of
// it, and queues what a later push may still deliver.
void settle(app::AppState& state, PendingLinePush push, const PublishResult<RewrittenLinePushed>& pushed,
            Attempt attempt, const OriginAccess& access) {
  auto log = logging::logger(kLogTarget);
  if (pushed) {
    forget(state, push);
    if (pushed->session_deleted) {
      note_on_run(state, push.session_id, "done", std::string(kSessionDeletedNote));
    } else if (attempt == Attempt::retry) {
      note_on_run(state, push.session_id, "done", "The rewritten line is now on origin.");
    } else {
      log->debug("substrate base-update: pushed {} rewritten line ref(s)", pushed->refs);
    }
    return;
  }
  const PublishError& error = pushed.error();
  if (line_push_may_succeed_later(error)) {
    if (attempt == Attempt::retry) {
      log->warn("substrate base-update: rewritten line push retry failed: {}", error.message);
      put_back(state, std::move(push));
      return;
    }
    log->warn("substrate base-update: rewritten line push failed; peers will keep the stale line until retry: {}",
              error.message);
    queue_for_retry(state, std::move(push), retry_reason(error, access));
    return;
  }
  // A later update of the line, queued meanwhile, builds on this rewrite:
  // it replaces what origin has in this push's stead.
  if (attempt == Attempt::retry) {
    std::lock_guard lock(runs_of(state).pending_mutex);
    if (hand_on_locked(state, runs_of(state).pending_pushes, push)) {
      log->info("substrate base-update: rewritten line push handed on to the line's next update: {}", error.message);
      return;
    }
  }
  log->warn("substrate base-update: rewritten line push given up; it can no longer succeed: {}", error.message);
  forget(state, push);
  note_given_up(state, push, error);
}

}  // namespace

bool line_push_may_succeed_later(const PublishError& error) {
  using K = PublishError::Kind;
  switch (error.kind) {
    // Origin's line moved past the old tip (another device pushed), or the
    // line here no longer holds the rewrite: forcing it now would drop work
    // no archive keeps, and nothing a wait brings changes that.
    case K::rewrite_race:
      return false;
    // The git library's own failures (the network, refused credentials, the
    // deadline, a locked ref) carry its code; the ones this push raises
    // itself without one are about the line: its ref is gone or is no line.
    case K::git:
      return error.git_code != 0;
    // Origin moved meanwhile, which the next try reads afresh; a hook's or
    // the forge's refusal stands for every later push too.
    case K::push_rejected:
      return substrate::publish::refused_only_as_outdated(error);
    // Origin out of reach or busy, another push holding the session's turn,
    // a repository not open now.
    case K::open_repo:
    case K::push_queue_busy:
    case K::session_push_failed:
      return true;
    // Not failures of this push: kept, so that no line is dropped for them.
    case K::no_current_line:
    case K::no_branch:
    case K::no_checkpoint:
    case K::external_commits:
    case K::runtime_files:
    case K::import_blocked:
    case K::unmerged_import:
      return true;
  }
  return true;
}

void push_rewritten_line(app::AppState& state, PendingLinePush push, std::stop_token stop) {
  if (!state.sessions()) return;
  if (session_gone(state, push.session_id)) {
    note_on_run(state, push.session_id, "done", std::string(kSessionDeletedNote));
    return;
  }
  const OriginAccess access = origin_access(state, push.session_id);
  // A project with no origin has nowhere to push.
  if (!access.clone_url) return;
  // One limit for the wait for the line (a retry may be pushing it) and the
  // push itself.
  environment::RemoteDeadline limit(runs_of(state).line_push_limit.load(), std::move(stop));
  const std::optional<LineGuard> line = lock_line(state, push);
  take_over_queued_push(state, push);
  if (!line) {
    // The retry holding the line makes one push with this one when it puts
    // its own back.
    queue_for_retry(state, std::move(push), "another push of this line was still under way");
    return;
  }
  if (!access.tokens) {
    logging::logger(kLogTarget)->warn("substrate base-update: rewritten line push skipped; the account could not be used: {}",
                                      access.account_error.value_or(""));
    queue_for_retry(state, std::move(push),
                    fmt::format("the project's Git provider account could not be used: {}",
                                access.account_error.value_or("unknown")));
    return;
  }
  auto pushed = substrate::publish::push_rewritten_line(push.repo_path, push.line_ref, push.original_tip,
                                                        push.rewritten_tip, *access.tokens);
  settle(state, std::move(push), pushed, Attempt::at_the_update, access);
}

std::size_t retry_pending_line_pushes(app::AppState& state, std::stop_token stop,
                                      std::optional<std::chrono::steady_clock::duration> limit) {
  std::vector<PendingLinePush> listed;
  {
    std::lock_guard lock(runs_of(state).pending_mutex);
    listed = runs_of(state).pending_pushes;
  }
  for (const auto& entry : listed) {
    if (stop.stop_requested()) break;
    // Each line gets the limit of its own: a stalled first line must not
    // use up the time of the ones after it.
    std::optional<environment::RemoteDeadline> deadline;
    if (limit) deadline.emplace(*limit, stop);
    // Each entry is settled before the line's lock is let go: an update of
    // the line ending meanwhile finds it queued to take over, or settled.
    const std::optional<LineGuard> line = lock_line(state, entry);
    if (!line) continue;
    std::optional<PendingLinePush> push = take_queued(state, entry);
    if (!push) continue;
    if (session_gone(state, push->session_id)) {
      forget(state, *push);
      note_on_run(state, push->session_id, "done", std::string(kSessionDeletedNote));
      continue;
    }
    const OriginAccess access = origin_access(state, push->session_id);
    if (!access.tokens) {
      put_back(state, std::move(*push));
      continue;
    }
    auto pushed = substrate::publish::push_rewritten_line(push->repo_path, push->line_ref, push->original_tip,
                                                          push->rewritten_tip, *access.tokens);
    deadline.reset();
    settle(state, std::move(*push), pushed, Attempt::retry, access);
  }
  std::lock_guard lock(runs_of(state).pending_mutex);
  return runs_of(state).pending_pushes.size();
}

}  // namespace quaverlin::base_update
