#include "substrate/publish/session_push_queue.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "environment/remote_deadline.hpp"

namespace quaverlin::substrate::publish {

namespace {

runtime::KeyedMutex<std::string>& turns() {
  static runtime::KeyedMutex<std::string> table;
  return table;
}

// Keyed by the repository's common folder: a worktree and its bare
// repository push the same refs. A short session id has no space, so the
// lifecycle refs' key meets no session's.
std::string turn_key(git_repository* repo, std::string_view refs) {
  std::string key(environment::git_text(git_repository_commondir(repo)));
  key += '\n';
  key += refs;
  return key;
}

constexpr std::string_view kLifecycleRefs = "lifecycle refs";

// A stop request is seen within this much of the wait.
constexpr std::chrono::milliseconds kStopCheck{100};

// Both turns wait here: sliced, so that a stop request is seen, and never
// past the thread's deadline.
std::optional<SessionPushTurn> wait_until_deadline(const std::string& key) {
  using environment::RemoteDeadline;
  for (;;) {
    const auto deadline = RemoteDeadline::current();
    if (!deadline) return turns().lock(key);
    if (RemoteDeadline::stop_requested()) return std::nullopt;
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - RemoteDeadline::Clock::now()),
                 std::chrono::milliseconds{0});
    if (auto turn = turns().try_lock_for(key, std::min(left, kStopCheck))) return turn;
    if (left <= kStopCheck) return std::nullopt;
  }
}

}  // namespace

std::optional<SessionPushTurn> wait_for_push_turn(git_repository* repo, std::string_view sid) {
  return wait_until_deadline(turn_key(repo, sid));
}

std::optional<SessionPushTurn> wait_for_lifecycle_push_turn(git_repository* repo) {
  return wait_until_deadline(turn_key(repo, kLifecycleRefs));
}

std::size_t lifecycle_push_waiters(git_repository* repo) { return turns().waiting(turn_key(repo, kLifecycleRefs)); }

std::size_t push_waiters(git_repository* repo, std::string_view sid) { return turns().waiting(turn_key(repo, sid)); }

}  // namespace quaverlin::substrate::publish
