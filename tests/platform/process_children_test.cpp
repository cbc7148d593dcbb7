// The children lists of a process's threads, read until they can be trusted:
// a child handed from an ending thread to one already read is not missed.

#include "platform/process_children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"

namespace quaverlin::platform {
namespace {

// Passes given one after another, as a process's lists read at those
// moments (the last result and list repeat).
struct ScriptedPasses {
  std::vector<ChildrenPass> results;
  std::vector<std::vector<pid_t>> children;
  std::size_t taken = 0;

  ChildrenPass operator()(std::vector<pid_t>& out) {
    const std::size_t at = taken++;
    const auto& listed = children[std::min(at, children.size() - 1)];
    out.insert(out.end(), listed.begin(), listed.end());
    return results[std::min(at, results.size() - 1)];
  }
};

constexpr ChildrenPass kWhole{ChildrenListed::whole, 2};

TEST(ProcessChildren, ListsAreReadAgainUntilTwoReadsAgree) {
  struct Case {
    const char* name;
    ScriptedPasses passes;
    ChildrenListed listed;
    std::vector<pid_t> expected;
    std::size_t passes_taken;
  };
  Case cases[] = {
      // 12 moves from a thread not read yet to one read already: the first
      // read misses it, the second finds it, the third agrees.
      {"a child on its way between threads",
       {{kWhole, kWhole, kWhole}, {{11, 13}, {13, 12, 11}, {11, 12, 13}}},
       ChildrenListed::whole,
       {11, 12, 13},
       3},
      {"lists that do not change", {{kWhole}, {{5, 4}}}, ChildrenListed::whole, {4, 5}, 2},
      // A child that ended between the reads was seen: given all the same
      // (its caller finds it gone).
      {"a child that ends meanwhile", {{kWhole}, {{4, 5}, {4}, {4}}}, ChildrenListed::whole, {4, 5}, 3},
      {"one thread: nothing moves", {{{ChildrenListed::whole, 1}}, {{9}}}, ChildrenListed::whole, {9}, 1},
      // One thread's list longer than one read: 5 moved back past where the
      // second read started when a child before it was reaped, and the list
      // skipped it. Read again until two reads agree.
      {"one thread whose list takes several reads",
       {{{ChildrenListed::whole, 1, false, true}}, {{4, 6}, {4, 5, 6}, {4, 5, 6}}},
       ChildrenListed::whole,
       {4, 5, 6},
       3},
      // A second thread ended while the first pass read: its child 7 went to
      // the main thread, read already, and its own list could not be opened.
      // The one list read is not the whole: the next pass finds 7.
      {"one thread left after another ended",
       {{{ChildrenListed::whole, 1, true}, {ChildrenListed::whole, 1}}, {{}, {7}}},
       ChildrenListed::whole,
       {7},
       2},
      // Lists that never agree stop being read, and every child seen is given.
      {"lists that never settle",
       {{kWhole, kWhole, kWhole, kWhole, kWhole, kWhole, kWhole, kWhole, kWhole},
        {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}}},
       ChildrenListed::whole,
       {1, 2, 3, 4, 5, 6, 7, 8},
       8},
      {"gone before a read", {{{ChildrenListed::gone, 0}}, {{}}}, ChildrenListed::gone, {}, 1},
      // Its threads gone, its children went on to its subreaper.
      {"gone after a read", {{kWhole, {ChildrenListed::gone, 0}}, {{3}, {}}}, ChildrenListed::whole, {3}, 2},
      {"a list that cannot be read", {{kWhole, {ChildrenListed::unreadable, 1}}, {{3}, {}}},
       ChildrenListed::unreadable, {}, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> out{99};  // appended to, not replaced
    const ChildrenListed listed = read_children_until_agreed(std::ref(c.passes), out);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(c.passes.taken, c.passes_taken);
    if (listed == ChildrenListed::whole) {
      std::vector<pid_t> expected{99};
      expected.insert(expected.end(), c.expected.begin(), c.expected.end());
      EXPECT_EQ(out, expected);
    }
  }
}

// A child waiting to be killed, forked from the calling thread.
pid_t paused_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

// The real lists of this process: the children of every thread, and those of
// the main thread where orphans come.
TEST(ProcessChildren, EveryThreadsChildrenAreListed) {
  const pid_t from_main = paused_child();
  ASSERT_GT(from_main, 0);
  pid_t from_thread = -1;
  pid_t thread_id = -1;
  std::thread([&] {
    thread_id = ::gettid();
    from_thread = paused_child();
  }).join();
  ASSERT_GT(from_thread, 0);
  // The join returns once the thread's function has returned, before the
  // kernel has ended the thread and handed its child to the main thread. It
  // does that before the thread's /proc entry goes: wait for that.
  const std::string thread_entry = "/proc/self/task/" + std::to_string(thread_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::access(thread_entry.c_str(), F_OK) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ended thread stays listed";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const UniqueFd self(::open(("/proc/" + std::to_string(::getpid())).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(self);
  std::vector<pid_t> all;
  EXPECT_EQ(append_thread_children(self.get(), all), ChildrenListed::whole);
  std::vector<pid_t> own;
  EXPECT_TRUE(append_own_children(own));
  for (const pid_t pid : {from_main, from_thread}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (const pid_t pid : {from_main, from_thread}) EXPECT_NE(std::find(all.begin(), all.end(), pid), all.end());
  EXPECT_NE(std::find(own.begin(), own.end(), from_main), own.end());
  // The thread that started the other ended: its child went to the main
  // thread, whose list holds it too.
  EXPECT_NE(std::find(own.begin(), own.end(), from_thread), own.end());
}

}  // namespace
}  // namespace quaverlin::platform
