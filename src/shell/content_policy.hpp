#pragma once
// The content security policy of every document the shell serves. The front
// end renders outside text (issue bodies, agent output); the policy keeps an
// injected script from running, and so from reaching the command bridge:
// scripts only from the application's own files (or the hashes of its inline
// scripts), no frames, no plug-ins, no form posts, no <base> rewrite. It is
// the front end's one policy (embedded_assets::policy_with_script_sources),
// the same for the built-in files, a development folder and the stand-in page.

#include <span>
#include <string>
#include <string_view>

namespace quaverlin::shell {

// `script_hashes`: source expressions such as "'sha256-...'".
std::string content_security_policy(std::span<const std::string> script_hashes);

// `policy` with `origin` (e.g. "https://clerk.example.com") added to the
// places the page may fetch from: the one outside service the page reaches
// itself is the account service of the sign-in client.
std::string allow_connect_origin(std::string policy, std::string_view origin);

}  // namespace quaverlin::shell
