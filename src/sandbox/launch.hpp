#pragma once
// Confining an agent with bubblewrap: user, mount, pid and network namespaces
// of its own; the file system read-only except its worktree, the folders it
// is given and a private /tmp; the user's home folder replaced by an empty
// private one into which only the folders it is given are bound back; the
// network only through the filtering proxy, whose Unix socket is bound into
// the sandbox, where the launcher relays a loopback port to it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_spec.hpp"
#include "sandbox/process_env.hpp"

namespace quaverlin::sandbox {

// Where the proxy's socket appears inside the sandbox.
inline constexpr std::string_view sandbox_proxy_socket_path = "/tmp/.quaverlin-proxy.sock";

struct SandboxCapability {
  bool available = false;
  // Why not, in words for the user; empty when available.
  std::string reason;
};

// Tries a minimal confined run now.
SandboxCapability probe_sandbox_capability();
// The probe's answer, made once per process.
const SandboxCapability& current_sandbox_capability();

struct SandboxLaunch {
  std::filesystem::path worktree;
  std::vector<std::filesystem::path> writable;  // beyond the worktree and /tmp
  // Hidden behind an empty private folder (nothing of it is written back);
  // empty to leave it as it is.
  std::filesystem::path private_home;
  // Bound back read-only (toolchains, program folders); missing ones are skipped.
  std::vector<std::filesystem::path> readable;
  std::filesystem::path proxy_socket;           // the proxy's Unix socket outside
  std::uint16_t proxy_port = 0;                 // the loopback port inside
  std::string token;
  std::filesystem::path launcher;  // quaverlin_sandbox, run inside as the relay
  std::vector<std::string> command;
  // Set over the caller's environment, with the proxy settings.
  std::map<std::string, std::string> env;
  // Instead: the sandboxed process's whole environment (proxy settings
  // included), given to bubblewrap as its own environment, which it hands on,
  // so that no value travels on a command line that any local user can read.
  std::optional<std::map<std::string, std::string>> whole_env;
};

// The bubblewrap command line for `launch`.
platform::ProcessSpec bwrap_spec(const SandboxLaunch& launch);

}  // namespace quaverlin::sandbox
