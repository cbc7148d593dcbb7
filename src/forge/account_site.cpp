/*
 * Splits an account's saved host into host and path prefix, and decides from those parts whether
 * the account fits an origin. The parts are views into the caller's text, which must outlive them.
 * Both site questions start from site_of: site_serves_origin compares the host as saved, while
 * site_on_host_name takes the port off first and refuses an account without one.
 */
#include "forge/account_site.hpp"

#include "http_fetch/url_parts.hpp"

namespace quaverlin::forge {

AccountSite site_of(std::string_view account_host) {
  // A bracketed IPv6 address holds no "/", so the first one starts the path.
  const auto slash = account_host.find('/');
  if (slash == std::string_view::npos) return {account_host, {}};
  // "corp.example/gitlab/" gives "/gitlab", and "corp.example/" gives "", as if no path were
  // saved.
  std::string_view prefix = account_host.substr(slash);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return {account_host.substr(0, slash), prefix};
}

std::optional<std::string_view> path_below_site(AccountSite site, std::string_view web_path) {
  while (web_path.starts_with('/')) web_path.remove_prefix(1);
  if (site.prefix.empty()) return web_path;
  const std::string_view segments = site.prefix.substr(1);
  // The character after the prefix must be "/", so "/gitlab" does not match "gitlab-old/app"; the
  // size test before it keeps the index in range.
  if (!web_path.starts_with(segments) || web_path.size() == segments.size() || web_path[segments.size()] != '/') {
    return std::nullopt;
  }
  web_path.remove_prefix(segments.size() + 1);
  return web_path;
}

bool site_serves_origin(std::string_view account_host, std::string_view origin_host,
                        std::optional<std::string_view> web_path) {
  const AccountSite site = site_of(account_host);
  if (!http_fetch::same_host(site.host, origin_host)) return false;
  return site.prefix.empty() || !web_path || path_below_site(site, *web_path).has_value();
}

HostAndPort split_port(std::string_view host) {
  // A bracketed IPv6 address holds colons of its own.
  const auto close = host.starts_with('[') ? host.find(']') : std::string_view::npos;
  const auto colon = host.find(':', close == std::string_view::npos ? 0 : close);
  if (colon == std::string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

bool site_on_host_name(std::string_view account_host, std::string_view origin_host) {
  const HostAndPort at = split_port(site_of(account_host).host);
  return !at.port.empty() && http_fetch::same_host(at.name, origin_host);
}

}  // namespace quaverlin::forge
