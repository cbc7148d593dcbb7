#pragma once
// UTF-8 checks for texts that come out of git (names, messages, paths), which
// git stores as bytes.

#include <string>
#include <string_view>

namespace quaverlin::environment {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing (as for case-insensitive search).
std::string lowercase_unicode(std::string_view text);

// Without Unicode white space at either end.
std::string trimmed(std::string_view text);

// The text when it is valid UTF-8, else the empty text (how names and
// messages that aren't UTF-8 reach the front end).
inline std::string utf8_or_empty(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : std::string();
}

}  // namespace quaverlin::environment
