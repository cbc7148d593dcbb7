/*
 * Both public functions share split_list and differ only in the characters they cut at.
 */
#include "text/header_lists.hpp"

#include "text/unicode_chars.hpp"

namespace quaverlin::text {
namespace {

std::vector<std::string> split_list(std::string_view value, std::string_view cuts) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = value.find_first_of(cuts, start);
    // For the last piece `cut` is npos, and npos - start still covers the rest. After a trailing
    // comma the piece is empty and dropped.
    const std::string_view piece = trim_white_space(value.substr(start, cut - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (cut == std::string_view::npos) return pieces;
    start = cut + 1;
  }
}

}  // namespace

std::vector<std::string> split_scope_list(std::string_view value) { return split_list(value, ", "); }

std::vector<std::string> split_comma_list(std::string_view value) { return split_list(value, ","); }

}  // namespace quaverlin::text
