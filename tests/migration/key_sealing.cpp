// The writer side uses the one-call key API of OpenSSL 1.1, which 3.0 marks
// deprecated; it is the shortest way to make test keys.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "key_sealing.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "migration/legacy_crypto.hpp"

namespace quaverlin::migration::testing {
namespace {

// Nothing is copied: the pointer lasts only as long as the text's storage, and the length has to
// be passed separately.
const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Turns a failed OpenSSL call into an exception naming the step; the callers' `unique_ptr`s then
// free what was already made.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// AES-256-GCM under a fresh nonce, laid out as nonce, ciphertext, tag: 5 bytes of plaintext give
// 12 + 5 + 16 = 33. The key must hold 32 bytes, as OpenSSL reads that many from the pointer
// without knowing its length.
std::string gcm_seal(std::string_view key, std::string_view plaintext) {
  std::string nonce(12, '\0');
  check(RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12) == 1, "nonce");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1, "init");
  std::string out(plaintext.size(), '\0');
  int length = 0;
  // For empty plaintext `length` stays 0 and the result is just nonce and tag, 28 bytes.
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, bytes(plaintext),
                            static_cast<int>(plaintext.size())) == 1,
          "update");
  }
  int final_length = 0;
  // GCM adds no padding, so this writes no more bytes, but it completes the tag, which can be read
  // only afterwards.
  check(EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &final_length) == 1,
        "final");
  std::string tag(16, '\0');
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1, "tag");
  return nonce + out + tag;
}

}  // namespace

DeviceKeys new_device_keys() {
  std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1), EC_KEY_free);
  check(key && EC_KEY_generate_key(key.get()) == 1, "device key");
  DeviceKeys keys;
  keys.private_scalar.assign(32, '\0');
  // Pads with leading zeros to 32 bytes; a plain conversion would shorten a scalar whose top byte
  // is zero.
  check(BN_bn2binpad(EC_KEY_get0_private_key(key.get()), reinterpret_cast<unsigned char*>(keys.private_scalar.data()),
                     32) == 32,
        "scalar");
  keys.public_point.assign(65, '\0');
  // 65 bytes are the form byte 0x04 and 32 each for x and y.
  check(EC_POINT_point2oct(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                           POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(keys.public_point.data()), 65,
                           nullptr) == 65,
        "point");
  return keys;
}

// An ephemeral key and the device's public point give a shared secret, HKDF turns it into a
// wrapping key, and that seals the content key. The ephemeral point goes in front so that the
// device can derive the same key: a 32-byte content key gives 65 + 60 = 125 bytes, or 93 with a
// 33-byte point.
std::string wrap_for_device(std::string_view public_point, std::string_view content_key, PointForm form) {
  const bool compressed_point = form != PointForm::uncompressed;
  std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> eph(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1), EC_KEY_free);
  // Borrowed from `eph`, so it is fetched again after each draw and must not be freed.
  const EC_GROUP* group = nullptr;
  // A compact point stands only for the one of the two y values that is the
  // smaller: draw ephemeral keys until one has it.
  for (;;) {
    eph.reset(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    check(eph && EC_KEY_generate_key(eph.get()) == 1, "ephemeral");
    group = EC_KEY_get0_group(eph.get());
    if (form != PointForm::compact) break;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_new(), BN_free), p(BN_new(), BN_free), other(BN_new(), BN_free);
    check(EC_POINT_get_affine_coordinates(group, EC_KEY_get0_public_key(eph.get()), nullptr, y.get(), nullptr) == 1 &&
              EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, nullptr) == 1 &&
              BN_sub(other.get(), p.get(), y.get()) == 1,
          "compact");
    // The two candidates are y and p - y. With a toy p of 23, y = 7 is kept against 16, while y =
    // 16 is drawn again; about two draws are needed on average.
    if (BN_cmp(y.get(), other.get()) <= 0) break;
  }
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> device(EC_POINT_new(group), EC_POINT_free);
  check(EC_POINT_oct2point(group, device.get(), bytes(public_point), public_point.size(), nullptr) == 1, "device");
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> shared(EC_POINT_new(group), EC_POINT_free);
  // The device reaches the same point by multiplying the ephemeral public point with its own
  // private scalar.
  check(EC_POINT_mul(group, shared.get(), nullptr, device.get(), EC_KEY_get0_private_key(eph.get()), nullptr) == 1,
        "ecdh");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free);
  check(EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, nullptr) == 1, "x");
  unsigned char secret[32];
  // Only the x coordinate becomes the secret, at its full 32 bytes, since a dropped leading zero
  // would change the derived key.
  check(BN_bn2binpad(x.get(), secret, 32) == 32, "secret");
  unsigned char wrapping[32];
  std::size_t size = 32;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  // No salt is set, and the info text is the shared constant: a reader must use the same inputs to
  // arrive at this key.
  check(EVP_PKEY_derive_init(kdf.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), secret, 32) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), bytes(kSessionKeyWrapInfo),
                                        static_cast<int>(kSessionKeyWrapInfo.size())) == 1 &&
            EVP_PKEY_derive(kdf.get(), wrapping, &size) == 1,
        "hkdf");
  const auto conversion = compressed_point ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
  std::string point(compressed_point ? 33 : 65, '\0');
  check(EC_POINT_point2oct(group, EC_KEY_get0_public_key(eph.get()), conversion,
                           reinterpret_cast<unsigned char*>(point.data()), point.size(), nullptr) == point.size(),
        "ephemeral point");
  // A compressed point starts with 0x02 or 0x03, which tells the parity of y. 0x05 carries no
  // parity, which is why the loop above settles y beforehand.
  if (form == PointForm::compact) point[0] = 0x05;
  return point + gcm_seal(std::string_view(reinterpret_cast<const char*>(wrapping), 32), content_key);
}

// The content key is used directly here, so no point stands in front of the nonce.
std::string seal_blob(std::string_view content_key, std::string_view plaintext) {
  return gcm_seal(content_key, plaintext);
}

}  // namespace quaverlin::migration::testing
