#pragma once
// Reading content that earlier versions kept encrypted under a per-session
// content key: the key arrives wrapped for this device (an ephemeral P-256
// point, ECDH with the device's private scalar, HKDF-SHA256, AES-256-GCM),
// and every blob is nonce(12) || ciphertext || tag(16) under that key. Holds
// no state; the secrets it works with are wiped before it returns.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::migration {

// The fixed HKDF info label of the key wrapping (24 bytes).
inline constexpr std::string_view kSessionKeyWrapInfo = "quaverlin-session-key-v1";

using SessionContentKey = std::array<std::uint8_t, 32>;

// The key of one session, shared by every decryption of its content.
class SessionContentCipher {
 public:
  explicit SessionContentCipher(const SessionContentKey& key) : key_(key) {}
  ~SessionContentCipher();
  SessionContentCipher(const SessionContentCipher&) = delete;
  SessionContentCipher& operator=(const SessionContentCipher&) = delete;
  [[nodiscard]] const SessionContentKey& key() const { return key_; }

 private:
  SessionContentKey key_;
};
using SharedSessionCipher = std::shared_ptr<const SessionContentCipher>;

// `device_private_key`: the raw big-endian scalar (24 to 32 bytes).
Result<SessionContentKey> unwrap_session_key(std::string_view wrapped, std::string_view device_private_key);
SharedSessionCipher new_session_content_cipher(const SessionContentKey& key);
Result<std::string> decrypt_legacy_blob(const SessionContentCipher& cipher, std::string_view blob);

}  // namespace quaverlin::migration
