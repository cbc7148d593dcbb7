/*
 * Reads rev-list text all or nothing: one malformed part discards the whole result, so a caller
 * never gets a partial list.
 */
#include "environment/rev_list_output.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "text/unicode_chars.hpp"

namespace quaverlin::environment {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::uint64_t> parse_rev_list_count(std::string_view output) {
  const std::string_view text = text::trim_white_space(output);
  std::uint64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Parsing stops at the first non-digit, so "12 34" ends at the inner space and is refused, as
  // are "-1" and a number past 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return count;
}

std::optional<std::vector<git_oid>> parse_rev_list_ids(std::string_view output) {
  std::vector<git_oid> ids;
  std::string_view rest = output;
  // Empty output gives an empty list, not nullopt; a blank line fails the length check.
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    // Without a newline, npos takes all the rest, so an unended last line still counts; the copy
    // supplies the terminating null git_oid_fromstr needs.
    const std::string line(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    // Checked here: the library reports a bad id through its error state.
    if (line.size() != GIT_OID_HEXSZ || !std::all_of(line.begin(), line.end(), is_hex_digit)) return std::nullopt;
    git_oid id;
    if (git_oid_fromstr(&id, line.c_str()) < 0) return std::nullopt;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace quaverlin::environment
