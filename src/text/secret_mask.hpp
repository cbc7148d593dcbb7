#pragma once
// Secret keys as the front end may see them: enough to tell two apart,
// never enough to use one.

#include <string>
#include <string_view>

namespace quaverlin::text {

// Up to 8 bytes: one "*" per byte. Longer: the first 4 bytes, min(n - 8, 8)
// stars, the last 4 bytes, so at most 16 characters. A cut that would fall
// inside a UTF-8 character moves to the character's edge, showing less.
std::string mask_secret(std::string_view key);

}  // namespace quaverlin::text
