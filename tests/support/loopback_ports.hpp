#pragma once
// Ports on 127.0.0.1 for servers the tests start.

#include <cstdint>

namespace quaverlin::testing {

// A port nothing listens on at the moment of asking, below the range the
// kernel draws connections' local ports from.
std::uint16_t free_port();
// Whether something accepts connections on the port within about 5 seconds.
bool wait_for_port(std::uint16_t port);

}  // namespace quaverlin::testing
