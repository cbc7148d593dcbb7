#pragma once
// Whole-text UTF-8 checks and conversions for bytes that come from outside
// (environment variables, files, git), which may not be UTF-8.

#include <cstddef>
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

// The longest start of `text` within `limit` bytes that splits no character:
// cut back from the limit to the start of a character. Bytes that are no
// UTF-8 may leave no start to go back to: the start is then empty.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// How much of `text` the next of the pieces of at most `limit` (> 0) bytes
// it goes in takes: as utf8_prefix, except that a piece with no start of a
// character to cut back to is cut at the limit, so that the pieces still
// move on.
std::size_t utf8_piece_size(std::string_view text, std::size_t limit);

// `text` within `limit` bytes: a longer one cut between characters, with
// " [cut]" at its end to say so.
std::string utf8_cut_marked(std::string text, std::size_t limit);

// Full Unicode lower case in the root locale (for case-insensitive
// comparisons); ill-formed sequences become U+FFFD.
std::string lowercase_unicode(std::string_view text);

}  // namespace quaverlin::text
