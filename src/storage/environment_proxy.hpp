#pragma once
// Whether a request to an endpoint goes through a proxy of the environment
// that resolves the endpoint's name itself, by the rules curl applies to
// http_proxy, https_proxy, all_proxy and no_proxy (lower-case first, then
// upper-case; plain "http_proxy" only in lower case). Where the answer is in
// doubt it is no: a caller that lets an unchecked name through only behind
// such a proxy then refuses rather than sends.

#include <string_view>

namespace quaverlin::storage {

// `scheme` is "http" or "https"; `name` the host without port. Yes only when
// a proxy variable applies to the scheme, is not empty, no no_proxy entry
// names the host (or "*"), and the proxy is one curl hands the name to
// (an HTTP(S) proxy, "socks5h" or "socks4a"; plain "socks4" and "socks5"
// are sent addresses resolved here).
bool proxy_resolves_name(std::string_view scheme, std::string_view name);

}  // namespace quaverlin::storage
