#pragma once
// What a terminal's output reader thread waits on: the terminal's output and
// a few descriptors that wake it (stop, input waiting, the reading handed
// back). It waits with epoll, whose set is made once: the output's entry is
// then in place before any web-remote connection watches the output, so
// that new output wakes the connection first.
//
// Without epoll (its set cannot be made, a descriptor not added or changed,
// or the wait fails: in practice no memory or no descriptor left) the
// reader must still read, or its terminal would look ended while the
// program runs and its output would be lost. It then waits with poll() and
// makes a new epoll set now and then, less often while that keeps failing.
// The fall-back is logged once, and epoll's return once a wait with it has
// worked on a set that has either had its output's entry changed or lasted
// as long as the last try waited; a later fall-back is logged again.
// Should poll() fail as well, every descriptor is reported ready after a
// short pause: each is non-blocking, so the reader's reads find out.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/unique_fd.hpp"

namespace quaverlin::terminal {

class ReaderPoll {
 public:
  static constexpr std::size_t kMaxDescriptors = 4;
  static constexpr std::chrono::milliseconds kEpollRetry{1000};
  // While epoll keeps failing, the time till the next try doubles up to this.
  static constexpr std::chrono::milliseconds kEpollRetryLimit{60'000};
  // How long a wait pauses when no way of waiting works.
  static constexpr std::chrono::milliseconds kFailedWaitPause{20};

  struct Ready {
    std::size_t index = 0;    // into the descriptors given
    std::uint32_t events = 0;  // poll()'s bits: POLLIN, POLLOUT, POLLHUP, POLLERR
  };

  // `descriptors[0]` is the output, waited for as watch_output says (POLLIN
  // at first); the others (at most three, all non-blocking) for POLLIN.
  // `terminal_id` names the terminal in the log.
  ReaderPoll(std::span<const int> descriptors, std::string terminal_id,
             std::chrono::milliseconds epoll_retry = kEpollRetry);
  ReaderPoll(const ReaderPoll&) = delete;
  ReaderPoll& operator=(const ReaderPoll&) = delete;

  // What the output is waited for from the next wait on: POLLIN, POLLOUT,
  // both, or 0 (a hang-up and errors are reported all the same).
  void watch_output(std::uint32_t events);
  // From the next wait on the output is not waited for at all, not even for
  // a hang-up, until watch_output: for a reader that reads it again at a
  // time of its own. (A hung-up terminal is reported whatever is asked, so
  // every wait would end at once.) At most one wait still reports a hang-up
  // that is already there.
  void ignore_output();

  // Waits up to `timeout_ms` (-1: without limit) for a descriptor to be
  // ready and fills `ready` with those that are; 0 on a time-out or an
  // interrupted wait.
  std::size_t wait(std::span<Ready, kMaxDescriptors> ready, int timeout_ms);

  // Whether the waits use epoll (false while they fall back to poll()).
  [[nodiscard]] bool uses_epoll() const { return epoll_.valid(); }

 private:
  using Clock = std::chrono::steady_clock;

  bool open_epoll();
  void fall_back(const char* step, int error);
  // False when epoll failed (the wait falls back); `count` is then unset.
  bool wait_epoll(std::span<Ready, kMaxDescriptors> ready, int timeout_ms, std::size_t& count);
  // 0 also when the poll ended at `until` before the caller's deadline.
  std::size_t wait_poll(std::span<Ready, kMaxDescriptors> ready, int timeout_ms);

  std::array<int, kMaxDescriptors> descriptors_{};
  std::size_t size_ = 0;
  std::string terminal_id_;
  std::chrono::milliseconds epoll_retry_;
  // What the output is waited for; kOutputIgnored (not a poll() bit) after
  // ignore_output.
  static constexpr std::uint32_t kOutputIgnored = 1U << 30;
  std::uint32_t output_events_;
  platform::UniqueFd epoll_;
  std::uint32_t epoll_output_events_ = 0;  // what the epoll set waits for on the output
  Clock::time_point retry_at_{};
  std::chrono::milliseconds retry_after_{};  // the time till the next try of epoll
  Clock::time_point epoll_opened_at_{};
  bool epoll_changed_ = false;  // the output's entry changed in the set made last
  // From a fall-back till epoll is back: a wait with it has worked on a set
  // whose entry changed or that has lasted retry_after_.
  bool epoll_failing_ = false;
  bool fall_back_logged_ = false;
  bool failed_poll_logged_ = false;
};

}  // namespace quaverlin::terminal
