#pragma once
// What a hand-made local domain route may name: a subdomain made of DNS
// labels under the local namespace, and a target on this machine unless the
// user's settings allow that host. A route is a forwarder the browser trusts
// with the namespace's certificate, so it must not become a way to reach the
// network (a cloud metadata address, a host on the LAN) for whoever can call
// the command.

#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::domains {

// One or more dot-separated labels, each 1 to 63 ASCII letters, digits or
// hyphens, neither starting nor ending with a hyphen, the whole short enough
// to stay a valid name with the namespace's suffix.
Result<void> check_route_subdomain(std::string_view subdomain);

// "localhost" or an address of the loopback range (127.0.0.0/8, ::1, and
// IPv4-mapped forms of them).
bool is_loopback_host(std::string_view host);

// The target must be an IP address or a host name; a loopback one is
// always allowed, any other only when it is one of `allowed_hosts`
// (compared without letter case).
Result<void> check_route_target(std::string_view host, const std::vector<std::string>& allowed_hosts);

}  // namespace quaverlin::domains
