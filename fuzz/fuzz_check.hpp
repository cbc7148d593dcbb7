#pragma once
// Shared by the fuzz targets: a failed property stops the run with the
// input saved by the fuzzer.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quaverlin::fuzz {

[[noreturn]] inline void property_failed(std::string_view what) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) property_failed(what);
}

}  // namespace quaverlin::fuzz
