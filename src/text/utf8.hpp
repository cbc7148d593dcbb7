#pragma once
// Whole-text UTF-8 checks and conversions for bytes that come from outside
// (environment variables, files, git), which may not be UTF-8.

#include <string>
#include <string_view>

namespace quaverlin::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text when it is valid UTF-8, else the empty text (how names and
// messages that aren't UTF-8 reach the front end).
inline std::string utf8_or_empty(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : std::string();
}

// Full Unicode lower case in the root locale (for case-insensitive
// comparisons); ill-formed sequences become U+FFFD.
std::string lowercase_unicode(std::string_view text);

}  // namespace quaverlin::text
