#pragma once
// JSON with comments (JSONC: `//` and `/* */` comments, a comma before a
// closing bracket), as editors and several agent CLIs write their settings,
// made plain JSON for the parser without moving a byte.

#include <string>
#include <string_view>

namespace quaverlin::json {

// Each comment, and each comma that only a closing bracket follows, becomes
// spaces (line breaks kept, so that the parser's positions are the text's);
// every other byte stays where it is. "[," and ",," are left for the parser
// to refuse; an unclosed block comment runs to the end.
std::string blank_comments(std::string_view text);

// Whether a comment ("//" or "/*") starts at `pos`, and one past it: a line
// comment ends before its line break, a block comment after its "*/".
bool starts_comment(std::string_view text, std::size_t pos);
std::size_t comment_end(std::string_view text, std::size_t pos);

}  // namespace quaverlin::json
