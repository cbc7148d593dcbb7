#pragma once
// Lines of a text as views into it.

#include <string_view>
#include <vector>

namespace quaverlin::text {

// Splits at LF, dropping a CR before it; a final LF starts no line and the
// empty text has none.
std::vector<std::string_view> split_lines_dropping_cr(std::string_view text);

}  // namespace quaverlin::text
