#pragma once
// The `sandbox` section: what sandboxed agents may reach beyond the built-in
// allowances of the agent sandbox, and which hosts other than this machine
// the hand-made local domain routes may forward to.

#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::settings {

struct SandboxConfig {
  std::vector<std::string> allowed_paths;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> env_passthrough;
  // IP addresses or names, compared without letter case; by default routes
  // reach loopback only.
  std::vector<std::string> domain_route_hosts;
  // Unix sockets of the host (a database's, say) that sandboxed agents may
  // connect to, each a path ("~/" for the home folder); none by default, so
  // every other socket of the host stays shut.
  std::vector<std::string> allowed_sockets;
  friend bool operator==(const SandboxConfig&, const SandboxConfig&) = default;
};

constexpr auto describe(records::tag<SandboxConfig>) {
  using R = SandboxConfig;
  return records::record<R>("SandboxConfig",
      records::field("allowed_paths", &R::allowed_paths).defaulted(),
      records::field("allowed_domains", &R::allowed_domains).defaulted(),
      records::field("env_passthrough", &R::env_passthrough).defaulted(),
      records::field("domain_route_hosts", &R::domain_route_hosts).defaulted().skip_if_empty(),
      records::field("allowed_sockets", &R::allowed_sockets).defaulted());
}

// Drops the entries that merely repeat the sandbox's built-in hosts, and a
// "~/.ssh" path entry, keeping the order of the rest; the built-in paths,
// read-only in the sandbox, stay when an entry makes them writable. Returns
// true when anything was dropped.
bool drop_builtin_sandbox_entries(SandboxConfig& sandbox);

}  // namespace quaverlin::settings
