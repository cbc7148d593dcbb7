#include "forge/remote_url.hpp"

#include <cctype>
#include <utility>

#include "forge/account_site.hpp"
#include "forge/api_base.hpp"

namespace quaverlin::forge {

using config_records::ForgeType;

std::optional<ForgeType> forge_of_host(std::string_view host) {
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The public hosts (github.com, gitlab.com, bitbucket.org) each contain
  // their forge's word, so the word decides for them as for self-hosted ones.
  if (lower.find("github") != std::string::npos) return ForgeType::github;
  if (lower.find("gitlab") != std::string::npos) return ForgeType::gitlab;
  if (lower.find("bitbucket") != std::string::npos) return ForgeType::bitbucket;
  return std::nullopt;
}

namespace {

enum class RemoteForm { scp, ssh, web };

struct HostAndPath {
  RemoteForm form = RemoteForm::scp;
  std::string_view host;
  std::string_view path;  // without the "/" that separates it from the host
};

// git's scp form, as git reads it: "[user@]host:path", the ":" before any
// "/", with any user or none ("git@", "gitlab@", "deploy@"). An address
// with "://" is a URL, "transport::address" names a remote helper, and a
// name that starts with "-" would reach ssh as an option: none is a host.
std::optional<HostAndPath> split_scp_form(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.find("://") != std::string_view::npos ||
      url.substr(colon + 1).starts_with(':')) {
    return std::nullopt;
  }
  std::string_view name = url.substr(0, colon);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  if (const auto at = name.rfind('@'); at != std::string_view::npos) name.remove_prefix(at + 1);
  if (name.starts_with('-')) return std::nullopt;
  return HostAndPath{RemoteForm::scp, name, url.substr(colon + 1)};
}

std::optional<HostAndPath> split_host_and_path(std::string_view url) {
  if (url.starts_with("ssh://")) {
    std::string_view rest = url.substr(6);
    if (rest.starts_with("git@")) rest.remove_prefix(4);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return HostAndPath{RemoteForm::ssh, rest.substr(0, slash), rest.substr(slash + 1)};
  }
  if (url.starts_with("https://") || url.starts_with("http://")) {
    std::string_view rest = url.substr(url.find("://") + 3);
    if (const auto another = rest.find("://"); another != std::string_view::npos) rest = rest.substr(0, another);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (const auto at = host.find('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return HostAndPath{RemoteForm::web, host, rest.substr(slash + 1)};
  }
  return split_scp_form(url);
}

// The public forges' SSH daemons on port 443, for networks that close port
// 22 ("ssh://git@ssh.github.com:443/owner/repo"): their accounts and web API
// are the forge's own host.
std::string account_host_of_ssh_name(std::string_view name) {
  constexpr std::pair<std::string_view, std::string_view> kEndpoints[] = {
      {"ssh.github.com", kPublicGitHubHost},
      {"altssh.gitlab.com", kPublicGitLabHost},
      {"altssh.bitbucket.org", kBitbucketCloudHost},
  };
  for (const auto& [endpoint, host] : kEndpoints) {
    if (same_host(name, endpoint)) return std::string(host);
  }
  return std::string(name);
}

}  // namespace

std::optional<std::string> remote_url_host(std::string_view url) {
  const auto parts = split_host_and_path(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  return std::string(parts->host);
}

std::optional<std::string> remote_web_path(std::string_view url) {
  const auto parts = split_host_and_path(url);
  if (!parts || parts->form != RemoteForm::web) return std::nullopt;
  std::string_view path = parts->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

bool is_ssh_remote_url(std::string_view url) {
  const auto parts = split_host_and_path(url);
  return parts && !parts->host.empty() && parts->form != RemoteForm::web;
}

std::optional<std::string> remote_account_host(std::string_view url) {
  const auto parts = split_host_and_path(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  if (parts->form == RemoteForm::web) return std::string(parts->host);
  if (parts->form == RemoteForm::scp) return account_host_of_ssh_name(parts->host);
  std::string_view name = parts->host;
  // Another user than "git" ("forgejo@code.corp"), and the SSH daemon's port.
  if (const auto at = name.rfind('@'); at != std::string_view::npos) name.remove_prefix(at + 1);
  if (name.starts_with('[')) {
    if (const auto close = name.find(']'); close != std::string_view::npos) name = name.substr(0, close + 1);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name.empty()) return std::nullopt;
  return account_host_of_ssh_name(name);
}

std::optional<ForgeInfo> parse_forge_remote_url(std::string_view url, std::optional<ForgeType> when_host_says_nothing) {
  const auto parts = split_host_and_path(url);
  if (!parts) return std::nullopt;
  auto type = forge_of_host(parts->host);
  if (!type) type = when_host_says_nothing;
  if (!type) return std::nullopt;
  return parse_remote_url_as(url, *type);
}

std::optional<ForgeInfo> parse_remote_url_as(std::string_view url, ForgeType type, std::string_view site_prefix) {
  const auto parts = split_host_and_path(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  std::string_view path = parts->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  // Only a web address carries the path the forge is served under.
  if (!site_prefix.empty() && parts->form == RemoteForm::web) {
    const auto below = path_below_site({parts->host, site_prefix}, path);
    if (!below) return std::nullopt;
    path = *below;
  }
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return std::nullopt;
  return ForgeInfo{type, std::string(parts->host), std::string(path.substr(0, slash)),
                   std::string(path.substr(slash + 1))};
}

std::optional<std::string> forge_origin_url(const std::optional<std::string>& configured,
                                            const std::optional<std::string>& effective) {
  if (configured && parse_remote_url_as(*configured, ForgeType::github)) return configured;
  return effective;
}

}  // namespace quaverlin::forge
