#pragma once
// The number of descriptors the process may hold. Every client socket, pty,
// pipe and database file takes one, and the soft limit a desktop session
// hands down (often 1024) runs out long before memory does.

#include <cstdint>

namespace quaverlin::platform {

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The limits in force now.
OpenFileLimit open_file_limit();

// Raises the soft limit to the hard one (nothing is lowered); gives the limits
// in force afterwards. A refusal leaves them as they were.
OpenFileLimit raise_open_file_limit();

}  // namespace quaverlin::platform
