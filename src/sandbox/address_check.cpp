/*
 * Decides whether an address must be refused: reduces it to a comparable form, tests it against
 * fixed ranges, then against the host's own addresses. refused_address_kind drives this, with
 * plain dropping the scope, embedded_v4 finding IPv4 carried in IPv6, and v4_kind or v6_kind
 * naming the range. The caller passes in the host's addresses, as this_host_addresses reads them;
 * nothing is kept between calls.
 */
#include "sandbox/address_check.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quaverlin::sandbox {
namespace {

namespace ip = boost::asio::ip;

std::optional<std::string_view> v4_kind(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a == ip::make_address_v4("169.254.169.254") || a == ip::make_address_v4("100.100.100.200")) {
    return "a cloud metadata address";
  }
  if (b[0] == 127) return "a loopback address";
  if (b[0] == 0) return "an unspecified address";
  if (b[0] == 169 && b[1] == 254) return "a link-local address";
  if (b[0] >= 224) return "a multicast or broadcast address";
  return std::nullopt;
}

std::optional<std::string_view> v6_kind(const ip::address_v6& a) {
  // Needs its own test: it is a unique local address, which none of the checks below matches.
  if (a == ip::make_address_v6("fd00:ec2::254")) return "a cloud metadata address";
  if (a.is_loopback()) return "a loopback address";
  if (a.is_unspecified()) return "an unspecified address";
  if (a.is_link_local()) return "a link-local address";
  if (a.is_multicast()) return "a multicast or broadcast address";
  return std::nullopt;
}

// The address without an IPv6 scope, as interfaces and lookups may differ there.
ip::address plain(const ip::address& a) {
  if (!a.is_v6()) return a;
  auto v6 = a.to_v6();
  v6.scope_id(0);
  // Only the mapped form becomes IPv4 here; compatible and NAT64 addresses stay IPv6 and are
  // unwrapped by refused_address_kind.
  if (auto v4 = embedded_v4(v6); v4 && v6.is_v4_mapped()) return *v4;
  return v6;
}

}  // namespace

std::optional<ip::address_v4> embedded_v4(const ip::address_v6& v6) {
  const auto b = v6.to_bytes();
  auto tail = [&] { return ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]}); };
  if (v6.is_v4_mapped()) return tail();
  const bool zero_head = std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; });
  // :: and ::1 are IPv6's own unspecified and loopback addresses.
  if (zero_head && !v6.is_unspecified() && !v6.is_loopback()) return tail();
  constexpr unsigned char nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b.begin(), b.begin() + 12, nat64)) return tail();
  return std::nullopt;
}


std::optional<std::string_view> refused_address_kind(const ip::address& address, const std::vector<ip::address>& own) {
  const ip::address a = plain(address);
  std::optional<std::string_view> kind;
  if (a.is_v4()) {
    kind = v4_kind(a.to_v4());
  } else if (auto v4 = embedded_v4(a.to_v6())) {
    kind = v4_kind(*v4);
    if (!kind && std::any_of(own.begin(), own.end(), [&](const ip::address& o) { return plain(o) == *v4; })) {
      kind = "an address of this host";
    }
  } else {
    kind = v6_kind(a.to_v6());
  }
  if (kind) return kind;
  if (std::any_of(own.begin(), own.end(), [&](const ip::address& o) { return plain(o) == a; })) {
    return "an address of this host";
  }
  return std::nullopt;
}

std::vector<ip::address> this_host_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      ip::address_v4::bytes_type bytes{};
      // sin_addr is in network byte order, as bytes_type expects, so the bytes are copied
      // unswapped.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.emplace_back(ip::address_v4(bytes));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.emplace_back(ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quaverlin::sandbox
