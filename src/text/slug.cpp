/*
 * Builds hyphenated labels from free text. The public functions share make_slug and differ in the
 * Keep they pass and in what they do around it: anchor_slug trims first, dns_label transliterates
 * first and shortens afterwards.
 */
#include "text/slug.hpp"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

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
    // Declared outside the branch because kept may point at it until it is appended to out.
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
    // A separator is only noted when met and written once another kept character follows, which is
    // why runs collapse and neither end gets one: "--a  b!" gives "a-b".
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

// Letters of other scripts written in ASCII ("Über" → "Uber", "日本" →
// "ri ben"): what no transliteration reaches stays as it was.
static std::string in_ascii_letters(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  // One per call: a transliterator is not to be shared between threads.
  std::unique_ptr<icu::Transliterator> to_ascii(
      icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
  // Without a transliterator the text goes on unchanged, and dns_label then loses its non-ASCII
  // letters as separators.
  if (U_FAILURE(status) || !to_ascii) return std::string(text);
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  to_ascii->transliterate(unicode);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string dns_label(std::string_view text, std::size_t max_bytes) {
  // Transliteration has to come first, since ascii_only would turn letters of other scripts into
  // separators.
  std::string label = make_slug(in_ascii_letters(text), Keep::ascii_only);
  // The label is pure ASCII by now, so cutting at a byte splits no character. The cut can expose a
  // hyphen: "ab-cd" at 3 bytes is "ab-", which the loop below makes "ab".
  if (label.size() > max_bytes) label.resize(max_bytes);
  while (!label.empty() && label.back() == '-') label.pop_back();
  return label;
}

}  // namespace quaverlin::text
