#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace quaverlin::http_fetch {

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Localhost names (see platform::is_localhost_name) reach the loopback
// addresses without a DNS query: the curl we build on asks the resolver first
// and falls back to loopback only when that fails.
//
// Appends a resolve entry for the URL's host to `list` when it is such a name
// (and returns the list, which is empty when the URL names another host).
[[nodiscard]] CurlList with_loopback_name(std::string_view url, CurlList list);

// The proxy for a request to `url`, for CURLOPT_PROXY: the one
// platform::environment_proxy_for chooses for its scheme and host (so curl
// decides nothing from the environment itself), or "" for none, which curl
// takes as a direct connection. Nothing meant for this machine goes to a
// proxy (which reaches another machine's loopback, if any).
[[nodiscard]] std::string proxy_for_url(std::string_view url);

// The hosts a request reaches without its proxy, for CURLOPT_NOPROXY: this
// machine's names and addresses, which keeps a followed redirect to them
// off the proxy chosen for the first address.
inline constexpr const char* kHostsWithoutProxy = "localhost,127.0.0.0/8,::1";

}  // namespace quaverlin::http_fetch
