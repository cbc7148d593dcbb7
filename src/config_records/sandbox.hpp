#pragma once
// What agents of sandboxed sessions always get, and how the status commands
// report whether this machine can sandbox them at all.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quaverlin::config_records {

// True when `path` equals, byte for byte, one of the folders and files the
// agent sandbox always allows, or "~/.ssh". The sandbox here allows them
// read-only, so of the settings' entries only "~/.ssh" is dropped at load.
bool is_builtin_sandbox_path(std::string_view path);

// The hosts the sandbox's network allow-list always holds, after the ones
// the user lists: the agents' APIs, the model catalogue and the site
// OpenCode reads, the package registries; then where each agent's default
// sign-in renews its token (Claude Code at platform.claude.com, Codex at
// auth.openai.com, Gemini CLI's Google sign-in at cloudcode-pa and its
// profile at www.googleapis.com), without which a signed-in agent stops
// working inside.
inline constexpr std::array<std::string_view, 16> kBuiltinSandboxDomains = {
    "api.anthropic.com",
    "api.openai.com",
    "chatgpt.com",
    "generativelanguage.googleapis.com",
    "oauth2.googleapis.com",
    "accounts.google.com",
    "models.dev",
    "opencode.ai",
    "registry.npmjs.org",
    "pypi.org",
    "crates.io",
    "rubygems.org",
    "platform.claude.com",
    "auth.openai.com",
    "cloudcode-pa.googleapis.com",
    "www.googleapis.com",
};

// True when `host` equals one of those hosts, ignoring ASCII letter case and
// nothing else.
bool is_builtin_sandbox_domain(std::string_view host);

// The sandbox's state as the status commands answer it; `reason` says, when
// it is unavailable, why and what would help.
struct SandboxCapability {
  bool available = false;
  std::string mechanism;
  std::optional<std::string> reason;
  friend bool operator==(const SandboxCapability&, const SandboxCapability&) = default;
};

constexpr auto describe(records::tag<SandboxCapability>) {
  using R = SandboxCapability;
  return records::record<R>("SandboxCapability",
      records::field("available", &R::available),
      records::field("mechanism", &R::mechanism),
      records::field("reason", &R::reason).skip_if_none());
}

}  // namespace quaverlin::config_records
