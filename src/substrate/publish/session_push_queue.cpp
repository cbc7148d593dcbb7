#include "substrate/publish/session_push_queue.hpp"

#include <string>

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

}  // namespace

SessionPushTurn wait_for_push_turn(git_repository* repo, std::string_view sid) {
  return turns().lock(turn_key(repo, sid));
}

SessionPushTurn wait_for_lifecycle_push_turn(git_repository* repo) {
  return turns().lock(turn_key(repo, kLifecycleRefs));
}

std::size_t lifecycle_push_waiters(git_repository* repo) { return turns().waiting(turn_key(repo, kLifecycleRefs)); }

}  // namespace quaverlin::substrate::publish
