#include "ids/short_sid.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "ids/random_ids.hpp"

namespace quaverlin::ids {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint64_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint64_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint64_t>(c - 'a' + 10);
  return static_cast<std::uint64_t>(c - 'A' + 10);
}

std::uint64_t read_big_endian(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The SHA-256 digest of `text`. The digest is looked up once and each
// thread hashes with a context of its own: the one-call SHA256() looks the
// digest up in the library's shared tables on every call, under a lock that
// threads deriving many ids side by side (a listing of every session) take
// in turn.
std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int length = 0;
  if (md != nullptr && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1) {
    return digest;
  }
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

bool is_short_sid(std::string_view text) {
  if (text.size() != kShortSidLength) return false;
  for (char c : text) {
    if (kShortSidAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string encode_short_sid(std::uint64_t value) {
  std::string out;
  out.reserve(kShortSidLength);
  out.push_back(kShortSidAlphabet[value >> 60]);
  for (int shift = 55; shift >= 0; shift -= 5) out.push_back(kShortSidAlphabet[(value >> shift) & 0x1f]);
  return out;
}

std::string new_short_sid() {
  const auto bytes = ids::random_bytes(8);
  return encode_short_sid(read_big_endian(bytes.data()));
}

std::string derive_short_sid(std::string_view id) {
  std::string compact;
  compact.reserve(id.size());
  for (char c : id) {
    if (c != '-') compact.push_back(c);
  }
  if (!compact.empty()) {
    std::string_view head = std::string_view(compact).substr(0, 16);
    if (head.front() == '+') head.remove_prefix(1);
    bool all_hex = !head.empty();
    for (char c : head) all_hex = all_hex && is_hex_digit(c);
    if (all_hex) {
      std::uint64_t value = 0;
      for (char c : head) value = (value << 4) | hex_value(c);
      return encode_short_sid(value);
    }
  }
  return encode_short_sid(read_big_endian(sha256(id).data()));
}

std::string short_sid_for(std::string_view session_id) {
  if (is_short_sid(session_id)) return std::string(session_id);
  return derive_short_sid(session_id);
}

}  // namespace quaverlin::ids
