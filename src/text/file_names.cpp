#include "text/file_names.hpp"

#include "text/unicode_chars.hpp"

namespace quaverlin::text {
namespace {

// Copies each character for which `keep` holds and writes `replacement` for each other one.
template <class Keep>
std::string map_chars(std::string_view text, Keep keep, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = next_utf8_char(text, pos);
    if (keep(ch.code_point)) {
      out += ch.bytes;
    } else {
      out += replacement;
    }
  }
  return out;
}

}  // namespace

std::string signature_email_local_part(std::string_view name) {
  return map_chars(
      name, [](std::int32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.'; }, '-');
}

std::string push_file_safe_chars(std::string_view text) {
  // Byte by byte: the replaced characters are ASCII, and every other byte,
  // those of characters outside ASCII included, passes unchanged.
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string theme_file_name(std::string_view theme_name) {
  return map_chars(theme_name, [](std::int32_t c) { return c == '_' || is_letter_or_number(c); }, '-') + ".json";
}

std::string claude_project_dir_name(std::string_view working_dir) {
  return map_chars(
      working_dir, [](std::int32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'; },
      '-');
}

}  // namespace quaverlin::text
