#pragma once
// A repository's forge identity, read from the URL of its remote "origin":
// which forge hosts it, on which host, under which owner and name.

#include <optional>
#include <string>
#include <string_view>

#include "config_records/forge_type.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {

struct ForgeInfo {
  config_records::ForgeType forge_type = config_records::ForgeType::github;
  std::string hostname;  // as written in the URL, case and port kept
  std::string owner;     // the first path segment
  std::string repo;      // the rest ("sub/project" for GitLab subgroups)
  friend bool operator==(const ForgeInfo&, const ForgeInfo&) = default;
};

constexpr auto describe(records::tag<ForgeInfo>) {
  using R = ForgeInfo;
  return records::record<R>("ForgeInfo", records::field("forge_type", &R::forge_type),
                            records::field("hostname", &R::hostname), records::field("owner", &R::owner),
                            records::field("repo", &R::repo));
}

// The forge whose name ("github", "gitlab", "bitbucket") the host contains,
// in any letter case; nothing for a host whose name does not tell (most
// company hosts: "git.corp.example").
[[nodiscard]] std::optional<config_records::ForgeType> forge_of_host(std::string_view host);

// The host (port kept) of a remote URL of the forms below, or nothing.
[[nodiscard]] std::optional<std::string> remote_url_host(std::string_view url);

// The host the user's forge account of a remote is saved for, and the
// forge's web API answers on: as remote_url_host, but an "ssh://" URL's port
// is the SSH daemon's and its user name ("forgejo@") no part of the host.
// An https:// URL's port stays: the API answers there. git's scp form is
// read as parse_forge_remote_url reads it, with any user
// ("deploy@code.corp:team/app"). Over SSH (both forms)
// the public forges' port-443 daemons stand for their forge: ssh.github.com
// for github.com, altssh.gitlab.com for gitlab.com, altssh.bitbucket.org
// for bitbucket.org.
[[nodiscard]] std::optional<std::string> remote_account_host(std::string_view url);

// Accepts git's scp form "[user@]host:owner/repo" (any user, or none: "git@",
// "gitlab@"; the user is no part of the host), "ssh://[git@]host/owner/repo"
// and "http(s)://[user[:password]@]host/owner/repo", each with an optional
// ".git"; the forge is the one whose name ("github", "gitlab", "bitbucket")
// the host contains, in any letter case, else `when_host_says_nothing`.
// Anything else gives nothing: other schemes, upper-case schemes, local
// paths, "transport::address", hosts whose forge is not known, a path
// without both owner and name. Every reader of an origin (the account
// lookup, pull requests, forge detection) splits it here, so one origin has
// one reading.
[[nodiscard]] std::optional<ForgeInfo> parse_forge_remote_url(
    std::string_view url, std::optional<config_records::ForgeType> when_host_says_nothing = std::nullopt);

// The same URLs on a host that says nothing of its forge (a company forge),
// whose forge `type` is known otherwise: from the account saved for the host
// or from the project's configuration. `site_prefix`: the path the account's
// forge is served under ("/gitlab", site_of), read before the owner in a web
// URL; such a URL outside it gives nothing. SSH addresses carry no prefix.
[[nodiscard]] std::optional<ForgeInfo> parse_remote_url_as(std::string_view url, config_records::ForgeType type,
                                                           std::string_view site_prefix = {});

// The path of an http(s) URL, without the "/" that starts it
// ("gitlab/acme/app.git"); nothing for the other forms.
[[nodiscard]] std::optional<std::string> remote_web_path(std::string_view url);

// Whether the URL is an SSH address of a host: git's scp form or ssh://.
// Such an address carries no port of the forge's web API.
[[nodiscard]] bool is_ssh_remote_url(std::string_view url);

// The origin URL a forge is known by: `configured`, as the remote's
// configuration writes it, when it has one of the forms above, else
// `effective`, after "url.<base>.insteadOf" rewriting. A forge reached
// through a rewrite (a mirror, a proxy) is still the one the configured URL
// names.
[[nodiscard]] std::optional<std::string> forge_origin_url(const std::optional<std::string>& configured,
                                                          const std::optional<std::string>& effective);

}  // namespace quaverlin::forge
