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
         "connect-src 'self' https:; media-src 'self' blob:; worker-src 'self' blob:; frame-src 'none'; "
         "child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace quaverlin::shell
