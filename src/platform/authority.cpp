/*
 * Splits an authority into user part, host and port, and joins a host and port back into text.
 * Parsing works inwards: the user part is cut off first, then brackets or the first colon part
 * host from port, and the port's digits are converted last.
 */
#include "platform/authority.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quaverlin::platform {
namespace {

std::expected<std::uint16_t, std::string> port_number(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // At most five digits, so the sum below cannot overflow. Leading zeros count: "00080" gives 80,
  // but "000080" is refused.
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, digit)) {
    return std::unexpected(std::string("has a port that is no number"));
  }
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return std::unexpected(std::string("has a port outside 1 to 65535"));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<Authority, std::string> parse_authority(std::string_view authority, AuthorityForm form) {
  Authority out;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!form.user_info) return std::unexpected(std::string("names a user"));
    out.user_info = std::string(authority.substr(0, at));
    // Must precede the search for a colon, or the one in "user:password" would be taken for the
    // port's.
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("has an unclosed [ in its host"));
    // For "[::1]:80", `close` is 4, the host is "::1" and the rest is ":80".
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::unexpected(std::string("has text after its host"));
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A bare "::1" splits at its first colon, leaving ":1" as the port, so it is refused here and
    // not as an empty host.
    if (port->find(':') != std::string_view::npos) {
      return std::unexpected(std::string("has an IPv6 address without brackets"));
    }
  }
  if (host.empty()) return std::unexpected(std::string("has no host"));
  if (host.find_first_of("[]") != std::string_view::npos) return std::unexpected(std::string("has a stray bracket"));
  out.host = std::string(host);
  if (port && port->empty()) {
    if (!form.empty_port) return std::unexpected(std::string("has an empty port"));
    // Dropped here because port_number refuses empty text.
    port.reset();
  }
  if (port) {
    auto number = port_number(*port);
    if (!number) return std::unexpected(std::move(number.error()));
    out.port = *number;
  }
  return out;
}

std::string format_authority(std::string_view host, std::optional<std::uint16_t> port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  if (!port) return v6 ? fmt::format("[{}]", host) : std::string(host);
  return v6 ? fmt::format("[{}]:{}", host, *port) : fmt::format("{}:{}", host, *port);
}

}  // namespace quaverlin::platform
