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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// One echo: a byte out, the same byte back.
inline double echo_us(int to, int from) {
  const char byte = 'x';
  char back = 0;
  const auto start = EchoClock::now();
  if (::write(to, &byte, 1) != 1 || ::read(from, &back, 1) != 1) std::abort();
  return std::chrono::duration<double, std::micro>(EchoClock::now() - start).count();
}

// One "pty_write" of one byte to `terminal` until terminal output comes back.
inline double echo_us(RemoteClient& client, int request, const std::string& terminal) {
  const auto start = EchoClock::now();
  client.ws.text(true);
  client.ws.write(boost::asio::buffer(R"({"id":)" + std::to_string(request) +
                                      R"(,"command":"pty_write","params":{"session_id":")" + terminal +
                                      R"(","data":[120]}})"));
  for (;;) {
    bool binary = false;
    const std::string frame = client.read(binary);
    if (binary && RemoteClient::output_bytes(frame) > 0) break;
  }
  return std::chrono::duration<double, std::micro>(EchoClock::now() - start).count();
}

}  // namespace quaverlin::bench_support
