#include "settings/sandbox.hpp"

#include <algorithm>
#include <string_view>

#include "config_records/sandbox.hpp"

namespace quaverlin::settings {

namespace {

// The sandbox here binds its built-in toolchain paths read-only, and only the
// settings' entries writable: an entry naming one of them (~/.cargo for the
// crates cargo fetches, ~/.nvm for `npm i -g`) is what lets the agent write
// there, so it stays. Only "~/.ssh", which the sandbox never allows by
// itself, is dropped.
constexpr std::string_view kDroppedPath = "~/.ssh";

}  // namespace

bool drop_builtin_sandbox_entries(SandboxConfig& sandbox) {
  const auto paths_before = sandbox.allowed_paths.size();
  const auto domains_before = sandbox.allowed_domains.size();
  std::erase_if(sandbox.allowed_paths, [](const std::string& p) { return p == kDroppedPath; });
  std::erase_if(sandbox.allowed_domains,
                [](const std::string& d) { return config_records::is_builtin_sandbox_domain(d); });
  return sandbox.allowed_paths.size() != paths_before || sandbox.allowed_domains.size() != domains_before;
}

}  // namespace quaverlin::settings
