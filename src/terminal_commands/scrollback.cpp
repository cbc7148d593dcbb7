#include "terminal_commands/scrollback.hpp"

#include <algorithm>
#include <cstddef>

namespace quaverlin::terminal_commands {
namespace {

// The longest prefix of `live` that ends `stored`, in linear time: the
// prefix function of `live` drives a match over the tail of `stored`.
std::size_t overlap(const std::vector<std::uint8_t>& stored, std::string_view live) {
  const std::size_t n = std::min(stored.size(), live.size());
  if (n == 0) return 0;
  const std::string_view pattern = live.substr(0, n);
  std::vector<std::size_t> border(n, 0);
  for (std::size_t i = 1, k = 0; i < n; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  std::size_t matched = 0;
  for (std::size_t i = stored.size() - n; i < stored.size(); ++i) {
    const char byte = static_cast<char>(stored[i]);
    while (matched > 0 && (matched == n || byte != pattern[matched])) matched = border[matched - 1];
    if (byte == pattern[matched]) ++matched;
  }
  return matched;
}

}  // namespace

std::vector<std::uint8_t> join_scrollback(const std::vector<std::uint8_t>& stored, std::string_view live) {
  std::vector<std::uint8_t> joined = stored;
  const std::size_t skip = overlap(stored, live);
  joined.insert(joined.end(), live.begin() + static_cast<std::ptrdiff_t>(skip), live.end());
  return joined;
}

}  // namespace quaverlin::terminal_commands
