#pragma once
// What the keystroke benchmarks share: a child on a bare pty, the same pty
// relayed over a loopback TCP socket (the least a remote terminal does), one
// echo through each and through the web remote, and the percentiles of the
// samples. Header-only: the programs that use it link the network library
// themselves.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/percentile.hpp"
#include "bench_support/remote_client.hpp"

namespace quaverlin::bench_support {

// A child on a bare pty; `raw` puts the pty in raw mode first (so that bytes
// pass unchanged), else the line discipline echoes what is typed.
struct BarePty {
  explicit BarePty(const std::string& script, bool raw = true) {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      const std::string line = raw ? "stty raw -echo; " + script : script;
      ::execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
      ::_exit(127);
    }
    if (raw) wait_until_raw();
  }
  // A key typed before `stty` ran is echoed by the line discipline and then
  // read by the program too: two bytes back for one, and every later echo
  // would find its byte already waiting. The master reads the child's modes.
  void wait_until_raw() const {
    for (int tries = 0; tries < 10000; ++tries) {
      termios modes{};
      if (::tcgetattr(master, &modes) == 0 && (modes.c_lflag & (ICANON | ECHO)) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::abort();
  }
  ~BarePty() {
    ::close(master);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  BarePty(const BarePty&) = delete;
  BarePty& operator=(const BarePty&) = delete;
  int master = -1;
  pid_t pid = -1;
};

// A plain pty behind a loopback TCP socket: one thread moves bytes from the
// socket to the pty and back.
struct RelayedPty {
  explicit RelayedPty(const std::string& script, bool raw = true) : pty(script, raw) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    if (::pipe2(stop, O_CLOEXEC) != 0) std::abort();
    relay = std::thread([this] { run(); });
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  }
  ~RelayedPty() {
    [[maybe_unused]] auto wrote = ::write(stop[1], "x", 1);
    relay.join();
    for (int fd : {client, listener, stop[0], stop[1]}) ::close(fd);
  }
  RelayedPty(const RelayedPty&) = delete;
  RelayedPty& operator=(const RelayedPty&) = delete;

  void run() {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pollfd watch[3] = {{peer, POLLIN, 0}, {pty.master, POLLIN, 0}, {stop[0], POLLIN, 0}};
    std::vector<char> chunk(64 * 1024);
    while (::poll(watch, 3, -1) > 0 && watch[2].revents == 0) {
      for (int from : {0, 1}) {
        if (watch[from].revents == 0) continue;
        const ssize_t got = ::read(watch[from].fd, chunk.data(), chunk.size());
        if (got <= 0 || ::write(watch[1 - from].fd, chunk.data(), static_cast<std::size_t>(got)) != got) {
          watch[from].fd = -1;
        }
      }
    }
    ::close(peer);
  }

  BarePty pty;
  int listener = -1;
  int client = -1;
  int stop[2] = {-1, -1};
  std::thread relay;
};

using EchoClock = std::chrono::steady_clock;

// Whether a byte already waits on `fd`.
inline bool readable_now(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

// One echo: a byte out, the same byte back. A byte that was already waiting
// would be read at once, measuring no echo at all: that sample is negative.
inline double echo_us(int to, int from) {
  if (readable_now(from)) return -1;
  const char byte = 'x';
  char back = 0;
  const auto start = EchoClock::now();
  if (::write(to, &byte, 1) != 1 || ::read(from, &back, 1) != 1) std::abort();
  return std::chrono::duration<double, std::micro>(EchoClock::now() - start).count();
}

// One "pty_write" of `byte` to `terminal` until terminal output comes back
// (with `marker`, until output holds it). The request's reply is read too
// (untimed if it comes after the echo), so that each sample starts with
// nothing of the last one still on its way.
inline double echo_us(RemoteClient& client, int request, const std::string& terminal, char byte = 'x',
                      std::optional<char> marker = std::nullopt) {
  // As the front end sends a keystroke: its bytes after the request's JSON
  // header, in one binary frame (a four-byte big-endian header length first).
  const std::string header = R"({"id":)" + std::to_string(request) +
                             R"(,"command":"pty_write","params":{"session_id":")" + terminal + "\"}}";
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (24 - 8 * i)) & 0xff);
  frame += header;
  frame += byte;
  const auto start = EchoClock::now();
  client.ws.binary(true);
  client.ws.write(boost::asio::buffer(frame));
  const std::string reply = R"({"id":)" + std::to_string(request) + ",";
  std::optional<EchoClock::time_point> echoed;
  bool answered = false;
  while (!echoed || !answered) {
    bool binary = false;
    const std::string frame = client.read(binary);
    const std::size_t output = binary ? RemoteClient::output_bytes(frame) : 0;
    if (output > 0 && !echoed && (!marker || frame.find(*marker, frame.size() - output) != std::string::npos)) {
      echoed = EchoClock::now();
    }
    if (!binary && frame.starts_with(reply)) answered = true;
  }
  return std::chrono::duration<double, std::micro>(*echoed - start).count();
}

// Waits until the terminal `id` of `terminals` (the terminal manager) has
// printed `sign`: a script's sign that it set raw mode, before which a key
// would come back twice (echoed by the line discipline, then by `cat`).
template <class Terminals>
void wait_until_printed(const Terminals& terminals, const std::string& id, char sign) {
  for (int tries = 0; terminals.get_live_scrollback(id).find(sign) == std::string::npos; ++tries) {
    if (tries == 10000) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Types a byte that nothing else types and reads until its echo: whatever
// the terminal still had on its way to the client (the output of its start,
// echoes of earlier input) has then come, and is not taken for an echo.
inline void settle(RemoteClient& client, int request, const std::string& terminal) {
  (void)echo_us(client, request, terminal, 'M', 'M');
}

}  // namespace quaverlin::bench_support
