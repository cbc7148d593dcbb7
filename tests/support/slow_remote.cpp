/*
 * Test servers on loopback ports, each with a thread started by its constructor. Each serving
 * thread sleeps in poll on its sockets together with the read end of a wake pipe, and that pipe is
 * how a destructor reaches it. The destructor writes one byte, joins the thread and only then
 * closes the descriptors. Nothing reads that byte, so the pipe stays readable and one write also
 * ends all of TrickleProxy's relay threads.
 */
#include "support/slow_remote.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_listener.hpp"

namespace quaverlin::testing {

namespace {

void make_wake_pipe(int (&wake)[2]) {
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// The pipe is empty until this call, so one byte has room and the result needs no check.
void wake_up(const int (&wake)[2]) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(wake[1], &byte, 1);
}

// Skips negative descriptors, so relay can pass the -1 of a failed socket call.
void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

std::string loopback_url(std::uint16_t port, std::string_view name) {
  return fmt::format("http://127.0.0.1:{}/{}", port, name);
}

}  // namespace

SilentRemote::SilentRemote(std::function<void()> on_request) : on_request_(std::move(on_request)) {
  listener_ = listen_loopback(port_);
  make_wake_pipe(wake_);
  // Started last: serve reads listener_ and wake_ without a lock, so both must be set by now.
  thread_ = std::thread([this] { serve(); });
}

SilentRemote::~SilentRemote() {
  wake_up(wake_);
  // Joined before the close below, or serve could poll a descriptor number that has been closed
  // and reused.
  thread_.join();
  close_all({listener_, wake_[0], wake_[1]});
}

std::string SilentRemote::url(std::string_view name) const { return loopback_url(port_, name); }

std::string SilentRemote::ssh_url(std::string_view name) const {
  return fmt::format("ssh://git@127.0.0.1:{}/{}", port_, name);
}

void SilentRemote::serve() {
  // Slot 0 is the wake pipe, slot 1 the listener, and connection k sits at fds[k + 2] with its
  // flag at heard[k]: the third connection is fds[4] and heard[2].
  std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  std::vector<bool> heard;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // The new entry has revents 0, so the loop below passes over it until the next poll has
        // filled it in.
        fds.push_back({client, POLLIN, 0});
        heard.push_back(false);
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const auto n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fds[i].fd);
        // The slot is kept rather than erased, since erasing would shift later connections away
        // from their heard flags.
        fds[i].fd = -1;  // poll skips it from now on
        continue;
      }
      // Later bytes of the same connection are read and dropped without another call.
      if (!heard[i - 2]) {
        heard[i - 2] = true;
        if (on_request_) on_request_();
      }
    }
  }
  for (std::size_t i = 2; i < fds.size(); ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
}

DribblingRemote::DribblingRemote(std::size_t bytes, std::chrono::milliseconds gap) : bytes_(bytes), gap_(gap) {
  listener_ = listen_loopback(port_);
  make_wake_pipe(wake_);
  thread_ = std::thread([this] { serve(); });
}

DribblingRemote::~DribblingRemote() {
  wake_up(wake_);
  thread_.join();
  close_all({listener_, wake_[0], wake_[1]});
}

std::string DribblingRemote::ssh_url(std::string_view name) const {
  return fmt::format("ssh://git@127.0.0.1:{}/{}", port_, name);
}

// The predicate covers a finish that came before this call as well as spurious wakeups. The count
// no longer changes once done_ is set.
DribblingRemote::Sent DribblingRemote::wait_sent() {
  std::unique_lock lock(mutex_);
  sent_changed_.wait(lock, [&] { return done_; });
  return sent_;
}

void DribblingRemote::serve() {
  // Runs on each way out of the sending phase, early returns included; a path without it would
  // leave wait_sent blocked.
  const auto finish = [&] {
    const std::lock_guard lock(mutex_);
    done_ = true;
    sent_changed_.notify_all();
  };
  pollfd first[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  // Retries only interrupted polls. After another error revents is still 0, so the next check
  // finishes.
  while (::poll(first, 2, -1) < 0 && errno == EINTR) {
  }
  if (first[0].revents != 0 || (first[1].revents & POLLIN) == 0) return finish();
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return finish();
  // The bytes, paced by the remote's own clock; the wake pipe ends it early.
  for (std::size_t i = 0; i < bytes_; ++i) {
    // No gap before the first byte: 5 bytes with a gap of 100 ms take four waits, about 400 ms
    // from first to last.
    if (i > 0) {
      pollfd wake{wake_[0], POLLIN, 0};
      // Serves as a sleep that can be cut short: 0 means the gap passed, anything else is the wake
      // pipe or an error.
      if (::poll(&wake, 1, static_cast<int>(gap_.count())) != 0) break;
    }
    // MSG_NOSIGNAL turns a departed client into an error return instead of a SIGPIPE that would
    // end the test program.
    if (::send(client, "x", 1, MSG_NOSIGNAL) != 1) break;
    const std::lock_guard lock(mutex_);
    ++sent_.bytes;
    sent_.last = std::chrono::steady_clock::now();
  }
  // Comes before the silent phase, so that wait_sent returns while the client is still connected.
  finish();
  // Silent from now on: reads what comes until the client leaves or the end.
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {client, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    char buffer[4096];
    if (::recv(client, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(client);
}

TrickleProxy::TrickleProxy(std::uint16_t target, std::size_t slow_bytes, std::chrono::milliseconds gap,
                           TrickleFrom from)
    : target_(target), slow_bytes_(slow_bytes), gap_(gap), from_(from) {
  listener_ = listen_loopback(port_);
  make_wake_pipe(wake_);
  thread_ = std::thread([this] { serve(); });
}

TrickleProxy::~TrickleProxy() {
  stopping_ = true;
  wake_up(wake_);
  // serve is the only place that adds relays, so after this join the list is final and no relay
  // can be missed.
  thread_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(relays_mutex_);
    relays.swap(relays_);
  }
  for (auto& relay : relays) relay.join();
  close_all({listener_, wake_[0], wake_[1]});
}

std::string TrickleProxy::url(std::string_view name) const { return loopback_url(port_, name); }

void TrickleProxy::serve() {
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(relays_mutex_);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

// Carries both directions of one connection on one thread, so while an answer trickles the
// client's further bytes wait too.
void TrickleProxy::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(target_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_all({server, client});
    return;
  }
  // Counts over the whole connection, not per read, so later answers on a connection kept alive go
  // out at full speed once slow_bytes_ is used up.
  std::size_t answered = 0;
  bool in_headers = from_ == TrickleFrom::http_body;
  std::string headers_end;  // the last bytes of the headers so far
  pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  char buffer[16384];
  while (!stopping_) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) {
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents != 0) {
      const auto n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bool sent = true;
      for (std::size_t at = 0; sent && at < static_cast<std::size_t>(n);) {
        if (in_headers) {
          std::size_t through = at;
          while (in_headers && through < static_cast<std::size_t>(n)) {
            headers_end.push_back(buffer[through++]);
            // Keeping the last four bytes across reads finds a blank line that is split, such as
            // "\r\n" ending one read and "\r\n" starting the next.
            if (headers_end.size() > 4) headers_end.erase(0, headers_end.size() - 4);
            in_headers = headers_end != "\r\n\r\n";
          }
          // Sends the headers in one piece and leaves the body for the branches below: if they end
          // after 120 bytes of a 300-byte read, bytes 0 to 119 go now and the pacing starts at
          // 120.
          sent = ::send(client, buffer + at, through - at, MSG_NOSIGNAL) == static_cast<ssize_t>(through - at);
          at = through;
          continue;
        }
        if (answered < slow_bytes_) {
          // Slept before each slow byte but the first, so 100 slow bytes cost 99 gaps.
          if (answered > 0) std::this_thread::sleep_for(gap_);  // the remote's own pace
          sent = ::send(client, buffer + at, 1, MSG_NOSIGNAL) == 1;
          ++at;
          ++answered;
          continue;
        }
        const auto rest = static_cast<std::size_t>(n) - at;
        sent = ::send(client, buffer + at, rest, MSG_NOSIGNAL) == static_cast<ssize_t>(rest);
        at += rest;
      }
      if (!sent) break;
    }
  }
  close_all({server, client});
}

}  // namespace quaverlin::testing
