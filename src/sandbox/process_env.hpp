#pragma once
// The variables of a sandboxed agent. They start from nothing, not from a
// copy of the application's environment, so that the tokens and keys the
// application holds stay outside: a search path of the agent tool folders and
// the system's program folders, the home folder, the locale and XDG folders,
// git's prompt switch, the caller's own variables for the process, the names
// the user lets through in the settings and, with a proxy registration, the
// settings that lead every client through the filtering proxy.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::sandbox {

using EnvMap = std::map<std::string, std::string>;

struct SandboxEnvPolicy {
  // The agent tool folders, in order, first on the search path.
  std::vector<std::filesystem::path> executable_folders;
  // Variables of the application copied in by exact name (the settings'
  // pass-through list).
  std::vector<std::string> passthrough;
};

struct SandboxProxyRegistration {
  std::string token;
  std::uint16_t port = 0;
};

// The system's own program folders, after the tool folders on the search path.
inline constexpr const char* kSandboxSystemFolders[] = {"/usr/local/bin", "/usr/bin", "/bin"};

// The proxy settings alone: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their
// lower-case forms with the token as the user name and "x" as the password;
// NO_PROXY and no_proxy empty.
EnvMap sandbox_proxy_env(std::uint16_t port, const std::string& token);
// The token in the HTTP_PROXY value those settings hold; none for any other value.
std::optional<std::string> sandbox_proxy_token(std::string_view http_proxy);

// The whole environment of the sandboxed process, from `current` (the
// application's environment, looked up by exact name). Later steps win: the
// built search path, HOME and USERPROFILE, LANG, LC_ALL and the XDG folders
// copied, GIT_TERMINAL_PROMPT=0, the extra variables, the pass-through names,
// then the proxy settings. Never fails: a tool folder that cannot stand on a
// search path (it holds ':') leaves PATH unset.
EnvMap sandbox_process_env(const SandboxEnvPolicy& policy, const std::optional<EnvMap>& extra,
                           const std::optional<SandboxProxyRegistration>& proxy, const EnvMap& current,
                           const std::optional<std::filesystem::path>& home);

// The same from this process's environment and home folder.
EnvMap sandbox_process_env(const SandboxEnvPolicy& policy, const std::optional<EnvMap>& extra,
                           const std::optional<SandboxProxyRegistration>& proxy);

}  // namespace quaverlin::sandbox
