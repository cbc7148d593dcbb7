// A stand-in for the application's program file, for telling our own copies
// from other programs once an update has replaced the file:
//   hold   listens on a port of 127.0.0.1, prints its number and runs until
//          its standard input closes
//   check  records its path as the program does at start, prints "ready",
//          then for each port number read from standard input prints whether
//          its holder is a copy of this program ("ours", "other" or "none")

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/program_path.hpp"
#include "port_guard/port_guard.hpp"

namespace {

int hold() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 3;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

int check() {
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto holder =
        quaverlin::port_guard::find_port_holder(static_cast<std::uint16_t>(std::stoi(line)),
                                                quaverlin::port_guard::Protocol::tcp);
    std::printf("%s\n", !holder ? "none" : holder->is_quaverlin ? "ours" : "other");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quaverlin::platform::record_program_path(argv[0]);
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) return hold();
  if (argc == 2 && std::strcmp(argv[1], "check") == 0) return check();
  return 2;
}
