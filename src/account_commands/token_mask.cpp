#include "account_commands/token_mask.hpp"

#include <algorithm>

namespace quaverlin::account_commands {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

std::string mask_token(std::string_view token) {
  const std::size_t n = token.size();
  if (n <= 8) return std::string(n, '*');
  // The head ends before a character that the fourth byte would split; the
  // tail starts after one that its first byte would split.
  std::size_t head = 4;
  while (head > 0 && is_continuation(token[head])) --head;
  std::size_t tail = n - 4;
  while (tail < n && is_continuation(token[tail])) ++tail;
  return std::string(token.substr(0, head)) + std::string(std::min<std::size_t>(n - 8, 8), '*') +
         std::string(token.substr(tail));
}

}  // namespace quaverlin::account_commands
