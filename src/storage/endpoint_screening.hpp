#pragma once
// Which object-store endpoints are never sent a signed request: those whose
// host is, or resolves to, a link-local address (169.254.0.0/16, fe80::/10)
// or a known cloud metadata address (169.254.169.254, 100.100.100.200,
// fd00:ec2::254). The metadata services there hand out the machine's own
// credentials to whoever asks, so a provider pointed at them would turn the
// connection test into a probe. Loopback and private addresses stay allowed:
// a store on this machine or the company network is an ordinary set-up.
// A host the user names in the app setting "storage_allowed_endpoint_hosts"
// (names separated by commas or spaces) is let through.

#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::storage {

inline constexpr std::string_view kAllowedEndpointHostsSetting = "storage_allowed_endpoint_hosts";

// The host names of the setting's value, lower-cased.
std::vector<std::string> allowed_endpoint_hosts(std::string_view setting);

// `host` is the endpoint's host without port (an IPv6 address in brackets
// as URLs write it). Fails, before any request, with the reason, naming the
// setting that allows it; a name that does not resolve passes (no request
// can reach it).
Result<void> screen_endpoint_host(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace quaverlin::storage
