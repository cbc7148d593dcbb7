/*
 * Runs the pushes of session refs in background tasks, with a map entry per session as the only
 * state shared between callers and tasks. push_later either marks the session's existing entry or
 * adds one and starts a task; that task loops in run, calling push_once and emitting its outcome,
 * until no new ask has been marked. The mutex guards the map alone and is not held during a push,
 * so callers don't wait on the network.
 */
#include "checkpoint_commands/session_ref_pushes.hpp"

#include <fmt/format.h>

#include "commands/git_commands.hpp"
#include "environment/remote_deadline.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "logging/logger.hpp"
#include "projects/refs_fetch_lock.hpp"
#include "session_workspace/session_lookup.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::checkpoint_commands {

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_checkpoint";

// One push of the session's refs within `deadline`; what became of it.
events::payloads::SessionRefsPushPayload push_once(app::AppState& state, const std::string& session_id,
                                                   std::string_view reason, std::chrono::milliseconds deadline,
                                                   std::stop_token stop) {
  auto log = logging::logger(kLogTarget);
  // Starts as "skipped", so the early returns below need to set only the error; the status changes
  // once a push has been tried.
  events::payloads::SessionRefsPushPayload outcome{session_id, "skipped", std::nullopt};
  auto place = session_workspace::find_session_project(state, session_id, "nothing to push to");
  if (!place) {
    log->info("{}: skipped pushing session refs of {}: {}", reason, session_id, place.error().text());
    outcome.error = place.error().text();
    return outcome;
  }
  // The push writes into the project's repository (its remote-tracking refs,
  // its packs): under a share of the project's fetch lock, as its other
  // background writers, so that a deletion of the project waits for it, and
  // a push that comes after the deletion finds no project.
  const projects::ProjectRefsFetchShare share(place->project.id, reason);
  // Looked up again because the project may have been deleted while this task waited for the
  // share; the first lookup was needed to know which project's lock to take.
  place = session_workspace::find_session_project(state, session_id, "nothing to push to");
  if (!place) {
    log->info("{}: skipped pushing session refs of {}: {}", reason, session_id, place.error().text());
    outcome.error = place.error().text();
    return outcome;
  }
  auto tokens = commands::project_account(state, place->project.id);
  if (!tokens) {
    log->info("{}: skipped pushing session refs of {}: {}", reason, session_id, tokens.error().text());
    outcome.error = tokens.error().text();
    return outcome;
  }
  // Shutting down ends the push like its deadline.
  environment::RemoteDeadline limit(deadline, std::move(stop));
  // Has to run while `limit` is in scope. Each call builds its own, so a repeated push gets the
  // full deadline again.
  auto pushed = substrate::publish::push_session_refs(place->bare, place->short_sid, *tokens);
  if (!pushed) {
    log->warn("{}: failed to push session refs of {}: {}", reason, session_id, pushed.error().message);
    outcome.status = "failed";
    outcome.error = pushed.error().message;
    return outcome;
  }
  outcome.status = "pushed";
  return outcome;
}

}  // namespace

void SessionRefPushes::push_later(app::AppState& state, std::string_view session_id, std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(session_id); it != pending_.end()) {
      // The latest reason wins: with a push for "a" running, asks for "b" and then "c" lead to one
      // further push, logged as "c".
      it->second.again = true;
      it->second.reason = reason;
      return;
    }
    // Entered before the task is spawned, so that an ask arriving before the task starts finds the
    // entry and starts no second one.
    pending_.emplace(std::string(session_id), Pending{std::string(reason), false});
  }
  state.runtime().spawn_detached(
      fmt::format("push session refs {}", session_id),
      [self = shared_from_this(), &state, id = std::string(session_id), why = std::string(reason)](
          std::stop_token stop) mutable {
        // Stopped before its first push: the entry is dropped and no status event is emitted.
        if (stop.stop_requested()) {
          std::lock_guard lock(self->mutex_);
          self->pending_.erase(id);
          return;
        }
        self->run(state, id, std::move(why), stop);
      });
}

void SessionRefPushes::run(app::AppState& state, const std::string& session_id, std::string reason,
                           const std::stop_token& stop) {
  for (;;) {
    const auto outcome = push_once(state, session_id, reason, deadline_, stop);
    events::emit_event(state.events(), events::names::session_refs_push_status, outcome);
    // Checking `again` and erasing the entry happen under one lock. Otherwise an ask could mark an
    // entry about to be erased, and its push would be lost.
    std::lock_guard lock(mutex_);
    auto it = pending_.find(session_id);
    if (it == pending_.end() || !it->second.again || stop.stop_requested()) {
      if (it != pending_.end()) pending_.erase(it);
      return;
    }
    // Cleared before the next push, so that an ask arriving during it counts as new.
    it->second.again = false;
    reason = it->second.reason;
  }
}

// Counts sessions: asks folded into an entry add nothing.
std::size_t SessionRefPushes::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Held by shared_ptr because push_later calls shared_from_this, which throws on an object no
// shared_ptr owns.
std::shared_ptr<SessionRefPushes> session_ref_pushes(app::AppState& state) {
  if (auto pushes = state.session_ref_pushes()) return pushes;
  return state.publish_session_ref_pushes(std::make_shared<SessionRefPushes>());
}

}  // namespace quaverlin::checkpoint_commands
