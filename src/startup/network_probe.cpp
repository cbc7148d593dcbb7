#include "startup/network_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quaverlin::startup {

namespace {

// Whether the system has a route to `address` of `family`.
bool has_route(int family, std::string_view address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size() >= sizeof text) return false;
  std::memcpy(text, address.data(), address.size());
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* remote = nullptr;
  socklen_t length = 0;
  if (family == AF_INET) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    if (::inet_pton(AF_INET, text, &v4.sin_addr) != 1) return false;
    remote = reinterpret_cast<const sockaddr*>(&v4);
    length = sizeof v4;
  } else {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    if (::inet_pton(AF_INET6, text, &v6.sin6_addr) != 1) return false;
    remote = reinterpret_cast<const sockaddr*>(&v6);
    length = sizeof v6;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool routed = ::connect(fd, remote, length) == 0;
  ::close(fd);
  return routed;
}

}  // namespace

bool is_network_online(std::string_view ipv4, std::string_view ipv6) {
  return has_route(AF_INET, ipv4) || has_route(AF_INET6, ipv6);
}

}  // namespace quaverlin::startup
