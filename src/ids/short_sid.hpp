#pragma once
// Short session ids: 13 characters naming a session (and a line) in every
// substrate ref and in the worktree folder. One alphabet, one encoding of a
// 64-bit value, random minting and the deterministic derivation from any
// other id, identical on every device (the database's data repairs and the
// substrate use the same functions).
#include <cstdint>
#include <string>
#include <string_view>

namespace quaverlin::ids {

inline constexpr std::string_view kShortSidAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
inline constexpr std::size_t kShortSidLength = 13;

// Exactly 13 bytes, each from the alphabet; no trimming, no case folding.
bool is_short_sid(std::string_view text);
// The top 4 bits, then twelve groups of 5 bits, most significant first.
std::string encode_short_sid(std::uint64_t value);
// 8 bytes of the cryptographically secure generator, read big-endian.
std::string new_short_sid();
// Hyphens removed; the first (up to) 16 bytes read as hexadecimal when they
// are all hexadecimal digits (one leading "+" skipped), else the first 8
// bytes of SHA-256 of the id as given.
std::string derive_short_sid(std::string_view id);
// The id itself when it is a short id, else its derivation.
std::string short_sid_for(std::string_view session_id);

}  // namespace quaverlin::ids
