#pragma once
// The largest file a git host takes (100 MiB): a blob larger than that
// would make every push of a branch holding it fail.
#include <cstdint>

namespace quaverlin::environment {

inline constexpr std::uint64_t kProviderBlobLimit = 104857600;

}  // namespace quaverlin::environment
