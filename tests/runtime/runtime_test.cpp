#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/child_process.hpp"
#include "platform/process_group.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"

namespace quaverlin::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Failures {
  std::mutex mutex;
  std::vector<std::string> seen;
  RuntimeOptions options(std::size_t blocking_threads = 4) {
    RuntimeOptions opts;
    opts.blocking_threads = blocking_threads;
    opts.on_task_failure = [this](std::string_view task, std::string_view what) {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(task) + ": " + std::string(what));
    };
    return opts;
  }
};

TEST(BlockingPool, RunsWorkInTheOrderPosted) {
  BlockingPool pool(1);
  std::vector<int> order;
  OneShot<> done;
  for (int i = 0; i < 100; ++i) pool.post([&order, i] { order.push_back(i); });
  pool.post([&] { done.send(); });
  ASSERT_TRUE(done.wait_for(5s));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(BlockingPool, RunsAsManyWorksAtOnceAsItHasThreads) {
  BlockingPool pool(4);
  std::latch all_started(4);
  OneShot<> done;
  std::atomic<int> finished = 0;
  // Each work waits until all four run: with fewer threads this never ends.
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      all_started.arrive_and_wait();
      if (++finished == 4) done.send();
    });
  }
  EXPECT_TRUE(done.wait_for(5s));
}

// Work posted in small bursts, each waited for until the pool is idle
// again, from several threads at once and from inside the work itself: every
// post lands while threads go to sleep or wake, so a lost wake-up leaves a
// burst unfinished.
TEST(BlockingPool, EveryPostIsTakenWhileThreadsSleepAndWake) {
  struct Case {
    std::size_t threads;
    int posters;
    int bursts;
  };
  for (const Case& c : {Case{1, 1, 3000}, Case{2, 3, 1500}, Case{4, 4, 1000}, Case{8, 2, 1000}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.posters << " posters");
    BlockingPool pool(c.threads);
    std::atomic<long> ran = 0;
    std::atomic<bool> lost = false;
    std::vector<std::thread> posters;
    for (int p = 0; p < c.posters; ++p) {
      posters.emplace_back([&, p] {
        for (int burst = 0; burst < c.bursts && !lost; ++burst) {
          const int size = 1 + (burst + p) % 3;
          // Shared with the works, which may outlive a burst given up on.
          auto finished = std::make_shared<std::latch>(size * 2);
          for (int i = 0; i < size; ++i) {
            // Each work posts one more from its pool thread.
            ASSERT_TRUE(pool.post([&ran, &pool, finished] {
              ++ran;
              EXPECT_TRUE(pool.post([&ran, finished] {
                ++ran;
                finished->count_down();
              }));
              finished->count_down();
            }));
          }
          // A burst of at most six tiny works: ten seconds means one was lost.
          const auto deadline = Clock::now() + 10s;
          while (!finished->try_wait()) {
            if (Clock::now() > deadline) {
              lost = true;
              return;
            }
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_FALSE(lost) << "posted work was not taken";
    long expected = 0;
    for (int p = 0; p < c.posters; ++p) {
      for (int burst = 0; burst < c.bursts; ++burst) expected += 2 * (1 + (burst + p) % 3);
    }
    EXPECT_EQ(ran.load(), expected);
  }
}

// Stopping a pool whose threads all sleep wakes each of them.
TEST(BlockingPool, StopWakesEveryIdleThread) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    BlockingPool pool(threads);
    std::latch all_ran(static_cast<std::ptrdiff_t>(threads));
    std::latch release(1);
    for (std::size_t i = 0; i < threads; ++i) {
      pool.post([&] {
        all_ran.count_down();
        release.wait();
      });
    }
    all_ran.wait();
    release.count_down();
    // Let the threads go back to waiting before the stop.
    while (pool.queued() != 0) std::this_thread::yield();
    EXPECT_TRUE(pool.stop(10s));
    EXPECT_FALSE(pool.post([] {}));
  }
}

TEST(Runtime, SpawnBlockingGivesTheResultOrTheException) {
  Runtime rt;
  auto answer = rt.spawn_blocking([] { return 42; });
  auto thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  EXPECT_EQ(answer.get(), 42);
  EXPECT_THROW(thrown.get(), std::runtime_error);
}

TEST(Runtime, IoThreadsRunTimers) {
  Runtime rt;
  OneShot<Clock::time_point> fired;
  boost::asio::steady_timer timer(rt.io(), 30ms);
  const auto started = Clock::now();
  timer.async_wait([&](const boost::system::error_code&) { fired.send(Clock::now()); });
  const auto at = fired.wait_for(5s);
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at - started, 30ms);
}

TEST(Runtime, ShutdownWaitsForDetachedTasksAndStopsLoops) {
  Runtime rt;
  std::atomic<bool> quick_done = false;
  std::atomic<bool> loop_saw_stop = false;
  rt.spawn_detached("quick", [&] {
    std::this_thread::sleep_for(50ms);
    quick_done = true;
  });
  rt.spawn_detached_thread("watcher", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    loop_saw_stop = true;
  });
  EXPECT_EQ(rt.running_tasks(), 2u);
  const auto report = rt.shutdown(5s);
  EXPECT_TRUE(report.clean());
  EXPECT_TRUE(quick_done);
  EXPECT_TRUE(loop_saw_stop);
  EXPECT_EQ(rt.running_tasks(), 0u);
}

TEST(Runtime, ShutdownNamesWhatDidNotFinishByTheDeadline) {
  OneShot<> release;
  std::atomic<bool> queued_ran = false;
  {
    Runtime rt(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
    rt.spawn_detached("stuck on the pool", [release] { release.wait(); });
    rt.spawn_detached("queued behind it", [&] { queued_ran = true; });
    rt.spawn_detached_thread("stuck on its thread", [release] { release.wait(); });
    const auto started = Clock::now();
    const auto report = rt.shutdown(200ms);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(report.unfinished,
              (std::vector<std::string>{"stuck on the pool", "queued behind it", "stuck on its thread"}));
    // A second shutdown gives the same report without waiting again.
    EXPECT_EQ(rt.shutdown(5s).unfinished.size(), 3u);
  }
  // The stuck threads outlive the runtime safely and end when released; work
  // that never started is dropped.
  release.send();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued_ran);
}

TEST(Runtime, TracksTasksLivingOnTheIoThreads) {
  Runtime rt;
  auto token = std::make_shared<TaskToken>(rt.track("accept loop"));
  auto timer = std::make_shared<boost::asio::steady_timer>(rt.io(), 50ms);
  timer->async_wait([token, timer](const boost::system::error_code&) { token->release(); });
  token.reset();
  EXPECT_EQ(rt.running_tasks(), 1u);
  EXPECT_TRUE(rt.shutdown(5s).clean());
}

TEST(Runtime, AFailingTaskIsReportedAndTheRuntimeGoesOn) {
  Failures failures;
  Runtime rt(failures.options(1));
  rt.spawn_detached("refresh", [] { throw std::runtime_error("network down"); });
  EXPECT_EQ(rt.spawn_blocking([] { return 7; }).get(), 7);
  boost::asio::post(rt.io(), [] { throw std::runtime_error("handler broke"); });
  OneShot<> io_alive;
  boost::asio::post(rt.io(), [&] { io_alive.send(); });
  EXPECT_TRUE(io_alive.wait_for(5s));
  EXPECT_TRUE(rt.shutdown(5s).clean());
  std::lock_guard lock(failures.mutex);
  EXPECT_NE(std::find(failures.seen.begin(), failures.seen.end(), "refresh: network down"), failures.seen.end());
  EXPECT_NE(std::find(failures.seen.begin(), failures.seen.end(), "io: handler broke"), failures.seen.end());
}

TEST(Runtime, RefusesWorkAfterShutdown) {
  Failures failures;
  Runtime rt(failures.options());
  ASSERT_TRUE(rt.shutdown(1s).clean());
  std::atomic<bool> ran = false;
  rt.spawn_detached("late", [&] { ran = true; });
  rt.spawn_detached_thread("late thread", [&] { ran = true; });
  auto result = rt.spawn_blocking([] { return 1; });
  EXPECT_THROW(result.get(), std::future_error);
  EXPECT_FALSE(ran);
  std::lock_guard lock(failures.mutex);
  EXPECT_EQ(failures.seen.size(), 2u);
}

// Posting races shutdown from other threads: each task is either refused
// (and reported) or has ended by the time shutdown returns; none runs later.
TEST(Runtime, TasksPostedWhileShutdownRunsAreRefusedOrWaitedFor) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> refused = 0;
    std::atomic<int> posted = 0;
    std::atomic<int> finished = 0;
    std::atomic<bool> returned = false;
    std::atomic<int> ran_late = 0;
    RuntimeOptions options{.io_threads = 1, .blocking_threads = 2};
    options.on_task_failure = [&](std::string_view, std::string_view) { ++refused; };
    auto rt = std::make_unique<Runtime>(std::move(options));
    std::atomic<bool> go = false;
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
      posters.emplace_back([&, p] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          auto body = [&] {
            std::this_thread::sleep_for(100us);
            if (returned) ++ran_late;
            ++finished;
          };
          ++posted;
          if (p == 0) {
            rt->spawn_detached_thread("poster", body);
          } else {
            rt->spawn_detached("poster", body);
          }
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 10)));
    const auto report = rt->shutdown(5s);
    returned = true;
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(report.clean());
    // Work already queued on the pool may be dropped at shutdown; it never runs late.
    EXPECT_EQ(ran_late.load(), 0) << "round " << round;
    EXPECT_LE(finished + refused, posted.load());
    rt.reset();
    if (HasFailure()) break;
  }
}

// A task that shuts the runtime down does not wait for itself.
TEST(Runtime, ShutdownCalledFromATaskDoesNotWaitForThatTask) {
  for (const bool own_thread : {false, true}) {
    Runtime rt(RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
    OneShot<ShutdownReport> report;
    std::atomic<bool> other_done = false;
    rt.spawn_detached_thread("other", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      other_done = true;
    });
    const auto started = Clock::now();
    auto quit = [&] { report.send(rt.shutdown(3s)); };
    if (own_thread) {
      rt.spawn_detached_thread("quit", quit);
    } else {
      rt.spawn_detached("quit", quit);
    }
    auto got = report.wait_for(10s);
    ASSERT_TRUE(got);
    EXPECT_LT(Clock::now() - started, 1s) << (own_thread ? "own thread" : "pool");
    EXPECT_TRUE(got->clean());
    EXPECT_TRUE(other_done);
  }
}

// A handler on an io thread may shut the runtime down too.
TEST(Runtime, ShutdownCalledFromAnIoHandlerDoesNotWaitForItsThread) {
  Runtime rt(RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  OneShot<ShutdownReport> report;
  const auto started = Clock::now();
  boost::asio::post(rt.io(), [&] { report.send(rt.shutdown(3s)); });
  auto got = report.wait_for(10s);
  ASSERT_TRUE(got);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_TRUE(got->clean());
}

// Tasks that start child processes while the application shuts down: shutdown
// waits for them or refuses them, and the children-shutdown pass that follows
// leaves nothing running.
TEST(Runtime, ChildrenStartedWhileShuttingDownAreWaitedForOrRefused) {
  std::atomic<int> refused = 0;
  RuntimeOptions options{.io_threads = 1, .blocking_threads = 4};
  options.on_task_failure = [&](std::string_view, std::string_view) { ++refused; };
  Runtime rt(std::move(options));
  std::atomic<int> started = 0;
  std::atomic<bool> returned = false;
  std::atomic<int> ran_late = 0;
  auto start_children = [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto child = platform::ChildProcess::spawn(platform::ProcessSpec{.program = "sleep", .args = {"30"}},
                                                 platform::ChildStdio{.out = platform::Stdio::null(),
                                                                      .err = platform::Stdio::null()});
      if (returned) ++ran_late;
      if (!child) continue;
      ++started;
      // The handle ends its child when it goes, as a terminal session does.
    }
  };
  for (int i = 0; i < 3; ++i) rt.spawn_detached("starter", start_children);
  rt.spawn_detached_thread("starter thread", start_children);
  std::thread late_poster([&] {
    for (int i = 0; i < 200; ++i) rt.spawn_detached("late starter", start_children);
  });
  std::this_thread::sleep_for(20ms);
  const auto report = rt.shutdown(5s);
  returned = true;
  late_poster.join();
  platform::terminate_all_children(100ms);
  EXPECT_TRUE(report.clean());
  EXPECT_EQ(ran_late.load(), 0);
  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(platform::live_child_count(), 0u);
}

}  // namespace
}  // namespace quaverlin::runtime
