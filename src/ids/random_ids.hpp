#pragma once
// Random identifiers. Every draw comes from OpenSSL's CSPRNG, which keeps a
// generator per thread seeded from the operating system, so these functions
// take no lock. A failing CSPRNG ends the process: no identifier is better
// than a predictable one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::ids {

// A random UUID of version 4, lower-case and hyphenated.
std::string new_uuid_v4();

// The first 16 of `bytes` as a version 4 UUID: the version and variant bits
// are set, the rest kept (for ids derived from a digest rather than drawn).
std::string format_uuid_v4(std::span<const std::uint8_t, 16> bytes);

// `length` characters, each drawn independently and uniformly from `alphabet`
// (at most 256 single-byte characters).
std::string random_string(std::string_view alphabet, std::size_t length);

constexpr std::string_view kAlnumLowerAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase62Alphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The domain prefix of a new environment (8 characters).
inline std::string random_alnum_id(std::size_t length) { return random_string(kAlnumLowerAlphabet, length); }
// The suffix of a guest agent's terminal key (6 characters).
inline std::string random_guest_key_suffix(std::size_t length) {
  return random_string(kAlnumLowerAlphabet, length);
}
// The part after "ses_" of an OpenCode session id (26 characters).
inline std::string random_base62_string(std::size_t length) { return random_string(kBase62Alphabet, length); }

// `count` random bytes, e.g. for keys.
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace quaverlin::ids
