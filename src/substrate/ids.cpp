/*
 * Walks the text one UTF-8 sequence at a time, sized by its lead byte, so the four bytes of "é.b"
 * come out as "-.b".
 */
#include "substrate/ids.hpp"

namespace quaverlin::substrate {

std::string sanitize_email_local_part(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (byte >= 0xf0) {
      length = 4;
    } else if (byte >= 0xe0) {
      length = 3;
    } else if (byte >= 0xc0) {
      length = 2;
    }
    const char c = text[i];
    const bool kept = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '.');
    out.push_back(kept ? c : '-');
    // A sequence cut off by the end of the text advances only to that end.
    i += std::min(length, text.size() - i);
  }
  return out;
}

}  // namespace quaverlin::substrate
