#pragma once
// The writer's side of legacy encrypted content, for the tests: a device
// key pair, a session content key wrapped for that device, and blobs sealed
// under a content key, made the way earlier versions made them.

#include <string>
#include <string_view>

namespace quaverlin::migration::testing {

struct DeviceKeys {
  std::string private_scalar;  // 32 bytes, big-endian
  std::string public_point;    // 65 bytes, uncompressed
};

DeviceKeys new_device_keys();
enum class PointForm { compressed, uncompressed, compact };
// ephemeral point || nonce(12) || ciphertext || tag(16)
std::string wrap_for_device(std::string_view public_point, std::string_view content_key,
                            PointForm form = PointForm::compressed);
// nonce(12) || ciphertext || tag(16)
std::string seal_blob(std::string_view content_key, std::string_view plaintext);

}  // namespace quaverlin::migration::testing
