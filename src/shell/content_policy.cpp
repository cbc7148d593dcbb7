#include "shell/content_policy.hpp"

namespace quaverlin::shell {

std::string content_security_policy(std::span<const std::string> script_hashes) {
  std::string scripts = "script-src 'self'";
  for (const auto& hash : script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  // 'wasm-unsafe-eval' lets the syntax highlighter compile its WebAssembly
  // regular-expression engine; it does not allow eval of script text.
  scripts += " 'wasm-unsafe-eval'";
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self' data:; "
         "connect-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; frame-src 'none'; "
         "child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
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
