#include "settings/sandbox.hpp"

#include <algorithm>

#include "config_records/sandbox.hpp"

namespace quaverlin::settings {

bool drop_builtin_sandbox_entries(SandboxConfig& sandbox) {
  const auto paths_before = sandbox.allowed_paths.size();
  const auto domains_before = sandbox.allowed_domains.size();
  std::erase_if(sandbox.allowed_paths,
                [](const std::string& p) { return config_records::is_builtin_sandbox_path(p); });
  std::erase_if(sandbox.allowed_domains,
                [](const std::string& d) { return config_records::is_builtin_sandbox_domain(d); });
  return sandbox.allowed_paths.size() != paths_before || sandbox.allowed_domains.size() != domains_before;
}

}  // namespace quaverlin::settings
