#pragma once
// The cryptography of a share. From the invite token (32 random bytes) each
// device derives two independent values with HKDF:
//  - the invite key, an AES-256-GCM key that seals what passes between the
//    host and one guest (its admission, its input, its replay);
//  - the join secret, which a guest hands to the relay to prove it holds the
//    invite. The relay only ever sees the join secret and its SHA-256 (from
//    the host), never the token, so it cannot derive the share key.
// What goes to every guest is sealed with a random epoch key that only the
// guests the host has let in receive; see share_frames.hpp.
// Every sealed payload authenticates a context (who sends it to whom, and the
// frame type) as associated data, so a frame cannot be replayed in another
// role or taken for another type.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace quaverlin::sharing {

using Bytes = std::vector<std::uint8_t>;
using InviteToken = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;

// Immutable once made; shared by every holder of the share.
class ShareKey {
 public:
  explicit ShareKey(std::array<std::uint8_t, 32> bytes) : bytes_(bytes) {}
  ShareKey(const ShareKey&) = delete;
  ShareKey& operator=(const ShareKey&) = delete;
  ~ShareKey();
  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};
using ShareKeyPtr = std::shared_ptr<const ShareKey>;

// "XXXX-XXXX" over "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", drawn without bias.
inline constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
std::string generate_invite_code();

InviteToken generate_invite_token();

std::string lower_hex(std::span<const std::uint8_t> bytes);
// Upper- and lower-case digits; "Odd number of digits" or
// "Invalid character 'x' at position n".
std::expected<Bytes, std::string> decode_hex(std::string_view text);

// Lower-case hex of SHA-256 over `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

ShareKeyPtr derive_share_session_key(const InviteToken& token);
// A key that nothing derives: the host's key of one epoch, handed to each
// guest it lets in.
ShareKeyPtr random_share_key();
// What a guest sends the relay as its `token`: the join secret in hex.
std::string relay_join_token(const InviteToken& token);
// What the host registers as `token_hash`: SHA-256 of the join secret.
std::string relay_token_hash(const InviteToken& token);

// An X25519 key pair: each guest has one for the life of a joined session and
// the host one per share. The host seals the keys it hands a guest under the
// key the two pairs share, so that only that guest opens them, whoever else
// holds the invite and whatever the relay routes where.
class ExchangeKeyPair {
 public:
  ExchangeKeyPair();
  ExchangeKeyPair(const ExchangeKeyPair&) = delete;
  ExchangeKeyPair& operator=(const ExchangeKeyPair&) = delete;
  ~ExchangeKeyPair();
  [[nodiscard]] std::array<std::uint8_t, 32> public_key() const;
  // HKDF over the X25519 secret shared with `peer`; "Invalid exchange key"
  // for a key that is not one.
  [[nodiscard]] std::expected<ShareKeyPtr, std::string> shared_key(std::span<const std::uint8_t> peer) const;

 private:
  ::evp_pkey_st* key_;
};

// nonce (12) | ciphertext (n) | tag (16).
Bytes seal_payload(const ShareKey& key, std::span<const std::uint8_t> context, std::span<const std::uint8_t> plaintext);
// "Encrypted blob too short" or "Decryption failed".
std::expected<Bytes, std::string> open_payload(const ShareKey& key, std::span<const std::uint8_t> context,
                                               std::span<const std::uint8_t> sealed);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quaverlin::sharing
