#include "environment/remote_deadline.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/stream.h>

#include "platform/host_lookup.hpp"

namespace quaverlin::environment {

namespace {

thread_local std::optional<RemoteDeadline::Clock::time_point> t_deadline;
thread_local std::optional<RemoteDeadline::Clock::duration> t_silence;
thread_local const std::stop_token* t_stop = nullptr;
// Cuts of this thread's remote operations by the limits, and what the last
// one said.
thread_local std::uint64_t t_cuts = 0;
thread_local std::string t_last_cut;
// A cut of this thread's latest connection that no reader of the library's
// error has seen yet.
thread_local std::optional<std::string> t_unread_cut;
constexpr int kStopCheckMs = 100;
// Nanoseconds of the default silence limit a test set; 0 for none.
std::atomic<long long> g_test_silence_ns{0};

RemoteDeadline::Clock::duration default_silence() {
  if (const long long ns = g_test_silence_ns.load(); ns > 0) {
    return std::chrono::duration_cast<RemoteDeadline::Clock::duration>(std::chrono::nanoseconds(ns));
  }
  return kRemoteSilenceLimit;
}

// The library's SSH transport takes the descriptor of its socket straight out
// of the stream, so the stream keeps the library's own layout: the common
// part, the host and port, the descriptor.
struct DeadlineSocket {
  git_stream parent;
  char* host;
  char* port;
  int fd;
};
static_assert(offsetof(DeadlineSocket, parent) == 0);

int net_error(std::string text) {
  git_error_set_str(GIT_ERROR_NET, text.c_str());
  return -1;
}

int cut_error(std::string text) {
  ++t_cuts;
  t_last_cut = text;
  t_unread_cut = text;
  return net_error(std::move(text));
}

// "120 s", "1.5 s".
std::string seconds_text(RemoteDeadline::Clock::duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// What a wait for the remote came to.
enum class Wait { ready, deadline, silence, failed };

// What the remote failed to do in a wait for `events`.
enum class Waited { connect, read, write };

int wait_error(const DeadlineSocket& socket, Wait why, Waited what) {
  if (why != Wait::silence || !t_silence) {
    return cut_error(fmt::format("the remote {}:{} did not answer before the deadline", socket.host, socket.port));
  }
  const std::string silence = seconds_text(*t_silence);
  switch (what) {
    case Waited::connect:
      return cut_error(
          fmt::format("the remote {}:{} accepted no connection for {}", socket.host, socket.port, silence));
    case Waited::write:
      return cut_error(fmt::format("the remote {}:{} took nothing for {}", socket.host, socket.port, silence));
    case Waited::read:
      break;
  }
  return cut_error(fmt::format("the remote {}:{} sent nothing for {}", socket.host, socket.port, silence));
}

// Waits for `events` on the socket, at most until this thread's deadline,
// its stop, or the silence limit from now.
Wait wait_for(const DeadlineSocket& socket, short events) {
  using Clock = RemoteDeadline::Clock;
  std::optional<Clock::time_point> quiet_until;
  if (t_silence) quiet_until = Clock::now() + *t_silence;
  for (;;) {
    if (t_stop != nullptr && t_stop->stop_requested()) return Wait::deadline;
    const auto now = Clock::now();
    if (t_deadline && now >= *t_deadline) return Wait::deadline;
    if (quiet_until && now >= *quiet_until) return Wait::silence;
    std::optional<Clock::time_point> until = t_deadline;
    if (quiet_until && (!until || *quiet_until < *until)) until = quiet_until;
    long long budget = -1;
    if (until) budget = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    if (t_stop != nullptr && t_stop->stop_possible() && (budget < 0 || budget > kStopCheckMs)) budget = kStopCheckMs;
    if (budget > 1'000'000'000) budget = 1'000'000'000;
    pollfd one{socket.fd, events, 0};
    const int rc = ::poll(&one, 1, static_cast<int>(budget));
    if (rc > 0) return Wait::ready;
    if (rc == 0) continue;
    if (errno == EINTR) continue;
    net_error(fmt::format("poll on {}:{}: {}", socket.host, socket.port, std::strerror(errno)));
    return Wait::failed;
  }
}

void close_socket(DeadlineSocket& socket) {
  if (socket.fd >= 0) ::close(socket.fd);
  socket.fd = -1;
}

// Connects the non-blocking socket `fd` to `address` within the limits; a
// wait they cut is kept in `cut`.
int connect_one(DeadlineSocket& socket, const addrinfo& address, Wait& cut) {
  if (::connect(socket.fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const Wait ready = wait_for(socket, POLLOUT);
  if (ready == Wait::deadline || ready == Wait::silence) {
    cut = ready;
    return ETIMEDOUT;
  }
  if (ready == Wait::failed) return EIO;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int socket_connect(git_stream* stream) {
  auto& socket = *reinterpret_cast<DeadlineSocket*>(stream);
  // A new connection: an earlier one's cut is no longer the cause of what fails next.
  t_unread_cut.reset();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = platform::lookup_host(socket.host, socket.port, hints, &found); rc != 0) {
    return net_error(fmt::format("failed to resolve address for {}: {}", socket.host, ::gai_strerror(rc)));
  }
  int last = 0;
  // The first wait the limits cut, kept across the addresses: when none
  // connects, it is the cause, not the quick failure of a later address.
  Wait cut = Wait::ready;
  for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
    socket.fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, p->ai_protocol);
    if (socket.fd < 0) {
      last = errno;
      continue;
    }
    Wait this_cut = Wait::ready;
    last = connect_one(socket, *p, this_cut);
    if (last == 0) break;
    close_socket(socket);
    if (cut == Wait::ready) cut = this_cut;
    // An address that stays silent (an unroutable IPv6 one, say) leaves the
    // next its chance; the total limit or a stop leaves none.
    if (this_cut == Wait::deadline) {
      cut = Wait::deadline;
      break;
    }
  }
  ::freeaddrinfo(found);
  if (socket.fd < 0) {
    if (cut != Wait::ready) return wait_error(socket, cut, Waited::connect);
    return net_error(fmt::format("failed to connect to {}: {}", socket.host, std::strerror(last)));
  }
  // Blocking again for the SSH transport, which works on the descriptor;
  // the reads and writes below never block past the deadline.
  const int flags = ::fcntl(socket.fd, F_GETFL);
  if (flags >= 0) ::fcntl(socket.fd, F_SETFL, flags & ~O_NONBLOCK);
  return 0;
}

ssize_t socket_read(git_stream* stream, void* data, size_t length) {
  auto& socket = *reinterpret_cast<DeadlineSocket*>(stream);
  for (;;) {
    const ssize_t n = ::recv(socket.fd, data, length, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return net_error(fmt::format("error receiving data from {}: {}", socket.host, std::strerror(errno)));
    }
    const Wait ready = wait_for(socket, POLLIN);
    if (ready == Wait::failed) return -1;
    if (ready != Wait::ready) return wait_error(socket, ready, Waited::read);
  }
}

ssize_t socket_write(git_stream* stream, const char* data, size_t length, int) {
  auto& socket = *reinterpret_cast<DeadlineSocket*>(stream);
  for (;;) {
    const ssize_t n = ::send(socket.fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return net_error(fmt::format("error sending data to {}: {}", socket.host, std::strerror(errno)));
    }
    const Wait ready = wait_for(socket, POLLOUT);
    if (ready == Wait::failed) return -1;
    if (ready != Wait::ready) return wait_error(socket, ready, Waited::write);
  }
}

int socket_close(git_stream* stream) {
  close_socket(*reinterpret_cast<DeadlineSocket*>(stream));
  return 0;
}

void socket_free(git_stream* stream) {
  auto* socket = reinterpret_cast<DeadlineSocket*>(stream);
  close_socket(*socket);
  std::free(socket->host);
  std::free(socket->port);
  delete socket;
}

int socket_new(git_stream** out, const char* host, const char* port) {
  auto* socket = new DeadlineSocket{};
  socket->parent.version = GIT_STREAM_VERSION;
  socket->parent.connect = socket_connect;
  socket->parent.read = socket_read;
  socket->parent.write = socket_write;
  socket->parent.close = socket_close;
  socket->parent.free = socket_free;
  socket->host = ::strdup(host);
  socket->port = ::strdup(port);
  socket->fd = -1;
  *out = &socket->parent;
  return 0;
}

}  // namespace

RemoteDeadline::RemoteDeadline(Clock::duration limit, std::stop_token stop, std::optional<Clock::duration> chosen)
    : previous_(t_deadline),
      previous_silence_(t_silence),
      stop_(std::move(stop)),
      previous_stop_(t_stop),
      cuts_at_start_(t_cuts) {
  const auto until = Clock::now() + limit;
  if (!t_deadline || until < *t_deadline) t_deadline = until;
  const Clock::duration silence = chosen.value_or(default_silence());
  if (!t_silence || silence < *t_silence) t_silence = silence;
  if (stop_.stop_possible()) t_stop = &stop_;
}

RemoteDeadline::~RemoteDeadline() {
  t_deadline = previous_;
  t_silence = previous_silence_;
  t_stop = previous_stop_;
}

std::optional<std::string> RemoteDeadline::cut() const {
  if (t_cuts == cuts_at_start_) return std::nullopt;
  return t_last_cut;
}

std::optional<RemoteDeadline::Clock::time_point> RemoteDeadline::current() { return t_deadline; }

bool RemoteDeadline::passed() { return t_deadline && Clock::now() >= *t_deadline; }

bool RemoteDeadline::stop_requested() { return t_stop != nullptr && t_stop->stop_requested(); }

void set_default_remote_silence_for_testing(std::optional<RemoteDeadline::Clock::duration> silence) {
  g_test_silence_ns = silence ? std::chrono::duration_cast<std::chrono::nanoseconds>(*silence).count() : 0;
}

void restore_cut_over_tls_error() {
  if (!t_unread_cut) return;
  std::string cut = std::move(*t_unread_cut);
  t_unread_cut.reset();
  const git_error* last = git_error_last();
  if (last != nullptr && last->klass == GIT_ERROR_SSL) git_error_set_str(GIT_ERROR_NET, cut.c_str());
}

void install_deadline_sockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_stream_registration registration{};
    registration.version = GIT_STREAM_VERSION;
    registration.init = socket_new;
    git_stream_register(GIT_STREAM_STANDARD, &registration);
  });
}

}  // namespace quaverlin::environment
