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

// The hosts a request reaches without the environment's proxy, for
// CURLOPT_NOPROXY: the list curl would read itself (no_proxy, else
// NO_PROXY) with the loopback names and addresses added, so that nothing
// meant for this machine goes to a proxy (which reaches another machine's
// loopback, if any). A list of "*" already names every host.
[[nodiscard]] std::string hosts_without_proxy();

}  // namespace quaverlin::http_fetch
