/*
 * Opens content encrypted by earlier versions, using OpenSSL. unwrap_session_key combines the
 * device's private key with the public point at the front of the wrapped key (ECDH on P-256, then
 * HKDF) and uses the result to decrypt the 32-byte session key. decrypt_legacy_blob then opens
 * blobs with a cipher built from that key. In both, the encrypted part is a 12-byte nonce, the
 * ciphertext and a 16-byte tag, and gcm_open does the decryption.
 */
#include "migration/legacy_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>

#include <vector>

namespace quaverlin::migration {
namespace {

// Makes an OpenSSL free function part of the pointer's type, so each early return below releases
// what it holds. Numbers use BN_clear_free, which wipes them, because they carry the private
// scalar and the shared secret.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using Group = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

AppError crypto_error(std::string text) { return AppError::internal(std::move(text)); }

// Reports the oldest queued error and drops the rest, so that none of them is blamed for a later,
// unrelated failure.
std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "crypto error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

const auto* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// AES-256-GCM with empty associated data; false when the tag does not verify.
bool gcm_open(const unsigned char* key, std::string_view nonce, std::string_view ciphertext, std::string_view tag,
              std::string& plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // Initialised in two steps: the cipher has to be chosen before the nonce length can be set, and
  // the length before the nonce itself is given.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, bytes(nonce)) != 1) return false;
  // GCM adds no padding, so the plaintext is exactly as long as the ciphertext.
  plain.assign(ciphertext.size(), '\0');
  int length = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1) {
    return false;
  }
  // The tag must be in place before the final call, which does the comparison. OpenSSL only reads
  // it here; the cast serves a parameter that is not const.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<unsigned char*>(bytes(tag))) != 1) {
    return false;
  }
  int final_length = 0;
  const bool verified =
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length) == 1;
  // The bytes were decrypted before the tag was checked, so on a mismatch they are wiped and never
  // reach the caller.
  if (!verified) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return verified;
}

// The compact form (0x05 and x alone) names the point whose y is the
// smaller of y and p - y.
Point decode_compact_point(const EC_GROUP* group, std::string_view encoded) {
  std::string compressed(encoded);
  // 0x02 is the standard compressed form with an even y. It lets OpenSSL compute a y for this x;
  // whether it is the wanted one is settled below.
  compressed[0] = 0x02;
  Point point(EC_POINT_new(group));
  BnCtx ctx(BN_CTX_new());
  Bignum y(BN_new()), p(BN_new()), other(BN_new());
  if (!point || !ctx || !y || !p || !other ||
      EC_POINT_oct2point(group, point.get(), bytes(compressed), compressed.size(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, point.get(), nullptr, y.get(), ctx.get()) != 1 ||
      EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, ctx.get()) != 1 ||
      BN_sub(other.get(), p.get(), y.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // With a toy p of 23, a y of 15 has the counterpart 8 and is the larger, so the point is negated
  // to y = 8. A y of 8 stays as it is.
  if (BN_cmp(y.get(), other.get()) > 0 && EC_POINT_invert(group, point.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return point;
}

// `encoded` must not be empty, as its first byte is read at once. Null covers both a prefix that
// does not suit the length and bytes that name no point on the curve; the error queue is cleared
// so that a retry starts fresh.
Point decode_point(const EC_GROUP* group, std::string_view encoded) {
  const auto first = static_cast<unsigned char>(encoded.front());
  if (encoded.size() == 33 && first == 0x05) return decode_compact_point(group, encoded);
  const bool fits = (encoded.size() == 33 && (first == 0x02 || first == 0x03)) ||
                    (encoded.size() == 65 && first == 0x04);
  if (!fits) return nullptr;
  Point point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), bytes(encoded), encoded.size(), nullptr) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return point;
}

}  // namespace

SessionContentCipher::~SessionContentCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<SessionContentKey> unwrap_session_key(std::string_view wrapped, std::string_view device_private_key) {
  if (wrapped.size() <= 33) return fail(crypto_error("Wrapped key too short for ephemeral public key"));
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return fail(crypto_error("Invalid ephemeral public key: " + openssl_text()));
  std::size_t offset = 33;
  // The 33-byte forms are tried first. An uncompressed point starts with 0x04, which fits no
  // 33-byte form, so it gives null and is read again as 65 bytes. A wrapped 32-byte key thus takes
  // 33 + 12 + 32 + 16 = 93 bytes, or 125 with the long point.
  Point ephemeral = decode_point(group.get(), wrapped.substr(0, 33));
  if (!ephemeral) {
    if (wrapped.size() <= 65) return fail(crypto_error("Wrapped key too short for ephemeral public key"));
    ephemeral = decode_point(group.get(), wrapped.substr(0, 65));
    if (!ephemeral) return fail(crypto_error("Invalid ephemeral public key: crypto error"));
    offset = 65;
  }
  // The private scalar: 24 to 32 bytes, not zero, below the group order.
  std::array<unsigned char, 32> scalar{};
  if (device_private_key.size() < 24 || device_private_key.size() > 32) {
    return fail(crypto_error("Invalid device private key: crypto error"));
  }
  // Right-aligned, because the number is big-endian: a 30-byte key starts at index 2 behind two
  // zero bytes and keeps its value.
  std::copy(device_private_key.begin(), device_private_key.end(),
            scalar.begin() + static_cast<std::ptrdiff_t>(32 - device_private_key.size()));
  Bignum secret(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  OPENSSL_cleanse(scalar.data(), scalar.size());
  BnCtx bn_ctx(BN_CTX_new());
  if (!secret || !bn_ctx) return fail(crypto_error("Invalid device private key: " + openssl_text()));
  // Borrowed from the group, so it is not freed here.
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  if (BN_is_zero(secret.get()) || BN_cmp(secret.get(), order) >= 0) {
    return fail(crypto_error("Invalid device private key: crypto error"));
  }
  // ECDH: the x-coordinate of the product.
  Point product(EC_POINT_new(group.get()));
  Bignum x(BN_new());
  std::array<unsigned char, 32> shared{};
  // The padded conversion keeps leading zero bytes. A shorter x would feed different input to the
  // key derivation and yield another wrapping key.
  if (!product || !x || EC_POINT_mul(group.get(), product.get(), nullptr, ephemeral.get(), secret.get(), bn_ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, bn_ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), shared.data(), static_cast<int>(shared.size())) != 32) {
    return fail(crypto_error("Invalid ephemeral public key: " + openssl_text()));
  }
  // HKDF-SHA256 without salt to the 32-byte wrapping key.
  std::array<unsigned char, 32> wrapping{};
  PkeyCtx kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t wrapping_size = wrapping.size();
  const bool derived =
      kdf && EVP_PKEY_derive_init(kdf.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), shared.data(), static_cast<int>(shared.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), bytes(kSessionKeyWrapInfo), static_cast<int>(kSessionKeyWrapInfo.size())) ==
          1 &&
      EVP_PKEY_derive(kdf.get(), wrapping.data(), &wrapping_size) == 1;
  // Wiped before the result is tested, so the failure path leaves no shared secret behind either.
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!derived) return fail(crypto_error("HKDF expand failed: " + openssl_text()));
  const auto rest = wrapped.substr(offset);
  // 28 is the nonce plus the tag. With 60 bytes, the nonce is 0 to 11, the ciphertext 12 to 43 and
  // the tag 44 to 59. Exactly 28 passes here, but its empty plaintext fails the length check
  // below.
  if (rest.size() < 28) {
    OPENSSL_cleanse(wrapping.data(), wrapping.size());
    return fail(crypto_error("Wrapped ciphertext too short"));
  }
  std::string plain;
  const bool opened = gcm_open(wrapping.data(), rest.substr(0, 12), rest.substr(12, rest.size() - 28),
                               rest.substr(rest.size() - 16), plain);
  OPENSSL_cleanse(wrapping.data(), wrapping.size());
  if (!opened) return fail(crypto_error("Decryption failed"));
  if (plain.size() != 32) {
    const auto length = plain.size();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(crypto_error("Unwrapped key has wrong length: " + std::to_string(length) + " (expected 32)"));
  }
  SessionContentKey key{};
  std::copy(plain.begin(), plain.end(), key.begin());
  OPENSSL_cleanse(plain.data(), plain.size());
  return key;
}

SharedSessionCipher new_session_content_cipher(const SessionContentKey& key) {
  return std::make_shared<const SessionContentCipher>(key);
}

Result<std::string> decrypt_legacy_blob(const SessionContentCipher& cipher, std::string_view blob) {
  // A blob of 28 bytes is valid and decrypts to an empty string; one of 33 bytes holds 5 bytes of
  // text.
  if (blob.size() <= 27) return fail(crypto_error("Encrypted blob too short"));
  std::string plain;
  if (!gcm_open(cipher.key().data(), blob.substr(0, 12), blob.substr(12, blob.size() - 28), blob.substr(blob.size() - 16),
                plain)) {
    // A wrong key and altered bytes look the same here, since both fail the tag check.
    return fail(crypto_error("Decryption failed"));
  }
  return plain;
}

}  // namespace quaverlin::migration
