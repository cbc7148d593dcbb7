#pragma once

#include <curl/curl.h>

#include <memory>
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

}  // namespace quaverlin::http_fetch
