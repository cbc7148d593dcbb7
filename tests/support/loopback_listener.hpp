#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for the
// test servers that speak to a client byte by byte themselves.

#include <cstdint>

namespace quaverlin::testing {

// The socket (close-on-exec); its port in `port`. Throws when the kernel
// gives none.
int listen_loopback(std::uint16_t& port);

}  // namespace quaverlin::testing
