/*
 * Blanks comments and trailing commas in one forward pass over a copy of the text, which therefore
 * keeps its length. Strings are stepped over whole, so that a "//" inside one is not taken for a
 * comment.
 */
#include "json/comments.hpp"

#include <optional>

namespace quaverlin::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One past the string whose opening quote is at `pos`.
std::size_t skip_string(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
  // For an unclosed string this lies past the end of the text, which ends the caller's loop.
  return pos + 1;
}

}  // namespace

bool starts_comment(std::string_view text, std::size_t pos) {
  return pos + 1 < text.size() && text[pos] == '/' && (text[pos + 1] == '/' || text[pos + 1] == '*');
}

std::size_t comment_end(std::string_view text, std::size_t pos) {
  if (text[pos + 1] == '/') {
    const std::size_t end = text.find('\n', pos);
    return end == std::string_view::npos ? text.size() : end;
  }
  const std::size_t end = text.find("*/", pos + 2);
  return end == std::string_view::npos ? text.size() : end + 2;
}

std::string blank_comments(std::string_view text) {
  std::string plain(text);
  std::optional<std::size_t> comma;  // one that nothing but blanks follows so far
  char previous = '\0';              // the last byte that is not blank
  for (std::size_t pos = 0; pos < plain.size();) {
    const char c = plain[pos];
    if (starts_comment(plain, pos)) {
      for (const std::size_t end = comment_end(plain, pos); pos < end; ++pos) {
        if (plain[pos] != '\n' && plain[pos] != '\r') plain[pos] = ' ';
      }
      continue;
    }
    if (is_space(c)) {
      ++pos;
      continue;
    }
    // In "[1, ]" the comma at offset 2 is still remembered when the bracket comes, and becomes a
    // space.
    if ((c == '}' || c == ']') && comma) plain[*comma] = ' ';
    comma.reset();
    if (c == ',' && previous != '{' && previous != '[' && previous != ',') comma = pos;
    previous = c;
    pos = c == '"' ? skip_string(plain, pos) : pos + 1;
  }
  return plain;
}

}  // namespace quaverlin::json
