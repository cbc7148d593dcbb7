/*
 * Draws the websocket token and checks what a client presents, either a Basic header or a first
 * websocket frame. Both checks end in same_secret, so secrets are compared in one place.
 * auth_frame_passes keeps only the yes or no of read_auth_frame, which also collects the optional
 * members once the token has matched.
 */
#include "web_remote/ws_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "json/parse.hpp"
#include "text/base64.hpp"

namespace quaverlin::web_remote {

namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::string new_ws_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the websocket token");
  }
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  // Bytes enter `bits` from the right and leave as six-bit groups from the left; the mask hides
  // bits already written. The 256 bits give 42 whole groups with four bits over, which the line
  // after the loop pads with two zeros into character 43.
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kUrlAlphabet[(bits >> count) & 0x3f]);
    }
  }
  if (count > 0) out.push_back(kUrlAlphabet[(bits << (6 - count)) & 0x3f]);
  return out;
}

bool same_secret(std::string_view given, std::string_view expected) {
  // CRYPTO_memcmp takes one length for both buffers. Two empty texts count as equal, so callers
  // must rule out an empty expected secret themselves.
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool basic_credentials_match(std::string_view header, const WebRemoteCredentials& credentials) {
  constexpr std::string_view kScheme = "Basic ";
  if (!visible_ascii(header) || !header.starts_with(kScheme)) return false;
  auto decoded = text::decode_base64(header.substr(kScheme.size()));
  if (!decoded) return false;
  const std::string expected = credentials.username + ":" + credentials.password;
  return same_secret(*decoded, expected);
}

bool auth_frame_passes(std::string_view text, std::string_view expected_token) {
  return read_auth_frame(text, expected_token).has_value();
}

std::optional<AuthRequest> read_auth_frame(std::string_view text, std::string_view expected_token) {
  // A server without a token admits nobody (not the empty token).
  if (expected_token.empty()) return std::nullopt;
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* type = value->find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "auth") return std::nullopt;
  const json::Value* token = value->find("token");
  // A missing token, or one that is not a string, becomes empty text and fails the comparison,
  // since the expected token is not empty here.
  const std::string_view given = token != nullptr && token->is_string() ? std::string_view(token->as_string()) : "";
  if (!same_secret(given, expected_token)) return std::nullopt;
  AuthRequest request;
  if (const json::Value* resume = value->find("resume"); resume != nullptr && resume->is_bool()) {
    request.resume = resume->as_bool();
  }
  // The limit counts bytes. A longer id or one of another type leaves `page` empty without
  // refusing the sign-in.
  if (const json::Value* page = value->find("page"); page != nullptr && page->is_string() && page->as_string().size() <= 64) {
    request.page = page->as_string();
  }
  return request;
}

}  // namespace quaverlin::web_remote
