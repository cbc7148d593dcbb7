/*
 * Parses a public key and checks a signature file against it and the data. Keys and signatures are
 * decoded to raw bytes with fields at fixed places, so each length is checked before a field is
 * read. Success needs two Ed25519 checks with the same key: one over the data or its digest, then
 * one over that signature joined with the trusted comment.
 */
#include "shell/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "text/base64.hpp"

namespace quaverlin::shell {
namespace {

// Accepts both "\n" and "\r\n" ends. Empty lines inside the text are kept, because signature lines
// are found by their index, while a final line end adds none: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The file itself when it already has lines, else its base64 decoded.
Result<std::vector<std::string>> file_lines(std::string_view text) {
  // A single line end is enough to be taken as the file itself, so the base64 form has to be one
  // unbroken line.
  if (text.find('\n') != std::string_view::npos) return lines_of(text);
  auto decoded = text::decode_base64(text);
  if (!decoded) return std::unexpected(decoded.error());
  return lines_of(*decoded);
}

std::unexpected<AppError> invalid(std::string_view what) { return std::unexpected(AppError::invalid_operation(std::string(what))); }

// `signature` must point to at least 64 readable bytes; callers check the length. A failure to set
// up OpenSSL counts as not verified.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message, const std::uint8_t* signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing. For the same reason the message goes
  // in whole through the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The call can also give a negative number on error, so only 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The result is the raw digest bytes, not hex text, as that is what was signed.
std::string blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string key_line;
  // A key line starts with the bytes "Ed", whose base64 always begins "RW". The base64 of a whole
  // key file begins "dW" instead, from "untrusted", so the two forms cannot be confused.
  if (text.starts_with("RW")) {
    key_line = std::string(text);
  } else {
    auto lines = file_lines(text);
    if (!lines) return std::unexpected(lines.error());
    for (const auto& line : *lines) {
      if (!line.empty() && !line.starts_with("untrusted comment:")) {
        key_line = line;
        break;
      }
    }
  }
  auto raw = text::decode_base64(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return invalid("invalid updater public key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature) {
  auto lines = file_lines(signature);
  if (!lines) return invalid("the signature is not valid base64");
  // untrusted comment, signature, trusted comment, global signature
  if (lines->size() < 4 || !(*lines)[0].starts_with("untrusted comment:") ||
      !(*lines)[2].starts_with("trusted comment: ")) {
    return invalid("the signature is not in minisign format");
  }
  auto raw = text::decode_base64((*lines)[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return invalid("the signature is not in minisign format");
  const std::string algorithm = raw->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return invalid("unsupported signature algorithm");
  // The id only lets a wrong key be reported as such; whether the signature holds is decided by
  // the check below.
  if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0) {
    return invalid("the signature was made with another key than the updater's");
  }
  const auto* sig = reinterpret_cast<const std::uint8_t*>(raw->data() + 10);
  const std::string signed_data = algorithm == "ED" ? blake2b512(data) : std::string(data);
  if (!ed25519_verify(key.key, signed_data, sig)) return invalid("the signature does not match");

  auto global = text::decode_base64((*lines)[3]);
  if (!global || global->size() != 64) return invalid("the signature's trusted comment is not signed");
  // The prefix is not part of what was signed. For "trusted comment: v1" the signed bytes are the
  // 64 of the signature followed by "v1", 66 in all.
  const std::string comment = (*lines)[2].substr(std::strlen("trusted comment: "));
  const std::string global_data = std::string(raw->data() + 10, 64) + comment;
  if (!ed25519_verify(key.key, global_data, reinterpret_cast<const std::uint8_t*>(global->data()))) {
    return invalid("the signature's trusted comment does not match");
  }
  return {};
}

}  // namespace quaverlin::shell
