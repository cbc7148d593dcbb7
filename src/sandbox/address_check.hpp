#pragma once
// Which addresses the filtering proxy never dials for a host name, whatever
// the allow-list says: an allowed name may resolve anywhere (its owner's DNS
// decides, or a rebinding attack), and these would lead out of the sandbox
// into this machine or its cloud: loopback, "this network" and unspecified
// addresses, link-local ones (the cloud metadata services live there),
// the known metadata addresses, multicast and broadcast, and this host's own
// interface addresses, on which its local services also listen. IPv4 written
// inside IPv6 (mapped, compatible, NAT64) is judged as the IPv4 address.

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quaverlin::sandbox {

// Why `address` is refused ("a loopback address", "a cloud metadata address",
// ...), or nothing when the proxy may dial it. `own` holds this host's
// interface addresses.
std::optional<std::string_view> refused_address_kind(const boost::asio::ip::address& address,
                                                     const std::vector<boost::asio::ip::address>& own);

// The IPv4 address an IPv6 one carries: mapped (::ffff:a.b.c.d), the old
// compatible form (::a.b.c.d) and the NAT64 prefix (64:ff9b::a.b.c.d); a
// connection to it ends up there.
std::optional<boost::asio::ip::address_v4> embedded_v4(const boost::asio::ip::address_v6& v6);

// The addresses of this host's interfaces, read now.
std::vector<boost::asio::ip::address> this_host_addresses();

}  // namespace quaverlin::sandbox
