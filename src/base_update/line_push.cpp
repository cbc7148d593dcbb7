#include "base_update/line_push.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base_update/context.hpp"
#include "base_update/operations.hpp"
#include "environment/remote_deadline.hpp"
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

// The pending pushes are locked: puts back a push a retry pass tried. An
// update of the same line that ended during the pass and builds on it makes
// one push with it: origin still has this push's old tip, the one to
// replace, and this rewrite is no longer the line's.
void put_back(std::vector<PendingLinePush>& pending, PendingLinePush push) {
  const auto later = std::find_if(pending.begin(), pending.end(), [&](const PendingLinePush& queued) {
    return queued.repo_path == push.repo_path && queued.line_ref == push.line_ref &&
           queued.original_tip == push.rewritten_tip;
  });
  if (later == pending.end()) {
    pending.push_back(std::move(push));
    return;
  }
  later->original_tip = std::move(push.original_tip);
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
  push.original_tip = earlier->original_tip;
  pending.erase(earlier);
}

// Queues the line for the worker's retry, then says so on the run: a retry
// asked for on that word finds the line queued.
void queue_for_retry(app::AppState& state, PendingLinePush push, std::string_view why) {
  const std::string session_id = push.session_id;
  {
    std::lock_guard lock(runs_of(state).pending_mutex);
    runs_of(state).pending_pushes.push_back(std::move(push));
  }
  note_on_run(state, session_id, "blocked",
              fmt::format("The rewritten line could not be pushed to origin ({}); it will be retried.", why));
}

enum class Attempt { at_the_update, retry };

// Says on the run what became of a push; answers whether the line waits for
// another try (the push at the update queues it here).
bool settle(app::AppState& state, PendingLinePush& push, const PublishResult<RewrittenLinePushed>& pushed,
            Attempt attempt) {
  auto log = logging::logger(kLogTarget);
  if (pushed) {
    if (pushed->session_deleted) {
      note_on_run(state, push.session_id, "done", std::string(kSessionDeletedNote));
    } else if (attempt == Attempt::retry) {
      note_on_run(state, push.session_id, "done", "The rewritten line is now on origin.");
    } else {
      log->debug("substrate base-update: pushed {} rewritten line ref(s)", pushed->refs);
    }
    return false;
  }
  const std::string& why = pushed.error().message;
  if (!line_push_may_succeed_later(pushed.error())) {
    log->warn("substrate base-update: rewritten line push given up; it can no longer succeed: {}", why);
    note_on_run(state, push.session_id, "blocked",
                fmt::format("The rewritten line could not be pushed to origin ({}) and will not be retried: the line "
                            "moved on origin or on this device since the update. Update from base again to share it.",
                            why));
    return false;
  }
  if (attempt == Attempt::retry) {
    log->warn("substrate base-update: rewritten line push retry failed: {}", why);
    return true;
  }
  log->warn("substrate base-update: rewritten line push failed; peers will keep the stale line until retry: {}", why);
  queue_for_retry(state, std::move(push), why);
  return true;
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
    // Origin out of reach or busy, another push holding the session's turn,
    // a refusal the next try decides afresh, a repository not open now.
    case K::open_repo:
    case K::push_rejected:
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
  take_over_queued_push(state, push);
  const OriginAccess access = origin_access(state, push.session_id);
  if (!access.tokens) {
    logging::logger(kLogTarget)->warn("substrate base-update: rewritten line push skipped; no Git provider token available");
    // A project with no origin has nowhere to push; one with an origin and
    // no account gets the line once the account is connected.
    if (access.clone_url) queue_for_retry(state, std::move(push), "no Git provider account is connected to this project");
    return;
  }
  PublishResult<RewrittenLinePushed> pushed = [&] {
    environment::RemoteDeadline limit(runs_of(state).line_push_limit.load(), std::move(stop));
    return substrate::publish::push_rewritten_line(push.repo_path, push.line_ref, push.original_tip, push.rewritten_tip,
                                                   *access.tokens);
  }();
  (void)settle(state, push, pushed, Attempt::at_the_update);
}

std::size_t retry_pending_line_pushes(app::AppState& state, std::stop_token stop,
                                      std::optional<std::chrono::steady_clock::duration> limit) {
  std::vector<PendingLinePush> work;
  {
    std::lock_guard lock(runs_of(state).pending_mutex);
    work.swap(runs_of(state).pending_pushes);
  }
  std::vector<PendingLinePush> still;
  for (auto& push : work) {
    if (stop.stop_requested()) {
      still.push_back(std::move(push));
      continue;
    }
    if (session_gone(state, push.session_id)) {
      note_on_run(state, push.session_id, "done", std::string(kSessionDeletedNote));
      continue;
    }
    const OriginAccess access = origin_access(state, push.session_id);
    if (!access.tokens) {
      still.push_back(std::move(push));
      continue;
    }
    // Each line gets the limit of its own: a stalled first line must not
    // use up the time of the ones after it.
    std::optional<environment::RemoteDeadline> deadline;
    if (limit) deadline.emplace(*limit, stop);
    auto pushed = substrate::publish::push_rewritten_line(push.repo_path, push.line_ref, push.original_tip,
                                                          push.rewritten_tip, *access.tokens);
    deadline.reset();
    if (settle(state, push, pushed, Attempt::retry)) still.push_back(std::move(push));
  }
  std::lock_guard lock(runs_of(state).pending_mutex);
  auto& pending = runs_of(state).pending_pushes;
  for (auto& push : still) put_back(pending, std::move(push));
  return pending.size();
}

}  // namespace quaverlin::base_update
