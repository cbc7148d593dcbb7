#include "environment/fetch_turn.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "environment/remote_deadline.hpp"
#include "git_test.hpp"
#include "support/git_http_server.hpp"
#include "support/slow_remote.hpp"

namespace quaverlin::environment::test {
namespace {

using testing::RepoBuilder;

// The background sync fetches every branch while a user's action fetches
// one, and origin's branch keeps moving: each fetch updates the same
// remote-tracking ref. Taking turns, none of them fails on the ref's lock.
TEST_F(GitTest, FetchesIntoOneRepositoryTakeTurnsOnTheRefsTheyUpdate) {
  auto seed = make_repo("seed");
  std::vector<std::string> tips;
  for (int i = 0; i < 20; ++i) tips.push_back(seed.commit_file("n.txt", std::to_string(i) + "\n", "step"));
  auto origin = RepoBuilder::init_bare(dir("origin.git"));
  seed.git({"push", "-q", origin.path().string(), "main", "main:feature"});
  auto work = RepoBuilder::init_bare(dir("work.git"));
  work.add_remote("origin", origin.path().string());

  std::atomic<bool> done{false};
  std::thread mover([&] {
    auto repo = open(origin);
    for (std::size_t i = 0; !done; ++i) {
      git_oid id;
      git_oid_fromstr(&id, tips[i % tips.size()].c_str());
      git_reference* ref = nullptr;
      if (git_reference_create(&ref, repo.get(), "refs/heads/feature", &id, 1, nullptr) == 0) git_reference_free(ref);
    }
  });
  std::atomic<int> failures{0};
  std::string first_failure;
  std::atomic<bool> noted{false};
  auto fetcher = [&](std::string spec) {
    auto repo = open(work);
    for (int i = 0; i < 150; ++i) {
      git_remote* remote = nullptr;
      ASSERT_EQ(git_remote_lookup(&remote, repo.get(), "origin"), 0);
      char* specs[] = {spec.data()};
      const git_strarray array{specs, 1};
      const git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
      if (fetch_in_turn(remote, &array, &options) != 0) {
        ++failures;
        if (!noted.exchange(true)) first_failure = git_error_last() ? git_error_last()->message : "?";
      }
      git_remote_free(remote);
    }
  };
  std::thread all(fetcher, "+refs/heads/*:refs/remotes/origin/*");
  std::thread one(fetcher, "+refs/heads/feature:refs/remotes/origin/feature");
  all.join();
  one.join();
  done = true;
  mover.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

// A fetch ahead that hangs (an origin gone silent, under no limit) holds
// the turn; the fetch behind it still ends at its own stop or deadline.
TEST_F(GitTest, AFetchWaitingForItsTurnEndsAtItsStopOrDeadline) {
  using namespace std::chrono_literals;
  std::promise<void> asked;
  std::atomic<bool> told{false};
  auto silent = std::make_unique<testing::SilentRemote>([&] {
    if (!told.exchange(true)) asked.set_value();
  });
  auto work = RepoBuilder::init_bare(dir("work.git"));
  work.add_remote("origin", silent->url("x.git"));
  work.add_remote("gone", "http://127.0.0.1:1/x.git");
  const auto fetch = [&](const char* name) {
    auto repo = open(work);
    git_remote* remote = nullptr;
    if (git_remote_lookup(&remote, repo.get(), name) != 0) return -100;
    const git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
    const int rc = fetch_in_turn(remote, nullptr, &options);
    git_remote_free(remote);
    return rc;
  };
  auto ahead = std::async(std::launch::async, [&] { return fetch("origin"); });
  ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);

  std::stop_source stop;
  stop.request_stop();
  auto stopped = std::async(std::launch::async, [&] {
    const RemoteDeadline limits(kNoRemoteTotalLimit, stop.get_token());
    return fetch("gone");
  });
  auto timed = std::async(std::launch::async, [&] {
    const RemoteDeadline limits(300ms);
    return fetch("gone");
  });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stopped fetch waited for the hung one";
  EXPECT_EQ(timed.wait_for(20s), std::future_status::ready) << "the fetch past its deadline waited for the hung one";
  EXPECT_NE(stopped.get(), 0);
  EXPECT_NE(timed.get(), 0);
  // The hung fetch ends once its remote goes away.
  silent.reset();
  EXPECT_NE(ahead.get(), 0);
}

// Where a served request stops until the test lets it go on.
class Gate {
 public:
  void stop_here() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_reached(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reached_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// While it lives, a tracking write waits for the turn as long as a test
// takes (ten minutes), not the program's 30 s.
struct LongTurnWait {
  LongTurnWait() { set_longest_turn_wait_for_testing(std::chrono::minutes(10)); }
  LongTurnWait(const LongTurnWait&) = delete;
  LongTurnWait& operator=(const LongTurnWait&) = delete;
  ~LongTurnWait() { set_longest_turn_wait_for_testing(std::nullopt); }
};

// Opens the gate on the way out, so that the held fetch (and the server
// serving it) end whatever the test found.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// A fetch listed origin's branches, and while it downloads, a push lands on
// origin's main. The fetch's tracking write (main as it listed it) goes
// first, in its turn, and the push's after it: the tracking ref ends at the
// pushed commit, not at the one the slower fetch saw.
TEST_F(GitTest, APushLandingBesideAFetchWritesItsTrackingRefAfterTheFetch) {
  using namespace std::chrono_literals;
  // The push waits for the held fetch however slowly this test sees it.
  const LongTurnWait long_wait;
  auto seed = make_repo("seed");
  auto origin = RepoBuilder::init_bare(dir("served/origin.git"));
  seed.git({"push", "-q", origin.path().string(), "main"});
  auto work = RepoBuilder::clone(origin.path().string(), dir("work"));
  const std::string pushed = work.commit_file("ours.txt", "ours\n", "Ours");
  // A branch the work tree lacks gives the fetch a pack to download.
  seed.branch("other");
  seed.checkout("other");
  const std::string other = seed.commit_file("theirs.txt", "theirs\n", "Theirs");
  seed.git({"push", "-q", origin.path().string(), "other"});

  Gate gate;
  testing::GitHttpServerOptions options{dir("served")};
  options.before_answer = [&](const testing::HttpRequestRecord& request) {
    if (request.method == "POST" && request.target.ends_with("/git-upload-pack")) gate.stop_here();
  };
  testing::GitHttpServer server(std::move(options));
  work.git({"remote", "set-url", "origin", server.url("origin.git")});

  const auto run = [&](auto step) {
    auto repo = open(work);
    git_remote* remote = nullptr;
    if (git_remote_lookup(&remote, repo.get(), "origin") != 0) return -100;
    const int rc = step(remote);
    git_remote_free(remote);
    return rc;
  };
  auto fetch = std::async(std::launch::async, [&] {
    return run([](git_remote* remote) {
      const git_fetch_options fetch_options = GIT_FETCH_OPTIONS_INIT;
      return fetch_in_turn(remote, nullptr, &fetch_options);
    });
  });
  std::future<int> push;
  const OpenOnExit open_gate{gate};
  ASSERT_TRUE(gate.wait_reached(60s)) << "the fetch never asked for its pack";

  push = std::async(std::launch::async, [&] {
    return run([](git_remote* remote) {
      char spec[] = "refs/heads/main:refs/heads/main";
      char* specs[] = {spec};
      const git_strarray array{specs, 1};
      const git_push_options push_options = GIT_PUSH_OPTIONS_INIT;
      return push_in_turn(remote, &array, &push_options);
    });
  });
  // Until the push ended or waits for the fetch's turn.
  auto repo = open(work);
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool push_ended = false;
  bool push_waits = false;
  while (!push_ended && !push_waits && std::chrono::steady_clock::now() < until) {
    push_ended = push.wait_for(10ms) == std::future_status::ready;
    push_waits = tracking_turn_waiters(repo.get()) != 0;
  }
  ASSERT_TRUE(push_ended || push_waits) << "the push neither ended nor reached the fetch's turn";
  EXPECT_EQ(origin.rev("main"), pushed);
  gate.open();
  EXPECT_EQ(fetch.get(), 0);
  EXPECT_EQ(push.get(), 0);
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), pushed);
  EXPECT_EQ(work.rev("refs/remotes/origin/other"), other);
}

// Only a push whose ref lands under origin's fetch refspecs has a tracking
// ref to write and waits for the turn; a tag's or this program's own refs'
// push goes on beside whoever holds it.
TEST_F(GitTest, OnlyAPushThatMovesATrackingRefWaitsForTheTurn) {
  using namespace std::chrono_literals;
  const LongTurnWait long_wait;
  auto seed = make_repo("seed");
  auto origin = RepoBuilder::init_bare(dir("origin.git"));
  seed.git({"push", "-q", origin.path().string(), "main"});
  auto work = RepoBuilder::clone(origin.path().string(), dir("work"));
  work.git({"tag", "v1"});
  work.git({"update-ref", "refs/quaverlin/own", "HEAD"});
  const std::string pushed = work.commit_file("ours.txt", "ours\n", "Ours");

  const auto push = [&](std::string spec) {
    auto repo = open(work);
    git_remote* remote = nullptr;
    if (git_remote_lookup(&remote, repo.get(), "origin") != 0) return -100;
    char* specs[] = {spec.data()};
    const git_strarray array{specs, 1};
    const git_push_options options = GIT_PUSH_OPTIONS_INIT;
    const int rc = push_in_turn(remote, &array, &options);
    git_remote_free(remote);
    return rc;
  };
  std::promise<void> held;
  std::promise<void> release;
  // Declared before the release below, so that a push still waiting when a
  // check fails ends once the holder lets go.
  std::vector<std::future<int>> pushes;
  pushes.reserve(3);
  auto holder = std::async(std::launch::async, [&] {
    auto repo = open(work);
    write_tracking_in_turn(repo.get(), [&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  struct Release {
    std::promise<void>& release;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Release() { now(); }
  } release_on_exit{release};
  ASSERT_EQ(held.get_future().wait_for(60s), std::future_status::ready);

  for (const char* spec : {"refs/tags/v1:refs/tags/v1", "refs/quaverlin/own:refs/quaverlin/own"}) {
    auto& beside = pushes.emplace_back(std::async(std::launch::async, push, spec));
    ASSERT_EQ(beside.wait_for(60s), std::future_status::ready) << spec << " waited for the turn";
    EXPECT_EQ(beside.get(), 0) << spec;
  }
  EXPECT_EQ(origin.rev("v1"), work.rev("v1"));
  EXPECT_EQ(origin.rev("refs/quaverlin/own"), work.rev("refs/quaverlin/own"));

  auto& branch_push = pushes.emplace_back(std::async(std::launch::async, push, "refs/heads/main:refs/heads/main"));
  auto repo = open(work);
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool ended = false;
  while (!ended && tracking_turn_waiters(repo.get()) == 0 && std::chrono::steady_clock::now() < until) {
    ended = branch_push.wait_for(10ms) == std::future_status::ready;
  }
  ASSERT_FALSE(ended) << "the branch's push wrote its tracking ref beside the holder";
  ASSERT_EQ(tracking_turn_waiters(repo.get()), 1U) << "the branch's push never reached the turn";
  EXPECT_EQ(origin.rev("main"), pushed);
  release_on_exit.now();
  EXPECT_EQ(branch_push.get(), 0);
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), pushed);
}

}  // namespace
}  // namespace quaverlin::environment::test
