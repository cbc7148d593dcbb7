#pragma once
// What agents of sandboxed sessions always get, and whether this machine can
// sandbox them at all.

#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quaverlin::config_records {

// The local account under which sandboxed agents run.
inline constexpr std::string_view kSandboxAccountName = "QuaverlinSandbox";

// True when `path` equals, byte for byte, one of the folders and files the
// agent sandbox always allows, or "~/.ssh". Settings entries that repeat one
// of them are dropped at load.
bool is_builtin_sandbox_path(std::string_view path);

// True when `host` equals one of the hosts the sandbox's network allow-list
// always holds, ignoring ASCII letter case and nothing else.
bool is_builtin_sandbox_domain(std::string_view host);

struct SandboxCapability {
  bool available = false;
  std::string mechanism;
  friend bool operator==(const SandboxCapability&, const SandboxCapability&) = default;
};

constexpr auto describe(records::tag<SandboxCapability>) {
  using R = SandboxCapability;
  return records::record<R>("SandboxCapability",
      records::field("available", &R::available),
      records::field("mechanism", &R::mechanism));
}

// Whether the sandbox account exists on this machine.
bool sandbox_user_exists();

// The capability as the status commands report it: a restricted user,
// available when its account exists.
SandboxCapability detect_sandbox_capability();

}  // namespace quaverlin::config_records
