#pragma once
// For a forked child of a test (a death test's body): from here on the
// process can start no thread or process, as on a machine whose task limit
// is reached. Root is not held to the limit, so root gives up its rights
// to "nobody" first.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quaverlin::testing {

inline void forbid_new_threads() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    std::perror("setuid");
    std::_Exit(3);
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
    std::perror("setrlimit");
    std::_Exit(3);
  }
}

}  // namespace quaverlin::testing
