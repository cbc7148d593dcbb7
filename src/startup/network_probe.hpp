#pragma once
// The network check of the worker loop: asks the operating system for a
// route to a public address by connecting a datagram socket, which sends no
// packet and needs no name resolution.

#include <string_view>

namespace quaverlin::startup {

// Online when a UDP socket bound to the wildcard address can be connected to
// `ipv4` port 80.
bool is_network_online(std::string_view ipv4 = "1.1.1.1");

}  // namespace quaverlin::startup
