#include "environment/remote_deadline.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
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
// This thread's live guards, outermost first, each with what the latest cut
// of the remote work it holds said.
struct GuardCut {
  std::uint64_t serial;
  std::optional<std::string> text;
  // Whether that cut was the stop's: the total limit's says the same words.
  bool by_stop = false;
};
thread_local std::vector<GuardCut> t_guards;
thread_local std::uint64_t t_guard_serials = 0;
// A cut of this thread's latest connection that no reader of the library's
// error has seen yet.
thread_local std::optional<std::string> t_unread_cut;
// Counts this thread's connections; the latest one's number.
thread_local std::uint64_t t_connections = 0;
constexpr int kStopCheckMs = 100;
using namespace std::chrono_literals;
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
// What follows the descriptor is this program's own.
struct DeadlineSocket {
  git_stream parent;
  char* host;
  char* port;
  int fd;
  // Whether the watch below keeps this socket's limits.
  bool watched;
};
static_assert(offsetof(DeadlineSocket, parent) == 0);

int net_error(std::string text) {
  git_error_set_str(GIT_ERROR_NET, text.c_str());
  return -1;
}

// The guard this thread's remote work runs under now; 0 for none.
std::uint64_t current_guard() { return t_guards.empty() ? 0 : t_guards.back().serial; }

// Keeps a cut of this thread's remote work for the guard it came under
// (`guard`) and the ones around it, which are the live ones made no later.
// `latest` when it ended the thread's latest connection, which a reader of
// the library's error may then learn of; an older connection's cut does not
// replace the text of a later one.
void record_cut(const std::string& text, bool by_stop, std::uint64_t guard, bool latest) {
  for (auto& held : t_guards) {
    if (held.serial <= guard && (latest || !held.text)) {
      held.text = text;
      held.by_stop = by_stop;
    }
  }
  if (latest) t_unread_cut = text;
}

int cut_error(std::string text, bool by_stop) {
  record_cut(text, by_stop, current_guard(), true);
  return net_error(std::move(text));
}

// "120 s", "1.5 s".
std::string seconds_text(RemoteDeadline::Clock::duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// What a wait for the remote came to.
enum class Wait { ready, deadline, stop, silence, failed };

// What the remote failed to do in a wait for `events`.
enum class Waited { connect, read, write };

// What a cut says: the total limit or a stop (`silence` none), or the
// remote's silence of that length in what it failed to do.
std::string cut_text(const DeadlineSocket& socket, std::optional<RemoteDeadline::Clock::duration> silence,
                     Waited what) {
  if (!silence) return fmt::format("the remote {}:{} did not answer before the deadline", socket.host, socket.port);
  const std::string quiet = seconds_text(*silence);
  switch (what) {
    case Waited::connect:
      return fmt::format("the remote {}:{} accepted no connection for {}", socket.host, socket.port, quiet);
    case Waited::write:
      return fmt::format("the remote {}:{} took nothing for {}", socket.host, socket.port, quiet);
    case Waited::read:
      break;
  }
  return fmt::format("the remote {}:{} sent nothing for {}", socket.host, socket.port, quiet);
}

int wait_error(const DeadlineSocket& socket, Wait why, Waited what) {
  return cut_error(cut_text(socket, why == Wait::silence ? t_silence : std::nullopt, what), why == Wait::stop);
}

// Where a wait whose silence ends at `quiet_until` stands under this
// thread's limits: the one that ended it, or how many milliseconds it may
// go on before it looks again (-1: for ever).
struct WaitTurn {
  Wait cut = Wait::ready;
  long long budget_ms = -1;
};
WaitTurn wait_turn(std::optional<RemoteDeadline::Clock::time_point> quiet_until) {
  using Clock = RemoteDeadline::Clock;
  if (t_stop != nullptr && t_stop->stop_requested()) return {Wait::stop};
  const auto now = Clock::now();
  if (t_deadline && now >= *t_deadline) return {Wait::deadline};
  if (quiet_until && now >= *quiet_until) return {Wait::silence};
  std::optional<Clock::time_point> until = t_deadline;
  if (quiet_until && (!until || *quiet_until < *until)) until = quiet_until;
  long long budget = -1;
  if (until) budget = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  if (t_stop != nullptr && t_stop->stop_possible() && (budget < 0 || budget > kStopCheckMs)) budget = kStopCheckMs;
  if (budget > 1'000'000'000) budget = 1'000'000'000;
  return {Wait::ready, budget};
}

std::optional<RemoteDeadline::Clock::time_point> silence_from_now() {
  if (!t_silence) return std::nullopt;
  return RemoteDeadline::Clock::now() + *t_silence;
}

// Waits for `events` on the socket, at most until this thread's deadline,
// its stop, or the silence limit from now.
Wait wait_for(const DeadlineSocket& socket, short events) {
  const auto quiet_until = silence_from_now();
  for (;;) {
    const WaitTurn turn = wait_turn(quiet_until);
    if (turn.cut != Wait::ready) return turn.cut;
    pollfd one{socket.fd, events, 0};
    const int rc = ::poll(&one, 1, static_cast<int>(turn.budget_ms));
    if (rc > 0) return Wait::ready;
    if (rc == 0) continue;
    if (errno == EINTR) continue;
    net_error(fmt::format("poll on {}:{}: {}", socket.host, socket.port, std::strerror(errno)));
    return Wait::failed;
  }
}

// The library's SSH transport takes the descriptor once connected and reads
// and writes it itself, with blocking calls and no limit: the waits above
// never run for it. One thread watches such sockets from outside and shuts
// one down when its limits pass (the blocked call then fails, and the
// library's error gets the cut's text back):
// - the total limit or a stop of the guard the socket connected under;
// - its silence limit, once the remote has neither sent a byte (the
//   kernel's count of bytes received) nor taken one (its count of our
//   bytes the remote acknowledged, which a window probe's answer does not
//   move) for that long while the connecting thread waited on it. The
//   thread waits while it uses no processor time, does not wait on the
//   disk and leaves nothing unread in the socket: one busy with what it has
//   (a pack it builds or indexes) keeps its connection, as its own waits
//   above would. On a kernel that does not report the counts, only the
//   thread and the unread bytes tell.
// A socket is watched from its connect until the library first reads or
// writes it through this stream (HTTP and TLS do at once, SSH never does)
// or closes it. It leaves the watch before its descriptor closes, and the
// watch shuts one down only under the lock that keeps its entry, so a
// descriptor the kernel has since given to someone else is never touched.

struct Watched {
  int fd = -1;
  const DeadlineSocket* socket = nullptr;  // its host and port, for the text
  std::optional<RemoteDeadline::Clock::time_point> deadline;
  std::optional<RemoteDeadline::Clock::duration> silence;
  std::stop_token stop;
  std::thread::id owner;
  std::optional<clockid_t> owner_clock;
  std::optional<pid_t> owner_tid;
  std::uint64_t connection = 0;
  std::uint64_t guard = 0;  // the guard it connected under
  RemoteSample last;        // what the last look saw
  RemoteDeadline::Clock::time_point moved;
  std::optional<std::string> cut;
  bool cut_by_stop = false;
  bool told = false;  // the cut reached its thread's records
};

struct WatchedCut {
  std::string text;
  bool by_stop;
  std::uint64_t connection;
  std::uint64_t guard;
};

std::optional<long long> thread_cpu_ns(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether thread `tid` of this process sleeps on the disk now.
bool thread_on_disk(pid_t tid) {
  const std::string path = fmt::format("/proc/self/task/{}/stat", tid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The state comes right after the name, which is at most 16 bytes.
  char line[256];
  const ssize_t n = ::read(fd, line, sizeof line);
  ::close(fd);
  if (n <= 0) return false;
  return thread_state_of(std::string_view(line, static_cast<std::size_t>(n))) == 'D';
}

class SocketWatch {
 public:
  // Lives as long as the process; it and its thread start with the first
  // socket watched.
  static SocketWatch& instance() {
    static auto* watch = started_ = new SocketWatch;
    return *watch;
  }
  // The watch, when a socket has started it.
  static SocketWatch* started() { return started_.load(); }

  void add(const DeadlineSocket& socket, Watched watched) {
    const std::lock_guard lock(mutex_);
    watches_.insert_or_assign(&socket, std::move(watched));
    wake_.notify_one();
  }

  // Takes the socket out of the watch; a cut its thread has not heard of.
  std::optional<WatchedCut> remove(const DeadlineSocket& socket) {
    const std::lock_guard lock(mutex_);
    const auto found = watches_.find(&socket);
    if (found == watches_.end()) return std::nullopt;
    std::optional<WatchedCut> cut;
    if (found->second.cut && !found->second.told) {
      cut = WatchedCut{*found->second.cut, found->second.cut_by_stop, found->second.connection, found->second.guard};
    }
    watches_.erase(found);
    return cut;
  }

  // The cuts of `owner`'s sockets it has not heard of, each once.
  std::vector<WatchedCut> take_cuts(std::thread::id owner) {
    const std::lock_guard lock(mutex_);
    std::vector<WatchedCut> cuts;
    for (auto& [socket, watched] : watches_) {
      if (watched.owner != owner || !watched.cut || watched.told) continue;
      watched.told = true;
      cuts.push_back({*watched.cut, watched.cut_by_stop, watched.connection, watched.guard});
    }
    return cuts;
  }

 private:
  SocketWatch() { std::thread([this] { run(); }).detach(); }

  void run() {
    using Clock = RemoteDeadline::Clock;
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto& [socket, watched] : watches_) {
        if (watched.cut) continue;
        look_at(watched, now);
        if (watched.cut) continue;
        // The stop is asked for within a tenth of a second; a silence is
        // seen within a quarter of its limit.
        auto look = now + std::chrono::milliseconds(kStopCheckMs);
        if (watched.silence) look = std::min(look, now + std::max<Clock::duration>(*watched.silence / 4, 1ms));
        if (watched.deadline) look = std::min(look, std::max(*watched.deadline, now + 1ms));
        if (!next || look < *next) next = look;
      }
      if (next) {
        wake_.wait_until(lock, *next);
      } else {
        wake_.wait(lock);
      }
    }
  }

  static void look_at(Watched& watched, RemoteDeadline::Clock::time_point now) {
    const auto cut = [&](std::optional<RemoteDeadline::Clock::duration> silence, Waited what, bool by_stop = false) {
      ::shutdown(watched.fd, SHUT_RDWR);
      watched.cut = cut_text(*watched.socket, silence, what);
      watched.cut_by_stop = by_stop;
    };
    if (watched.stop.stop_requested()) return cut(std::nullopt, Waited::read, true);
    if (watched.deadline && now >= *watched.deadline) return cut(std::nullopt, Waited::read);
    if (!watched.silence) return;
    RemoteSample sample = sample_remote_socket(watched.fd);
    if (watched.owner_clock) sample.owner_cpu_ns = thread_cpu_ns(*watched.owner_clock);
    if (watched.owner_tid) sample.owner_on_disk = thread_on_disk(*watched.owner_tid);
    const RemoteLook look = judge_remote_look(watched.last, sample, now - watched.moved, *watched.silence);
    watched.last = sample;
    switch (look) {
      case RemoteLook::moved:
        watched.moved = now;
        return;
      case RemoteLook::quiet:
        return;
      case RemoteLook::took_nothing:
        return cut(watched.silence, Waited::write);
      case RemoteLook::sent_nothing:
        return cut(watched.silence, Waited::read);
    }
  }

  static inline std::atomic<SocketWatch*> started_{nullptr};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<const DeadlineSocket*, Watched> watches_;
};

// Hands this thread's limits for a socket just connected to the watch.
void watch_socket(DeadlineSocket& socket) {
  if (!t_deadline && !t_silence && t_stop == nullptr) return;
  Watched watched;
  watched.fd = socket.fd;
  watched.socket = &socket;
  watched.deadline = t_deadline;
  watched.silence = t_silence;
  if (t_stop != nullptr) watched.stop = *t_stop;
  watched.owner = std::this_thread::get_id();
  watched.owner_tid = ::gettid();
  watched.last = sample_remote_socket(socket.fd);
  clockid_t clock{};
  if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
    watched.owner_clock = clock;
    watched.last.owner_cpu_ns = thread_cpu_ns(clock);
  }
  watched.connection = t_connections;
  watched.guard = current_guard();
  watched.moved = RemoteDeadline::Clock::now();
  socket.watched = true;
  SocketWatch::instance().add(socket, std::move(watched));
}

// Takes the socket out of the watch; a cut this thread had not heard of.
std::optional<WatchedCut> unwatch_socket(DeadlineSocket& socket) {
  if (!socket.watched) return std::nullopt;
  socket.watched = false;
  return SocketWatch::instance().remove(socket);
}

void record_watched_cut(const WatchedCut& cut) {
  record_cut(cut.text, cut.by_stop, cut.guard, cut.connection == t_connections);
}

// Brings the cuts of this thread's watched sockets into its records.
void collect_watched_cuts() {
  SocketWatch* watch = SocketWatch::started();
  if (watch == nullptr) return;
  for (const auto& cut : watch->take_cuts(std::this_thread::get_id())) record_watched_cut(cut);
}

void close_socket(DeadlineSocket& socket) {
  if (const auto cut = unwatch_socket(socket)) record_watched_cut(*cut);
  if (socket.fd >= 0) ::close(socket.fd);
  socket.fd = -1;
}

// Connects the non-blocking socket `fd` to `address` within the limits; a
// wait they cut is kept in `cut`.
int connect_one(DeadlineSocket& socket, const addrinfo& address, Wait& cut) {
  if (::connect(socket.fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const Wait ready = wait_for(socket, POLLOUT);
  if (ready == Wait::deadline || ready == Wait::stop || ready == Wait::silence) {
    cut = ready;
    return ETIMEDOUT;
  }
  if (ready == Wait::failed) return EIO;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Resolves the socket's host and port, waiting under this thread's limits
// as a connect does: the resolver's own time-out (its server gone) knows
// none of them. A wait they cut is kept in `cut`; the lookup is then left
// to end on its own.
int resolve(const DeadlineSocket& socket, addrinfo** found, Wait& cut) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (!t_deadline && !t_silence && t_stop == nullptr) {
    return platform::lookup_host(socket.host, socket.port, hints, found);
  }
  const auto quiet_until = silence_from_now();
  std::shared_ptr<platform::HostLookup> lookup;
  for (;;) {
    const WaitTurn turn = wait_turn(quiet_until);
    if (turn.cut != Wait::ready) {
      cut = turn.cut;
      return EAI_AGAIN;
    }
    if (!lookup) lookup = platform::HostLookup::start(socket.host, socket.port, hints);
    const std::chrono::milliseconds budget(turn.budget_ms < 0 ? 1'000'000'000 : turn.budget_ms);
    if (lookup->wait_until(RemoteDeadline::Clock::now() + budget)) return lookup->take(found);
  }
}

int socket_connect(git_stream* stream) {
  auto& socket = *reinterpret_cast<DeadlineSocket*>(stream);
  // A new connection: an earlier one's cut is no longer the cause of what fails next.
  t_unread_cut.reset();
  ++t_connections;
  // The first wait the limits cut, kept across the addresses: when none
  // connects, it is the cause, not the quick failure of a later address.
  Wait cut = Wait::ready;
  addrinfo* found = nullptr;
  if (int rc = resolve(socket, &found, cut); rc != 0) {
    if (cut != Wait::ready) return wait_error(socket, cut, Waited::connect);
    return net_error(fmt::format("failed to resolve address for {}: {}", socket.host, ::gai_strerror(rc)));
  }
  int last = 0;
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
    if (this_cut == Wait::deadline || this_cut == Wait::stop) {
      cut = this_cut;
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
  watch_socket(socket);
  return 0;
}

ssize_t socket_read(git_stream* stream, void* data, size_t length) {
  auto& socket = *reinterpret_cast<DeadlineSocket*>(stream);
  if (const auto cut = unwatch_socket(socket)) {
    record_watched_cut(*cut);
    return net_error(cut->text);
  }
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
  if (const auto cut = unwatch_socket(socket)) {
    record_watched_cut(*cut);
    return net_error(cut->text);
  }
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
  socket->watched = false;
  *out = &socket->parent;
  return 0;
}

}  // namespace

RemoteDeadline::RemoteDeadline(Clock::duration limit, std::stop_token stop, std::optional<Clock::duration> chosen)
    : previous_(t_deadline),
      previous_silence_(t_silence),
      stop_(std::move(stop)),
      previous_stop_(t_stop),
      serial_(++t_guard_serials) {
  t_guards.push_back({serial_, std::nullopt});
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
  std::erase_if(t_guards, [&](const GuardCut& held) { return held.serial == serial_; });
}

std::optional<std::string> RemoteDeadline::cut() const {
  collect_watched_cuts();
  for (const auto& held : t_guards) {
    if (held.serial == serial_) return held.text;
  }
  return std::nullopt;
}

bool RemoteDeadline::cut_by_stop() const {
  collect_watched_cuts();
  for (const auto& held : t_guards) {
    if (held.serial == serial_) return held.text.has_value() && held.by_stop;
  }
  return false;
}

RemoteLook judge_remote_look(const RemoteSample& last, const RemoteSample& now,
                             RemoteDeadline::Clock::duration quiet_for, RemoteDeadline::Clock::duration silence) {
  const auto changed = [](const auto& before, const auto& after) { return before && after && *before != *after; };
  if (changed(last.received, now.received) || changed(last.acked, now.acked)) return RemoteLook::moved;
  // The connecting thread busy with what it has, or our turn to read.
  if (changed(last.owner_cpu_ns, now.owner_cpu_ns) || now.owner_on_disk || now.unread > 0) return RemoteLook::moved;
  if (quiet_for < silence) return RemoteLook::quiet;
  // Bytes of ours the remote has not taken: it stopped taking, not sending.
  return now.holding ? RemoteLook::took_nothing : RemoteLook::sent_nothing;
}

RemoteSample sample_remote_socket(int fd, std::size_t report_room) {
  RemoteSample sample;
  tcp_info info{};
  socklen_t length = static_cast<socklen_t>(std::min(report_room, sizeof info));
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
    // The kernel fills as much of its report as it has; what lies beyond
    // is unknown, not zero.
    const auto reported = [&](std::size_t offset, std::size_t size) {
      return static_cast<std::size_t>(length) >= offset + size;
    };
    if (reported(offsetof(tcp_info, tcpi_bytes_received), sizeof info.tcpi_bytes_received)) {
      sample.received = info.tcpi_bytes_received;
      sample.acked = info.tcpi_bytes_acked;
    }
    if (reported(offsetof(tcp_info, tcpi_unacked), sizeof info.tcpi_unacked)) {
      sample.holding = info.tcpi_unacked > 0;
    }
    if (reported(offsetof(tcp_info, tcpi_notsent_bytes), sizeof info.tcpi_notsent_bytes)) {
      sample.holding = sample.holding || info.tcpi_notsent_bytes > 0;
    }
    if (reported(offsetof(tcp_info, tcpi_last_ack_recv), sizeof info.tcpi_last_ack_recv)) {
      sample.since_ack_ms = info.tcpi_last_ack_recv;
    }
  }
  int unread = 0;
  if (::ioctl(fd, SIOCINQ, &unread) == 0) sample.unread = unread;
  return sample;
}

std::optional<char> thread_state_of(std::string_view stat_line) {
  // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
  const auto close = stat_line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat_line.size() || stat_line[close + 1] != ' ') {
    return std::nullopt;
  }
  return stat_line[close + 2];
}

std::optional<RemoteDeadline::Clock::time_point> RemoteDeadline::current() { return t_deadline; }

bool RemoteDeadline::passed() { return t_deadline && Clock::now() >= *t_deadline; }

bool RemoteDeadline::stop_requested() { return t_stop != nullptr && t_stop->stop_requested(); }

RemoteDeadline::Clock::duration RemoteDeadline::silence() { return t_silence.value_or(default_silence()); }

void set_default_remote_silence_for_testing(std::optional<RemoteDeadline::Clock::duration> silence) {
  g_test_silence_ns = silence ? std::chrono::duration_cast<std::chrono::nanoseconds>(*silence).count() : 0;
}

void restore_remote_cut_error() {
  collect_watched_cuts();
  if (!t_unread_cut) return;
  std::string cut = std::move(*t_unread_cut);
  t_unread_cut.reset();
  const git_error* last = git_error_last();
  if (last != nullptr && (last->klass == GIT_ERROR_SSL || last->klass == GIT_ERROR_SSH)) {
    git_error_set_str(GIT_ERROR_NET, cut.c_str());
  }
}

int new_remote_socket_for_testing(git_stream** out, const char* host, const char* port) {
  return socket_new(out, host, port);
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
