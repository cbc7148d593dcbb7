#include "config_records/storage_provider.hpp"

#include <algorithm>
#include <vector>

#include "text/unicode_chars.hpp"

namespace quaverlin::config_records {

namespace {

// Byte offsets at which the characters of `text` begin; an ill-formed
// sequence counts as one character.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    text::next_utf8_char(text, pos);
  }
  return starts;
}

}  // namespace

std::string mask_storage_key(std::string_view key) {
  constexpr std::size_t kMaxShownPerEnd = 4;
  constexpr std::size_t kMaxStars = 8;
  const auto starts = character_starts(key);
  const std::size_t count = starts.size();
  if (count <= kMaxStars) return std::string(count, '*');
  // Both ends together show at most a quarter of the characters.
  const std::size_t shown = std::min(kMaxShownPerEnd, count / 8);
  const std::size_t stars = std::min(count - 2 * shown, kMaxStars);
  std::string masked(key.substr(0, starts[shown]));
  masked.append(stars, '*');
  masked.append(key.substr(starts[count - shown]));
  return masked;
}

}  // namespace quaverlin::config_records
