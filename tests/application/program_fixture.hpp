#pragma once
// `quaverlin --headless` as a real child process in the caller's TempEnv,
// with its MCP server on a free port and the port guard kept from stopping
// other tests' programs; its standard error (a pipe, or a terminal) is
// collected as it runs.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::application::testing {

// Where the program's standard error goes: a pipe, as under a service
// manager, or a terminal (a pseudo-terminal in raw mode, so its text comes
// through unchanged), as when a person starts it.
enum class StandardError { pipe, terminal };

class RunningProgram {
 public:
  explicit RunningProgram(std::map<std::string, std::string> env = {}, StandardError err = StandardError::pipe) {
    platform::ProcessSpec spec;
    spec.program = QUAVERLIN_PROGRAM;
    spec.args = {"--headless"};
    spec.env = {{"QUAVERLIN_LOG", "info"}, {"QUAVERLIN_MCP_PORT", "0"}, {"QUAVERLIN_DISABLE_PORT_REAP", "1"},
                {"QUAVERLIN_DNS_PORT", "0"}, {"QUAVERLIN_PROXY_PORT", "0"}};
    for (auto& [name, value] : env) spec.env[name] = value;
    platform::UniqueFd terminal;
    if (err == StandardError::terminal) {
      terminal_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!terminal_ || ::grantpt(terminal_.get()) != 0 || ::unlockpt(terminal_.get()) != 0) {
        throw std::runtime_error("no pseudo-terminal");
      }
      terminal.reset(::open(::ptsname(terminal_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
      termios mode{};
      if (!terminal || ::tcgetattr(terminal.get(), &mode) != 0) throw std::runtime_error("no pseudo-terminal");
      ::cfmakeraw(&mode);
      ::tcsetattr(terminal.get(), TCSANOW, &mode);
    }
    auto child = platform::ChildProcess::spawn(
        spec, {.in = platform::Stdio::null(),
               .out = platform::Stdio::null(),
               .err = terminal ? platform::Stdio::from_fd(terminal.get()) : platform::Stdio::pipe()});
    if (!child) throw std::runtime_error(child.error().display());
    child_.emplace(std::move(*child));
  }
  ~RunningProgram() {
    if (child_ && !stopped_) stop(SIGKILL);
  }

  // Reads standard error until it holds `text` (true) or `limit` passes.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stderr_text_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Stops the program with `signal`; its exit status, once it has ended.
  std::optional<platform::ExitStatus> stop(int signal = SIGTERM) {
    stopped_ = true;
    child_->signal(signal);
    auto status = child_->wait_for(std::chrono::seconds(20));
    while (read_some(0)) {
    }
    if (!status || !*status) return std::nullopt;
    return **status;
  }

  [[nodiscard]] const std::string& stderr_text() const { return stderr_text_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd fd{terminal_ ? terminal_.get() : child_->stderr_pipe().get(), POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const auto n = ::read(fd.fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    stderr_text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  platform::UniqueFd terminal_;  // the terminal's side this program reads
  std::optional<platform::ChildProcess> child_;
  std::string stderr_text_;
  bool stopped_ = false;
};

}  // namespace quaverlin::application::testing
