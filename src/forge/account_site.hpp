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

}  // namespace quaverlin::forge
