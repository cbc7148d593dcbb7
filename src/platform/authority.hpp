#pragma once
// The authority of an address ("host", "host:port", "[v6]:port", with a
// "user:password@" in front where the caller takes one), read one way for
// every caller: the websocket's address, the proxy the environment names,
// and the destinations a sandboxed program asks the filtering proxy for;
// and written one way for every place that names one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::platform {

struct Authority {
  // What stands before the last "@", as written (percent escapes kept);
  // none when there is no "@".
  std::optional<std::string> user_info;
  std::string host;  // a name or an address, IPv6 without brackets
  std::optional<std::uint16_t> port;  // none when the authority gives none
};

struct AuthorityForm {
  // A "user:password@" part is split off into `user_info`; without this an
  // authority that has one is refused.
  bool user_info = false;
  // "host:" is taken as "host" (as curl takes it); without this it is refused.
  bool empty_port = false;
};

// The parts of `authority`, or why it is none, in words that follow the
// word "authority" ("has no host", "has a port that is no number"): an
// empty host, a port that is not 1 to 65535 in decimal digits, an
// unclosed "[", text after "]" other than ":port", an IPv6 address without
// brackets, and a user part the form does not take.
std::expected<Authority, std::string> parse_authority(std::string_view authority, AuthorityForm form = {});

// "host:port", "[v6]:port", or the host alone (an IPv6 address in brackets)
// when there is no port: the form parse_authority reads back. `host` is a
// name or an address, IPv6 without brackets.
std::string format_authority(std::string_view host, std::optional<std::uint16_t> port = std::nullopt);

}  // namespace quaverlin::platform
