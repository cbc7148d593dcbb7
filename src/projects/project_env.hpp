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
// without "=" and lines with an empty key are skipped. A quoted value whose
// closing quote is on a later line takes the lines up to it, line breaks
// read as "\n" (a PEM key in double quotes, as dotenv readers take it); a
// quote that never closes stays part of its one-line value.
std::vector<EnvEntry> parse_env_file(std::string_view text);
// Empty for an empty value; bare unless it holds a space, "#", a quote, a
// backtick, "$" or a line break, or begins or ends with white space; a value
// with "$" and no single quote (nor a backslash at its end) in single quotes,
// which no reader expands; else in double quotes with backslashes doubled and
// double quotes escaped. `parse_env_file` reads each back as it was, but
// "\r\n" in a value as "\n".
std::string quote_env_value(std::string_view value);
// The " #..." comment behind a value (the text after a line's first "="),
// outside any quotes; none when there is none.
std::optional<std::string> extract_env_inline_comment(std::string_view after_equals);

// The previous text rewritten to hold exactly `entries`: a variable whose
// given value is the one its lines read keeps those lines byte for byte (a
// repeated key given with the values of its lines in their order keeps them
// all); else the key's first variable is written anew with its last given
// value and its old comment, and its other lines are dropped; lines of
// keys not given are dropped, other lines are kept as they were, new keys are
// appended in the given order, each new line ending in "\n" (a kept value
// whose quote never closed is written anew, quoted, when a line written below
// it holds that quote). So merge_env_file(t, parse_env_file(t)) == t for any
// text t, and the file reads back as the entries given.
std::string merge_env_file(std::string_view previous, const std::vector<EnvEntry>& entries);

}  // namespace quaverlin::projects
