/*
 * Turns a listing's cursor text into a page number and back, and builds the state and sort choices
 * a listing offers. A listing reads its page with page_number, asks for that page, then passes the
 * count it received to next_page_cursor, which looks for exactly kListPageSize entries.
 * base_state_options is meant to run before append_named_states, which adds to the same vector.
 * The functions keep no state between calls.
 */
#include "trackers/list_paging.hpp"

#include <limits>
#include <unordered_set>

#include "text/utf8.hpp"

namespace quaverlin::trackers {

std::uint32_t page_number(const std::optional<std::string>& cursor) {
  if (!cursor) return 1;
  std::string_view text = *cursor;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 1;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 1;
    // Each round starts with a value of at most 4294967295, so ten times that plus nine still fits
    // 64 bits and the check below sees the true number.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 1;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> next_page_cursor(std::uint32_t page, std::size_t answered) {
  if (answered != kListPageSize) return std::nullopt;
  // Widening before the addition keeps page 4294967295 from wrapping round to 0.
  return std::to_string(static_cast<std::uint64_t>(page) + 1);
}

std::vector<IssueStatusOption> base_state_options(std::string_view open_label, std::string_view closed_label) {
  return {{"open", std::string(open_label)}, {"closed", std::string(closed_label)}};
}

void append_named_states(std::vector<IssueStatusOption>& states, const std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  // Seeding with the ids already present keeps a name from repeating an entry the caller put in
  // earlier.
  for (const auto& state : states) seen.insert(state.id);
  for (const auto& name : names) {
    const std::string lower = text::lowercase_unicode(name);
    if (lower == "open" || lower == "closed") continue;
    // Duplicates are compared exactly, so "Doing" and "doing" both stay; the lowercase form serves
    // the open and closed test alone.
    if (seen.insert(name).second) states.push_back({name, name});
  }
}

std::vector<IssueSort> all_sorts() {
  return {IssueSort::updated_desc, IssueSort::updated_asc, IssueSort::created_desc, IssueSort::created_asc};
}

bool is_closing_state(std::string_view state, bool done_closes) {
  return state == "close" || state == "closed" || (done_closes && state == "done");
}

bool is_open_close_word(std::string_view state) {
  for (const std::string_view word : {"open", "opened", "reopen", "close", "closed", "done"}) {
    if (state == word) return true;
  }
  return false;
}

}  // namespace quaverlin::trackers
