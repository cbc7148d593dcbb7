#pragma once
// An account's site: the host its forge answers on and, for a GitLab or a
// GitHub Enterprise Server installed under a path of that host, that path.
// The host an account is saved for is the two joined: "corp.example",
// "corp.example:8443" or "corp.example/gitlab". Its token goes to that host
// only, and its API lives under the path.

#include <optional>
#include <string_view>

namespace quaverlin::forge {

struct AccountSite {
  std::string_view host;    // port kept: "corp.example:8443"
  std::string_view prefix;  // "" or "/gitlab", "/tools/gitlab": no "/" at the end
};

// The site of an account's saved host.
[[nodiscard]] AccountSite site_of(std::string_view account_host);

// The rest of a web origin's path (no "/" at its start) below the site's
// prefix, when the prefix begins it at a segment's edge ("gitlab/acme/app"
// under "/gitlab": "acme/app"); nothing when it does not. Without a prefix
// the path itself.
[[nodiscard]] std::optional<std::string_view> path_below_site(AccountSite site, std::string_view web_path);

// Whether an account serves an origin on `origin_host`: the same host (in
// any letter case) and, when the account has a prefix and the origin is a
// web URL, a `web_path` the prefix begins. SSH addresses carry no prefix
// (`web_path` nothing): the host decides.
[[nodiscard]] bool site_serves_origin(std::string_view account_host, std::string_view origin_host,
                                      std::optional<std::string_view> web_path);

// A site's host at its port: {"corp.example", "8443"} for
// "corp.example:8443", {"[fd00::1]", "8443"} for "[fd00::1]:8443"; the port
// "" for a host without one.
struct HostAndPort {
  std::string_view name;
  std::string_view port;
};
[[nodiscard]] HostAndPort split_port(std::string_view host);

// Whether an account saved with a port ("corp.example:8443", with a path or
// not) is on the host name `origin_host` of an SSH origin. An SSH address
// carries no port of the forge's web API, so such an account may serve it;
// origin_accounts decides whether it does.
[[nodiscard]] bool site_on_host_name(std::string_view account_host, std::string_view origin_host);

}  // namespace quaverlin::forge
