#pragma once
// The network check of the worker loop: asks the operating system for a
// route to a public address by connecting a datagram socket, which sends no
// packet and needs no name resolution.

#include <string_view>

namespace quaverlin::startup {

// Online when a UDP socket can be connected to `ipv4` or to `ipv6` port 80:
// a host that reaches the network over one family alone (an IPv6-only one)
// is online too. A text that is not an address of its family has no route.
bool is_network_online(std::string_view ipv4 = "1.1.1.1", std::string_view ipv6 = "2606:4700:4700::1111");

}  // namespace quaverlin::startup
