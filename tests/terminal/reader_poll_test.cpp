// The reader's wait when epoll fails: it still reports what is ready, takes
// epoll up again once it can (less often while it keeps failing), and logs
// the fall-back once.

#include "terminal/reader_poll.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_capture.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/reader_faults.hpp"

namespace quaverlin::terminal {
namespace {

using namespace std::chrono_literals;
using Ready = ReaderPoll::Ready;

// Stands in for the terminal (a socket, so that it can also be writable)
// and one of the reader's eventfds.
struct Descriptors {
  Descriptors() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    output.reset(pair[0]);
    program.reset(pair[1]);
  }
  std::vector<int> list() const { return {output.get(), wake.get()}; }

  platform::UniqueFd output;
  platform::UniqueFd program;
  platform::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

std::vector<Ready> wait_for(ReaderPoll& poll, int timeout_ms) {
  std::array<Ready, ReaderPoll::kMaxDescriptors> ready;
  const std::size_t count = poll.wait(ready, timeout_ms);
  return {ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::size_t lines_saying(const events::testing::LogCapture& log, std::string_view text,
                         spdlog::level::level_enum level = spdlog::level::warn) {
  std::size_t count = 0;
  for (const auto& line : log.lines_at(level)) count += line.message.find(text) != std::string::npos;
  return count;
}

class ReaderPollTest : public ::testing::Test {
 protected:
  ~ReaderPollTest() override { clear_reader_failures_for_testing(); }
};

// Each step of epoll failing a few times: every wait still reports what is
// ready (and only that), and the waits take epoll up again afterwards.
TEST_F(ReaderPollTest, EveryReadinessIsReportedWhileEpollFailsAndEpollComesBack) {
  const std::vector<ReaderStep> steps = {ReaderStep::epoll_create, ReaderStep::epoll_add, ReaderStep::epoll_modify,
                                         ReaderStep::epoll_wait};
  for (const ReaderStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    events::testing::LogCapture log;
    Descriptors fds;
    fail_reader_step_for_testing(step, 3, ENOMEM);
    ReaderPoll poll(fds.list(), "t1", 1ms);

    EXPECT_TRUE(wait_for(poll, 0).empty());
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fds.wake.get(), &one, sizeof one), 8);
    auto ready = wait_for(poll, -1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].index, 1u);
    EXPECT_EQ(ready[0].events, std::uint32_t{POLLIN});
    std::uint64_t value = 0;
    ASSERT_EQ(::read(fds.wake.get(), &value, sizeof value), 8);

    poll.watch_output(POLLOUT);
    ready = wait_for(poll, -1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].index, 0u);
    EXPECT_EQ(ready[0].events, std::uint32_t{POLLOUT});
    poll.watch_output(POLLIN);
    EXPECT_TRUE(wait_for(poll, 0).empty()) << "the output was reported though nothing came";

    // Waits go on until epoll is had again (and kept for a few waits).
    int kept = 0;
    for (int wait = 0; wait < 400 && kept < 5; ++wait) {
      EXPECT_TRUE(wait_for(poll, 5).empty());
      kept = poll.uses_epoll() ? kept + 1 : 0;
    }
    EXPECT_EQ(kept, 5) << "epoll was not taken up again";
    ASSERT_EQ(::write(fds.program.get(), "x", 1), 1);
    ready = wait_for(poll, -1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].index, 0u);
    EXPECT_EQ(ready[0].events, std::uint32_t{POLLIN});
    EXPECT_EQ(lines_saying(log, "cannot wait with epoll"), 1u) << "the fall-back is logged once";
    clear_reader_failures_for_testing();
  }
}

// A reader with nothing to read takes epoll up again within a long wait.
TEST_F(ReaderPollTest, AnIdleWaitTakesEpollUpAgain) {
  Descriptors fds;
  fail_reader_step_for_testing(ReaderStep::epoll_create, 1, EMFILE);
  ReaderPoll poll(fds.list(), "t2", 1ms);
  EXPECT_FALSE(poll.uses_epoll());
  EXPECT_TRUE(wait_for(poll, 50).empty());
  EXPECT_TRUE(poll.uses_epoll());
}

// epoll whose set can be made but whose waits keep failing: it is made again
// less and less often, and its return is logged only once a wait with it
// has worked; a fall-back after that is logged again and tried again soon.
TEST_F(ReaderPollTest, EpollThatKeepsFailingIsTriedLessOftenAndBackOnlyOnceAWaitWorks) {
  events::testing::LogCapture log;
  Descriptors fds;
  // As many as no run uses up: what is left tells how often epoll was tried.
  constexpr int kFailures = 1'000'000;
  fail_reader_step_for_testing(ReaderStep::epoll_wait, kFailures, ENOMEM);
  ReaderPoll poll(fds.list(), "t4", 10ms);
  const auto from = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for(poll, 1000).empty());
  const double periods = (std::chrono::steady_clock::now() - from) / 10ms;
  const int tries = kFailures - reader_failures_left_for_testing(ReaderStep::epoll_wait);
  // 10, 20, 40 ... ms apart: one try, then one for each doubling that fits
  // (about 7 in a second). Every 10 ms it would be about 100.
  EXPECT_LE(tries, static_cast<int>(std::log2(periods + 1)) + 2) << "over " << periods * 10 << " ms";
  EXPECT_EQ(lines_saying(log, "waits with epoll again", spdlog::level::info), 0u) << "while no epoll wait worked";
  EXPECT_EQ(lines_saying(log, "cannot wait with epoll"), 1u);

  clear_reader_failures_for_testing();
  // The next try, up to a second and a bit away; the set it makes counts as
  // epoll's return once it has lasted as long as that try waited.
  for (int wait = 0; wait < 200 && lines_saying(log, "waits with epoll again", spdlog::level::info) == 0; ++wait) {
    EXPECT_TRUE(wait_for(poll, 50).empty());
  }
  ASSERT_TRUE(poll.uses_epoll());
  EXPECT_EQ(lines_saying(log, "waits with epoll again", spdlog::level::info), 1u);

  // Failing anew, epoll is tried again after the first time once more.
  fail_reader_step_for_testing(ReaderStep::epoll_wait, 1, ENOMEM);
  EXPECT_TRUE(wait_for(poll, 0).empty());
  EXPECT_FALSE(poll.uses_epoll());
  EXPECT_EQ(lines_saying(log, "cannot wait with epoll"), 2u) << "the new fall-back is logged";
  EXPECT_TRUE(wait_for(poll, 200).empty());
  EXPECT_TRUE(poll.uses_epoll()) << "the time till the next try began anew";
  EXPECT_EQ(lines_saying(log, "waits with epoll again", spdlog::level::info), 2u);
}

// A new epoll set whose waits work but whose output's entry cannot be
// changed: each such set is a failure still, not epoll's return. The
// fall-back is logged once and the tries grow further apart, as when the
// waits fail.
TEST_F(ReaderPollTest, EpollWhoseEntryCannotBeChangedIsNotBackAndIsTriedLessOften) {
  events::testing::LogCapture log;
  Descriptors fds;
  constexpr int kFailures = 1'000'000;
  fail_reader_step_for_testing(ReaderStep::epoll_modify, kFailures, ENOMEM);
  ReaderPoll poll(fds.list(), "t5", 10ms);
  const auto from = std::chrono::steady_clock::now();
  // Each wait asks for something else, so each set made is changed at once.
  for (std::uint32_t events = 0; std::chrono::steady_clock::now() - from < 1s; events ^= POLLIN) {
    poll.watch_output(events);
    EXPECT_TRUE(wait_for(poll, 2).empty());
  }
  const double periods = (std::chrono::steady_clock::now() - from) / 10ms;
  const int tries = kFailures - reader_failures_left_for_testing(ReaderStep::epoll_modify);
  EXPECT_GE(tries, 1);
  EXPECT_LE(tries, static_cast<int>(std::log2(periods + 1)) + 2) << "over " << periods * 10 << " ms";
  EXPECT_EQ(lines_saying(log, "cannot wait with epoll"), 1u);
  EXPECT_EQ(lines_saying(log, "waits with epoll again", spdlog::level::info), 0u);

  // Changed once it can be, the set is epoll back.
  clear_reader_failures_for_testing();
  std::uint32_t events = POLLIN;
  for (int wait = 0; wait < 200 && lines_saying(log, "waits with epoll again", spdlog::level::info) == 0; ++wait) {
    poll.watch_output(events ^= POLLIN);
    EXPECT_TRUE(wait_for(poll, 50).empty());
  }
  EXPECT_EQ(lines_saying(log, "waits with epoll again", spdlog::level::info), 1u);
  EXPECT_EQ(lines_saying(log, "cannot wait with epoll"), 1u);
}

// An ignored output is not reported even when it hangs up (which poll() and
// epoll report whatever is asked), and is reported again once watched.
TEST_F(ReaderPollTest, AnIgnoredOutputIsNotReportedEvenWhenItHangsUp) {
  for (const bool with_epoll : {true, false}) {
    SCOPED_TRACE(with_epoll ? "with epoll" : "with poll()");
    Descriptors fds;
    if (!with_epoll) fail_reader_step_for_testing(ReaderStep::epoll_create, -1, ENOMEM);
    ReaderPoll poll(fds.list(), "t5", 1h);
    ASSERT_EQ(poll.uses_epoll(), with_epoll);
    fds.program.reset();  // the other side is gone for good
    auto ready = wait_for(poll, -1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].index, 0u);
    EXPECT_NE(ready[0].events & POLLHUP, 0u);

    poll.ignore_output();
    // One wait may still report the hang-up that is there as it begins to be ignored.
    (void)wait_for(poll, 0);
    for (int wait = 0; wait < 3; ++wait) EXPECT_TRUE(wait_for(poll, 10).empty()) << "wait " << wait;
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fds.wake.get(), &one, sizeof one), 8);
    ready = wait_for(poll, -1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].index, 1u);
    std::uint64_t value = 0;
    ASSERT_EQ(::read(fds.wake.get(), &value, sizeof value), 8);

    poll.watch_output(POLLIN);
    ready = wait_for(poll, 0);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].index, 0u);
    EXPECT_NE(ready[0].events & POLLHUP, 0u);
    clear_reader_failures_for_testing();
  }
}

// Without any way to wait every descriptor is reported ready after a pause,
// so that the reader reads (without waiting) what there is.
TEST_F(ReaderPollTest, WithoutAnyWayToWaitEveryDescriptorIsReportedReady) {
  events::testing::LogCapture log;
  Descriptors fds;
  fail_reader_step_for_testing(ReaderStep::epoll_create, -1, ENOMEM);
  fail_reader_step_for_testing(ReaderStep::poll_wait, 2, ENOMEM);
  ReaderPoll poll(fds.list(), "t3", 1h);
  for (int wait = 0; wait < 2; ++wait) {
    const auto ready = wait_for(poll, -1);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].index, 0u);
    EXPECT_EQ(ready[1].index, 1u);
  }
  EXPECT_TRUE(wait_for(poll, 0).empty()) << "poll() works again and reports nothing ready";
  EXPECT_EQ(lines_saying(log, "cannot wait at all"), 1u);
  EXPECT_EQ(lines_saying(log, "cannot wait with epoll"), 1u);
}

}  // namespace
}  // namespace quaverlin::terminal
