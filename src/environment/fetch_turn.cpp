#include "environment/fetch_turn.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_deadline.hpp"
#include "logging/logger.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::environment {
namespace {

using Turns = runtime::KeyedMutex<std::string>;

// The longest a fetch (or a push's tracking write) waits for the one ahead.
// Past it, and at the waiter's own stop or deadline, it goes ahead beside,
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
std::string turn_key(git_repository* repo) {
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
  return write_tracking_in_turn(git_remote_owner(remote),
                                [&] { return git_remote_fetch(remote, refspecs, options, reflog_message); });
}

int push_in_turn(git_remote* remote, const git_strarray* refspecs, const git_push_options* options) {
  // The steps of `git_remote_push`, with the connection closed before the
  // tracking write (nothing more goes over it), so that a wait for the turn
  // holds no connection to origin open.
  const int rc = git_remote_upload(remote, refspecs, options);
  git_remote_disconnect(remote);
  if (rc != 0) return rc;
  // A push's tracking write reads no options: tags and reflog ("update by
  // push") are as `git_remote_push` leaves them.
  const git_remote_callbacks* callbacks = options != nullptr ? &options->callbacks : nullptr;
  const int tips = write_tracking_in_turn(git_remote_owner(remote), [&] {
    return git_remote_update_tips(remote, callbacks, 0, GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED, nullptr);
  });
  if (tips != 0) {
    logging::logger(kGitLogTarget)
        ->warn("Origin took the push, but its remote-tracking refs were left as they were until the next fetch: {}",
               redact_url_credentials(git2_error_text(tips)));
    git_error_clear();
  }
  return 0;
}

int write_tracking_in_turn(git_repository* repo, const std::function<int()>& write) {
  const std::string key = repo != nullptr ? turn_key(repo) : std::string();
  const auto turn = key.empty() ? std::nullopt : wait_for_turn(key);
  return write();
}

std::size_t tracking_turn_waiters(git_repository* repo) { return turns().waiting(turn_key(repo)); }

}  // namespace quaverlin::environment
