#pragma once
// Confining an agent with bubblewrap: user, mount, pid and network namespaces
// of its own; the file system read-only except its worktree, the folders it
// is given and a private /tmp; the user's home folder replaced by an empty
// private one into which only the folders it is given are bound back; the
// host's socket folders (/run, /var/run) hidden behind empty ones; every
// process under a seccomp filter that refuses Unix sockets and typing into
// the terminal (see socket_filter.hpp), in the terminal's own session so
// that the terminal's signals reach it; the network only through the
// filtering proxy.
//
// The launcher runs twice. Outside ("enter"), it connects to the proxy's
// Unix socket, writes the filter to a memory file, closes every other
// descriptor and becomes bubblewrap with those two descriptors at fixed
// numbers. Inside ("relay"), it listens on the sandbox's own loopback and
// hands each connection to the proxy as one end of a socket pair sent over
// the inherited connection, so nothing inside ever opens a Unix socket; it
// listens on the session's own loopback ports there too (see relay.hpp) and
// prints the proxy's refusal notices to the terminal.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "platform/process_spec.hpp"
#include "sandbox/process_env.hpp"

namespace quaverlin::sandbox {

// The descriptors the outside launcher leaves to bubblewrap: the connection
// to the proxy (which the relay inside inherits) and the filter program.
inline constexpr int sandbox_carrier_fd = 3;
inline constexpr int sandbox_filter_fd = 4;
// Where the relay inside says whether the command started (the line
// "started" or why not), when the launch asks for it.
inline constexpr int sandbox_start_fd = 5;

struct SandboxCapability {
  bool available = false;
  // Why not, in words for the user; empty when available.
  std::string reason;
};

// Tries a minimal confined run now, and whether the kernel runs the socket
// filter: without it the sandbox would leave the host's sockets open, so it
// counts as unavailable.
SandboxCapability probe_sandbox_capability();
// The answer every reader of this process shares: probed on first use, and
// again by `refresh_sandbox_capability` (bubblewrap installed or user
// namespaces switched on while the program runs).
SandboxCapability current_sandbox_capability();
// Probes again, keeps the fresh answer for every reader and gives it.
SandboxCapability refresh_sandbox_capability();

// A folder bound at another path than its own: `source` outside shows at
// `target` inside.
struct BindElsewhere {
  std::filesystem::path source;
  std::filesystem::path target;
  bool writable = false;
};

struct SandboxLaunch {
  std::filesystem::path worktree;
  std::vector<std::filesystem::path> writable;  // beyond the worktree and /tmp
  // Hidden behind an empty private folder (nothing of it is written back);
  // empty to leave it as it is.
  std::filesystem::path private_home;
  // Further folders hidden the same way wherever they lie (the program's
  // data, its home with every session's worktree, its settings, the clone
  // folder); the worktree and the folders given are bound back into them.
  std::vector<std::filesystem::path> hidden;
  // Bound back read-only (toolchains, program folders); missing ones are skipped.
  std::vector<std::filesystem::path> readable;
  // Bound read-only over themselves once everything else is bound: what
  // inside the writable folders must not change (the files that name
  // programs for an agent CLI to run); missing ones are skipped, and so are
  // those no writable folder shows (see writes_reach_outside). One that is
  // a link is bound where it leads. A link on the way to one (its own name
  // included) that lies in a writable folder is kept too: that folder is
  // bound read-only, with all it holds but its links bound back as before,
  // so that no name in it can be removed, renamed or added.
  std::vector<std::filesystem::path> read_only_inside;
  // Bound in this order over what the folders above show there, before the
  // read-only ones inside (a linked worktree's own object folder where git
  // looks for its repository's store, and the store where git reads it as
  // an alternate). Each must exist: a missing one fails the start.
  std::vector<BindElsewhere> bound_elsewhere;
  // Unix sockets of the host the user lets in (a database's, say), bound in
  // at their own paths; with any, creating Unix sockets stays allowed and
  // only the hidden folders keep the host's other sockets out of reach.
  std::vector<std::filesystem::path> allowed_sockets;
  std::filesystem::path proxy_socket;           // the proxy's Unix socket outside
  std::uint16_t proxy_port = 0;                 // the loopback port inside
  std::string token;
  std::filesystem::path launcher;  // quaverlin_sandbox: "enter" outside, "relay" inside
  std::vector<std::string> command;
  // The relay reports the command's start on sandbox_start_fd, which the
  // caller hands to the launcher (a terminal's spawn waits for the report).
  bool report_start = false;
  // Set over the caller's environment, with the proxy settings.
  std::map<std::string, std::string> env;
  // Instead: the sandboxed process's whole environment (proxy settings
  // included), given to bubblewrap as its own environment, which it hands on,
  // so that no value travels on a command line that any local user can read.
  std::optional<std::map<std::string, std::string>> whole_env;
};

// Whether what the sandboxed process writes at `path` lands in the folder
// outside: a writable folder or the worktree holds it, and nothing bound or
// hidden inside that one does. Elsewhere a write fails or stays in the
// sandbox's own empty folders.
bool writes_reach_outside(const SandboxLaunch& launch, const std::filesystem::path& path);

// Whether anything the sandboxed process does at `path` reaches the folder
// outside: a write there (see writes_reach_outside), or removing or renaming
// a link on the way to it, its own name included, in a writable folder.
bool changes_reach_outside(const SandboxLaunch& launch, const std::filesystem::path& path);

// Whether the sandboxed process sees at `path` what lies there outside (the
// root, a folder bound back in), rather than an empty folder or something
// bound in its place.
bool shows_outside(const SandboxLaunch& launch, const std::filesystem::path& path);

// The command line for `launch`: the launcher's "enter", then bubblewrap.
platform::ProcessSpec bwrap_spec(const SandboxLaunch& launch);

// "enter": connects to the proxy, writes the filter, and replaces this
// process with `bwrap_command` (bubblewrap by its full path, then its
// arguments). With `keep_start_fd`, the start report's descriptor stays open
// for the relay. Returns only on failure, with the reason.
AppError enter_sandbox(const std::filesystem::path& proxy_socket, bool allow_unix_sockets, bool keep_start_fd,
                       const std::vector<std::string>& bwrap_command);

}  // namespace quaverlin::sandbox
