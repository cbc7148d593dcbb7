#pragma once
// The content security policy of every document the shell serves. The front
// end renders outside text (issue bodies, agent output); the policy keeps an
// injected script from running, and so from reaching the command bridge:
// scripts only from the application's own files (or the hashes of its inline
// scripts), no frames, no plug-ins, no form posts, no <base> rewrite.

#include <span>
#include <string>
#include <string_view>

namespace quaverlin::shell {

// `script_hashes`: source expressions such as "'sha256-...'".
std::string content_security_policy(std::span<const std::string> script_hashes);

}  // namespace quaverlin::shell
