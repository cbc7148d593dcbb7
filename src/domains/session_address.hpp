#pragma once
// Where a session's name answers: the ports the HTTPS proxy tries, and the
// session's URL through the port the proxy actually took.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::domains {

// Tried in order: the standard 443, else 8443 where 443 cannot be bound
// (a low port without the grant, or one taken by another program).
std::vector<std::uint16_t> default_proxy_ports();

// "https://<subdomain>.zorv", followed by ":<port>" unless the port is 443.
std::string session_domain_url(std::string_view subdomain, std::uint16_t proxy_port);

// The port this program's proxy serves the session names on, noted when it
// starts; 0 while none runs.
void note_serving_proxy_port(std::uint16_t port);
// The proxy that took `port` stopped: the noted port is cleared unless
// another proxy has been noted since.
void forget_serving_proxy_port(std::uint16_t port);
[[nodiscard]] std::uint16_t serving_proxy_port();

// A session's address, the one answer for every place that hands it out:
// through the proxy this program runs, or, while none runs, through the port
// the proxy tries first.
std::string served_session_url(std::string_view subdomain);

}  // namespace quaverlin::domains
