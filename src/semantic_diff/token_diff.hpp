#pragma once
// The token level of the side-by-side view: the line alignment of the text
// fallback, the inline changes of a modified row, folding a deleted and an
// added line of the same text into one context row, and the word comparison
// of class attributes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

// Runs of [A-Za-z0-9_], runs of space/tab/LF/FF/CR, else one UTF-8 character.
std::vector<std::string_view> split_code_tokens(std::string_view text);

struct Word {
  std::string_view text;
  std::uint32_t start;  // base + byte position
  std::uint32_t end;
};
// Maximal runs of bytes other than space/tab/LF/FF/CR.
std::vector<Word> split_whitespace_words(std::string_view text, std::uint32_t base);

// The changed stretches between two versions of one line, in characters
// from the start of each line (leading white space counted).
std::vector<InlineChange> inline_token_changes(std::string_view old_line, std::string_view new_line);

// A deleted row and an added row of the same text, paired in order inside a
// run of such rows, become one context row where the deleted row stood.
void collapse_identical_line_pairs(std::vector<AlignedLinePair>& rows);

// Words of the old value missing from the new one and the reverse, as byte
// ranges (base offsets added); one pair of enclosing quotes is ignored.
std::pair<std::vector<ByteRange>, std::vector<ByteRange>> class_token_changes(std::string_view old_value,
                                                                              std::uint32_t old_base,
                                                                              std::string_view new_value,
                                                                              std::uint32_t new_base);

// The rows of the text fallback: lines aligned on their text without leading
// white space (patience, then Myers inside replaced stretches). The rows'
// lines are read from the two texts, which must outlive them.
std::vector<AlignedLinePair> fallback_aligned_lines(std::string_view old_text, std::string_view new_text);

// Lines of the text fallback: split at LF, a CR before it dropped, no line
// after a final LF, none at all for the empty text.
std::vector<std::string_view> split_fallback_lines(std::string_view text);

}  // namespace quaverlin::semantic_diff
