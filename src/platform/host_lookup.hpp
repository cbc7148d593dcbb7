#pragma once

#include <netdb.h>

#include <string_view>

namespace quaverlin::platform {

// "localhost" and every name under it ("app.localhost", "gitlab.localhost.")
// are this machine: they resolve to the loopback addresses without asking
// DNS. The resolvers we link (glibc's, curl's) ask the DNS server first, so
// a slow or lossy one stalls requests to local domains and local servers for
// five seconds per lost answer.
[[nodiscard]] bool is_localhost_name(std::string_view host);

// getaddrinfo, except that localhost names give the loopback addresses
// (IPv6 and IPv4) without a DNS query.
[[nodiscard]] int lookup_host(const char* host, const char* port, const addrinfo& hints, addrinfo** found);

}  // namespace quaverlin::platform
