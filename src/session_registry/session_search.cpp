#include "session_registry/session_search.hpp"

#include <algorithm>

#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::session_registry {

namespace {

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether `text` holds `folded_query`, without folding a copy of an ASCII
// text: a search runs over every session of the list.
bool holds(std::string_view text, std::string_view folded_query) {
  if (!is_ascii(text)) return search_folded(text).find(folded_query) != std::string::npos;
  return !std::ranges::search(text, folded_query, {}, text::ascii_lower).empty();
}

}  // namespace

std::string search_folded(std::string_view text) {
  if (!is_ascii(text)) return text::lowercase_unicode(text);
  std::string out(text);
  std::ranges::transform(out, out.begin(), text::ascii_lower);
  return out;
}

bool session_matches_search(const db::SessionRecord& record, std::string_view short_id, std::string_view folded_query) {
  if (folded_query.empty()) return true;
  return (record.title && holds(*record.title, folded_query)) ||
         (record.branch_name && holds(*record.branch_name, folded_query)) || holds(record.id, folded_query) ||
         holds(short_id, folded_query);
}

}  // namespace quaverlin::session_registry
