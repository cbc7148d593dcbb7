#include <fmt/format.h>

#include "sandbox/sandbox_proxy.hpp"

namespace quaverlin::sandbox {
namespace {

// The host as the client sent it may hold anything: control characters
// (C0, DEL and C1, which would drive the terminal it is printed on) become
// '?', and a long one is cut on a character boundary.
std::string printable(std::string_view host) {
  constexpr std::size_t limit = 253;
  std::string out;
  for (std::size_t i = 0; i < host.size() && out.size() < limit; ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back('?');
    } else if (c == 0xc2 && i + 1 < host.size() && static_cast<unsigned char>(host[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(host[i + 1]) <= 0x9f) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.pop_back();
  return out;
}

}  // namespace

std::string blocked_notice(const BlockedAttempt& attempt) {
  const std::string host = printable(attempt.host);
  const std::string what = fmt::format("[sandbox] Blocked {} to {}:{}", printable(attempt.protocol), host, attempt.port);
  switch (attempt.reason) {
    case BlockReason::not_on_allow_list:
      return fmt::format("{}: the host is not on the sandbox's allow-list. To allow it, add \"{}\" to the setting "
                         "sandbox.allowed_domains.",
                         what, host);
    case BlockReason::loopback_port:
      return fmt::format("{}: on loopback a sandboxed agent reaches only its session's own port and the MCP server; "
                         "no setting opens other loopback ports.",
                         what);
    case BlockReason::refused_address:
      return fmt::format("{}: the name resolves to {}, {}, which the sandbox never reaches; no setting allows it.",
                         what, attempt.address, attempt.address_kind);
  }
  return what;
}

}  // namespace quaverlin::sandbox
