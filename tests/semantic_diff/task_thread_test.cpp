#include "semantic_diff/task_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quaverlin::semantic_diff {
namespace {

// Both jobs run, the side one on another thread, and a throw on either
// side comes out once both have ended.
TEST(SideBySide, RunsBothAndCarriesEitherThrow) {
  struct Case {
    bool here_throws, there_throws;
    std::string expected;  // what comes out, empty when nothing is thrown
  };
  const Case cases[] = {{false, false, ""}, {true, false, "here"}, {false, true, "there"}, {true, true, "here"}};
  for (const auto& c : cases) {
    std::atomic<bool> there_done{false};
    std::thread::id there_on;
    std::string thrown;
    try {
      run_side_by_side(
          [&] {
            if (c.here_throws) throw std::runtime_error("here");
          },
          [&] {
            there_on = std::this_thread::get_id();
            // Still running while `here` throws: it is waited for all the same.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            there_done = true;
            if (c.there_throws) throw std::runtime_error("there");
          });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_TRUE(there_done) << c.expected;
    EXPECT_NE(there_on, std::this_thread::get_id()) << c.expected;
    EXPECT_EQ(thrown, c.expected);
  }
}

// Diffs one after another reuse the kept threads: a side job mostly runs
// on a thread that ran one before (a thread's own variables live on), and
// no more threads are kept than the bound.
TEST(SideBySide, ReusesKeptThreadsOneDiffAfterAnother) {
  constexpr int kJobs = 200;
  int on_a_used_thread = 0;
  for (int i = 0; i < kJobs; ++i) {
    run_side_by_side([] {}, [&] {
      thread_local int ran_here = 0;
      if (ran_here++ > 0) ++on_a_used_thread;
    });
  }
  EXPECT_GE(on_a_used_thread, kJobs - static_cast<int>(kMostKeptThreads));
  EXPECT_LE(kept_thread_count(), kMostKeptThreads);
}

// More side jobs at once than threads are kept, nested ones among them, all
// run at the same time (none waits for a kept thread to be free), and every
// one ends.
TEST(SideBySide, MoreJobsThanKeptThreadsAllRunAtOnce) {
  constexpr int kCallers = 2 * static_cast<int>(kMostKeptThreads);
  // Every side job, the nested ones too, waits here until all have begun:
  // should one wait for a free kept thread instead, this never opens.
  std::latch all_begun(2 * kCallers);
  std::atomic<int> ended{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      run_side_by_side(
          [&] {
            run_side_by_side([] {}, [&] {
              all_begun.arrive_and_wait();
              ++ended;
            });
          },
          [&] {
            all_begun.arrive_and_wait();
            ++ended;
          });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ended, 2 * kCallers);
  EXPECT_LE(kept_thread_count(), kMostKeptThreads);
}

// Work shared out on several threads at once: every item is taken once,
// the threads run together (each waits for all to begin), and a throw on
// any of them comes out once all have ended.
TEST(OnThreads, SharesWorkOutAndCarriesAThrow) {
  constexpr std::size_t kThreads = 6;
  constexpr std::size_t kItems = 1000;
  for (const bool one_throws : {false, true}) {
    std::latch all_begun(kThreads);
    std::atomic<std::size_t> next{0}, begun{0};
    std::vector<std::atomic<int>> taken(kItems);
    std::string thrown;
    try {
      run_on_threads(kThreads, [&] {
        const std::size_t me = begun++;
        all_begun.arrive_and_wait();
        for (std::size_t i = next++; i < kItems; i = next++) ++taken[i];
        if (one_throws && me == 0) throw std::runtime_error("thread");
      });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(begun, kThreads);
    for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(taken[i], 1) << i;
    EXPECT_EQ(thrown, one_throws ? "thread" : "");
  }
}

// Work shared out while every kept thread is busy runs on the caller's
// thread alone: no thread is started for it.
TEST(OnThreads, RunsOnTheCallerWhenNoKeptThreadIsFree) {
  struct Busy {
    std::atomic<unsigned> begun{0};
    std::latch release{1};
    static void run(void* self) {
      auto& busy = *static_cast<Busy*>(self);
      ++busy.begun;
      busy.begun.notify_all();
      busy.release.wait();
    }
  } busy;
  {
    // Every kept thread that is free (or can still be started) taken.
    std::deque<SideJob> jobs;
    while (jobs.size() <= kMostKeptThreads) {
      if (!jobs.emplace_back(&Busy::run, &busy).start_on_kept()) {
        jobs.pop_back();
        break;
      }
    }
    EXPECT_LE(jobs.size(), kMostKeptThreads);
    for (unsigned seen = busy.begun; seen < jobs.size(); seen = busy.begun) busy.begun.wait(seen);
    std::mutex mutex;
    std::set<std::thread::id> ran_on;
    std::atomic<int> runs{0};
    run_on_threads(6, [&] {
      ++runs;
      std::lock_guard lock(mutex);
      ran_on.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
    busy.release.count_down();
  }
  EXPECT_LE(kept_thread_count(), kMostKeptThreads);
}

// A task thread runs its tasks in order on one thread, hands back a throw
// through the task's result, and runs what is left before it goes.
TEST(TaskThreadOnKeptThread, RunsInOrderAndCarriesThrows) {
  std::vector<int> order;
  std::thread::id first_on, second_on;
  std::future<void> last;
  {
    TaskThread thread;
    auto a = thread.submit([&] {
      first_on = std::this_thread::get_id();
      order.push_back(1);
      return 1;
    });
    auto b = thread.submit([&]() -> int {
      second_on = std::this_thread::get_id();
      order.push_back(2);
      throw std::runtime_error("task");
    });
    last = thread.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      order.push_back(3);
    });
    EXPECT_EQ(a.get(), 1);
    EXPECT_THROW(b.get(), std::runtime_error);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(first_on, second_on);
  EXPECT_NE(first_on, std::this_thread::get_id());
  last.get();
}

}  // namespace
}  // namespace quaverlin::semantic_diff
