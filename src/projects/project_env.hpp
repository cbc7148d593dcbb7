#pragma once
// The text rules of a project's environment files (.env and the like):
// reading the text into ordered entries, quoting a value for writing, the
// inline comment behind a value that a rewritten line keeps, and the merge
// that makes a stored file hold exactly the given variables while keeping
// its comments and layout. Pure functions on strings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/describe.hpp"

namespace quaverlin::projects {

struct EnvEntry {
  std::string key;
  std::string value;
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};
constexpr auto describe(records::tag<EnvEntry>) {
  using R = EnvEntry;
  return records::record<R>("EnvEntry", records::field("key", &R::key), records::field("value", &R::value));
}

// Entries in line order, duplicates kept; comments, blank lines, lines
// without "=" and lines with an empty key are skipped.
std::vector<EnvEntry> parse_env_file(std::string_view text);
// Empty for an empty value; bare unless it holds a space, "#" or a quote,
// else in double quotes with backslashes doubled and double quotes escaped.
std::string quote_env_value(std::string_view value);
// The " #..." comment behind a value (the text after a line's first "="),
// outside any quotes; none when there is none.
std::optional<std::string> extract_env_inline_comment(std::string_view after_equals);

// The previous text rewritten to hold exactly `entries`: existing lines of a
// given key get its last value (and keep their comment), lines of keys not
// given are dropped, other lines are kept as they were, new keys are
// appended in the given order; "\n" line ends and one final "\n".
std::string merge_env_file(std::string_view previous, const std::vector<EnvEntry>& entries);

}  // namespace quaverlin::projects
