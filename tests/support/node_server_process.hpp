#pragma once
// A local server run as a Node process for the tests: started with its
// standard input a pipe (it stops when that closes, or with its group when
// the handle goes away) and telling where it listens in its first line.
// Header only, for programs that link the platform module.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/child_process.hpp"

namespace quaverlin::testing {

inline platform::ChildProcess start_node_server(const platform::ProcessSpec& spec) {
  platform::ChildStdio stdio;
  stdio.in = platform::Stdio::pipe();
  stdio.err = platform::Stdio::inherit();
  auto child = platform::ChildProcess::spawn(spec, stdio);
  if (!child) throw std::runtime_error(child.error().display());
  return std::move(*child);
}

// The server's first line, without its end; Node takes a moment to load.
// `what` names the server in the failures.
inline std::string read_first_line(platform::ChildProcess& child, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(what + " did not start");
    pollfd fd{child.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error(what + " ended before it listened");
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace quaverlin::testing
