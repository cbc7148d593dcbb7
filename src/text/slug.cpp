#include "text/slug.hpp"

#include "text/unicode_chars.hpp"

namespace quaverlin::text {
namespace {

enum class Keep { ascii_only, unicode, unicode_and_underscore };

std::string make_slug(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  bool separator_pending = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = next_utf8_char(text, pos);
    const std::int32_t c = ch.code_point;
    std::string_view kept;
    char lowered = 0;
    if (is_ascii_letter(c)) {
      lowered = ascii_lower(static_cast<char>(c));
      kept = std::string_view(&lowered, 1);
    } else if (is_ascii_digit(c) || (c == '_' && keep == Keep::unicode_and_underscore) ||
               (c >= 0x80 && keep != Keep::ascii_only && is_letter_or_number(c))) {
      kept = ch.bytes;
    }
    if (kept.empty()) {
      separator_pending = true;
      continue;
    }
    if (separator_pending && !out.empty()) out += '-';
    separator_pending = false;
    out += kept;
  }
  return out;
}

}  // namespace

std::string slugify(std::string_view text) { return make_slug(text, Keep::unicode); }

std::string slugify_name(std::string_view text) { return make_slug(text, Keep::unicode_and_underscore); }

std::string anchor_slug(std::string_view heading) { return make_slug(trim_white_space(heading), Keep::ascii_only); }

}  // namespace quaverlin::text
