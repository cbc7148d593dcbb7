#pragma once
// Session id forms that the data repairs of the migrations need: the short
// session id of the substrate and the deterministic agent-CLI session id.
// They are pure functions of their text arguments; the session and substrate
// code use the same ones.

#include <optional>
#include <string>
#include <string_view>

#include "ids/short_sid.hpp"

namespace quaverlin::db {

// Short session ids are the substrate's: one rule everywhere.
using ids::derive_short_sid;
using ids::is_short_sid;
using ids::kShortSidAlphabet;

// For "codex" and "claude-code": the UUID (version 4 bits, RFC 9562 variant)
// made from the first 16 bytes of SHA-256 of the agent's salt, ":" and the
// session id, lower-case and hyphenated. Nothing for other agent types.
std::optional<std::string> agent_cli_session_uuid(std::string_view agent_type, std::string_view session_id);

// Whether `text`, trimmed of white space, is a UUID written as 32 hexadecimal
// digits, as 8-4-4-4-12, as that form in braces, or as "urn:uuid:" and that form.
bool parses_as_uuid(std::string_view text);

}  // namespace quaverlin::db
