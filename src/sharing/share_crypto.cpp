/*
 * Makes the keys of a share and seals payloads with them, all through OpenSSL. One HKDF helper,
 * steered by its info label, yields the invite key, the join secret and the key that two X25519
 * pairs share, while tokens and epoch keys come straight from the random generator. A finished
 * ShareKey goes to seal_payload and open_payload, which must be given identical context bytes. Bad
 * input from a peer comes back as error text, whereas a failure while making or using the
 * program's own keys for sealing ends the process.
 */
#include "sharing/share_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "ids/random_ids.hpp"

namespace quaverlin::sharing {
namespace {

// Both labels are constants of the sharing scheme: a host and a guest built
// with different ones cannot read each other.
constexpr std::string_view kSalt = "quaverlin-share1";     // 16 characters
// Token and salt are the same for kKeyInfo and kJoinInfo, so the label alone makes their results
// independent; two uses must never share one.
constexpr std::string_view kKeyInfo = "session-key";       // 11 characters
constexpr std::string_view kJoinInfo = "relay-join-secret";
constexpr std::string_view kExchangeInfo = "guest-exchange-key";

// For failures after which a key or nonce would be missing or predictable. It never returns, so
// callers need no error path after it.
[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "internal fault: %s\n", what);
  std::abort();
}

// Runs HKDF-SHA256, extract and expand, in a single derive call. The parameter type is simply 32
// bytes, which lets shared_key pass its X25519 secret through here too.
std::array<std::uint8_t, 32> hkdf(const InviteToken& token, std::string_view info) {
  std::array<std::uint8_t, 32> out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t length = out.size();
  // The chain stops at the first failing step. On entry length is the capacity of out, afterwards
  // the bytes written, so a short result counts as failure.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(kSalt.data()),
                                              static_cast<int>(kSalt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, token.data(), static_cast<int>(token.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(ctx, out.data(), &length) > 0 && length == out.size();
  // Accepts null, so a failed allocation needs no branch of its own.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) internal_fault("HKDF expand should never fail for valid algorithm");
  return out;
}

// Owns one cipher context and frees it on each return path. The pointer may be null after a failed
// allocation, so users test it first; keep it a plain local, since a copy would free the same
// context twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is about
// to die.
ShareKey::~ShareKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Eight draws from 32 symbols give 2^40 possible codes. The hyphen goes in at index 4, so
// "ABCDEFGH" becomes "ABCD-EFGH".
std::string generate_invite_code() {
  std::string code = ids::random_string(kInviteAlphabet, 8);
  code.insert(4, 1, '-');
  return code;
}

InviteToken generate_invite_token() {
  InviteToken token{};
  if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) internal_fault("System RNG should not fail");
  return token;
}

// The high half of a byte comes first: 0x3f gives "3f".
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// The even length is checked first, which keeps text[i + 1] in range. Empty text succeeds with no
// bytes, and "aF" gives 10 << 4 | 15 = 175.
std::expected<Bytes, std::string> decode_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the leftmost bad digit of the pair: position 1 for "3g", position 0 for "zz".
      const std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected("Invalid character '" + std::string(1, text[at]) + "' at position " + std::to_string(at));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return lower_hex(digest);
}

// Deterministic, so host and guest reach the same key from the same token without sending it.
ShareKeyPtr derive_share_session_key(const InviteToken& token) {
  return std::make_shared<const ShareKey>(hkdf(token, kKeyInfo));
}

// Aborting on null means a constructed pair always holds a key, which the other methods rely on.
ExchangeKeyPair::ExchangeKeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")) {
  if (key_ == nullptr) internal_fault("X25519 key generation should not fail");
}

ExchangeKeyPair::~ExchangeKeyPair() { EVP_PKEY_free(key_); }

std::array<std::uint8_t, 32> ExchangeKeyPair::public_key() const {
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_, out.data(), &length) != 1 || length != out.size()) {
    internal_fault("X25519 public key should be readable");
  }
  return out;
}

// Each side combines its own private key with the other's public key and gets the same secret, so
// both calls end in equal keys.
std::expected<ShareKeyPtr, std::string> ExchangeKeyPair::shared_key(std::span<const std::uint8_t> peer) const {
  if (peer.size() != 32) return std::unexpected(std::string("Invalid exchange key"));
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  // If the peer key is refused, ctx stays null, the chain below stops at once and both frees
  // accept the null pointers.
  EVP_PKEY_CTX* ctx = other != nullptr ? EVP_PKEY_CTX_new(key_, nullptr) : nullptr;
  std::array<std::uint8_t, 32> secret{};
  std::size_t length = secret.size();
  // OpenSSL refuses the all-zero secret that a small-order point gives.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, other) == 1 &&
                  EVP_PKEY_derive(ctx, secret.data(), &length) == 1 && length == secret.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  if (!ok) return std::unexpected(std::string("Invalid exchange key"));
  // The raw secret is never used as a key itself; it passes through HKDF under its own label and
  // is then wiped.
  auto key = std::make_shared<const ShareKey>(hkdf(secret, kExchangeInfo));
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

ShareKeyPtr random_share_key() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) internal_fault("System RNG should not fail");
  auto key = std::make_shared<const ShareKey>(bytes);
  // The ShareKey already has its own copy, so the local one can be wiped.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

std::string relay_join_token(const InviteToken& token) {
  auto secret = hkdf(token, kJoinInfo);
  auto text = lower_hex(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return text;
}

// The hash covers the 32 raw bytes of the join secret, not the hex text relay_join_token returns,
// so comparing the two means decoding that text first.
std::string relay_token_hash(const InviteToken& token) {
  auto secret = hkdf(token, kJoinInfo);
  auto hash = sha256_hex(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return hash;
}

// Five bytes of plaintext give 12 + 5 + 16 = 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at
// 17 to 32. The nonce is drawn anew for each call, because repeating one under the same key breaks
// GCM. The context is authenticated but not stored in the result.
Bytes seal_payload(const ShareKey& key, std::span<const std::uint8_t> context, std::span<const std::uint8_t> plaintext) {
  Bytes out(kNonceBytes + plaintext.size() + kTagBytes);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) internal_fault("System RNG should not fail");
  CipherCtx c;
  int len = 0;
  // The update with a null output feeds the context, which GCM needs before any plaintext. The
  // final call adds no bytes here but completes the tag, so it must precede reading it.
  const bool ok =
      c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), out.data()) == 1 &&
      (context.empty() || EVP_EncryptUpdate(c.ctx, nullptr, &len, context.data(), static_cast<int>(context.size())) == 1) &&
      (plaintext.empty() || EVP_EncryptUpdate(c.ctx, out.data() + kNonceBytes, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceBytes + plaintext.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plaintext.size()) == 1;
  if (!ok) internal_fault("AES-GCM seal should not fail");
  return out;
}

std::expected<Bytes, std::string> open_payload(const ShareKey& key, std::span<const std::uint8_t> context,
                                               std::span<const std::uint8_t> sealed) {
  // Keeps the subtraction below from wrapping. Exactly 28 bytes is valid and opens to an empty
  // plaintext.
  if (sealed.size() < kSealOverhead) return std::unexpected(std::string("Encrypted blob too short"));
  const std::size_t n = sealed.size() - kSealOverhead;
  Bytes out(n);
  CipherCtx c;
  int len = 0;
  Bytes tag(sealed.end() - kTagBytes, sealed.end());
  // The update writes plaintext before anything is verified; only the final call checks the tag,
  // which must be set by then. That is why out is returned only when the whole chain succeeded.
  const bool ok =
      c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), sealed.data()) == 1 &&
      (context.empty() || EVP_DecryptUpdate(c.ctx, nullptr, &len, context.data(), static_cast<int>(context.size())) == 1) &&
      (n == 0 || EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data() + kNonceBytes, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, out.data() + n, &len) == 1;
  // A wrong key, a different context and altered bytes all end here and cannot be told apart.
  if (!ok) return std::unexpected(std::string("Decryption failed"));
  return out;
}

}  // namespace quaverlin::sharing
