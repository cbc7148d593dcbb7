#include "terminal/reader_poll.hpp"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "logging/logger.hpp"
#include "terminal/reader_faults.hpp"

namespace quaverlin::terminal {
namespace {

// The reader speaks poll()'s bits to both ways of waiting.
static_assert(static_cast<std::uint32_t>(EPOLLIN) == POLLIN && static_cast<std::uint32_t>(EPOLLOUT) == POLLOUT &&
              static_cast<std::uint32_t>(EPOLLHUP) == POLLHUP && static_cast<std::uint32_t>(EPOLLERR) == POLLERR);
// An ignored output stays in the epoll set as a one-shot entry asking for
// nothing: epoll adds a hang-up and errors to it, reports them once at most
// and then leaves the entry asleep until it is changed again. Taking the
// entry out and adding it back instead would put the reader's wait ahead of
// a connection's among those the terminal wakes, and new output would then
// wake the reader first.
static_assert(std::uint32_t{EPOLLONESHOT} == 1U << 30);

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::pty"); }

// -1 (no limit) for the far end of time, else the milliseconds left, rounded up.
int milliseconds_until(std::chrono::steady_clock::time_point at) {
  if (at == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1'000'000'000));
}

// A step that the test build may make fail: -1 with errno set, as the call would.
int refuse(ReaderStep step) {
  if (auto error = injected_reader_failure(step)) {
    errno = *error;
    return -1;
  }
  return 0;
}

int epoll_create_step() { return refuse(ReaderStep::epoll_create) < 0 ? -1 : ::epoll_create1(EPOLL_CLOEXEC); }

int epoll_ctl_step(ReaderStep step, int set, int op, int fd, epoll_event* event) {
  return refuse(step) < 0 ? -1 : ::epoll_ctl(set, op, fd, event);
}

}  // namespace

ReaderPoll::ReaderPoll(std::span<const int> descriptors, std::string terminal_id,
                       std::chrono::milliseconds epoll_retry)
    : size_(std::min(descriptors.size(), kMaxDescriptors)),
      terminal_id_(std::move(terminal_id)),
      // At least a millisecond, so that epoll failing at once again is not
      // tried in a busy loop.
      epoll_retry_(std::max(epoll_retry, std::chrono::milliseconds(1))),
      output_events_(POLLIN) {
  std::copy_n(descriptors.begin(), size_, descriptors_.begin());
  open_epoll();
}

void ReaderPoll::watch_output(std::uint32_t events) { output_events_ = events; }

void ReaderPoll::ignore_output() { output_events_ = kOutputIgnored; }

std::size_t ReaderPoll::wait(std::span<Ready, kMaxDescriptors> ready, int timeout_ms) {
  const Clock::time_point deadline =
      timeout_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (!epoll_ && Clock::now() >= retry_at_) open_epoll();
    if (epoll_) {
      std::size_t count = 0;
      if (wait_epoll(ready, milliseconds_until(deadline), count)) return count;
      continue;  // it fell back: the same wait goes on with poll()
    }
    // The poll ends by the next try of epoll, so that the reader, idle or
    // not, gets epoll back.
    const bool retry_first = retry_at_ < deadline;
    const std::size_t count = wait_poll(ready, milliseconds_until(std::min(deadline, retry_at_)));
    if (count > 0 || !retry_first) return count;
  }
}

bool ReaderPoll::open_epoll() {
  platform::UniqueFd set(epoll_create_step());
  if (!set) {
    fall_back("epoll_create1", errno);
    return false;
  }
  for (std::size_t at = 0; at < size_; ++at) {
    epoll_event event{};
    event.events = at == 0 ? output_events_ : std::uint32_t{EPOLLIN};
    event.data.u32 = static_cast<std::uint32_t>(at);
    if (epoll_ctl_step(ReaderStep::epoll_add, set.get(), EPOLL_CTL_ADD, descriptors_[at], &event) != 0) {
      fall_back("adding to epoll", errno);
      return false;
    }
  }
  epoll_ = std::move(set);
  epoll_output_events_ = output_events_;
  epoll_opened_at_ = Clock::now();
  epoll_changed_ = false;
  return true;
}

void ReaderPoll::fall_back(const char* step, int error) {
  epoll_.reset();
  // Failing again before any wait with epoll worked: what fails lasts, and
  // each try costs a set and its entries.
  const auto limit = std::max(kEpollRetryLimit, epoll_retry_);
  retry_after_ = std::exchange(epoll_failing_, true) ? std::min(retry_after_ * 2, limit) : epoll_retry_;
  retry_at_ = Clock::now() + retry_after_;
  if (std::exchange(fall_back_logged_, true)) return;
  log()->warn("The output reader of terminal {} cannot wait with epoll ({}: {}); it waits with poll() and tries "
              "epoll again in {} ms, then less often (at most every {} ms) while that fails",
              terminal_id_, step, std::strerror(error), retry_after_.count(), limit.count());
}

bool ReaderPoll::wait_epoll(std::span<Ready, kMaxDescriptors> ready, int timeout_ms, std::size_t& count) {
  if (epoll_output_events_ != output_events_) {
    epoll_event event{};
    event.events = output_events_;
    event.data.u32 = 0;
    if (epoll_ctl_step(ReaderStep::epoll_modify, epoll_.get(), EPOLL_CTL_MOD, descriptors_[0], &event) != 0) {
      fall_back("changing the output's epoll entry", errno);
      return false;
    }
    epoll_output_events_ = output_events_;
    epoll_changed_ = true;
  }
  epoll_event got[kMaxDescriptors];
  const int n = refuse(ReaderStep::epoll_wait) < 0
                    ? -1
                    : ::epoll_wait(epoll_.get(), got, static_cast<int>(kMaxDescriptors), timeout_ms);
  if (n < 0 && errno != EINTR) {
    fall_back("epoll_wait", errno);
    return false;
  }
  // Only a wait that worked shows epoll back: a new set can be made while
  // its waits still fail. Nor is one wait enough: a later step (changing
  // the output's entry) may be what fails, and taking each new set for
  // epoll's return would log every failure anew and never back off. So the
  // set must also have had every step work (its entry changed) or have
  // lasted the time the last try waited.
  if (n >= 0 && epoll_failing_ &&
      (epoll_changed_ || Clock::now() - epoll_opened_at_ >= retry_after_)) {
    epoll_failing_ = false;
    fall_back_logged_ = false;
    log()->info("The output reader of terminal {} waits with epoll again", terminal_id_);
  }
  count = 0;
  for (int i = 0; i < n; ++i) ready[count++] = Ready{got[i].data.u32, got[i].events};
  return true;
}

std::size_t ReaderPoll::wait_poll(std::span<Ready, kMaxDescriptors> ready, int timeout_ms) {
  pollfd polled[kMaxDescriptors];
  const bool output_ignored = output_events_ == kOutputIgnored;
  for (std::size_t at = 0; at < size_; ++at) {
    polled[at] = pollfd{descriptors_[at], static_cast<short>(at == 0 ? output_events_ : POLLIN), 0};
  }
  // poll() passes over a negative descriptor, hang-up and all.
  if (output_ignored) polled[0] = pollfd{-1, 0, 0};
  const int n = refuse(ReaderStep::poll_wait) < 0 ? -1 : ::poll(polled, size_, timeout_ms);
  if (n < 0 && errno == EINTR) return 0;
  if (n < 0) {
    const int error = errno;
    if (!std::exchange(failed_poll_logged_, true)) {
      log()->warn("The output reader of terminal {} cannot wait at all (poll: {}); it looks at its output every {} ms",
                  terminal_id_, std::strerror(error), kFailedWaitPause.count());
    }
    auto pause = kFailedWaitPause;
    if (timeout_ms >= 0) pause = std::min(pause, std::chrono::milliseconds(timeout_ms));
    std::this_thread::sleep_for(pause);
    std::size_t count = 0;
    for (std::size_t at = output_ignored ? 1 : 0; at < size_; ++at) {
      ready[count++] = Ready{at, at == 0 ? output_events_ : std::uint32_t{POLLIN}};
    }
    return count;
  }
  std::size_t count = 0;
  for (std::size_t at = 0; at < size_ && n > 0; ++at) {
    if (polled[at].revents != 0) ready[count++] = Ready{at, static_cast<std::uint16_t>(polled[at].revents)};
  }
  return count;
}

}  // namespace quaverlin::terminal
