// Asks, on its standard input (a terminal), what would type into that
// terminal as if the user had: TIOCSTI with the request once as it is and
// once with the upper half of its register set (the kernel reads only the
// lower 32 bits of it), and TIOCLINUX. Prints one line per attempt:
// "<name>=refused" (EPERM), "<name>=done" or "<name>=failed <errno>".
#include <linux/tiocl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr unsigned long kHighBits = 0xffffffff00000000UL;

void try_request(const char* name, unsigned long request, char* argument) {
  if (::syscall(SYS_ioctl, STDIN_FILENO, request, argument) == 0) {
    std::printf("%s=done\n", name);
  } else if (errno == EPERM) {
    std::printf("%s=refused\n", name);
  } else {
    std::printf("%s=failed %d\n", name, errno);
  }
}

}  // namespace

int main() {
  char typed = 'x';
  try_request("type", TIOCSTI, &typed);
  try_request("type-high", kHighBits | TIOCSTI, &typed);
  char subcode = TIOCL_PASTESEL;
  try_request("console", TIOCLINUX, &subcode);
  return 0;
}
