/*
 * Wraps text in single quotes, inside which sh gives only the quote itself a meaning.
 */
#include "text/shell_quote.hpp"

namespace quaverlin::text {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace quaverlin::text
