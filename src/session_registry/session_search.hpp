#pragma once
// Finding a session by what the user types: its title, its branch, its id
// or the short id the substrate knows it by, case blind.

#include <string>
#include <string_view>

#include "db/sessions.hpp"

namespace quaverlin::session_registry {

// The text as a search compares it: in lower case, through the Unicode
// tables only where it holds more than ASCII.
std::string search_folded(std::string_view text);

// Whether the record's title, branch, id or `short_id` holds `folded_query`
// (already folded); every session matches an empty query.
bool session_matches_search(const db::SessionRecord& record, std::string_view short_id, std::string_view folded_query);

}  // namespace quaverlin::session_registry
