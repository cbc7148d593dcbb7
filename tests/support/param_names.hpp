#pragma once
// Names of value-parameterised test cases: stable (no addresses, no bytes)
// and readable in test lists and in failures.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace quaverlin::testing {

// "<index>_<text>" with the letters and digits of `text` kept and every
// other run of characters made one '_'; the index keeps names unique.
inline std::string case_name(std::size_t index, std::string_view text) {
  std::string out = std::to_string(index);
  bool gap = true;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap) out += '_';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
    if (out.size() >= 60) break;
  }
  return out;
}

}  // namespace quaverlin::testing
