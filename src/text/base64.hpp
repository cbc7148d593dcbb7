#pragma once
// Standard base64 (RFC 4648 alphabet, padded).

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::text {

std::string encode_base64(std::string_view bytes);

// Fails with "Failed to decode base64: " and the reason.
Result<std::string> decode_base64(std::string_view text);

// Only the canonical form: padded as it must be, no whitespace, no data bits
// in the last symbol beyond the last whole byte. Fails with one of
// "Invalid symbol <byte>, offset <i>.", "Invalid input length: <symbols>",
// "Invalid last symbol <byte>, offset <i>." or "Invalid padding".
Result<std::string> decode_base64_canonical(std::string_view text);

}  // namespace quaverlin::text
