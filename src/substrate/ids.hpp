#pragma once
// Short session ids: 13 characters naming a session (and a line) in every
// substrate ref and in the worktree folder. One alphabet, one encoding of a
// 64-bit value, random minting and the deterministic derivation from any
// other id, identical on every device.
#include <cstdint>
#include <string>
#include <string_view>

#include "ids/short_sid.hpp"

namespace quaverlin::substrate {

using ids::derive_short_sid;
using ids::encode_short_sid;
using ids::is_short_sid;
using ids::kShortSidAlphabet;
using ids::kShortSidLength;
using ids::new_short_sid;
using ids::short_sid_for;

// ASCII letters, digits, "-" and "." kept; every other character (a whole
// UTF-8 sequence counts as one) becomes one "-".
std::string sanitize_email_local_part(std::string_view text);

}  // namespace quaverlin::substrate
