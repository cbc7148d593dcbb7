/*
 * Cuts a text into lines without copying, so the views last only as long as the characters they
 * point into.
 */
#include "text/lines.hpp"

namespace quaverlin::text {

std::vector<std::string_view> split_lines_dropping_cr(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto nl = text.find('\n', begin);
    if (nl == std::string_view::npos) {
      // A last line without LF keeps a CR at its end.
      lines.push_back(text.substr(begin));
      break;
    }
    std::size_t end = nl;
    // On an empty first line there is no byte before the LF to look at.
    if (end > begin && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(begin, end - begin));
    begin = nl + 1;
  }
  return lines;
}

}  // namespace quaverlin::text
