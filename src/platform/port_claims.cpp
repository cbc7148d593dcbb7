#include "platform/port_claims.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>

namespace quaverlin::platform {

namespace {

// Binding fails with "address in use" only while a socket listens on (or is
// bound to) the port; SO_REUSEADDR lets the probe pass over connections in
// TIME_WAIT, which a server can bind over as well.
bool bind_refused(int family, std::uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  return rc != 0 && errno == EADDRINUSE;
}

}  // namespace

bool is_tcp_port_listened(std::uint16_t port) { return bind_refused(AF_INET, port) || bind_refused(AF_INET6, port); }

PortClaims::PortClaims(std::string scope) : scope_(std::move(scope)) {}

bool PortClaims::claim(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (held_.contains(port)) return true;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return true;  // no claims on this machine: the bind probe still guards
  // A leading NUL puts the name in the abstract namespace: no file, and the
  // name goes away with the last descriptor.
  const std::string name =
      fmt::format("quaverlin-session-port/{:016x}/{}", std::hash<std::string>{}(scope_), port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return errno != EADDRINUSE;
  held_.emplace(port, std::move(fd));
  return true;
}

void PortClaims::keep_only(const std::set<std::uint16_t>& ports) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_, [&](const auto& entry) { return !ports.contains(entry.first); });
}

std::string default_port_claim_scope() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') return runtime;
  return "uid-" + std::to_string(::getuid());
}

}  // namespace quaverlin::platform
