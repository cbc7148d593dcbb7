#pragma once
// The queue of rewritten line pushes as the app database keeps it: each push
// from the moment it is queued until it is settled (taken, handed on to a
// later push of the line, given up), so that one origin has not taken when
// the program ends is retried after the next start. Each write is made with
// the queue's lock held, in the order of the queue's own changes; a failed
// write is logged, and the queue in memory goes on as it is.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "app/app_state.hpp"
#include "base_update/registry.hpp"

namespace quaverlin::base_update {

// Keeps `push` (once: a push kept already stays as it is).
void store_line_push(app::AppState& state, const PendingLinePush& push);
// Forgets `push`: it is settled.
void forget_line_push(app::AppState& state, const PendingLinePush& push);
// The pushes `gone` became `now` (a later push of the line took them over,
// or one handed origin's old tip on to it): changed in one transaction.
void replace_line_pushes(app::AppState& state, std::initializer_list<const PendingLinePush*> gone,
                         const PendingLinePush& now);

// What the next start does with a stored push. Dropped: its line is no
// session line of its session, an id is not a full object id, its session or
// project is known to be gone, or its repository is another folder than the
// project's. Kept for a later start without queueing it: what it depends on
// cannot be told now (the session was not loaded, a read failed, a folder is
// not there). Retried otherwise, under the project's path.
struct StoredPushCheck {
  enum class Verdict { retry, keep, drop };
  Verdict verdict;
  std::string why;               // for keep and drop
  std::filesystem::path repo_path;  // for retry: the project's path, as checked
};
StoredPushCheck check_stored_push(app::AppState& state, const PendingLinePush& push);

// Start-up, once the sessions are registered: queues every stored push for
// the worker's retry, in the order they were queued, each as
// check_stored_push says: one to drop is forgotten, one to keep stays stored
// for the next start, each with a log line. Answers how many were queued.
std::size_t restore_line_pushes(app::AppState& state);

}  // namespace quaverlin::base_update
