#pragma once
// Verifying update signatures in the minisign format: Ed25519 over the file
// ("Ed") or over its BLAKE2b-512 digest ("ED"), plus the global signature over
// the signature and its trusted comment. The public key and the signatures
// are handled as the base64 text of their whole files.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// From the base64 of the key file ("untrusted comment: ..." line, key line),
// or from the key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// `signature`: the base64 of the signature file (four lines), or the file itself.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature);

}  // namespace quaverlin::shell
