/*
 * Builds the policy text for served documents and can widen its connect-src directive by one
 * origin.
 */
#include "shell/content_policy.hpp"

#include <vector>

#include "embedded_assets/embedded_assets.hpp"

namespace quaverlin::shell {

std::string content_security_policy(std::span<const std::string> script_hashes) {
  // These views borrow the strings of `script_hashes`, which must outlive the call below.
  const std::vector<std::string_view> sources(script_hashes.begin(), script_hashes.end());
  return embedded_assets::policy_with_script_sources(sources);
}

std::string allow_connect_origin(std::string policy, std::string_view origin) {
  constexpr std::string_view kConnect = "connect-src";
  std::size_t at = policy.find(kConnect);
  // A directive name stands at the start or after "; ".
  while (at != std::string::npos && at != 0 && policy.compare(at - 2, 2, "; ") != 0) at = policy.find(kConnect, at + 1);
  if (at == std::string::npos) {
    if (!policy.empty()) policy += "; ";
    return policy + "connect-src 'self' " + std::string(origin);
  }
  const std::size_t end = policy.find(';', at);
  policy.insert(end == std::string::npos ? policy.size() : end, " " + std::string(origin));
  return policy;
}

}  // namespace quaverlin::shell
