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
#include <string>
#include <vector>

#include "platform/process_spec.hpp"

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

// The proxy settings of a sandboxed process: HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and their lower-case forms, with the token as the user name and
// "x" as the password; NO_PROXY and no_proxy empty.
std::map<std::string, std::string> sandbox_process_env(std::uint16_t port, const std::string& token);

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
  std::map<std::string, std::string> env;
};

// The bubblewrap command line for `launch`.
platform::ProcessSpec bwrap_spec(const SandboxLaunch& launch);

}  // namespace quaverlin::sandbox
