#pragma once
// The seccomp filter every process of a sandbox runs under, handed to
// bubblewrap as a BPF program. A read-only mount does not stop connect() on
// a Unix socket, so the filter refuses what would reach the host's sockets:
// creating a Unix socket (the only way to connect or bind one by path),
// datagram socket pairs (a datagram socket can be pointed at any path) and
// io_uring (which makes and connects sockets without the socket calls).
// Stream socket pairs stay allowed: they connect nothing but themselves, and
// program runtimes use them for their children's pipes.
// It also refuses the terminal requests that type into the terminal the
// sandbox shares with its caller (TIOCSTI, TIOCLINUX): the sandboxed
// process stays in the terminal's session, where its foreground group gets
// the terminal's signals (a resize's SIGWINCH among them).

#include <string>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::sandbox {

struct SocketFilterPolicy {
  // The user named Unix sockets the sandbox may reach: creating Unix sockets
  // stays possible, and only the hidden socket folders keep the host's
  // other sockets out of reach.
  bool allow_unix_sockets = false;
};

// The BPF program in a memory file, positioned at its start (bubblewrap reads
// it from there with --seccomp).
Result<platform::UniqueFd> socket_filter_program(const SocketFilterPolicy& policy);

// Whether this kernel runs seccomp filters; the reason in words when not.
struct SeccompSupport {
  bool available = false;
  std::string reason;
};
SeccompSupport seccomp_support();

}  // namespace quaverlin::sandbox
