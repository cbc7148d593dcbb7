#pragma once
// Session id forms that the data repairs of the migrations need: the short
// session id of the substrate and the deterministic agent-CLI session id.
// They are pure functions of their text arguments; the session and substrate
// code use the same ones.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::db {

// The 32 characters of short session ids.
inline constexpr std::string_view kShortSidAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// Exactly 13 characters of the short-id alphabet.
bool is_short_sid(std::string_view text);

// The 13-character short id of any session id: the value of its first (up to
// 16) characters when, hyphens removed, they are all hexadecimal digits,
// otherwise the first 8 bytes of its SHA-256 digest (big-endian); written as
// 4 bits and then twelve groups of 5 bits, most significant first.
std::string derive_short_sid(std::string_view session_id);

// For "codex" and "claude-code": the UUID (version 4 bits, RFC 9562 variant)
// made from the first 16 bytes of SHA-256 of the agent's salt, ":" and the
// session id, lower-case and hyphenated. Nothing for other agent types.
std::optional<std::string> agent_cli_session_uuid(std::string_view agent_type, std::string_view session_id);

// Whether `text`, trimmed of white space, is a UUID written as 32 hexadecimal
// digits, as 8-4-4-4-12, as that form in braces, or as "urn:uuid:" and that form.
bool parses_as_uuid(std::string_view text);

}  // namespace quaverlin::db
