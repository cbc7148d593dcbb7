/*
 * Turns a JSON array of numbers back into bytes, so "[104,105]" gives "hi"; text that is no JSON
 * array gives an empty string.
 */
#include "terminal/terminal_test_support.hpp"

#include "json/parse.hpp"

namespace quaverlin::terminal::testing {

std::string bytes_of_payload(const std::string& payload) {
  std::string out;
  auto parsed = json::parse(payload);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& n : parsed->as_array()) out += static_cast<char>(n.as_unsigned());
  return out;
}

}  // namespace quaverlin::terminal::testing
