#include "text/scrollback_merge.hpp"

#include <algorithm>
#include <vector>

namespace quaverlin::text {
namespace {

// The length of the longest prefix of `pattern` that is a suffix of `text`
// (Knuth-Morris-Pratt), so a scrollback of megabytes costs one pass.
std::size_t longest_prefix_ending(std::string_view text, std::string_view pattern) {
  std::vector<std::size_t> fallback(pattern.size(), 0);
  for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fallback[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fallback[i] = k;
  }
  std::size_t matched = 0;
  for (char c : text) {
    while (matched > 0 && (matched == pattern.size() || c != pattern[matched])) matched = fallback[matched - 1];
    if (c == pattern[matched]) ++matched;
  }
  return matched;
}

}  // namespace

std::string merge_optional_strings(const std::optional<std::string>& stored, std::string_view live) {
  if (!stored) return std::string(live);
  if (stored->empty() || live.empty()) return *stored;
  const std::size_t window = std::min(stored->size(), live.size());
  const std::string_view tail = std::string_view(*stored).substr(stored->size() - window);
  const std::size_t overlap = longest_prefix_ending(tail, live.substr(0, window));
  return *stored + std::string(live.substr(overlap));
}

}  // namespace quaverlin::text
