/*
 * Derives deterministic agent session ids and recognises UUIDs in text. agent_cli_session_uuid
 * hashes a salt and the session id, so the same input gives the same UUID on each call, with
 * nothing stored. parses_as_uuid checks the form alone, not the version or variant bits, and its
 * longer forms come down to is_hyphenated_uuid.
 */
#include "db/cli_session_ids.hpp"

#include <array>
#include <cstdint>
#include <span>

#include <openssl/sha.h>

#include "ids/random_ids.hpp"

namespace quaverlin::db {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The salt separates the agent types, so one session id gives codex and claude-code different
// UUIDs. Changing a salt changes the results, which would then no longer match ids stored earlier.
std::optional<std::string> agent_cli_session_uuid(std::string_view agent_type, std::string_view session_id) {
  std::string_view salt;
  if (agent_type == "codex") {
    salt = "quaverlin-codex-cli-session";
  } else if (agent_type == "claude-code") {
    salt = "quaverlin-claude-cli-session";
  } else {
    return std::nullopt;
  }
  std::string input(salt);
  input.push_back(':');
  input.append(session_id);
  const auto digest = sha256(input);
  return ids::format_uuid_v4(std::span<const std::uint8_t, 16>(digest.data(), 16));
}

bool parses_as_uuid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  switch (text.size()) {
    case 32:
      for (char c : text) {
        if (!is_hex(c)) return false;
      }
      return true;
    case 36: return is_hyphenated_uuid(text);
    // 38 is the 36 characters and two braces; substr(1, 36) cuts the braces off.
    case 38: return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    // The prefix has 9 characters, and 9 + 36 = 45; it is matched in lower case only.
    case 45: return text.starts_with("urn:uuid:") && is_hyphenated_uuid(text.substr(9));
    default: return false;
  }
}

}  // namespace quaverlin::db
