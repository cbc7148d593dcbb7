#pragma once
// Standard base64 (RFC 4648 alphabet, padded).

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::text {

std::string encode_base64(std::string_view bytes);

// Fails with "Failed to decode base64: " and the reason.
Result<std::string> decode_base64(std::string_view text);

}  // namespace quaverlin::text
