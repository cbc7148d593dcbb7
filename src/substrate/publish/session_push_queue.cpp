#include "substrate/publish/session_push_queue.hpp"

#include <string>

namespace quaverlin::substrate::publish {

SessionPushTurn wait_for_push_turn(git_repository* repo, std::string_view sid) {
  static runtime::KeyedMutex<std::string> turns;
  // Keyed by the repository's common folder: a worktree and its bare
  // repository push the same session's refs.
  std::string key(environment::git_text(git_repository_commondir(repo)));
  key += '\n';
  key += sid;
  return turns.lock(key);
}

}  // namespace quaverlin::substrate::publish
