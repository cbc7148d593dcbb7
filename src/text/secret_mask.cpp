/*
 * Hides the middle of a key behind stars and leaves its ends readable.
 */
#include "text/secret_mask.hpp"

#include <algorithm>

namespace quaverlin::text {
namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string mask_secret(std::string_view key) {
  // Four bytes from each end would show all of a key this short.
  if (key.size() <= 8) return std::string(key.size(), '*');
  std::size_t head = 4;
  while (head > 0 && continuation_byte(key[head])) --head;
  std::size_t tail = key.size() - 4;
  while (tail < key.size() && continuation_byte(key[tail])) ++tail;
  std::string masked(key.substr(0, head));
  // Ten bytes get 2 stars; from 16 bytes on it is 8, whatever the length.
  masked.append(std::min<std::size_t>(key.size() - 8, 8), '*');
  masked.append(key.substr(tail));
  return masked;
}

}  // namespace quaverlin::text
