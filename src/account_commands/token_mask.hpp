#pragma once
// The form in which a stored secret is shown: never more than its first and
// last four bytes.

#include <string>
#include <string_view>

namespace quaverlin::account_commands {

// Up to 8 bytes: that many "*". Longer: the first 4 bytes, min(n - 8, 8)
// "*", the last 4 bytes. A cut that would fall inside a UTF-8 character
// moves outwards to the character's edge, into the stars: the mask is valid
// text and shows no more than the rule allows.
[[nodiscard]] std::string mask_token(std::string_view token);

}  // namespace quaverlin::account_commands
