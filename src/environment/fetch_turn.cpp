#include "environment/fetch_turn.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "environment/remote_deadline.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::environment {
namespace {

using Turns = runtime::KeyedMutex<std::string>;

// The longest a fetch waits for the fetch ahead of it. Past it, and at the
// waiter's own stop or deadline, the fetch goes ahead beside the one ahead,
// as fetches did before they took turns: a fetch ahead that hangs (an
// origin gone silent under no limit) never holds the ones behind it.
constexpr std::chrono::milliseconds kLongestTurnWait{30'000};
// A stop request is seen within this much of the wait.
constexpr std::chrono::milliseconds kStopCheck{100};

Turns& turns() {
  static Turns table;
  return table;
}

// The repository's common folder (libgit2 gives it with links resolved), so
// that a bare repository and its worktrees share a turn.
std::string turn_key(git_remote* remote) {
  git_repository* repo = git_remote_owner(remote);
  const char* common = repo != nullptr ? git_repository_commondir(repo) : nullptr;
  return common != nullptr ? std::string(common) : std::string();
}

std::optional<Turns::Guard> wait_for_turn(const std::string& key) {
  using Clock = RemoteDeadline::Clock;
  const auto until = Clock::now() + kLongestTurnWait;
  for (;;) {
    if (RemoteDeadline::stop_requested() || RemoteDeadline::passed()) return std::nullopt;
    const auto now = Clock::now();
    if (now >= until) return std::nullopt;
    auto slice = std::min(kStopCheck, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    if (const auto deadline = RemoteDeadline::current()) {
      slice = std::min(slice, std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now),
                                       std::chrono::milliseconds{0}));
    }
    if (auto turn = turns().try_lock_for(key, slice)) return turn;
  }
}

}  // namespace

int fetch_in_turn(git_remote* remote, const git_strarray* refspecs, const git_fetch_options* options,
                  const char* reflog_message) {
  const std::string key = turn_key(remote);
  const auto turn = key.empty() ? std::nullopt : wait_for_turn(key);
  return git_remote_fetch(remote, refspecs, options, reflog_message);
}

}  // namespace quaverlin::environment
