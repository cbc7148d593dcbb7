#include "environment/fetch_turn.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_proxy.hpp"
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

// A test's longest wait in milliseconds; 0 when none is set.
std::atomic<std::int64_t> g_test_longest_wait_ms{0};

std::chrono::milliseconds longest_turn_wait() {
  const auto set = g_test_longest_wait_ms.load(std::memory_order_relaxed);
  return set > 0 ? std::chrono::milliseconds{set} : kLongestTurnWait;
}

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
  const auto until = Clock::now() + longest_turn_wait();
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

// Runs `step` in `repo`'s turn, once the ones ahead are done or the wait
// ran out; `step`'s result.
template <typename Step>
auto in_turn(git_repository* repo, const Step& step) {
  const std::string key = turn_key(repo);
  const auto turn = key.empty() ? std::nullopt : wait_for_turn(key);
  return step();
}

// Whether a ref pushed by one of `refspecs` lands under one of `remote`'s
// fetch refspecs, so that the push's tracking write moves a tracking ref.
// Without refspecs libgit2 pushes the remote's configured ones; those are
// taken to map.
bool moves_tracking(git_remote* remote, const git_strarray* refspecs) {
  if (refspecs == nullptr || refspecs->count == 0) return true;
  const std::size_t fetch_count = git_remote_refspec_count(remote);
  for (std::size_t i = 0; i < refspecs->count; ++i) {
    git_refspec* pushed = nullptr;
    if (git_refspec_parse(&pushed, refspecs->strings[i], 0) != 0) {
      git_error_clear();
      return true;
    }
    const char* dst = git_refspec_dst(pushed);
    const std::string remote_ref = dst != nullptr && *dst != '\0' ? dst : git_refspec_src(pushed);
    git_refspec_free(pushed);
    // ":" pushes the matching branches: any of them may have a tracking ref.
    if (remote_ref.empty()) return true;
    for (std::size_t j = 0; j < fetch_count; ++j) {
      const git_refspec* fetch = git_remote_get_refspec(remote, j);
      if (fetch != nullptr && git_refspec_direction(fetch) == GIT_DIRECTION_FETCH &&
          git_refspec_src_matches(fetch, remote_ref.c_str()) != 0) {
        return true;
      }
    }
  }
  return false;
}

// Every fetch and push connects through the remote's proxy, unless its
// options name a proxy of their own.
template <typename Options>
void use_remote_proxy(Options& options, const RemoteProxy& proxy) {
  if (options.proxy_opts.type == GIT_PROXY_NONE) options.proxy_opts = proxy.options();
}

std::string_view text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

int fetch_in_turn(git_remote* remote, const git_strarray* refspecs, const git_fetch_options* options,
                  const char* reflog_message) {
  const RemoteProxy proxy(text_or_empty(git_remote_url(remote)));
  git_fetch_options chosen = GIT_FETCH_OPTIONS_INIT;
  if (options != nullptr) chosen = *options;
  use_remote_proxy(chosen, proxy);
  return in_turn(git_remote_owner(remote), [&] { return git_remote_fetch(remote, refspecs, &chosen, reflog_message); });
}

int push_in_turn(git_remote* remote, const git_strarray* refspecs, const git_push_options* options,
                 const std::function<void()>& also) {
  const char* push_url = git_remote_pushurl(remote);
  const RemoteProxy proxy(text_or_empty(push_url != nullptr ? push_url : git_remote_url(remote)));
  git_push_options chosen = GIT_PUSH_OPTIONS_INIT;
  if (options != nullptr) chosen = *options;
  use_remote_proxy(chosen, proxy);
  // The steps of `git_remote_push`, with the connection closed before the
  // tracking write (nothing more goes over it), so that a wait for the turn
  // holds no connection to origin open.
  const int rc = git_remote_upload(remote, refspecs, &chosen);
  git_remote_disconnect(remote);
  if (rc != 0) return rc;
  // A push's tracking write reads no options: tags and reflog ("update by
  // push") are as `git_remote_push` leaves them.
  const git_remote_callbacks* callbacks = &chosen.callbacks;
  const auto write = [&] {
    const int tips = git_remote_update_tips(remote, callbacks, 0, GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED, nullptr);
    if (tips != 0) {
      logging::logger(kGitLogTarget)
          ->warn("Origin took the push, but its remote-tracking refs were left as they were until the next fetch: {}",
                 redact_url_credentials(git2_error_text(tips)));
      git_error_clear();
    }
    if (also) also();
  };
  if (also || moves_tracking(remote, refspecs)) {
    in_turn(git_remote_owner(remote), write);
  } else {
    write();
  }
  return 0;
}

void write_tracking_in_turn(git_repository* repo, const std::function<void()>& write) { in_turn(repo, write); }

std::size_t tracking_turn_waiters(git_repository* repo) { return turns().waiting(turn_key(repo)); }

void set_longest_turn_wait_for_testing(std::optional<std::chrono::milliseconds> wait) {
  g_test_longest_wait_ms.store(wait ? std::max<std::int64_t>(wait->count(), 1) : 0, std::memory_order_relaxed);
}

}  // namespace quaverlin::environment
