// Makes Unix sockets by the raw system calls, as a program inside the
// sandbox could: the family once as it is and once with the upper half of
// its register set (the kernel reads only the lower 32 bits of an int
// argument), then connects each socket made to the path it is given. Prints
// one line per attempt: "<name>=refused", "=made" (made, connect failed) or
// "=connected".
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned long kHighBits = 0xffffffff00000000UL;

void try_socket(const char* name, unsigned long family, const char* path) {
  const long fd = ::syscall(SYS_socket, family, SOCK_STREAM, 0);
  if (fd < 0) {
    std::printf("%s=refused\n", name);
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  const bool connected =
      ::connect(static_cast<int>(fd), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  std::printf("%s=%s\n", name, connected ? "connected" : "made");
  ::close(static_cast<int>(fd));
}

void try_pair(const char* name, unsigned long family) {
  int ends[2];
  if (::syscall(SYS_socketpair, family, SOCK_DGRAM, 0, ends) != 0) {
    std::printf("%s=refused\n", name);
    return;
  }
  std::printf("%s=made\n", name);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: unix_socket_probe SOCKET_PATH\n", stderr);
    return 2;
  }
  try_socket("socket", AF_UNIX, argv[1]);
  try_socket("socket-high", kHighBits | AF_UNIX, argv[1]);
  try_pair("pair", AF_UNIX);
  try_pair("pair-high", kHighBits | AF_UNIX);
  return 0;
}
