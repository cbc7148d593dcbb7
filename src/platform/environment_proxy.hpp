#pragma once
// The proxy of the program's environment for a request, by the rules curl
// applies to http_proxy, https_proxy, all_proxy and no_proxy (lower-case
// first, then upper-case; plain "http_proxy" only in lower case). Where the
// answer is in doubt it is no: a caller that lets an unchecked name through
// only behind such a proxy then refuses rather than sends.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::platform {

// The proxy URL as the environment gives it, for a request of `scheme`
// ("http" or "https") to `name` (the host without port): the first variable
// that applies to the scheme, unless it is empty or a no_proxy entry names
// the host (or is "*"). None for this machine's own names and addresses
// (localhost names, 127.0.0.0/8, ::1), which are always reached directly.
std::optional<std::string> environment_proxy_for(std::string_view scheme, std::string_view name);

// Whether that proxy resolves the endpoint's name itself: one curl hands the
// name to (an HTTP(S) proxy, "socks5h" or "socks4a"; plain "socks4" and
// "socks5" are sent addresses resolved here).
bool proxy_resolves_name(std::string_view scheme, std::string_view name);

}  // namespace quaverlin::platform
