#pragma once
// The product version, from the build.

#include <string_view>

namespace quaverlin::app {

inline constexpr std::string_view kAppVersion = QUAVERLIN_VERSION;

}  // namespace quaverlin::app
