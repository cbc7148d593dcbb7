#include "startup/network_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quaverlin::startup {

bool is_network_online(std::string_view ipv4) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  const std::string address(ipv4);
  bool online = ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr) == 1 &&
                ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
  ::close(fd);
  return online;
}

}  // namespace quaverlin::startup
