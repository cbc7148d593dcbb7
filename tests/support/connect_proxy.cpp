/*
 * Runs an HTTP CONNECT proxy on loopback that leads named destinations to local ports. One thread
 * accepts connections and hands each to a thread of its own, which reads the request head, records
 * it, then relays bytes or answers 403. The mutex guards the recorded heads and the set of open
 * sockets, which the destructor uses to wake blocked threads.
 */
#include "support/connect_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "support/idle_connection.hpp"
#include "support/loopback_listener.hpp"

namespace quaverlin::testing {

namespace {

// Both ways until either end stops.
void relay(int a, int b) {
  pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char chunk[4096];
  for (;;) {
    // There is no timeout: an idle relay ends only when a socket is shut down or poll fails.
    if (::poll(ends, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (ends[i].revents == 0) continue;
      const auto n = ::recv(ends[i].fd, chunk, sizeof chunk, 0);
      // 1 - i picks the other end. MSG_NOSIGNAL turns a write to a closed peer into an error
      // instead of a SIGPIPE that would kill the process.
      if (n <= 0 || ::send(ends[1 - i].fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

// The destination of a "CONNECT host:port HTTP/1.1" head; empty for any other.
std::string destination_of(std::string_view head) {
  constexpr std::string_view method = "CONNECT ";
  if (!head.starts_with(method)) return {};
  head.remove_prefix(method.size());
  const auto space = head.find(' ');
  // "CONNECT a.test:443 HTTP/1.1" gives "a.test:443". The npos test comes first because substr
  // would throw on it.
  if (space == std::string_view::npos || !head.substr(space).starts_with(" HTTP/1.1\r\n")) return {};
  return std::string(head.substr(0, space));
}

}  // namespace

ConnectProxy::ConnectProxy(std::map<std::string, std::uint16_t> destinations)
    : destinations_(std::move(destinations)), listener_(listen_loopback(port_)) {
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      served_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before served_ is walked, so no connection can be added meanwhile.
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, which serve needs to finish.
  for (auto& served : served_) served.join();
  ::close(listener_);
}

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void ConnectProxy::serve(int client) {
  std::string head;
  // Read byte by byte so that nothing past the blank line is taken from what the relay must
  // forward.
  char byte = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(client, &byte, 1, 0) == 1) head += byte;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer, so a client that has its reply will find its head here, refused
    // or not.
    heads_.push_back(head);
  }
  if (const auto found = destinations_.find(destination_of(head)); found != destinations_.end()) {
    IdleConnection target("127.0.0.1", found->second);
    {
      std::lock_guard lock(mutex_);
      open_.insert(target.fd);
    }
    const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (target.connected && ::send(client, established.data(), established.size(), MSG_NOSIGNAL) > 0) {
      relay(client, target.fd);
    }
    std::lock_guard lock(mutex_);
    open_.erase(target.fd);
  } else {
    const std::string_view refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)::send(client, refused.data(), refused.size(), MSG_NOSIGNAL);
  }
  {
    std::lock_guard lock(mutex_);
    // Taken out before the close, or the destructor could shut down a reused descriptor number.
    open_.erase(client);
  }
  ::close(client);
}

}  // namespace quaverlin::testing
