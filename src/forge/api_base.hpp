#pragma once
// Where each forge's REST API lives for an account's host, and the
// percent-encoding its paths and queries use.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "http_fetch/url_parts.hpp"

namespace quaverlin::forge {

inline constexpr std::string_view kPublicGitHubHost = "github.com";
inline constexpr std::string_view kBitbucketCloudHost = "bitbucket.org";
inline constexpr std::string_view kPublicGitLabHost = "gitlab.com";

// One letter-case rule for hosts and one path-segment encoding for every
// forge and tracker address: the transport's.
using http_fetch::path_segment;
using http_fetch::percent_encode;
using http_fetch::same_host;

// Whether a host is one of GitHub Enterprise Cloud's with data residency
// ("<name>.ghe.com", in any letter case, a port aside).
[[nodiscard]] bool is_ghe_cloud_host(std::string_view host);
// `host` is an account's saved host, its site's prefix included
// (site_of): "corp.example/gitlab" gives "https://corp.example/gitlab/api/v4".
//
// "https://api.github.com" for the public host, "https://api.<host>" for a
// host of GitHub Enterprise Cloud with data residency, else
// "https://<host>[/<prefix>]/api/v3" (GitHub Enterprise Server).
[[nodiscard]] std::string github_api_base(std::string_view host);
// "https://<host>[/<prefix>]/api/v4" for every host.
[[nodiscard]] std::string gitlab_api_base(std::string_view host);
// Whether an account or origin host is Bitbucket Cloud.
[[nodiscard]] bool is_bitbucket_cloud_host(std::string_view host);
// Bitbucket Cloud's API ("https://api.bitbucket.org") for an account of the
// Cloud; a self-hosted Bitbucket speaks another API on its own host, so its
// account is refused in words and its token never reaches the Cloud.
[[nodiscard]] Result<std::string> bitbucket_api_base(std::string_view host);
// The same without the account's host, for the addresses built once an
// account was checked with the above.
[[nodiscard]] std::string bitbucket_cloud_api_base();

// Tests run their fake forge on loopback: with an origin set
// ("http://127.0.0.1:<port>", nothing else is accepted), every base above
// keeps its path but is served from that origin. Empty clears it.
bool set_api_origin_for_testing(std::string_view origin);

// Bitbucket Cloud's API served by a test forge over HTTPS under a name of
// the local test namespace ("https://api.<name>.zorv:<port>", nothing else
// is accepted; "<name>.zorv" then counts as the Cloud's host). Empty clears
// it.
bool set_bitbucket_api_origin_for_testing(std::string_view origin);

}  // namespace quaverlin::forge
