#include "sandbox/process_env.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/known_folders.hpp"
#include "text/utf8.hpp"

extern char** environ;  // NOLINT: the process's own environment

namespace quaverlin::sandbox {

namespace {

EnvMap current_environment() {
  EnvMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // Names and values that are not UTF-8 are left out: the map is text.
    if (!text::is_valid_utf8(text)) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

std::optional<std::string> search_path(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> entries;
  for (const auto& folder : folders) {
    // A ':' cannot be written inside an entry of a search path.
    if (folder.native().find(':') != std::string::npos) return std::nullopt;
    entries.push_back(folder.string());
  }
  for (const char* folder : kSandboxSystemFolders) entries.emplace_back(folder);
  return fmt::format("{}", fmt::join(entries, ":"));
}

}  // namespace

EnvMap sandbox_proxy_env(std::uint16_t port, const std::string& token) {
  // The token is the user name; the password is a fixed "x", since several
  // SOCKS clients send no user name unless a password comes with it. Names
  // are resolved by the proxy (socks5h): the sandbox has no resolver of its
  // own. NO_PROXY stays empty: even loopback is the host's only through the
  // proxy, which lets through just the session's own ports.
  const std::string url = fmt::format("http://{}:x@127.0.0.1:{}", token, port);
  const std::string socks = fmt::format("socks5h://{}:x@127.0.0.1:{}", token, port);
  return {{"HTTP_PROXY", url},  {"HTTPS_PROXY", url},  {"ALL_PROXY", socks},
          {"http_proxy", url},  {"https_proxy", url},  {"all_proxy", socks},
          {"NO_PROXY", ""},     {"no_proxy", ""}};
}

std::optional<std::string> sandbox_proxy_token(std::string_view http_proxy) {
  constexpr std::string_view scheme = "http://";
  constexpr std::string_view password = ":x@";
  if (!http_proxy.starts_with(scheme)) return std::nullopt;
  http_proxy.remove_prefix(scheme.size());
  const auto end = http_proxy.find(password);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  if (http_proxy.substr(0, end).find_first_of(":@/") != std::string_view::npos) return std::nullopt;
  return std::string(http_proxy.substr(0, end));
}

EnvMap sandbox_process_env(const SandboxEnvPolicy& policy, const std::optional<EnvMap>& extra,
                           const std::optional<SandboxProxyRegistration>& proxy, const EnvMap& current,
                           const std::optional<std::filesystem::path>& home) {
  EnvMap env;
  if (auto path = search_path(policy.executable_folders)) env["PATH"] = std::move(*path);
  if (home) {
    env["HOME"] = home->string();
    env["USERPROFILE"] = home->string();
  }
  for (const char* name : {"LANG", "LC_ALL", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    if (auto found = current.find(name); found != current.end()) env[name] = found->second;
  }
  env.insert_or_assign("GIT_TERMINAL_PROMPT", std::string(1, '0'));
  if (extra) {
    for (const auto& [name, value] : *extra) env[name] = value;
  }
  for (const auto& name : policy.passthrough) {
    if (auto found = current.find(name); found != current.end()) env[name] = found->second;
  }
  if (proxy) {
    for (auto& [name, value] : sandbox_proxy_env(proxy->port, proxy->token)) env[name] = std::move(value);
  }
  return env;
}

EnvMap sandbox_process_env(const SandboxEnvPolicy& policy, const std::optional<EnvMap>& extra,
                           const std::optional<SandboxProxyRegistration>& proxy) {
  return sandbox_process_env(policy, extra, proxy, current_environment(), platform::home_dir());
}

}  // namespace quaverlin::sandbox
