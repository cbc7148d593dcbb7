#pragma once
// The most text one tool reply carries: a longer output is cut, with a note
// saying how to narrow it, so one call cannot flood the agent or the server.

#include <cstddef>

namespace quaverlin::mcp {

inline constexpr std::size_t kToolOutputCap = 262144;

}  // namespace quaverlin::mcp
