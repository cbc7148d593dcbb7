#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

}  // namespace
}  // namespace quaverlin::runtime
